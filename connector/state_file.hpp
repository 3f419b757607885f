#pragma once
// The one reader of the daemon's state file `state/replay.json`, shared by the daemon (which
// owns the file and refuses anything malformed) and the administrator's tool (which reads the
// floors and the high-water count of a file it never writes).

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace ostrem_connector::state_file {

// The members of the state file; those the reader does not take keep their defaults.
struct StateFields {
  std::map<std::string, uint64_t> versions;      // kind -> floor
  std::map<std::string, uint64_t> signers;       // "<kind>:<hex public key>" -> floor
  std::map<std::string, uint64_t> unattributed;  // legacy floors per kind
  uint8_t format = 0;
  int64_t time_floor = 0;
  uint64_t log_hwm = 0;
};

enum class Reader : uint8_t {
  // Every member checked (the daemon).
  Daemon,
  // `versions`, `signers`, `time_floor` and `log_hwm` checked; `unattributed` and `format` are
  // not read, whatever they hold (the tool). Every file the daemon reads, the tool reads too.
  Tool,
};

// Parses the file's text as `reader` reads it: an object (members in any order) or an array of
// up to six values in member order. A member given twice fails; a key given twice inside a map
// keeps its last value; unknown members are ignored.
ostrem_platform::Result<StateFields> read_state(std::string_view text, Reader reader);

// Whether the state directory holds a sealed bundle the daemon cached ("policy.ozb" or
// "update.ozb", symbolic links followed, an entry that cannot be looked up counting as absent):
// the daemon has run here, so its state file must be there too.
bool holds_sealed_caches(const std::filesystem::path& state_dir);

}  // namespace ostrem_connector::state_file
