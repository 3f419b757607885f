#pragma once
// The event log's files, its record line and its hash chain.
//
// One record is one line: {"seq":N,"prev":"<64 hex>","hash":"<64 hex>","event":{...}} and a
// line feed. A record's hash is SHA-256 over the previous hash (32 bytes), its seq (8 bytes,
// little-endian) and the exact bytes of its event. The chain starts at GENESIS and seq 0, or,
// after old segments were pruned, at the head and seq of the base checkpoint.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace ostrem_log {

using ostrem_platform::Error;
using ostrem_platform::Result;

using Hash32 = std::array<uint8_t, 32>;

// Lines are at most this long, line feed included, when read; the writer refuses lines of this
// length or more.
inline constexpr uint64_t kLineCap = 262144;
// A base file larger than this is not read.
inline constexpr uint64_t kBaseCap = 4096;

// The chain start of a log without a base file; fixed for every writer and reader.
extern const Hash32 GENESIS;

// Hash of the record with sequence number `seq` whose predecessor hashed to `prev`; none when
// the hashing library could not get the memory it works in.
std::optional<Hash32> chain(const Hash32& prev, uint64_t seq, std::string_view event);

// 64 hexadecimal digits of either case to 32 bytes. Errors: "bad hex" (cause: the decoder's
// text) for an odd length or a non-digit, "expected 32 bytes" for another even length.
Result<Hash32> hex32(std::string_view text);
// Lower-case hexadecimal text of a hash.
std::string hex_lower(const Hash32& h);

// Where a chain stands: the hash of the last record and the seq of the next one.
struct ChainState {
  Hash32 head{};
  uint64_t seq = 0;
  bool operator==(const ChainState&) const = default;
};

// The record of one prune, also the content of the base file.
struct Checkpoint {
  uint64_t seq = 0;      // first seq still retained
  std::string head;      // hash of record seq - 1, as hexadecimal text
  int64_t pruned_at = 0; // Unix seconds of the prune

  // The chain state right after the pruned records; a bad head fails with the context
  // "checkpoint head" over the hex32 error.
  Result<ChainState> start() const;
  // Equal seq and pruned_at, head texts equal byte for byte.
  bool operator==(const Checkpoint&) const = default;
};

// GENESIS and 0 without a checkpoint, else checkpoint.start().
Result<ChainState> chain_start(const std::optional<Checkpoint>& base);

// {"seq":..,"head":"..","pruned_at":..}, compact, no line feed (the base file's content).
std::string checkpoint_json(const Checkpoint& c);
// {"checkpoint":{...}}: the event of a checkpoint record.
std::string checkpoint_event_json(const Checkpoint& c);

// The line of one record: compact JSON with the keys seq, prev, hash, event (the given event
// bytes, inserted as they are) and a final line feed.
std::string record_line(uint64_t seq, const Hash32& prev, const Hash32& hash,
                        std::string_view event);

// A log line as read. `event` is the exact raw text of the event value.
struct Record {
  uint64_t seq = 0;
  std::string prev;
  std::string hash;
  std::string event;
  bool operator==(const Record&) const = default;
};

// Strict readers: one JSON value (object, or array of the values in key order), nothing but
// white space after it, unknown and repeated keys refused. Errors end " at line L column C".
Result<Record> parse_record(std::string_view text);
Result<Checkpoint> parse_checkpoint(std::string_view text);
// An event that is exactly {"checkpoint": <Checkpoint>}.
Result<Checkpoint> parse_checkpoint_event(std::string_view text);

// "events.log" -> "events.base.json"; a name without extension gains ".base.json".
std::filesystem::path base_path(const std::filesystem::path& active);
// The base path with ".tmp" appended to its name.
std::filesystem::path temp_base_path(const std::filesystem::path& active);
// The archive sealed before record `n`: the active name, "." and n as 20 digits.
// Fails with "active log path has no UTF-8 file name".
Result<std::filesystem::path> archive_path(const std::filesystem::path& active, uint64_t n);
// The directory of the active path ("." when it has no parent).
std::filesystem::path log_dir(const std::filesystem::path& active);

// Reads the base file: none when absent; "stat {}" context over the system error,
// "{} is not a checkpoint file (tampered)" when not a regular file of at most 4096 bytes,
// "{} is corrupt (tampered)" context over the parser's error, "checkpoint head" context over
// a bad head.
Result<std::optional<Checkpoint>> load_base(const std::filesystem::path& active);

struct Archive {
  uint64_t n = 0;  // seq of the first record not in the archive
  std::filesystem::path path;
  bool operator==(const Archive&) const = default;
};

// The sealed segments of the log in ascending n: regular files (never through a link) named
// after the active file, "." and one or more digits fitting 64 bits. A missing directory
// gives none; "read dir {}" context over a listing failure.
Result<std::vector<Archive>> archives(const std::filesystem::path& active);

// One sealed segment as the directory yields it: valid only during the visit.
struct ArchiveEntry {
  uint64_t n = 0;
  std::string_view name;  // the file name in the log's directory (its data ends in a NUL)
  int dir_fd = -1;        // the open directory, for calls relative to it (fstatat)
};
// Called per archive; returns false to stop.
using ArchiveVisit = std::function<bool(const ArchiveEntry&)>;

// Visits the archives `archives` lists (the same names under the same checks) in the order the
// directory yields them, holding none of them, so that memory stays the same whatever their
// number. A missing directory visits none; "read dir {}" context over a listing failure.
Result<void> visit_archives(const std::filesystem::path& active, const ArchiveVisit& visit);

// Test seam: how many times the process has begun reading a log's directory for its archives
// (each visit_archives call, and so every listing and ordered visit built on it).
namespace testing {
uint64_t directory_reads();
}  // namespace testing

}  // namespace ostrem_log
