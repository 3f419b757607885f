#pragma once
// The one reader of the daemon's state file `state/replay.json`, shared by the daemon (which
// owns the file and refuses to start on anything malformed) and the administrator's tool (which
// reads the floors and the high-water count of a file it never writes). Both programs judge the
// file and its absence through the same functions here, so the tool never takes for sound a
// state the daemon refuses.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace ostrem_connector::state_file {

// The members of the state file; those the file leaves out keep their defaults.
struct StateFields {
  std::map<std::string, uint64_t> versions;      // kind -> floor
  std::map<std::string, uint64_t> signers;       // "<kind>:<hex public key>" -> floor
  std::map<std::string, uint64_t> unattributed;  // legacy floors per kind
  uint8_t format = 0;
  int64_t time_floor = 0;
  uint64_t log_hwm = 0;
};

// Parses the file's text: an object (members in any order) or an array of up to six values in
// member order. Every member is checked, those the tool has no use for too: a file this refuses
// is one the daemon will not start on. A member given twice fails; a key given twice inside a
// map keeps its last value; unknown members are ignored. The error is the JSON reader's message,
// ending with the line and column.
ostrem_platform::Result<StateFields> read_state(std::string_view text);

// Why the state file must be there when shows_earlier_use holds: the daemon's refusal to start
// and the tool's unknown high-water count give this cause.
inline constexpr std::string_view kMissingCause =
    "missing but sealed caches or the event log exist";

// Whether the state directory holds a sealed bundle the daemon cached ("policy.ozb" or
// "update.ozb", symbolic links followed, an entry that cannot be looked up counting as absent):
// the daemon has run here, so its state file must be there too.
bool holds_sealed_caches(const std::filesystem::path& state_dir);

// Whether the data directory `data` shows earlier use, so that a missing state file was lost
// rather than never written: sealed caches in `state/`, "events.log" (links followed, even
// empty), or an archive of it (a listing that fails counts as one).
bool shows_earlier_use(const std::filesystem::path& data);

}  // namespace ostrem_connector::state_file
