#pragma once
// Compliance evidence of one data directory: the live posture, a tally of every decision in the
// event log, and five application-control controls, as text, JSON or Markdown.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/kept_tally.hpp"
#include "ctl/verify_cache.hpp"
#include "platform/error.hpp"
#include "platform/json_emitter.hpp"
#include "proto/records.hpp"

namespace ostrem_ctl::status {
struct Trust;
}

namespace ostrem_ctl::compliance {

using Json = ostrem_platform::json::Json;
using ostrem_platform::Result;

struct Posture {
  std::string evidence_integrity = "pending";  // "verified", "tampered", "truncated", "pending"
  bool policy_present = false;
  bool policy_signature_verified = false;
  std::string policy_mode = "none";
  bool policy_default_deny = false;
  bool policy_expired = false;
  std::optional<std::string> platform;
  std::string anchors = "host";  // "console" with --anchors
  std::optional<std::string> signer;
  std::vector<std::string> trust_findings;
  std::optional<std::string> policy_error;
  bool enforcing_now = false;
};

// The retained base checkpoint: first retained seq and the time of the prune.
struct Base {
  uint64_t seq = 0;
  int64_t pruned_at = 0;
};

struct Summary {
  uint64_t events = 0;
  int64_t first_ts = 0;
  int64_t last_ts = 0;
  uint64_t exec_allow = 0, exec_deny = 0, write_allow = 0, write_deny = 0;
  uint64_t enforced_blocks = 0;
  std::map<std::string, uint64_t> by_reason;
  std::map<std::string, uint64_t> modes;
  uint64_t touched_libraries = 0, touched_scripts = 0, touched_executables = 0;
  uint64_t identified = 0, image_gone = 0, image_replaced = 0;
  uint64_t unidentified_denies = 0, hash_timeout = 0, hash_saturated = 0;
  uint64_t would_block = 0, observe_denies = 0;
  uint64_t pseudo_tags = 0;
  uint64_t undecodable = 0;
  uint64_t observer_gaps = 0;
  std::optional<Base> base;
};

struct Control {
  std::string id;
  std::string title;
  bool met = false;
  std::string evidence;
};

struct Evidence {
  Posture posture;
  Summary summary;
  std::vector<Control> controls;  // always five
  // Not serialised: the log has no `state/` beside it (a copy), so "verified" vouches for the
  // chain but not for its newest records; the text and Markdown forms say so.
  bool no_state_dir = false;
};

// Members in declaration order; to_json is the tree of the same events.
using ostrem_platform::json::Emitter;
void write(Emitter& w, const Posture& p);
void write(Emitter& w, const Summary& s);
void write(Emitter& w, const Control& c);
// The console's view: {"posture", "summary", "controls"}.
void write_view(Emitter& w, const Evidence& e);
Json to_json(const Posture& p);
Json to_json(const Summary& s);
Json to_json(const Control& c);

// Counts one log line (already trimmed) into the summary.
void tally_line(Summary& s, std::string_view line);
// Counts every line of the segment file; an unopenable segment counts nothing.
void tally_segment(Summary& s, const std::filesystem::path& segment);

// The five controls for a posture and summary.
std::vector<Control> controls(const Posture& p, const Summary& s);

// One Markdown table cell: null as "–", a string as its text, anything else as compact JSON;
// sanitised, with '[', '\', ']', '`', '|', '*', '<', '>' escaped by a backslash.
std::string cell(const Json& value);
// A time cell: fmt_ts of an integer that fits 64 bits signed, "–" for anything else.
std::string date_cell(const Json& value);

// Current wall-clock seconds, 0 before the epoch.
int64_t now();

// The three forms. `record` is the status record's JSON; `anchors_given` tells whether the
// policy was checked against --anchors.
std::string render_text(const Evidence& e, const Json& record);
Json render_json(const Evidence& e, const Json& record, int64_t generated_at);
std::string render_markdown(const Evidence& e, const Json& record, int64_t generated_at,
                            bool anchors_given);

inline constexpr std::string_view kTool = "ostrem-ctl 0.0.2";

// Tallies of sealed segments kept between readings of a log (a console keeps them; the command
// line reads every segment).
using Runs = kept::Store<Summary>;
// Most logs whose tally a console keeps, and the bytes of those tallies (each a few hundred).
inline constexpr size_t kKeptRuns = 1024;
inline constexpr size_t kKeptRunBytes = size_t{1} << 20;

// The evidence of one data directory under `trust`. Fails only when the directory has no log
// at all (no segment and no base file) and a high-water count known to be 0; an unknown count
// makes the evidence "pending". The tally reads the segments the verification walks, taking
// those that a run kept in `runs` covers from its tally, and keeps its own there.
// The log is verified as `opts` says.
Result<Evidence> evidence(const std::filesystem::path& data, const status::Trust& trust,
                          verify::Options opts = {}, Runs* runs = nullptr);

// The `report` subcommand: `format` is "text", "json" or "markdown".
Result<void> command(const std::filesystem::path& data, std::string_view format,
                     const std::optional<std::filesystem::path>& anchors);

}  // namespace ostrem_ctl::compliance
