#pragma once
// Small services the administrator's tool shares: worker count and parallel map, the output
// sanitiser, path stamps and keys, risky-path tests, the capped line reader, the identity class
// of a logged subject, the platform guess from a path and the readable-directory check.

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/policy.hpp"
#include "log/line_reader.hpp"
#include "platform/error.hpp"
#include "platform/text.hpp"
#include "platform/thread.hpp"
#include "proto/records.hpp"

namespace ostrem_ctl::util {

using ostrem_platform::Result;

// Worker threads for fan-out work: half the online processors, at least 1, at most 8.
size_t workers();
// The same rule for a given processor count (0 when the count is unavailable).
size_t workers_for(long processors);

// `f` applied to every item on min(nworkers, items) threads, the caller being one of them;
// results in item order. With one worker the calls run strictly in item order. An exception
// of a call is thrown on the caller's thread once every thread has ended; a thread that cannot
// be started leaves its share to the others.
// The stack of each thread par_map starts.
inline constexpr size_t kWorkerStack = 2 * 1024 * 1024;

template <typename T, typename F>
auto par_map(std::span<const T> items, F&& f, size_t nworkers)
    -> std::vector<std::invoke_result_t<F&, const T&>>;
template <typename T, typename F>
auto par_map(std::span<const T> items, F&& f) {
  return par_map(items, std::forward<F>(f), workers());
}
template <typename T, typename F>
auto par_map(const std::vector<T>& items, F&& f, size_t nworkers = workers()) {
  return par_map(std::span<const T>(items), std::forward<F>(f), nworkers);
}

// Whether a character is unsafe to print (Cc, Cf, U+2028, U+2029).
using ostrem_platform::unsafe_char;
// The text with every unsafe character replaced by U+FFFD; no copy when clean.
using ostrem_platform::SafeText;
using ostrem_platform::sanitize;

// The change stamp of a path, compared only for equality; from the path's own metadata.
struct PathStamp {
  uint64_t len = 0;
  std::optional<int64_t> mtime_ns;
  uint64_t ino = 0;
  uint32_t mode = 0;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;
  bool operator==(const PathStamp&) const = default;
};
// None when the metadata cannot be read; a final symbolic link is not followed.
std::optional<PathStamp> path_stamp(const std::filesystem::path& path);
// The stamp of metadata already read (lstat or fstat).
PathStamp stamp_of(const struct stat& st);

// The comparison key of a policy or log path: Windows paths with ASCII lower-cased and '/' as
// '\'; any other path unchanged (no copy).
std::string_view path_key(std::string_view path, std::string& scratch);
std::string path_key(std::string_view path);

// Whether the literal path would act as a pattern.
bool glob_meta(std::string_view path);
// Why an allow path is risky, or none.
std::optional<std::string_view> risky_path(std::string_view path);
// Why a path lies in a location others can write, or none.
std::optional<std::string_view> writable_location(std::string_view path);

// The longest line next_record returns whole, its line feed included.
inline constexpr size_t kMaxRecord = 262144;
// Reads the next line into `buf` (without its line feed) and gives the bytes consumed: 0 at end
// of file; a positive count with an empty buffer for a line to skip (over the cap, or the last
// line without a line feed).
Result<size_t> next_record(ostrem_log::LineReader& reader, std::string& buf);

// What is known of the image behind one logged verdict.
enum class IdentityClass { Replaced = 0, Hashed = 1, Gone = 2, Tag = 3, Unidentified = 4 };
// "replaced", "hashed", "gone", "tag", "unidentified".
std::string_view identity_name(IdentityClass c);
IdentityClass identity(const ostrem_proto::EnforcementEvent& event);
// The image evidence's cause of non-identification, or none.
std::optional<std::string_view> unidentified_cause(const ostrem_proto::EnforcementEvent& event);
// Whether a subject can become an allow rule.
bool learnable(const ostrem_proto::SubjectRef& subject);

// "windows", "macos" or "linux": the platform the paths point to by a unique majority, or none.
std::optional<std::string_view> platform(std::span<const std::string> paths);
std::optional<std::string_view> platform(std::string_view path);

// The largest policy JSON read_policy_json takes.
inline constexpr size_t kPolicyJsonCap = 16777216;
// Reads a policy JSON file the operator names (links followed, any kind of file): "read {path}"
// over the system error, "{path} is over 16 MiB; not a policy JSON", or "parse {path}" over the
// reader's message.
Result<ostrem_core::policy::PolicyDoc> read_policy_json(const std::filesystem::path& path);

// Writes a whole output file the operator names (an `--out` option): created or truncated
// (mode 0666 before the umask), links followed. The open never blocks, so a FIFO without a
// reader is refused at once, in the same words as one with a reader and anything else but a
// regular file ("{path} is not a regular file"); the close is checked. Other errors are the
// system error alone (callers add context).
Result<void> write_output_file(const std::filesystem::path& path, std::string_view bytes);

// Succeeds when the directory can be listed; "{what} {path} does not exist" or
// "cannot read {what} {path}: {cause}".
Result<void> require_dir(const std::filesystem::path& path, std::string_view what);

template <typename T, typename F>
auto par_map(std::span<const T> items, F&& f, size_t nworkers)
    -> std::vector<std::invoke_result_t<F&, const T&>> {
  using R = std::invoke_result_t<F&, const T&>;
  struct Slot {
    std::mutex m;
    std::optional<R> value;
  };
  const size_t n = items.size();
  std::vector<Slot> slots(n);
  std::atomic<size_t> next{0};
  // The first exception of any call (a failed allocation): the other threads take no new item,
  // and it is thrown again on the caller's thread once every thread has been joined.
  std::mutex failed_mu;
  std::exception_ptr failed;
  auto work = [&]() noexcept {
    try {
      for (;;) {
        size_t i = next.fetch_add(1);
        if (i >= n) return;
        R r = f(items[i]);
        std::lock_guard lock(slots[i].m);
        slots[i].value.emplace(std::move(r));
      }
    } catch (...) {
      next = n;
      std::lock_guard lock(failed_mu);
      if (!failed) failed = std::current_exception();
    }
  };
  size_t t = std::min(std::max<size_t>(nworkers, 1), n);
  {
    std::vector<ostrem_platform::Thread> threads;
    try {
      threads.reserve(t > 0 ? t - 1 : 0);
      for (size_t k = 1; k < t; ++k) {
        auto thread = ostrem_platform::Thread::start(kWorkerStack, work);
        if (!thread) break;
        threads.push_back(std::move(*thread));
      }
    } catch (...) {
      // A thread that could not be made (or no memory for it): the threads started and the
      // caller share the items.
    }
    if (t > 0) work();
  }
  if (failed) std::rethrow_exception(failed);
  std::vector<R> out;
  out.reserve(n);
  for (Slot& s : slots) {
    if (s.value) out.push_back(std::move(*s.value));
  }
  return out;
}

}  // namespace ostrem_ctl::util
