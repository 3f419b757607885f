#pragma once
// What the tool reads of the daemon's state file `state/replay.json` (never writing it): the
// anti-rollback floors and the event-log high-water count; and the time text of every text and
// Markdown output.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace ostrem_ctl::status {

// A signer's floor for one document kind.
struct SignerFloor {
  std::string kind;    // as recorded ("policy", "package", ...)
  std::string key_id;  // 16 lowercase hex digits
  uint64_t floor = 0;
  bool operator==(const SignerFloor&) const = default;
};

struct ReplayState {
  std::map<std::string, uint64_t> versions;  // kind -> floor
  std::map<std::string, uint64_t> signers;   // "<kind>:<hex public key>" -> floor
  int64_t time_floor = 0;
  uint64_t log_hwm = 0;

  // The highest of the kind's version floor and its signers' floors; none without either.
  std::optional<uint64_t> floor(std::string_view kind) const;
  // The well-formed `signers` entries in key order.
  std::vector<SignerFloor> signer_floors() const;
};

// The largest state file read.
inline constexpr uint64_t kReplayCap = 1048576;

// Why the state file of a data directory cannot be read.
struct ReplayError {
  std::string path;   // the state file
  std::string cause;  // the read or parse error, or why the file should be there
  // "state file {path} cannot be read ({cause}); the high-water count is unknown"
  std::string message() const;
  bool operator==(const ReplayError&) const = default;
};

// The state file of `data`. None when there is none to read: no `state/` at all (a log copied
// elsewhere to be read), or a `state/` without the file in a directory that shows no earlier use
// (connector/state_file.hpp: no sealed caches, no "events.log", no archive). An error wherever
// the daemon refuses to start because of the file: `state/` not a real directory, a read error,
// over 1 MiB, malformed by any of the daemon's checks, or missing while the directory shows
// earlier use. The error's cause is the daemon's.
std::expected<std::optional<ReplayState>, ReplayError> read_replay(
    const std::filesystem::path& data);
// The state file, or none when read_replay gives none or an error.
std::optional<ReplayState> load_replay(const std::filesystem::path& data);
// Parses the file's bytes as the daemon does (every member checked, those not kept here too; a
// member given twice fails; unknown members are ignored); the error is the JSON reader's message.
ostrem_platform::Result<ReplayState> parse_replay(std::string_view bytes);

// The daemon's high-water count of a data directory's log, as far as it can be known.
struct HighWater {
  uint64_t count = 0;                  // 0 without a state file
  std::optional<std::string> unknown;  // ReplayError::message() when it cannot be read
  // No `state/` at all (a log copied elsewhere): the count of 0 bounds nothing, so records cut
  // from the log's end cannot be seen. Verdicts on such a log say so.
  bool no_state_dir = false;
  bool operator==(const HighWater&) const = default;
};
HighWater high_water(const std::filesystem::path& data);
// The count of the state file that read_replay read from `data`.
HighWater high_water_of(const std::filesystem::path& data,
                        const std::expected<std::optional<ReplayState>, ReplayError>& replay);

// "YYYY-MM-DD HH:MM:SS UTC" of signed Unix seconds, proleptic Gregorian, any 64-bit value.
std::string fmt_ts(int64_t secs);

}  // namespace ostrem_ctl::status
