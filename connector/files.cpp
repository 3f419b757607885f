/*
 * Opens a file by path or by directory descriptor, checks what was opened, and reads it into
 * memory under a byte limit. Both open functions share one check that turns a missing file into an
 * empty optional. The whole-file reader joins opening and reading, keeping the descriptor alive
 * until the read is over.
 */
#include "connector/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/file.hpp"

namespace ostrem_connector {

using ostrem_platform::Error;
using ostrem_platform::fail;

namespace {

// Without O_NONBLOCK, opening a FIFO for reading would wait for a writer before its type could be
// checked.
constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;

Result<std::optional<UniqueFd>> check_regular(Result<UniqueFd> opened,
                                              const std::filesystem::path& shown) {
  if (!opened) {
    // A dangling final link does not land here: O_NOFOLLOW makes it ELOOP, which stays an error.
    if (opened.error().os_code() == ENOENT) return std::optional<UniqueFd>();
    return fail(std::move(opened.error()).context("open " + shown.string()));
  }
  // The type is checked on the open descriptor, so the file checked is the one later read, even if
  // the path is replaced meanwhile.
  auto fd = ostrem_platform::regular_only(std::move(*opened), shown.string());
  if (!fd) return fail(std::move(fd.error()));
  return std::optional<UniqueFd>(std::move(*fd));
}

}  // namespace

Result<std::optional<UniqueFd>> open_regular(const std::filesystem::path& path) {
  return check_regular(ostrem_platform::open_fd(path.string(), kOpenFlags), path);
}

Result<std::optional<UniqueFd>> open_regular_at(int dirfd, const std::string& name,
                                                const std::filesystem::path& shown) {
  return check_regular(ostrem_platform::open_at(dirfd, name, kOpenFlags), shown);
}

Result<std::string> read_capped(int fd, const std::filesystem::path& shown, uint64_t cap) {
  // One byte past the cap is enough to tell an oversized file; never read more than that.
  const uint64_t limit = cap == UINT64_MAX ? cap : cap + 1;
  std::string out;
  char buf[65536];
  // With a cap of 131072, full reads take a 200000-byte file as 65536, 65536 and 1 bytes, and it
  // is then refused; a file of exactly 131072 ends on a zero read.
  while (out.size() < limit) {
    const uint64_t want = std::min<uint64_t>(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, static_cast<size_t>(want));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os().context("read " + shown.string()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.size() > cap) return fail("{} is over the {}-byte cap", shown.string(), cap);
  return out;
}

Result<std::optional<std::string>> read_regular_capped(const std::filesystem::path& path,
                                                       uint64_t cap) {
  auto fd = open_regular(path);
  if (!fd) return fail(std::move(fd.error()));
  if (!*fd) return std::optional<std::string>();
  auto bytes = read_capped((*fd)->get(), path, cap);
  if (!bytes) return fail(std::move(bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace ostrem_connector
