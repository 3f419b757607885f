#pragma once
// The single writer of the event log: appends chained records, seals the active segment into
// an archive when it would grow past its limit, makes every record durable before `append`
// returns, and prunes old archives under a checkpoint when retention is configured.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/record.hpp"
#include "platform/fd.hpp"
#include "proto/records.hpp"

namespace ostrem_log {

// Retention limits; at least one is set when retention is configured.
struct Retention {
  std::optional<uint64_t> max_age_secs;     // prune archives whose newest record is older
  std::optional<uint64_t> max_total_bytes;  // budget for the archives plus the active segment
  bool operator==(const Retention&) const = default;
};

// A batch that failed part-way: the error, and the counts of its events that stay in the log
// all the same (flushed at a rotation inside the batch before the failure), in order: what
// `append_batch` would have returned for those events.
struct BatchError {
  Error error;
  std::vector<uint64_t> stayed;
};

class EventLog {
 public:
  // Nothing is opened until the first append. `head` and `seq` are where the chain stands
  // (the last record's hash and seq + 1, or GENESIS and 0).
  EventLog(std::filesystem::path path, Hash32 head, uint64_t seq, uint64_t max_bytes,
           std::optional<Retention> retention, std::optional<gid_t> share_gid);

  // Appends the event as the next record and flushes it to stable storage; returns the number
  // of records the chain now holds. On failure nothing stays written and head/seq are
  // unchanged. A retention failure is reported on standard error and never fails the append.
  Result<uint64_t> append(const ostrem_proto::EnforcementEvent& event);

  // Appends the events in order as the next records and flushes them to stable storage once
  // for all of them (plus once at each rotation inside the batch, so that a sealed segment is
  // complete on disk before it is renamed). Returns, per event, the count the chain holds once
  // that record is written (what `append` would have returned). On failure the records written
  // since the last flush are cut off again and head/seq stand at the last record that stays;
  // records flushed before a rotation inside the batch stay, and the error names them. Retention
  // runs after each rotation, as with `append`.
  std::expected<std::vector<uint64_t>, BatchError> append_batch(
      std::span<const ostrem_proto::EnforcementEvent> events);

  // Opens the active segment (no-follow, regular files only) when it is not open.
  Result<void> ensure_active();

  // The base checkpoint, after making sure the retained log verifies from it; cached until
  // the base file changes.
  Result<std::optional<Checkpoint>> trusted_base();

  const std::filesystem::path& path() const { return path_; }
  const Hash32& head() const { return head_; }
  uint64_t seq() const { return seq_; }
  uint64_t size() const { return size_; }
  bool is_open() const { return file_.valid(); }

 private:
  // Serialised event in, new seq out; rotates first when allowed and needed.
  Result<uint64_t> append_bytes(std::string_view event, bool may_rotate, bool* rotated);
  // Adds the record line of `event` to `pending` (advancing head/seq); a rotation first writes
  // and flushes what is pending and seals the segment.
  Result<void> stage(std::string_view event, std::string& pending, bool may_rotate, bool* rotated);
  // Writes `pending` and flushes the file. On failure the file is cut back to its flushed size
  // and head/seq are set back to the last flushed record.
  Result<void> commit(std::string& pending);
  // Forgets records staged but not written: head/seq back to the last flushed record.
  void discard(std::string& pending);
  Result<void> rotate();
  Result<void> apply_retention();
  Result<void> write_base(const Checkpoint& c);

  enum class Trust : uint8_t { Unverified, Absent, Present };

  std::filesystem::path path_;
  Hash32 head_;
  uint64_t seq_;
  uint64_t max_bytes_;
  std::optional<Retention> retention_;
  std::optional<gid_t> share_gid_;
  uint64_t size_ = 0;   // of the active segment, as flushed
  ChainState flushed_;  // head and seq after the last flushed record
  ostrem_platform::UniqueFd file_;
  Trust trust_ = Trust::Unverified;
  Checkpoint trusted_;
};

// The last complete record of a segment, found from its last 262144 bytes. With `repair` a
// torn (unterminated) tail is cut off the file and a notice goes to standard error; the tail
// is then read again at the new end. Missing or empty file: none.
Result<std::optional<Record>> read_last_record(const std::filesystem::path& path, bool repair);

// Gives the open file the group `gid` (owner kept) and mode 0640.
Result<void> share_with_group(int fd, gid_t gid);

// Flushes the directory of `path` to stable storage; failures are ignored.
void fsync_parent_dir(const std::filesystem::path& path);

// Current time in whole seconds since the epoch, 0 before 1970.
int64_t unix_now();
int64_t unix_seconds(std::chrono::system_clock::time_point t);

// The newest `ts` of a segment's records (see the retention notes in writer.cpp); none when
// the segment has no readable last record.
std::optional<int64_t> newest_ts(const std::filesystem::path& segment);

}  // namespace ostrem_log
