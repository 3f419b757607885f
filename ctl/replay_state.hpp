#pragma once
// What the tool reads of the daemon's state file `state/replay.json` (never writing it): the
// anti-rollback floors and the event-log high-water count; and the time text of every text and
// Markdown output.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The data directory's state file; none when `state/` is not a real directory or the file is
// missing, unreadable, over 1 MiB or malformed.
std::optional<ReplayState> load_replay(const std::filesystem::path& data);
// Parses the file's bytes (a member given twice fails; unknown members are ignored).
std::optional<ReplayState> parse_replay(std::string_view bytes);
// The high-water count of the log, 0 without a readable state file.
uint64_t log_hwm(const std::filesystem::path& data);

// "YYYY-MM-DD HH:MM:SS UTC" of signed Unix seconds, proleptic Gregorian, any 64-bit value.
std::string fmt_ts(int64_t secs);

}  // namespace ostrem_ctl::status
