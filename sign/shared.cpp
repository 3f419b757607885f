/*
 * Helpers for the signing commands: capped file reading, a test of a key's permission bits,
 * version parsing and conversion of paths and core errors. Read failures carry the path as
 * context. Version parsing splits off the pre-release before it looks at the three numbers.
 */
#include "sign/shared.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "platform/file.hpp"
#include "platform/text.hpp"

namespace ostrem_sign {

// For messages only: bytes that aren't valid UTF-8 are replaced, so the result may not open the
// file it names.
std::string display(const std::filesystem::path& path) {
  return ostrem_platform::utf8_lossy(path.native());
}

Result<std::string> read_capped(const std::filesystem::path& path, uint64_t cap) {
  auto fd = ostrem_platform::open_fd(path.native(), O_RDONLY);
  if (!fd) return ostrem_platform::fail(std::move(fd.error()).context("read " + display(path)));
  std::string out;
  char buf[65536];
  // One byte past the cap is enough to know the file is too large.
  const uint64_t limit = cap == UINT64_MAX ? cap : cap + 1;
  while (out.size() < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit - out.size()));
    ssize_t n = ::read(fd->get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ostrem_platform::fail(Error::last_os().context("read " + display(path)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.size() > cap) return ostrem_platform::fail("{} is over {} bytes", display(path), cap);
  return out;
}

// The mask picks the bits that count: mode 0640 with mask 077 leaves 040, so the key is exposed.
// If stat fails the answer is false.
bool key_exposed(const std::filesystem::path& path, mode_t mask) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & mask) != 0;
}

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<uint64_t> number(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // all_digits has already ruled out signs and empty text, so what can still fail here is a number
  // too large for 64 bits.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<Version> version_of(std::string_view text) {
  Version v;
  std::string_view core = text;
  // The first dash ends the numbers and later ones belong to the pre-release: "1.2.3-rc-1" gives
  // "rc-1".
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    std::string_view pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    for (char c : pre) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-';
      if (!ok) return std::nullopt;
    }
    v.pre = std::string(pre);
    core = text.substr(0, dash);
  }
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = core.find('.', start);
    // Empty parts are kept, so "1..3" splits into three and is refused by number(), while "1.2"
    // fails the count.
    parts.push_back(core.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  auto major = number(parts[0]);
  auto minor = number(parts[1]);
  auto patch = number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  // A '+' can only sit in the pre-release or a number, and both refuse it already.
  auto v = version_of(text);
  if (!v) {
    return ostrem_platform::fail("{} is not a MAJOR.MINOR.PATCH[-PRE] version",
                                 ostrem_platform::quote_debug(text));
  }
  return *v;
}

Error to_anyhow(const ostrem_core::CoreError& e) { return Error(e.display()); }

}  // namespace ostrem_sign
