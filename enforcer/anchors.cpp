#include "enforcer/anchors.hpp"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cerrno>

#include "platform/text.hpp"

namespace ostrem_enforcer::anchors {

using ostrem_platform::Error;
using ostrem_platform::fail;

namespace {

constexpr size_t kGroupBufferStart = 1024;
constexpr size_t kGroupBufferMax = 1048576;
constexpr int kMaxGroups = 1024;

Result<std::optional<uint32_t>> system_group_id(const std::string& name) {
  std::vector<char> buf(kGroupBufferStart);
  for (;;) {
    struct group grp;
    struct group* found = nullptr;
    const int rc = ::getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < kGroupBufferMax) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return fail(Error::os(rc));
    if (!found) return std::optional<uint32_t>();
    return std::optional<uint32_t>(found->gr_gid);
  }
}

std::vector<Account> system_accounts() {
  std::vector<Account> out;
  ::setpwent();
  while (struct passwd* pw = ::getpwent()) {
    Account a;
    a.name = ostrem_platform::utf8_lossy(pw->pw_name ? pw->pw_name : "");
    a.uid = pw->pw_uid;
    a.gid = pw->pw_gid;
    std::vector<gid_t> groups(kMaxGroups);
    int n = kMaxGroups;
    ::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n);
    groups.resize(static_cast<size_t>(std::clamp(n, 0, kMaxGroups)));
    a.groups.assign(groups.begin(), groups.end());
    out.push_back(std::move(a));
  }
  ::endpwent();
  return out;
}

}  // namespace

Result<void> trustworthy_meta(mode_t mode, uid_t owner, const std::filesystem::path& path,
                              uid_t euid) {
  if (mode & 0022)
    return fail("{} is group/world-writable; refusing (trust root must not be tamperable)",
                path.string());
  if (owner != 0 && owner != euid)
    return fail("{} is owned by uid {}, not root or this process (uid {}); refusing",
                path.string(), owner, euid);
  return {};
}

Databases system_databases() { return {system_group_id, system_accounts}; }

Result<uint32_t> vet_reader_group(const std::string& name, const Databases& db) {
  if (auto nul = name.find('\0'); nul != std::string::npos)
    return fail(Error::format("nul byte found in provided data at position: {}", nul)
                    .context("group name contains NUL"));
  auto found = db.group_id(name);
  if (!found)
    return fail(std::move(found.error()).context(fmt::format("--reader-group {}: group lookup failed", name)));
  if (!*found) return fail("--reader-group {}: no such group; refusing to start", name);
  const uint32_t gid = **found;

  std::vector<std::string> primary, supplementary;
  bool primary_high_uid = false;
  for (const auto& a : db.accounts()) {
    if (a.uid == 0) continue;
    if (a.gid == gid) {
      primary.push_back(a.name);
      if (a.uid >= 500) primary_high_uid = true;
    } else if (std::find(a.groups.begin(), a.groups.end(), gid) != a.groups.end()) {
      supplementary.push_back(a.name);
    }
  }
  if (gid != 0 && !primary_high_uid && primary.size() <= 1 && supplementary.empty()) return gid;
  std::sort(primary.begin(), primary.end());
  std::sort(supplementary.begin(), supplementary.end());
  std::vector<std::string> members = primary;
  members.insert(members.end(), supplementary.begin(), supplementary.end());
  return fail(
      "--reader-group {}: gid {} is not a dedicated group (members: {}); use one such as "
      "_ostremfwd; refusing to start",
      name, gid, fmt::join(members, ", "));
}

}  // namespace ostrem_enforcer::anchors
