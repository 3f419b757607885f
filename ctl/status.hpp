#pragma once
// The status of one daemon data directory, read without changing it: layout, trust anchors,
// the applied policy verified again, the event log (verify.hpp), platform and architecture
// guesses, and the anti-rollback floors. Building the record never fails: every problem found
// becomes one of its fields.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/engine.hpp"
#include "core/policy.hpp"
#include "core/trust.hpp"
#include "ctl/replay_state.hpp"
#include "ctl/verify.hpp"
#include "platform/error.hpp"
#include "platform/json_emitter.hpp"

namespace ostrem_ctl::status {

namespace fs = std::filesystem;
using ostrem_core::trust::AnchorCaps;
using ostrem_core::trust::TrustAnchors;
using verify::LogOut;

// The anchor set a policy is checked against.
struct Trust {
  enum class Kind : uint8_t {
    Host,          // the data directory's own trust/
    SelfAttested,  // the same keys, but no policy is ever reported as verified
    Console,       // one shared set loaded from --anchors
  };
  Kind kind = Kind::Host;
  std::shared_ptr<const TrustAnchors> console;  // Console only; never changes once built

  static Trust host() { return {}; }
  static Trust self_attested() { return {Kind::SelfAttested, nullptr}; }
};

// One anchor of the data directory: key id and scope (none when unrestricted).
struct AnchorOut {
  std::string key_id;
  std::optional<AnchorCaps> scope;
  bool operator==(const AnchorOut&) const = default;
};

struct RollbackOut {
  std::optional<uint64_t> policy_floor;
  std::vector<SignerFloor> signer_floors;
  int64_t time_floor = 0;
  uint64_t log_high_water = 0;
  bool operator==(const RollbackOut&) const = default;
};

// The applied policy as the status shows it.
struct PolicyOut {
  std::string policy_id;
  uint64_t version = 0;
  std::string mode;
  uint64_t rules = 0;
  int64_t issued_at = 0;
  std::optional<int64_t> not_after;
  bool expired = false;
  bool default_deny = false;
  bool signature_verified = false;
  std::optional<std::string> verify_error;
  std::string signer;
  std::string sha256;
  std::string anchors;  // "console" or "host"
  std::optional<bool> anchor_mismatch;
  // Not serialised.
  std::optional<std::string_view> platform;
  bool rejected = false;  // refused for its bounds or its signer's scope
  bool operator==(const PolicyOut&) const = default;
};

struct StatusOut {
  std::string data_dir;
  bool initialized = false;
  std::optional<std::string> platform;
  std::optional<std::string> arch;
  std::optional<std::string> observer;
  std::optional<std::string> data_dir_error;
  std::optional<PolicyOut> policy;
  std::optional<std::string> policy_error;
  uint64_t trust_anchors = 0;
  std::vector<AnchorOut> anchors;
  LogOut log;
  std::optional<RollbackOut> anti_rollback;
  // Not serialised: why the state file cannot be read (the log's error says it too).
  std::optional<ReplayError> replay_error;
};

// The result of read_policy.
struct AppliedPolicy {
  ostrem_core::policy::PolicyDoc doc;
  std::string signer;  // 16 hex digits of the envelope's key id
  std::string sha256;  // of the file's bytes
  std::optional<std::string> verify_error;
  std::optional<std::string> rejection;  // "policy_out_of_bounds" or "policy_out_of_scope"
  bool signature_verified = false;
  std::optional<bool> anchor_mismatch;  // Console trust only
};

// Members in declaration order, absent values as null; to_json is the tree of the same events.
void write(ostrem_platform::json::Emitter& w, const AnchorOut& v);
void write(ostrem_platform::json::Emitter& w, const RollbackOut& v);
void write(ostrem_platform::json::Emitter& w, const PolicyOut& v);
void write(ostrem_platform::json::Emitter& w, const StatusOut& v);
nlohmann::ordered_json to_json(const AnchorOut& v);
nlohmann::ordered_json to_json(const RollbackOut& v);
nlohmann::ordered_json to_json(const PolicyOut& v);
nlohmann::ordered_json to_json(const StatusOut& v);

// The status record of `data` under `trust`. Verifies the event log through inspect_log, as
// `opts` says.
StatusOut collect(const fs::path& data, const Trust& trust, verify::Options opts = {});

// The daemon's cached state/policy.ozb, verified again under `trust`.
ostrem_platform::Result<AppliedPolicy> read_policy(const fs::path& data, const Trust& trust);

// The usable keys of a trust directory with their scopes, in listing order; never fails.
std::vector<std::pair<ostrem_core::crypto::PublicKey, AnchorCaps>> anchor_keys(const fs::path& dir);
// Keys added in order; a repeated key narrows the entry already held.
TrustAnchors scoped_anchors(
    const std::vector<std::pair<ostrem_core::crypto::PublicKey, AnchorCaps>>& keys);
TrustAnchors load_anchors(const fs::path& dir);

// None without --anchors; the Console trust when the directory yields a key; else the error
// "--anchors {}: no usable *.pub key (...)".
ostrem_platform::Result<std::optional<Trust>> console_trust(const std::optional<fs::path>& dir);

// "state/ is not a real directory (symlink?); refused" (or trust/), or none.
std::optional<std::string> layout_error(const fs::path& data);
// A directory that is not a symbolic link.
bool real_dir(const fs::path& path);
// Writable by neither group nor others.
bool file_trusted(int fd);

// The platform the rules' path patterns point to.
std::optional<std::string_view> policy_platform(
    const std::vector<ostrem_core::policy::Rule>& rules);

// Whether a host enforces: mode enforce, verified, not expired, default-deny, a sound log and a
// platform other than windows.
bool enforcing(bool mode_enforce, bool signature_verified, bool expired, bool default_deny,
               bool log_sound, std::optional<std::string_view> platform);

// The serialised names ("enforce", "exec", "default_deny").
std::string_view variant(ostrem_core::policy::Mode v);
std::string_view variant(ostrem_core::policy::Surface v);
std::string_view variant(ostrem_core::engine::Reason v);

// "v{}" or "none".
std::string opt_floor(std::optional<uint64_t> floor);
// The outage cause of an observer text beginning "observer_unavailable:", else none.
std::optional<std::string_view> observer_down(const std::optional<std::string>& observer);

// The text report of `ostrem-ctl status`.
std::string status_text(const StatusOut& s);
// `ostrem-ctl status`: checks the directory, collects under the Host trust, prints.
ostrem_platform::Result<void> status_command(const fs::path& data, bool json);

}  // namespace ostrem_ctl::status
