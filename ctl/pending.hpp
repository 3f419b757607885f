/*
 * Provides inline helpers for stamping paths, cleaning text for display, guessing a platform from
 * paths, checking directories, reading policy files and describing policy matches, along with
 * plain replay-state types. The helpers keep no state between calls and need no set order. Where a
 * helper can fail, the failure comes back as an empty optional or as a Result whose text names the
 * path concerned.
 */
#pragma once
// Stand-ins until the shared utilities land (replaced by ctl/util.hpp and ctl/replay_state.hpp).

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/policy_path.hpp"
#include "platform/error.hpp"
#include "platform/text.hpp"

namespace ostrem_ctl::util {

// Two stamps are equal only if all six fields match, so a file replaced by another of the same
// length and mtime still differs by inode or ctime.
struct PathStamp {
  uint64_t len = 0;
  // Nanoseconds since the epoch in one number (1 s and 5 ns is 1000000005), whereas ctime is kept
  // as two fields.
  std::optional<int64_t> mtime;
  uint64_t ino = 0;
  uint32_t mode = 0;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;
  bool operator==(const PathStamp&) const = default;
};

// Uses lstat, so a symbolic link is stamped itself and not its target. Any failure gives none, not
// just a missing path.
inline std::optional<PathStamp> path_stamp(const std::filesystem::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  // The values are matched to the fields by position, so this order must follow the struct's.
  return PathStamp{static_cast<uint64_t>(st.st_size),
                   st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec,
                   st.st_ino,
                   st.st_mode,
                   st.st_ctim.tv_sec,
                   st.st_ctim.tv_nsec};
}

// Replaces control characters (newline and tab included), line and paragraph separators, U+202E
// and U+200B with U+FFFD, so "a\nb" stays on one line with the mark in the middle.
inline std::string sanitize(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    auto c = ostrem_platform::utf8_next(s);
    // An undecodable byte is skipped alone and gets its own mark; the step of 1 also keeps the
    // loop moving.
    size_t n = c ? c->len : 1;
    if (c && !(c->cp < 0x20 || (c->cp >= 0x7f && c->cp < 0xa0) || c->cp == 0x2028 ||
               c->cp == 0x2029 || c->cp == 0x202e || c->cp == 0x200b))
      out += s.substr(0, n);
    else
      out += "\xEF\xBF\xBD";
    s.remove_prefix(n);
  }
  return out;
}

// Each path casts at most one vote, in the first branch that matches: "/home/u/X.app/Contents/y"
// counts for macOS because that test comes before "/home/". A path such as "/usr/bin/ls" casts
// none.
inline std::optional<std::string_view> platform(const std::vector<std::string>& paths) {
  int w = 0, m = 0, l = 0;
  for (const auto& p : paths) {
    if (ostrem_core::policy::is_windows_path(p) || p.starts_with("<unresolved>"))
      ++w;
    else if (p.starts_with("/Applications/") || p.starts_with("/System/") ||
             p.starts_with("/Library/") || p.starts_with("/private/") || p.starts_with("/Users/") ||
             p.find(".app/Contents/") != std::string::npos || p == "<observer>eslogger")
      ++m;
    else if (p.starts_with("<unbound>") || p.starts_with("/home/") || p.starts_with("/snap/") ||
             p.starts_with("/proc/") || p.starts_with("/lib/") || p.starts_with("/lib64/") ||
             p.starts_with("/nix/") || p.find("memfd:") != std::string::npos)
      ++l;
  }
  int top = std::max({w, m, l});
  // A shared lead gives no answer: with w=2, m=2, l=1 two counters equal the top, and 2 > 1
  // returns none.
  if (top == 0 || (w == top) + (m == top) + (l == top) > 1) return std::nullopt;
  return w == top ? "windows" : m == top ? "macos" : "linux";
}

inline ostrem_platform::Result<void> require_dir(const std::filesystem::path& p,
                                                 std::string_view what) {
  // Opening the directory, instead of only looking it up, also catches one that exists but may not
  // be read.
  DIR* d = ::opendir(p.c_str());
  if (d) {
    ::closedir(d);
    return {};
  }
  // Saved at once, because building the message may overwrite errno.
  int e = errno;
  if (e == ENOENT) return ostrem_platform::fail("{} {} does not exist", what, p.string());
  return ostrem_platform::fail("cannot read {} {}: {}", what, p.string(), std::strerror(e));
}

inline ostrem_platform::Result<void> write_stdout(std::string_view s) {
  // The text is passed as an argument, not as the format, so braces in it are printed as they are.
  fmt::print("{}", s);
  return {};
}
inline const char* EXIT_QUIET = "";

}  // namespace ostrem_ctl::util

namespace ostrem_ctl::replay_state {
struct SignerFloor {
  std::string kind;
  std::string key_id;
  uint64_t floor = 0;
  bool operator==(const SignerFloor&) const = default;
};
struct ReplayState {
  int64_t time_floor = 0;
  uint64_t log_hwm = 0;
  std::optional<uint64_t> floor(std::string_view) const { return std::nullopt; }
  std::vector<SignerFloor> signer_floors() const { return {}; }
};
inline std::optional<ReplayState> load_replay(const std::filesystem::path&) { return std::nullopt; }
inline uint64_t log_hwm(const std::filesystem::path&) { return 0; }
inline std::string fmt_ts(int64_t t) { return std::to_string(t); }
}  // namespace ostrem_ctl::replay_state

namespace ostrem_ctl::util {
// Calls `f` on one item after another and keeps the results in item order. `f` must return a
// value, not a reference, to be stored in the vector; the call inside decltype is never run, so an
// empty list is fine.
template <typename T, typename F>
auto par_map(const std::vector<T>& items, F&& f) {
  std::vector<decltype(f(items[0]))> out;
  for (const auto& i : items) out.push_back(f(i));
  return out;
}
}  // namespace ostrem_ctl::util

#include <fstream>
#include <sstream>

#include "core/policy_json.hpp"
#include "platform/hex.hpp"

namespace ostrem_ctl::util {
inline ostrem_platform::Result<ostrem_core::policy::PolicyDoc> read_policy_json(
    const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return ostrem_platform::fail("read {}", p.string());
  std::stringstream ss;
  // An empty file leaves an empty string here, and the policy parser decides what that means.
  ss << in.rdbuf();
  auto doc = ostrem_core::policy::policy_from_json(ss.str());
  if (!doc) return ostrem_platform::fail(std::move(doc.error()).context("parse " + p.string()));
  return doc;
}
}  // namespace ostrem_ctl::util

namespace ostrem_ctl::diff {
// Gives the kind as a prefix and then its value, such as "path:/opt/x"; the hash is written in
// hex. A kind without its own case would come out as "any", so a new one needs a case here.
inline std::string describe(const ostrem_core::policy::Match& m) {
  using K = ostrem_core::policy::Match::Kind;
  switch (m.kind) {
    case K::Hash:
      return "hash:" + ostrem_platform::hex_encode(m.hash);
    case K::Publisher:
      return "publisher:" + m.text;
    case K::Path:
      return "path:" + m.text;
    case K::Any:
      break;
  }
  return "any";
}
}  // namespace ostrem_ctl::diff
