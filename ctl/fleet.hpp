#pragma once
// Fleet roots: directories whose subdirectories are host data directories named by host id.
// Lists the hosts, condenses each host's status into one FleetHost with a state word and a
// staleness flag, filters hosts, and prints the `fleet` report. Nothing here writes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/policy.hpp"
#include "ctl/status.hpp"
#include "ctl/verify.hpp"
#include "platform/error.hpp"
#include "platform/json_emitter.hpp"

namespace ostrem_ctl::fleet {

namespace fs = std::filesystem;

// One host of a fleet root.
struct FleetHost {
  std::string host_id;
  bool initialized = false;
  std::optional<std::string> mode;
  std::optional<uint64_t> version;
  bool signature_verified = false;
  std::optional<bool> default_deny;
  bool expired = false;
  bool enforcing = false;
  std::string integrity;
  uint64_t records = 0;
  std::optional<verify::BaseOut> log_base;
  uint64_t trust_anchors = 0;
  std::optional<int64_t> last_event_ts;
  std::optional<std::string> last_event;
  std::optional<uint64_t> policy_floor;
  std::optional<std::string> platform;
  std::optional<std::string> arch;
  std::optional<std::string> observer;
  bool stale = false;
  std::string anchors;  // "console" or "host"
  std::optional<std::string> signer;
  std::optional<std::string> policy_sha256;
  std::optional<bool> anchor_mismatch;
  std::optional<std::string> data_dir_error;
  std::optional<std::string> policy_error;
  std::optional<std::string> policy_rejected;
  std::string state;  // "enforcing", "attention", "integrity", "uninit"
  bool operator==(const FleetHost&) const = default;
};

// Members in declaration order, absent values as null; to_json is the tree of the same events.
void write(ostrem_platform::json::Emitter& w, const FleetHost& h);
nlohmann::ordered_json to_json(const FleetHost& h);

// The criteria of a fleet view; every one optional.
struct FleetFilter {
  std::optional<std::string> state;
  std::optional<std::string> platform;  // "unknown" selects hosts without a platform
  std::optional<std::string> text;      // lower-cased; never empty
  std::optional<bool> stale;

  // Errors: "state {}: want one of {}", "platform {}: want one of {}" (the value quoted).
  static std::expected<FleetFilter, std::string> create(std::optional<std::string> state,
                                                        std::optional<std::string> platform,
                                                        std::optional<std::string> text,
                                                        std::optional<bool> stale);
  bool matches(const FleetHost& h) const;
};

// 1 to 128 bytes of ASCII letters, digits, '.', '_', '-'; neither "." nor "..".
bool valid_host_id(std::string_view name);

using HostList = std::vector<std::pair<std::string, fs::path>>;
// The host directories of `root` (no links followed), sorted by id, at most 2048.
HostList fleet_dirs(const fs::path& root);

// The summary of one host; `now` is the wall-clock time in Unix seconds. Its log is verified as
// `opts` says. A host whose log is tampered or truncated, whose high-water count is unknown (a
// state file the daemon refuses), or whose data directory or policy cannot be trusted is in
// the state "integrity".
FleetHost fleet_summary(const std::string& host_id, const fs::path& dir, const status::Trust& trust,
                        int64_t stale_after, int64_t now, verify::Options opts = {});
// Every host of the list, in list order, summarised in parallel.
std::vector<FleetHost> fleet_scan(const HostList& hosts, const status::Trust& trust,
                                  int64_t stale_after);

// The platform of a host: its log's guess, else the rules' guess of `policy` when given.
std::optional<std::string_view> host_platform(const fs::path& data,
                                              const ostrem_core::policy::PolicyDoc* policy);

// The text report of `fleet` over the kept hosts.
std::string fleet_text(const std::vector<FleetHost>& hosts, const fs::path& root,
                       bool with_anchors);

struct FleetOptions {
  fs::path root;
  std::optional<fs::path> anchors;
  bool json = false;
  int64_t stale_after = 86400;
  std::optional<std::string> state;
  std::optional<std::string> platform;
  std::optional<std::string> q;
  std::optional<bool> stale;
};

// `ostrem-ctl fleet`.
ostrem_platform::Result<void> fleet_command(const FleetOptions& o);

}  // namespace ostrem_ctl::fleet
