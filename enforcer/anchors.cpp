/*
 * Settles at start-up which public keys are accepted and whether the named reader group may be
 * used, then opens the store and runs the first reconciliation. bootstrap drives the sequence:
 * load gathers anchors from the trust directory and then from the environment value into one
 * capped set, vet_reader_group turns a group name into a gid, and the store opens after both have
 * succeeded. The trust directory, key files and capability files share one mode and owner test,
 * made on open descriptors. A bad key file costs that key, while a badly owned or writable
 * directory, or an empty set, stops the start.
 */
#include "enforcer/anchors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "connector/files.hpp"
#include "platform/file.hpp"
#include "platform/hex.hpp"
#include "platform/log.hpp"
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
    // At 1048576 bytes the size test fails, so a further ERANGE is returned below as an error and
    // the loop ends.
    if (rc == ERANGE && buf.size() < kGroupBufferMax) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return fail(Error::os(rc));
    // A return code of 0 without a record means there is no such group, which callers must be able
    // to tell from a failed lookup.
    if (!found) return std::optional<uint32_t>();
    return std::optional<uint32_t>(found->gr_gid);
  }
}

// The getpwent cursor belongs to the whole process, so two walks must not overlap. The record may
// be overwritten by the next call, hence the copies into Account.
std::vector<Account> system_accounts() {
  std::vector<Account> out;
  ::setpwent();
  while (struct passwd* pw = ::getpwent()) {
    Account a;
    a.name = ostrem_platform::utf8_lossy(pw->pw_name ? pw->pw_name : "");
    a.uid = pw->pw_uid;
    a.gid = pw->pw_gid;
    std::vector<gid_t> groups(kMaxGroups);
    // Holds the capacity going in and the number of ids coming out.
    int n = kMaxGroups;
    ::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n);
    // The count can exceed the buffer when an account has more groups, so it is clamped to the
    // 1024 slots that were really filled.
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
  // The mask ignores the file type and the owner's bits: 040775 leaves 020 and is refused, 040755
  // leaves 0 and passes. This runs before the owner test, so a file failing both is reported as
  // writable.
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
  // The system lookup takes a C string and would stop at the NUL, so "a\0b" would be vetted as the
  // different group "a".
  if (auto nul = name.find('\0'); nul != std::string::npos)
    return fail(Error::format("nul byte found in provided data at position: {}", nul)
                    .context("group name contains NUL"));
  auto found = db.group_id(name);
  if (!found)
    return fail(std::move(found.error()).context(fmt::format("--reader-group {}: group lookup failed", name)));
  // The outer result has succeeded here; an empty inner value means the database has no such
  // group.
  if (!*found) return fail("--reader-group {}: no such group; refusing to start", name);
  const uint32_t gid = **found;

  std::vector<std::string> primary, supplementary;
  bool primary_high_uid = false;
  for (const auto& a : db.accounts()) {
    // Root can read the files whatever their group, so its membership says nothing about how
    // dedicated the group is.
    if (a.uid == 0) continue;
    // A group list normally repeats the primary group, so this test comes first to keep an account
    // from being named twice.
    if (a.gid == gid) {
      primary.push_back(a.name);
      if (a.uid >= 500) primary_high_uid = true;
    } else if (std::find(a.groups.begin(), a.groups.end(), gid) != a.groups.end()) {
      supplementary.push_back(a.name);
    }
  }
  // One primary member with uid 250 passes; uid 501, a second primary member or a single
  // supplementary one does not. Gid 0 is refused even when no member was found.
  if (gid != 0 && !primary_high_uid && primary.size() <= 1 && supplementary.empty()) return gid;
  std::sort(primary.begin(), primary.end());
  std::sort(supplementary.begin(), supplementary.end());
  // Sorting the two lists apart and then joining them makes the message independent of database
  // order, with primary members first.
  std::vector<std::string> members = primary;
  members.insert(members.end(), supplementary.begin(), supplementary.end());
  return fail(
      "--reader-group {}: gid {} is not a dedicated group (members: {}); use one such as "
      "_ostremfwd; refusing to start",
      name, gid, fmt::join(members, ", "));
}

namespace {

namespace log = ostrem_platform::log;
using ostrem_core::trust::PublicKey;

constexpr std::string_view kTarget = "ostrem_enforcer::anchors";
constexpr size_t kMaxAnchors = 32;
constexpr uint64_t kCapsCap = 4096;

// The extension of a file name: after its last dot, when that dot is not the first character.
std::optional<std::string_view> extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  // A name such as ".pub" counts as having no extension, so load passes over it.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Reads at most `limit` bytes from `fd`.
Result<std::string> read_up_to(int fd, size_t limit) {
  std::string out(limit, '\0');
  size_t got = 0;
  // A read may return less than was asked for, so reading goes on until the limit or the end of
  // the file. An interrupted call is repeated.
  while (got < limit) {
    ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// Examines the descriptor and not the path, so the verdict holds for the very file that is read
// afterwards even if the name is replaced meanwhile.
Result<void> check_open_file(int fd, const std::filesystem::path& shown, uid_t euid) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::last_os());
  return trustworthy_meta(st.st_mode, st.st_uid, shown, euid);
}

// Loads the key file `name` of the trust directory `dirfd` and its capability file.
Result<std::pair<PublicKey, AnchorCaps>> load_key_file(int dirfd, const std::string& name,
                                                       const std::filesystem::path& dir,
                                                       uid_t euid) {
  const auto shown = dir / name;
  auto fd = ostrem_connector::open_regular_at(dirfd, name, shown);
  if (!fd) return fail(std::move(fd.error()));
  if (!*fd) return fail("anchor vanished");
  if (auto c = check_open_file((*fd)->get(), shown, euid); !c) return fail(std::move(c.error()));
  // Asking for one byte more than a key holds exposes files that are too long; a file of 33 bytes
  // or more is reported as 33.
  auto bytes = read_up_to((*fd)->get(), 33);
  if (!bytes) return fail(std::move(bytes.error()));
  if (bytes->size() != 32) return fail("public key must be 32 bytes, got {}", bytes->size());
  PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());

  // Swaps the last extension only, so "b.x.pub" is paired with "b.x.caps".
  const std::string caps_name = name.substr(0, name.rfind('.')) + ".caps";
  const auto caps_path = dir / caps_name;
  auto cfd = ostrem_connector::open_regular_at(dirfd, caps_name, caps_path);
  if (!cfd) return fail(std::move(cfd.error()));
  // Having no capability file is the one case that yields an unrestricted key. Once the file
  // exists, any failure to open, check, read or parse it drops the key, so a damaged restriction
  // never widens what the key may do.
  if (!*cfd) return std::pair{key, AnchorCaps{}};
  if (auto c = check_open_file((*cfd)->get(), caps_path, euid); !c)
    return fail(std::move(c.error()));
  // The extra byte tells a file of exactly 4096 bytes, which is accepted, from a longer one.
  auto text = read_up_to((*cfd)->get(), kCapsCap + 1);
  if (!text) return fail(std::move(text.error()));
  if (text->size() > kCapsCap) return fail("{} is over {} bytes", caps_path.string(), kCapsCap);
  auto caps = ostrem_core::trust::caps_from_json(*text);
  if (!caps) return fail(std::move(caps.error()).context("parse " + caps_path.string()));
  return std::pair{key, std::move(*caps)};
}

bool has_restriction(const AnchorCaps& c) { return c.kinds || c.max_mode; }

}  // namespace

Result<TrustAnchors> load(const std::filesystem::path& dir,
                          const std::optional<std::string>& env_value, uid_t euid) {
  TrustAnchors anchors;
  // Why the directory was skipped, when it is there but could not be taken as one: told with
  // the refusal when no anchor is found elsewhere.
  std::optional<Error> skipped;
  struct stat st;
  // stat follows links, so a link to nothing gives ENOENT and is passed over like a missing
  // directory.
  const bool listed = ::stat(dir.c_str(), &st) == 0;
  if (!listed && errno != ENOENT) skipped = Error::last_os().context("stat " + dir.string());
  if (listed && !S_ISDIR(st.st_mode))
    skipped = Error::format("{} is not a directory", dir.string());
  if (listed && S_ISDIR(st.st_mode)) {
    auto symlink_refusal = [&] { return fail("{} is a symlink; refusing", dir.string()); };
    // Looks at the name itself this time, since the stat above would have described a link's
    // target.
    if (::lstat(dir.c_str(), &st) != 0) return fail(Error::last_os().context("stat " + dir.string()));
    if (S_ISLNK(st.st_mode)) return symlink_refusal();
    // The directory is opened once without following a link and read through the descriptor.
    auto dfd = ostrem_platform::open_fd(dir.string(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!dfd) {
      if (dfd.error().os_code() == ELOOP) return symlink_refusal();
      return fail(std::move(dfd.error()).context("read " + dir.string()));
    }
    // Repeats the query on the descriptor because the directory may have been replaced since
    // lstat; mode and owner must be those of the one being listed.
    if (::fstat(dfd->get(), &st) != 0) return fail(Error::last_os().context("stat " + dir.string()));
    if (auto t = trustworthy_meta(st.st_mode, st.st_uid, dir, euid); !t) return fail(std::move(t.error()));
    // The descriptor changes hands only if this succeeds. Until release it still belongs to dfd,
    // which closes it on the failure path, and after release closing it twice is avoided.
    DIR* listing = ::fdopendir(dfd->get());
    if (!listing) return fail(Error::last_os().context("read " + dir.string()));
    dfd->release();  // the listing owns the descriptor now
    std::unique_ptr<DIR, int (*)(DIR*)> guard(listing, ::closedir);
    const int dir_fd = ::dirfd(listing);
    for (;;) {
      // readdir returns null both at the end and on an error, and errno tells them apart. It is
      // cleared on each pass because loading the previous key may have left a value in it.
      errno = 0;
      struct dirent* entry = ::readdir(listing);
      if (!entry) {
        if (errno != 0)
          log::warn(kTarget, "skipping unreadable trust entry", {{"error", Error::last_os().message()}});
        break;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (extension_of(name) != "pub") continue;
      // Tested before the file is opened, so once 32 anchors are held the next "*.pub" name ends
      // the listing whether or not it is valid.
      if (anchors.size() >= kMaxAnchors) {
        log::warn(kTarget, "anchor cap reached; ignoring the rest", {{"max", kMaxAnchors}});
        break;
      }
      const auto path = dir / name;
      // The name is resolved against the open directory, so renaming or replacing the path during
      // the listing cannot redirect the load.
      auto loaded = load_key_file(dir_fd, name, dir, euid);
      if (!loaded) {
        log::warn(kTarget, "skipping anchor",
                  {{"path", path.string()}, {"error", loaded.error().message()}});
        continue;
      }
      if (has_restriction(loaded->second))
        log::info(kTarget, "scoped anchor", {{"path", path.string()}, {"caps", loaded->second.display()}});
      anchors.push_scoped(loaded->first, std::move(loaded->second));
    }
  }

  // A root process takes keys from the directory alone; a variable that is set, even to nothing,
  // earns one warning.
  if (euid == 0) {
    if (env_value)
      log::warn(kTarget, "ignoring OSTREM_ANCHORS: refused for a root daemon (use the trust dir)");
  } else if (env_value && ostrem_platform::is_valid_utf8(*env_value)) {
    std::string_view rest = *env_value;
    for (;;) {
      const auto comma = rest.find(',');
      // With no comma left, substr runs to the end, so the last piece needs no separate handling.
      const std::string_view piece =
          ostrem_platform::trim_unicode_space(rest.substr(0, comma));
      // Blank pieces are passed over without a warning, which permits doubled and trailing commas.
      // "KEY ,, zz ," gives KEY, a blank, "zz" and a blank, and only "zz" is reported as
      // malformed.
      if (!piece.empty()) {
        if (anchors.size() >= kMaxAnchors) {
          log::warn(kTarget, "anchor cap reached; ignoring the rest", {{"max", kMaxAnchors}});
          break;
        }
        auto key = ostrem_platform::hex_decode_array<32>(piece);
        if (!key) {
          log::warn(kTarget, "skipping malformed OSTREM_ANCHORS entry");
        } else {
          anchors.insert({*key, ostrem_core::trust::key_id_of(*key), AnchorCaps{}});
        }
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (anchors.empty()) {
    std::string refusal = fmt::format(
        "no trust anchors (embed BUILTIN_ANCHORS, place *.pub in {}, or set OSTREM_ANCHORS)",
        dir.string());
    // The missing anchors stay the outer message and the reason for skipping the directory becomes
    // its cause.
    if (skipped) return fail(std::move(*skipped).context(std::move(refusal)));
    return fail(Error(std::move(refusal)));
  }
  return anchors;
}

}  // namespace ostrem_enforcer::anchors

namespace ostrem_enforcer {

std::optional<std::string> Environment::read_env(const char* name) {
  // Copied at once, because later changes to the environment may invalidate the pointer.
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

int64_t Environment::wall_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : secs;
}

// The order matters: anchors and group are settled before the store is opened, so a refusal from
// either leaves the data directory untouched.
Result<Ctx> bootstrap(const Common& options, const Environment& env) {
  const auto trust = options.trust_dir ? *options.trust_dir : options.data / "trust";
  auto loaded = anchors::load(trust, env.anchors_var, env.euid);
  if (!loaded) {
    // Without anchors from elsewhere, a data directory that is not there (a mistyped --data,
    // most likely) is why its trust directory held none: said first.
    if (!options.trust_dir) {
      if (auto fault = data_dir_fault(options.data))
        return ostrem_platform::fail(std::move(loaded.error()).context(fault->message()));
    }
    return ostrem_platform::fail(std::move(loaded.error()));
  }
  std::optional<uint32_t> gid;
  if (options.reader_group) {
    auto vetted = anchors::vet_reader_group(*options.reader_group, env.databases);
    if (!vetted) return ostrem_platform::fail(std::move(vetted.error()));
    gid = *vetted;
  }
  auto store = store::Store::open_inner(options.data, true, gid);
  if (!store) return ostrem_platform::fail(std::move(store.error()));
  const int64_t now = env.now();
  ostrem_connector::LocalConnector connector(options.inbox);
  // Reads the anchors and updates the store by reference, so it must run before both are moved
  // into the Ctx below.
  apply::InForce in_force = apply::refresh(connector, *loaded, *store, now);
  return Ctx{std::move(in_force), std::move(*store), std::move(connector), std::move(*loaded),
             false};
}

}  // namespace ostrem_enforcer
