/*
 * Implements the helpers the control tool shares: comparing and classifying paths, classifying
 * logged subjects, guessing a platform, and reading or writing files the operator names. The path
 * and event functions work on their arguments alone and keep no state between calls, while the
 * file functions turn system failures into errors that callers can show. Several functions return
 * views into their input or into a caller's buffer, so those must outlive the result.
 */
#include "ctl/util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/policy_json.hpp"
#include "core/policy_path.hpp"
#include "platform/fd.hpp"
#include "platform/file.hpp"

namespace ostrem_ctl::util {

using ostrem_platform::Error;
using ostrem_platform::fail;

// Examples: 1 processor halves to 0 and is raised to 1, 6 give 3, and 32 give 16, cut to 8. The
// test for zero or less must precede the cast, since -1 as an unsigned number would end up as 8
// workers.
size_t workers_for(long processors) {
  if (processors <= 0) return 1;
  return std::clamp<size_t>(static_cast<size_t>(processors) / 2, 1, 8);
}

// sysconf returns -1 when it can't tell, which workers_for turns into a single worker.
size_t workers() { return workers_for(sysconf(_SC_NPROCESSORS_ONLN)); }

// lstat describes a link itself, so retargeting the link changes the stamp but editing the file
// behind it doesn't.
std::optional<PathStamp> path_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

// The change time catches a rewrite whose length and modification time were put back. The mode
// includes the file type, so a file swapped for a directory or link differs too.
PathStamp stamp_of(const struct stat& st) {
  PathStamp s;
  s.len = static_cast<uint64_t>(st.st_size);
  s.mtime_ns = ostrem_proto::mtime_ns_from(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.mode = static_cast<uint32_t>(st.st_mode);
  s.ctime_sec = st.st_ctim.tv_sec;
  s.ctime_nsec = st.st_ctim.tv_nsec;
  return s;
}

// The result points either into `path` or into `scratch`. Reusing the same scratch string for
// another Windows path overwrites the earlier key, so copy a key that must be kept.
std::string_view path_key(std::string_view path, std::string& scratch) {
  if (!ostrem_core::policy::is_windows_path(path)) return path;
  scratch.assign(path);
  // For example, C:/Temp/A.exe becomes c:\temp\a.exe. Letters outside ASCII keep their case.
  for (char& c : scratch) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '/') c = '\\';
  }
  return scratch;
}

std::string path_key(std::string_view path) {
  std::string scratch;
  return std::string(path_key(path, scratch));
}

namespace {

constexpr std::string_view kGlobalRoot = "\\\\?\\GLOBALROOT\\";

// Written in lower case with forward slashes because writable_location normalises the path that
// way before searching; an entry in any other form would never match. The slashes at both ends
// match whole folder names: /opt/tmp/x is caught, /opt/mytmp/x isn't.
constexpr std::array<std::string_view, 20> kWritableFragments = {
    "/tmp/",
    "/var/tmp/",
    "/dev/shm/",
    "/downloads/",
    "/appdata/",
    "/users/",
    "/temp/",
    "/programdata/",
    "/$recycle.bin/",
    "/windows/temp/",
    "/windows/tasks/",
    "/windows/tracing/",
    "/windows/registration/crmlog/",
    "/windows/system32/tasks/",
    "/windows/syswow64/tasks/",
    "/windows/system32/spool/drivers/color/",
    "/windows/system32/microsoft/crypto/rsa/machinekeys/",
    "/windows/system32/com/dmp/",
    "/windows/syswow64/com/dmp/",
    "/windows/system32/fxstmp/",
};

}  // namespace

bool glob_meta(std::string_view path) {
  // The prefix itself contains a question mark, so it is cut off before the wildcard search.
  std::string_view rest = path.starts_with(kGlobalRoot) ? path.substr(kGlobalRoot.size()) : path;
  if (rest.find_first_of("*?") != std::string_view::npos) return true;
  // In a path starting with a slash, a backslash is a pattern character and not a separator:
  // /opt/a\b counts as a pattern, C:\a\b doesn't.
  return rest.starts_with('/') && rest.find('\\') != std::string_view::npos;
}

// The first match decides the reason. With wildcards handled before glob_meta is asked, only the
// backslash case is left for its message.
std::optional<std::string_view> risky_path(std::string_view path) {
  if (path.starts_with(kGlobalRoot)) {
    return "volume without a drive letter: path rules don't apply";
  }
  if (path.find_first_of("*?") != std::string_view::npos) return "contains a wildcard (over-broad)";
  if (glob_meta(path)) return "contains glob metacharacters (matches more than this file)";
  return writable_location(path);
}

std::optional<std::string_view> writable_location(std::string_view path) {
  // Must look at the raw path, because the loop below turns the leading backslashes into slashes.
  if (path.starts_with("\\\\")) return "network share (UNC): writable by others and host-aliasable";
  std::string norm(path);
  for (char& c : norm) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '\\') c = '/';
  }
  // Runs before the drive root test, so C:\Temp\a.exe gets the more specific reason.
  for (std::string_view fragment : kWritableFragments) {
    if (norm.find(fragment) != std::string::npos) return "user/temp-writable location";
  }
  // C:\Tools\a.exe has the first folder "tools" and is flagged; C:\Windows\a.exe passes. A file
  // directly in the root has no further slash and gets no reason here.
  if (norm.starts_with("c:/")) {
    std::string_view rest = std::string_view(norm).substr(3);
    size_t slash = rest.find('/');
    if (slash != std::string_view::npos) {
      std::string_view first = rest.substr(0, slash);
      if (first != "windows" && first != "program files" && first != "program files (x86)") {
        return "folder at the system drive root: standard users can create it";
      }
    }
  }
  return std::nullopt;
}

// Callers must detect the end by a count of 0, not by an empty buffer: a blank line also leaves
// the buffer empty, with a count of 1. Clearing first means no old record survives an error.
Result<size_t> next_record(ostrem_log::LineReader& reader, std::string& buf) {
  buf.clear();
  auto line = reader.next(kMaxRecord);
  if (!line) return std::unexpected(line.error());
  size_t consumed = line->size();
  if (line->ends_with('\n')) buf.assign(line->substr(0, consumed - 1));
  return consumed;
}

std::string_view identity_name(IdentityClass c) {
  switch (c) {
    case IdentityClass::Replaced:
      return "replaced";
    case IdentityClass::Hashed:
      return "hashed";
    case IdentityClass::Gone:
      return "gone";
    case IdentityClass::Tag:
      return "tag";
    case IdentityClass::Unidentified:
      return "unidentified";
  }
  // Reached just for a value outside the enumerators. Without a default label, compilers can warn
  // when a new enumerator lacks a case.
  return "unidentified";
}

// Evidence of replacement outranks a hash, and a hash outranks a vanished image. An image record
// that settles none of these falls through to the path test.
IdentityClass identity(const ostrem_proto::EnforcementEvent& event) {
  const bool hashed = event.subject.sha256_hex.has_value();
  if (event.image) {
    const auto& image = *event.image;
    if (image.replaced) return IdentityClass::Replaced;
    if (image.unidentified == "image_changed") return IdentityClass::Replaced;
    if (hashed) return IdentityClass::Hashed;
    if (image.gone) return IdentityClass::Gone;
  } else if (hashed) {
    return IdentityClass::Hashed;
  }
  const std::string& path = event.subject.path;
  // "<observer>eslogger" with no cause is a tag, but with a cause it is unidentified. "<unbound>"
  // is excluded, so without a hash it ends as unidentified.
  if (path.starts_with('<') && !path.starts_with("<unbound>")) {
    return unidentified_cause(event) ? IdentityClass::Unidentified : IdentityClass::Tag;
  }
  return IdentityClass::Unidentified;
}

// Hands out a view, not a copy, so keep the event alive while using it.
std::optional<std::string_view> unidentified_cause(const ostrem_proto::EnforcementEvent& event) {
  if (!event.image || !event.image->unidentified) return std::nullopt;
  return *event.image->unidentified;
}

// A hash suffices even when the path is a bracketed tag; without one, a real path is needed.
bool learnable(const ostrem_proto::SubjectRef& subject) {
  return subject.sha256_hex.has_value() || !subject.path.starts_with('<');
}

namespace {

// The platform one path votes for, or none.
std::optional<size_t> vote(std::string_view p) {
  if (ostrem_core::policy::is_windows_path(p) || p.starts_with("<unresolved>")) return 0;
  for (std::string_view prefix :
       {"/Applications/", "/System/", "/Library/", "/private/", "/Users/"}) {
    if (p.starts_with(prefix)) return 1;
  }
  if (p.find(".app/Contents/") != std::string_view::npos || p == "<observer>eslogger") return 1;
  for (std::string_view prefix :
       {"<unbound>", "/home/", "/snap/", "/proc/", "/lib/", "/lib64/", "/nix/"}) {
    if (p.starts_with(prefix)) return 2;
  }
  if (p.find("memfd:") != std::string_view::npos) return 2;
  return std::nullopt;
}

// The order must match the numbers vote returns: 0, 1 and 2.
constexpr std::array<std::string_view, 3> kPlatforms = {"windows", "macos", "linux"};

}  // namespace

// The top count needs to be unique, not more than half: votes of 3, 2, 2 give windows, while 2, 2,
// 1 give none.
std::optional<std::string_view> platform(std::span<const std::string> paths) {
  std::array<size_t, 3> votes{};
  for (const std::string& p : paths) {
    if (auto v = vote(p)) ++votes[*v];
  }
  size_t best = 0;
  for (size_t i = 1; i < votes.size(); ++i) {
    if (votes[i] > votes[best]) best = i;
  }
  if (votes[best] == 0) return std::nullopt;
  // The search above keeps the first of equal counts, so a tie has to be detected separately.
  for (size_t i = 0; i < votes.size(); ++i) {
    if (i != best && votes[i] == votes[best]) return std::nullopt;
  }
  return kPlatforms[best];
}

std::optional<std::string_view> platform(std::string_view path) {
  auto v = vote(path);
  if (!v) return std::nullopt;
  return kPlatforms[*v];
}

Result<ostrem_core::policy::PolicyDoc> read_policy_json(const std::filesystem::path& path) {
  const std::string shown = ostrem_platform::utf8_lossy(path.native());
  ostrem_platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::last_os().context(fmt::format("read {}", shown)));
  std::string bytes;
  char buf[65536];
  // Reads at most one byte beyond the cap. A file of exactly 16777216 bytes passes, and the extra
  // byte reveals a larger one without reading the rest.
  while (bytes.size() <= kPolicyJsonCap) {
    size_t want = std::min(sizeof buf, kPolicyJsonCap + 1 - bytes.size());
    ssize_t n = read(fd.get(), buf, want);
    // A signal interrupted the read before any data arrived, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::last_os().context(fmt::format("read {}", shown)));
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  if (bytes.size() > kPolicyJsonCap) return fail("{} is over 16 MiB; not a policy JSON", shown);
  auto policy = ostrem_core::policy::policy_from_json(bytes);
  if (!policy) return fail(std::move(policy.error()).context(fmt::format("parse {}", shown)));
  return policy;
}

Result<void> require_dir(const std::filesystem::path& path, std::string_view what) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    // Saved at once, because building the message may overwrite errno.
    int err = errno;
    std::string shown = ostrem_platform::utf8_lossy(path.native());
    if (err == ENOENT) return fail("{} {} does not exist", what, shown);
    return fail("cannot read {} {}: {}", what, shown, Error::os(err).message());
  }
  closedir(dir);
  return {};
}

// Not atomic: the open truncates the file, so a later write error leaves it empty or partly
// written.
Result<void> write_output_file(const std::filesystem::path& path, std::string_view bytes) {
  auto fd =
      ostrem_platform::open_fd(path.string(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666);
  // A FIFO (or socket or device) that the open could not even attach to is refused for what it
  // is, as it is when the open succeeds: a regular file never fails with ENXIO.
  if (!fd && fd.error().os_code() == ENXIO) return fail("{} is not a regular file", path.string());
  if (!fd) return fail(std::move(fd.error()));
  auto file = ostrem_platform::regular_only(std::move(*fd), path.string());
  if (!file) return fail(std::move(file.error()));
  // O_NONBLOCK does not change writes to a regular file.
  if (auto w = ostrem_platform::write_all(file->get(), bytes); !w) return w;
  // Releasing first keeps the descriptor's owner from closing it a second time. Some file systems
  // report a failed write only at close, so its result counts.
  if (::close(file->release()) != 0) return fail(Error::last_os());
  return {};
}

}  // namespace ostrem_ctl::util
