#pragma once
// The daemon's durable state for one data directory: the rollback floors per document kind
// and signer, the monotonic time floor and the event log's high-water count, kept in
// state/replay.json, under a single-writer lock on state/lock.
//
// The writer opens the data directory and state/ once, without following symbolic links, and
// afterwards changes modes and writes files only through those descriptors.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "core/replay.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace ostrem_enforcer::store {

using ostrem_platform::Result;
using ostrem_platform::UniqueFd;

// Read cap of the state file and of the cached bundles.
inline constexpr uint64_t STATE_CAP = 16777216;
inline constexpr uint8_t CURRENT_FORMAT = 2;
inline constexpr std::string_view SHARE_HINT =
    "the enforcer needs CAP_CHOWN or membership of the reader group (systemd: "
    "SupplementaryGroups=<group>)";

using ostrem_core::crypto::PublicKey;
using ostrem_core::replay::DocKind;

// The record of state/replay.json. Maps are ordered by key, byte by byte.
struct PersistState {
  // Summary of Store::floor per kind name (only non-zero floors); rewritten by every persist.
  std::map<std::string, uint64_t> versions;
  // "<kind>:<64 lower-case hex digits of the signer's public key>" -> floor.
  std::map<std::string, uint64_t> signers;
  // Legacy floors per kind name not yet tied to a signer.
  std::map<std::string, uint64_t> unattributed;
  uint8_t format = 0;
  int64_t time_floor = 0;
  uint64_t log_hwm = 0;

  bool operator==(const PersistState&) const = default;
};

// The state file's text: pretty JSON, two spaces per level, members in the record's order,
// `signers` and `unattributed` left out when empty, no line feed at the end.
Result<std::string> encode_state(const PersistState& state);

// Reads a state file's text: an object (members in any order, unknown members skipped) or an
// array of up to six values in member order. The error is the JSON reader's message, ending
// with the line and column.
Result<PersistState> decode_state(std::string_view text);

// Reads a state file or cached bundle: no-follow, non-blocking, regular files only, at most
// STATE_CAP bytes. Errors (no context added): the system error (a missing file keeps ENOENT),
// "{} is not a regular file", "{} is over the {}-byte state cap".
Result<std::string> read_state_capped(const std::filesystem::path& path);

class Store {
 public:
  // Opens the store of data directory `data`. As `writer`: creates state/ (0700) and
  // state/lock, takes the exclusive lock, sets the data directory's mode (0700, or group
  // `reader_gid` with 0750 and the event-log files shared 0640). Then reads the state file,
  // refusing to start when it is missing although the directory shows earlier use, or when
  // it is corrupt; an older format is migrated in memory.
  static Result<Store> open_inner(const std::filesystem::path& data, bool writer,
                                  std::optional<uint32_t> reader_gid);

  // Rewrites `versions` and replaces state/replay.json durably.
  Result<void> persist();

  // Durably replaces the file `name` in state/ (writer only): exclusive no-follow temporary
  // "." + name + ".tmp", full flush, mode 0600, rename, directory flush. Bare system errors.
  Result<void> write_atomic(const std::string& name, std::string_view bytes) const;

  // Reads the file `name` in state/ with the rules of read_state_capped.
  Result<std::string> read_state_file(const std::string& name) const;

  // The rollback floor of `kind`: its legacy floor and every signer's floor, whether or not
  // the signer is still trusted (0 when none is recorded).
  uint64_t floor(DocKind kind) const;
  // Raises the floor of (kind, signer) to `version` and persists; nothing when not higher.
  Result<void> set_floor(DocKind kind, const PublicKey& signer, uint64_t version);
  // Moves the kind's legacy floor onto `signer` and persists; nothing without one.
  Result<void> attribute_legacy_floor(DocKind kind, const PublicKey& signer);

  // The effective time for `now` (wall-clock seconds): `now` when it is above the time floor,
  // which is then raised and persisted (a failed persist is logged and the raised floor kept
  // in memory); otherwise the time floor, unchanged.
  int64_t effective_now(int64_t now);

  // The signers key of (kind, signer): the kind's name, ':' and 64 lower-case hex digits.
  static std::string signer_key(DocKind kind, const PublicKey& signer);

  // The data directory joined with "state".
  std::filesystem::path state_dir;
  // The reader group's id given at opening (always absent for a reader).
  std::optional<uint32_t> reader_gid;
  // The state as loaded and since changed in memory.
  PersistState state;

  bool is_writer() const { return lock_.valid(); }

 private:
  UniqueFd state_fd_;  // state/, opened without following links (writer only)
  UniqueFd lock_;      // state/lock holding the exclusive flock (writer only)
};

}  // namespace ostrem_enforcer::store
