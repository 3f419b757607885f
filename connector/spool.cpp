#include "connector/spool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "platform/file.hpp"

namespace ostrem_connector {

using ostrem_platform::Error;
using ostrem_platform::fail;

std::atomic<uint64_t> REPORT_SEQ{0};

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

}  // namespace

std::string filter_host_id(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::string out;
  for (char c : text) {
    if (out.size() == 64) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    if (keep) out.push_back(c);
  }
  return out;
}

std::string report_name(std::string_view host_id, int64_t sent_at, unsigned __int128 nanos,
                        uint64_t seq) {
  std::string host = filter_host_id(host_id);
  if (host.empty()) host = "host";
  return fmt::format("report-{}-{}-{}-{}.json", host, sent_at, u128_text(nanos), seq);
}

unsigned __int128 wall_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

Result<UniqueFd> open_spool_dir(const std::filesystem::path& spool_dir) {
  std::error_code ec;
  std::filesystem::create_directories(spool_dir, ec);
  if (ec) return fail(Error::os(ec.value()).context("create " + spool_dir.string()));
  struct stat st;
  if (::lstat(spool_dir.c_str(), &st) != 0) return fail(Error::last_os());
  const auto symlink_refusal = [&] {
    return fail("{} is a symlink; refusing to spool through it", spool_dir.string());
  };
  if (S_ISLNK(st.st_mode)) return symlink_refusal();
  // A link swapped in after the check is refused by the open itself.
  auto fd = ostrem_platform::open_fd(spool_dir.string(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) {
    if (fd.error().os_code() == ELOOP) return symlink_refusal();
    return fail(std::move(fd.error()));
  }
  if (::fchmod(fd->get(), 0700) != 0) return fail(Error::last_os());
  return std::move(*fd);
}

Result<void> write_report_at(int dirfd, const std::filesystem::path& shown,
                             const std::string& name, std::string_view bytes) {
  const std::string tmp = "." + name + ".tmp";
  auto attempt = [&]() -> Result<void> {
    auto fd = ostrem_platform::open_at(dirfd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd) return fail(std::move(fd.error()));
    if (auto w = ostrem_platform::write_all(fd->get(), bytes); !w) return w;
    if (auto s = ostrem_platform::full_fsync(fd->get()); !s) return s;
    if (::close(fd->release()) != 0) return fail(Error::last_os());
    if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) return fail(Error::last_os());
    return ostrem_platform::full_fsync(dirfd);
  };
  auto r = attempt();
  if (!r) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return fail(std::move(r.error()).context("write report to " + shown.string()));
  }
  return {};
}

Result<std::string> spool_bytes(const std::filesystem::path& spool_dir, std::string_view host_id,
                                int64_t sent_at, std::string_view bytes) {
  auto dir = open_spool_dir(spool_dir);
  if (!dir) return fail(std::move(dir.error()));
  const std::string name = report_name(host_id, sent_at, wall_nanos(), REPORT_SEQ.fetch_add(1));
  if (auto w = write_report_at(dir->get(), spool_dir, name, bytes); !w) return fail(std::move(w.error()));
  return name;
}

}  // namespace ostrem_connector
