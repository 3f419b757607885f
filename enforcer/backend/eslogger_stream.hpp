#pragma once
// The logger's event stream: the subset of its JSON messages that the daemon reads, the reader
// thread that turns them into observations and counts what is lost, the standard-error reader,
// and the time parser.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enforcer/backend/backend.hpp"
#include "enforcer/backend/queue.hpp"
#include "platform/fd.hpp"
#include "platform/json.hpp"

namespace ostrem_enforcer::backend::eslogger {

// The log target of the live backend and its stream reader.
inline constexpr std::string_view kTarget = "ostrem_enforcer::backend::eslogger";

using Nanos = __int128;

// The longest message read, in bytes. The platform bounds what one exec's arguments and
// environment take together far below it, so only a faulty logger writes more: such a message
// is counted malformed and passed over as it streams past, never held whole.
inline constexpr size_t kMaxMessageBytes = 16 * 1024 * 1024;

// Loss counters of one logger run, written by the reader and read by the pump.
struct Counts {
  std::atomic<uint64_t> kernel_dropped{0};
  std::atomic<uint64_t> queue_dropped{0};
  std::atomic<uint64_t> malformed{0};
};

// Wall-clock stamps (nanoseconds since the epoch) of the daemon's own code-signing tool runs,
// first in first out, so that the sequence numbers those runs take are not counted as drops.
class OwnExecs {
 public:
  OwnExecs() = default;
  OwnExecs(const OwnExecs& other);
  void push(Nanos stamp);
  // Removes the stamps more than one second older than `prev_ns`, then up to `gap` stamps
  // from the front; returns how many of the latter were removed.
  uint64_t drain(Nanos prev_ns, uint64_t gap);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<Nanos> stamps_;
};

// The process-wide queue, created at first use and never destroyed.
OwnExecs& OWN_EXECS();

// Wall-clock nanoseconds since the epoch; 0 before the epoch.
Nanos wall_clock_ns();

// "YYYY-MM-DDThh:mm:ss[.f{1,9}]Z" only, fields unchecked (a month 13 enters the arithmetic).
std::optional<ParsedTime> rfc3339(std::string_view text);

// ---- message model (keys in any order, unknown keys skipped, listed keys at most once)

struct StatMsg {
  uint64_t st_dev = 0;
  uint64_t st_ino = 0;
  uint64_t st_size = 0;
  std::optional<std::string> st_ctimespec;  // lossy text
};

struct Executable {
  std::string path;  // raw bytes
  bool path_truncated = false;
  std::optional<StatMsg> stat;
};

struct Proc {
  uint32_t pid = 0;  // of `audit_token`
  uint32_t ppid = 0;
  Executable executable;
  std::optional<std::string> team_id;
  uint32_t codesigning_flags = 0;
  std::optional<int64_t> cs_validation_category;
  std::optional<std::string> cdhash;
};

struct Exec {
  Proc target;
  std::optional<Executable> script;
  std::optional<int64_t> image_cputype;
};

struct Message {
  std::optional<uint64_t> seq_num;
  std::optional<std::string> time;
  std::optional<Exec> exec;  // `event.exec`
};

// Reads one message from a parsed value (strings unvalidated). The `audit_token` is an object
// {"pid":...}, a one-element array [pid], or the eight 32-bit words of the token as an array
// (pid at index 5).
ostrem_platform::Result<Message> read_message(ostrem_platform::json::Node root);

// The parts of a message that read_message reads: parsing with it builds only those.
const ostrem_platform::json::Selection& message_selection();

// How the reader parses each message: building only what the model reads (the daemon's way),
// or the whole value (the reference the tests compare it with).
enum class Parsing : uint8_t { Selective, Full };

// Appends the records of an exec message (one with `exec`) to `out`: the target, then the
// script when there is one. `time` is the message's time as parsed. The message's strings are
// moved into the records.
void add_observations(Message&& message, const std::optional<ParsedTime>& time,
                      std::vector<ObservedExec>& out);

// The reader's state across messages, and one step of it.
class StreamState {
 public:
  StreamState(Counts& counts, OwnExecs& own_execs) : counts_(counts), own_(own_execs) {}
  // Applies the sequence-gap rule and the own-run stamps for one parsed message, then
  // remembers its event time; returns the message's time as parsed, if it parses.
  std::optional<ParsedTime> account(const Message& message);

 private:
  Counts& counts_;
  OwnExecs& own_;
  std::optional<uint64_t> last_seq_;
  Nanos prev_ns_ = 0;
};

// How the stdout reader reads: the daemon's way unless a test or the fuzz target asks for
// another buffer, limit or parsing.
struct ReadSettings {
  Parsing parsing = Parsing::Selective;
  size_t buffer_bytes = 256 * 1024;  // one read of the stream at most
  bool read_ahead = true;            // the stream is read on a thread of the reader's own
  size_t max_depth = 128;            // nesting of a message at most
  size_t value_limit = kMaxMessageBytes;
};

// The body of the stdout reader thread: parses messages from `out` until it ends, fails or the
// receiver goes away, offering each record to `tx` without waiting.
void read_events(ostrem_platform::UniqueFd out, ExecSender tx, std::shared_ptr<Counts> counts,
                 OwnExecs& own_execs = OWN_EXECS(), const ReadSettings& settings = {});

// The body of the stderr reader thread: the first `keep` bytes of `err`; the rest is read and
// discarded so the writer never blocks.
std::string read_stderr(ostrem_platform::UniqueFd err, size_t keep = 4096);

}  // namespace ostrem_enforcer::backend::eslogger
