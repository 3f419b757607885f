// The compliance tally, the control mapping and the three output forms.

#include "ctl/compliance.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "connector/files.hpp"
#include "ctl/fleet.hpp"
#include "ctl/log_lines.hpp"
#include "ctl/replay_state.hpp"
#include "ctl/status.hpp"
#include "ctl/util.hpp"
#include "ctl/verify.hpp"
#include "log/verify.hpp"
#include "log/writer.hpp"
#include "platform/cli_driver.hpp"
#include "platform/text.hpp"

namespace ostrem_ctl::compliance {

namespace fs = std::filesystem;
namespace util = ostrem_ctl::util;
using ostrem_proto::Decision;
using ostrem_proto::EnforcementEvent;
using ostrem_proto::Mode;
using ostrem_proto::Surface;

namespace {

// Marks a value that is missing in the Markdown tables: cell writes it for null, and date_cell for
// anything it cannot turn into a date.
constexpr std::string_view kDash = "\u2013";

// Stops at the maximum instead of wrapping to a small number. The test subtracts b from the
// maximum, which cannot overflow, before any sum is formed: with b = 5, an a above max - 5 gives
// max. The gap counts added this way are read from log text and can be of any size.
uint64_t add_sat(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// Takes one optional plus and then decimal digits up to the end of the text. "+12" gives 12, while
// "", "+", "++1", "-0" and "12x" give nullopt.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars succeeds as soon as it has read some digits, so the end pointer must be checked as
  // well to refuse trailing text. A number too large for 64 bits is reported through ec.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool one_of(std::string_view x, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), x) != list.end();
}

// Adds the event to at most one of the three file type counters. The extension decides first and
// the surface only afterwards: an exec event for "x.dll" counts as a library, one for
// "/usr/bin/ls" as an executable, and a write event for "notes.txt" counts nowhere. Changing the
// order of the branches would move events between the controls that rest on these counters.
void tally_file_type(Summary& s, const EnforcementEvent& e) {
  std::string_view path = e.subject.path;
  // Both separators are accepted because the log may come from Windows or from a Unix host.
  // Cutting the directories off first keeps a dot in a directory name, as in "/opt/app.d/run",
  // from being read as an extension.
  const size_t sep = path.find_last_of("/\\");
  std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
  std::string ext;
  if (const size_t dot = last.rfind('.'); dot != std::string_view::npos) {
    // The lists below are lower case and compared exactly, so "SETUP.EXE" matches only after this
    // conversion.
    ext = ostrem_platform::ascii_lower(last.substr(dot + 1));
  }
  const bool has_ext = last.find('.') != std::string_view::npos;
  if (has_ext && one_of(ext, {"dll", "so", "dylib", "ocx"})) {
    ++s.touched_libraries;
  } else if (has_ext && one_of(ext, {"ps1", "psm1", "psd1", "vbs", "vbe", "js", "jse", "wsf", "wsh",
                                     "bat", "cmd", "py", "sh", "pl", "rb", "lua", "hta"})) {
    ++s.touched_scripts;
  } else if ((has_ext && one_of(ext, {"exe", "com", "scr"})) || e.surface == Surface::Exec) {
    ++s.touched_executables;
  }
}

std::string yes_no(bool b) { return b ? "true" : "false"; }

// A status member by path; absent members and non-objects on the way give null.
const Json& member(const Json& j, std::initializer_list<std::string_view> path) {
  // Static, so that the reference returned for a missing member stays valid after the call. Any
  // other result points into the caller's j, which has to outlive it.
  static const Json kNull = nullptr;
  const Json* cur = &j;
  for (auto key : path) {
    if (!cur->is_object()) return kNull;
    // find is used because operator[] on a const object must not be called with a key that is
    // absent.
    auto it = cur->find(std::string(key));
    if (it == cur->end()) return kNull;
    cur = &*it;
  }
  return *cur;
}

// get would throw on a value of another type, so anything but a string becomes empty text.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Numbers are printed in their JSON form and strings as they are; null and other types give empty
// text.
std::string num_text(const Json& v) { return v.is_number() ? v.dump() : text_of(v); }

}  // namespace

// Folds one log line into the summary. Blank lines and checkpoints change nothing, an unreadable
// line adds only to undecodable, and an observer record adds only to observer_gaps. So events
// counts decisions alone, and the surface, reason, mode and identity counters below all describe
// that same set.
void tally_line(Summary& s, std::string_view line) {
  auto parsed = log_lines::parse_event_line(line);
  if (!parsed) {
    if (line.empty() || log_lines::is_checkpoint_line(line)) return;
    ++s.undecodable;
    return;
  }
  const EnforcementEvent& e = *parsed;
  if (ostrem_proto::is_observer(e)) {
    auto cause = util::unidentified_cause(e);
    // After this prefix comes a comma-separated list of name=count pieces whose counts are summed:
    // "observer_gap:a=3,b=4" adds 7. A piece without an equals sign or with an unreadable number
    // is skipped, and the pieces after it still count.
    constexpr std::string_view kGap = "observer_gap:";
    if (cause && std::string_view(*cause).substr(0, kGap.size()) == kGap) {
      std::string_view rest = std::string_view(*cause).substr(kGap.size());
      while (true) {
        const size_t comma = rest.find(',');
        std::string_view piece = rest.substr(0, comma);
        if (const size_t eq = piece.find('='); eq != std::string_view::npos) {
          if (auto v = parse_u64(piece.substr(eq + 1)))
            s.observer_gaps = add_sat(s.observer_gaps, *v);
        }
        // The exit must come before the prefix is removed: on the last piece comma is npos, npos +
        // 1 wraps to 0, nothing would be removed and the loop would never end.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    return;
  }
  // These are the times of the first and last decisions in reading order, not the smallest and
  // largest, so lines must be fed oldest first. The test has to precede the increment of events,
  // or first_ts would never be set.
  if (s.events == 0) s.first_ts = e.ts;
  s.last_ts = e.ts;
  ++s.events;
  const bool deny = e.decision == Decision::Deny;
  // The conditional yields the counter itself, so the increment changes the field in the summary.
  if (e.surface == Surface::Exec) ++(deny ? s.exec_deny : s.exec_allow);
  if (e.surface == Surface::Write) ++(deny ? s.write_deny : s.write_allow);
  // Keeps three disjoint counts. An enforced record is a block and nothing else; a deny that was
  // not enforced goes to would_block in enforce mode and to observe_denies in any other mode; an
  // allow that was not enforced adds to none of them.
  if (e.enforced) {
    ++s.enforced_blocks;
  } else if (deny) {
    ++(e.mode == Mode::Enforce ? s.would_block : s.observe_denies);
  }
  // A name seen for the first time starts at zero. The maps are sorted by name, so the reports
  // list the entries in the same order whatever the order of the events.
  ++s.by_reason[std::string(ostrem_core::engine::serialized_name(e.reason))];
  ++s.modes[std::string(ostrem_core::policy::serialized_name(e.mode))];
  switch (util::identity(e)) {
    case util::IdentityClass::Replaced:
      ++s.image_replaced;
      break;
    case util::IdentityClass::Hashed:
      ++s.identified;
      break;
    case util::IdentityClass::Gone:
      ++s.image_gone;
      break;
    case util::IdentityClass::Tag:
      ++s.pseudo_tags;
      // Returns instead of breaking, so that a pseudo-process tag is never classified by file
      // type. Such an event is still in events and in the surface, reason and mode counts above.
      return;
    case util::IdentityClass::Unidentified:
      // Only exec denies are counted here, so hash_timeout and hash_saturated are parts of
      // unidentified_denies. An unidentified allow or write adds to no identity counter, which is
      // why the identity counters need not sum to events.
      if (deny && e.surface == Surface::Exec) {
        ++s.unidentified_denies;
        auto cause = util::unidentified_cause(e);
        if (cause && *cause == "hash_timeout") ++s.hash_timeout;
        if (cause && *cause == "hash_saturated") ++s.hash_saturated;
      }
      break;
  }
  tally_file_type(s, e);
}

namespace {

// Counts every line of an open segment; false when a read error stopped it short.
bool tally_fd(Summary& s, int fd) {
  auto read = log_lines::for_each_line(fd, [&](std::string_view line, size_t) {
    // Trimming turns a line of nothing but white space into an empty one, which tally_line then
    // ignores instead of counting it as undecodable.
    tally_line(s, log_lines::trim_ascii(line));
    return true;
  });
  // A failed read undoes nothing: the lines tallied before the error remain in s, and the caller
  // has to decide what a partial count is worth.
  return read.has_value();
}

// What a summary takes in memory, as the kept runs count it.
size_t summary_bytes(const Summary& s) {
  // An estimate, not a measurement: the struct itself plus a flat 96 bytes for each map entry.
  // Five reasons and two modes add 7 * 96 = 672 bytes.
  return sizeof(Summary) + (s.by_reason.size() + s.modes.size()) * 96;
}

}  // namespace

// Adds one segment on a best-effort basis and reports no failure. A segment that cannot be opened
// leaves s as it was, and a read error part way keeps the lines counted up to then.
void tally_segment(Summary& s, const fs::path& segment) {
  auto fd = ostrem_connector::open_regular(segment);
  if (!fd || !*fd) return;
  (void)tally_fd(s, (*fd)->get());
}

std::vector<Control> controls(const Posture& p, const Summary& s) {
  const bool on = p.enforcing_now;
  const bool verified = p.evidence_integrity == "verified";
  // Looks the mode up without inserting it, as s is const; a mode that never occurred counts as 0.
  auto mode_count = [&](const std::string& m) {
    auto it = s.modes.find(m);
    return it == s.modes.end() ? uint64_t{0} : it->second;
  };
  std::vector<Control> out;
  out.push_back(
      {"E8-AC", "Essential Eight \u2013 Application Control: default-deny execution", on,
       fmt::format(
           "enforcing now: {}; integrity: {}; enforce-mode events: {}, enforced blocks: {}, "
           "would block (not enforced): {} in enforce mode, {} in observe/audit{}",
           yes_no(on), p.evidence_integrity, mode_count("enforce"), s.enforced_blocks,
           s.would_block, s.observe_denies,
           p.platform && *p.platform == "windows"
               ? "; Windows agent observes only (ETW): enforcement is WDAC, not evidenced "
                 "by this log"
               : "")});
  // Needs a verified chain as well as a record, since an empty log shows nothing about blocked
  // executions being logged.
  out.push_back(
      {"E8-AC-LOG", "Essential Eight \u2013 Application Control: blocked executions are logged",
       on && verified && s.events > 0,
       fmt::format("{} hash-chained log records, integrity: {}", s.events, p.evidence_integrity)});
  // The numbers in this text have different scopes: the first counts decisions on executables, the
  // others count over all file types, so they are not expected to add up.
  out.push_back(
      {"CIS-2.5", "CIS v8 2.5 \u2013 Allowlist authorized software (executables)",
       on && s.touched_executables > 0,
       fmt::format("executable decisions: {}; all decisions: {} hashed, {} unidentified "
                   "exec denies, {} image gone",
                   s.touched_executables, s.identified, s.unidentified_denies, s.image_gone)});
  out.push_back({"CIS-2.6", "CIS v8 2.6 \u2013 Allowlist authorized libraries",
                 on && s.touched_libraries > 0,
                 fmt::format("library (.dll/.so/.dylib) decisions: {}", s.touched_libraries)});
  out.push_back({"CIS-2.7", "CIS v8 2.7 \u2013 Allowlist authorized scripts",
                 on && s.touched_scripts > 0,
                 fmt::format("script decisions: {}", s.touched_scripts)});
  return out;
}

// Defines the JSON shape of the posture for both write_view and to_json, so a member added or
// renamed here changes in both.
void write(Emitter& w, const Posture& p) {
  w.begin_object();
  w.member("evidence_integrity", p.evidence_integrity);
  w.member("policy_present", p.policy_present);
  w.member("policy_signature_verified", p.policy_signature_verified);
  w.member("policy_mode", p.policy_mode);
  w.member("policy_default_deny", p.policy_default_deny);
  w.member("policy_expired", p.policy_expired);
  w.member("platform", p.platform);
  w.member("anchors", p.anchors);
  w.member("signer", p.signer);
  w.key("trust_findings");
  w.begin_array();
  for (const auto& f : p.trust_findings) w.value(f);
  w.end_array();
  w.member("policy_error", p.policy_error);
  w.member("enforcing_now", p.enforcing_now);
  w.end_object();
}

void write(Emitter& w, const Summary& s) {
  auto map = [&](std::string_view name, const std::map<std::string, uint64_t>& m) {
    w.key(name);
    w.begin_object();
    for (const auto& [k, v] : m) w.member(k, v);
    w.end_object();
  };
  w.begin_object();
  w.member("events", s.events);
  w.member("first_ts", s.first_ts);
  w.member("last_ts", s.last_ts);
  w.member("exec_allow", s.exec_allow);
  w.member("exec_deny", s.exec_deny);
  w.member("write_allow", s.write_allow);
  w.member("write_deny", s.write_deny);
  w.member("enforced_blocks", s.enforced_blocks);
  map("by_reason", s.by_reason);
  map("modes", s.modes);
  w.member("touched_libraries", s.touched_libraries);
  w.member("touched_scripts", s.touched_scripts);
  w.member("touched_executables", s.touched_executables);
  w.member("identified", s.identified);
  w.member("image_gone", s.image_gone);
  w.member("image_replaced", s.image_replaced);
  w.member("unidentified_denies", s.unidentified_denies);
  w.member("hash_timeout", s.hash_timeout);
  w.member("hash_saturated", s.hash_saturated);
  w.member("would_block", s.would_block);
  w.member("observe_denies", s.observe_denies);
  w.member("pseudo_tags", s.pseudo_tags);
  w.member("undecodable", s.undecodable);
  w.member("observer_gaps", s.observer_gaps);
  // The key is written even without a base, as null, so that each summary has the same set of
  // members.
  w.key("base");
  if (s.base) {
    w.begin_object();
    w.member("seq", s.base->seq);
    w.member("pruned_at", s.base->pruned_at);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

void write(Emitter& w, const Control& c) {
  w.begin_object();
  w.member("id", c.id);
  w.member("title", c.title);
  w.member("met", c.met);
  w.member("evidence", c.evidence);
  w.end_object();
}

// Holds the three parts of the evidence only. Unlike render_json it carries no time, tool name or
// status record, and it leaves out no_state_dir.
void write_view(Emitter& w, const Evidence& e) {
  w.begin_object();
  w.key("posture");
  write(w, e.posture);
  w.key("summary");
  write(w, e.summary);
  w.key("controls");
  w.begin_array();
  for (const auto& c : e.controls) write(w, c);
  w.end_array();
  w.end_object();
}

// Runs the streaming writer into a tree instead of listing the members again, which keeps the keys
// in render_json the same as those in write_view.
Json to_json(const Posture& p) {
  return ostrem_platform::json::to_tree([&](Emitter& w) { write(w, p); });
}
Json to_json(const Summary& s) {
  return ostrem_platform::json::to_tree([&](Emitter& w) { write(w, s); });
}
Json to_json(const Control& c) {
  return ostrem_platform::json::to_tree([&](Emitter& w) { write(w, c); });
}

// Makes any JSON value fit for one Markdown table cell: null becomes a dash, a string its own
// text, and other values compact JSON such as 42 or true. Characters with a meaning in Markdown
// then get a backslash, since a bare pipe in "a|b" would start a new column.
std::string cell(const Json& value) {
  std::string text;
  if (value.is_null()) {
    text = kDash;
  } else if (value.is_string()) {
    text = value.get<std::string>();
  } else {
    // With the default handler dump throws on invalid UTF-8; this one puts a replacement character
    // there.
    text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // Runs before the escaping, so the backslashes added below do not pass through sanitize.
  const std::string clean(util::sanitize(text));
  std::string out;
  out.reserve(clean.size());
  // Going byte by byte is fine for UTF-8, because the escaped characters are ASCII and never
  // appear inside a longer sequence.
  for (char c : clean) {
    if (one_of(std::string_view(&c, 1), {"[", "\\", "]", "`", "|", "*", "<", ">"})) out += '\\';
    out += c;
  }
  return out;
}

// Formats an integer time as a date; null, strings and fractional numbers give the dash.
std::string date_cell(const Json& value) {
  if (value.is_number_integer()) {
    // is_number_integer is true for unsigned values too, so they are told apart here. One above
    // the int64_t maximum would turn negative in the cast and show a wrong date, so it becomes a
    // dash.
    if (value.is_number_unsigned()) {
      const auto u = value.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return status::fmt_ts(static_cast<int64_t>(u));
      }
      return std::string(kDash);
    }
    return status::fmt_ts(value.get<int64_t>());
  }
  return std::string(kDash);
}

int64_t now() { return ostrem_log::unix_now(); }

// Builds the plain report. The counts and the posture come from e, while record supplies only the
// data directory and the policy line, so both must describe the same directory. Lines about trust
// findings, retention, undecodable records and observer gaps appear only when there is something
// to tell.
std::string render_text(const Evidence& e, const Json& record) {
  const Posture& p = e.posture;
  const Summary& s = e.summary;
  std::string o;
  o += fmt::format("Ostrem compliance evidence \u2013 {}\n", text_of(member(record, {"data_dir"})));
  o += fmt::format(
      "posture: enforcing_now={}  evidence_integrity={}  policy_mode={}  default_deny={}  "
      "signed={}  expired={}  platform={}\n",
      yes_no(p.enforcing_now), p.evidence_integrity, p.policy_mode, yes_no(p.policy_default_deny),
      yes_no(p.policy_signature_verified), yes_no(p.policy_expired),
      p.platform.value_or("unknown"));
  if (e.no_state_dir && p.evidence_integrity == "verified")
    o += fmt::format("evidence note: {}\n", verify::kNoStateDir);
  // member gives null both for an absent policy and for one recorded as null, so either way the
  // line is left out.
  if (const Json& pol = member(record, {"policy"}); !pol.is_null()) {
    o += fmt::format("policy: {} v{}  sha256 {}  signer {} ({} anchors)\n",
                     std::string(util::sanitize(text_of(member(pol, {"policy_id"})))),
                     num_text(member(pol, {"version"})), text_of(member(pol, {"sha256"})),
                     text_of(member(pol, {"signer"})), p.anchors);
  }
  if (!p.trust_findings.empty()) {
    o += fmt::format("trust findings: {}\n", fmt::join(p.trust_findings, ", "));
  }
  o += fmt::format("events {}  window {}..{}\n", s.events, s.first_ts, s.last_ts);
  if (s.base) {
    o += fmt::format(
        "retention: records before seq {} pruned at {}; the window covers the retained records "
        "only\n",
        s.base->seq, status::fmt_ts(s.base->pruned_at));
  }
  o += fmt::format("exec:  allow {} / deny {}   write: allow {} / deny {}\n", s.exec_allow,
                   s.exec_deny, s.write_allow, s.write_deny);
  o += fmt::format(
      "enforced blocks: {}  would block (not enforced): {} in enforce mode, {} in observe/audit\n",
      s.enforced_blocks, s.would_block, s.observe_denies);
  o += fmt::format(
      "identity: hashed {}  image gone {}  image replaced {}  unidentified denies {} (hash timeout "
      "{}, pool saturated {})  pseudo-process tags {}\n",
      s.identified, s.image_gone, s.image_replaced, s.unidentified_denies, s.hash_timeout,
      s.hash_saturated, s.pseudo_tags);
  if (s.undecodable > 0) {
    o += fmt::format("undecodable records: {} (written by a newer agent? not tallied)\n",
                     s.undecodable);
  }
  if (s.observer_gaps > 0) {
    o += fmt::format("unrecorded launches: {} (the macOS observer lost them; no verdict exists)\n",
                     s.observer_gaps);
  }
  o += "modes:";
  for (const auto& [k, v] : s.modes) o += fmt::format(" {}={}", k, v);
  o += "\ndeny reasons:";
  for (const auto& [k, v] : s.by_reason) o += fmt::format(" {}={}", k, v);
  o += "\n\ncontrol mapping (evidence-based):\n";
  for (const auto& c : e.controls) {
    // Both markers are three characters wide, which keeps the control names aligned.
    o += fmt::format("  [{}] {} \u2013 {}\n", c.met ? "MET" : " \u2013 ", c.id, c.title);
    o += fmt::format("        {}\n", c.evidence);
  }
  return o;
}

// The time is passed in rather than read here, so the result depends on the arguments alone.
Json render_json(const Evidence& e, const Json& record, int64_t generated_at) {
  Json j = Json::object();
  j["generated_at"] = generated_at;
  j["tool"] = std::string(kTool);
  j["status"] = record;
  j["posture"] = to_json(e.posture);
  j["summary"] = to_json(e.summary);
  Json controls = Json::array();
  for (const auto& c : e.controls) controls.push_back(to_json(c));
  j["controls"] = std::move(controls);
  return j;
}

// Builds the Markdown report: verdict and caveats first, then the tables. anchors_given affects
// only the wording on whose keys the signature was checked against; the result of that check is
// already in the posture.
std::string render_markdown(const Evidence& e, const Json& record, int64_t generated_at,
                            bool anchors_given) {
  const Posture& p = e.posture;
  const Summary& s = e.summary;
  std::string o;
  // Inserts the value as it is, so callers must pass text that has been through cell or date_cell.
  auto row = [&o](std::string_view label, const std::string& value) {
    o += fmt::format("| {} | {} |\n", label, value);
  };
  o +=
      fmt::format("# Ostrem compliance evidence \u2013 {}\n\n", cell(member(record, {"data_dir"})));
  o += fmt::format(
      "Generated {} by {} from the data directory's hash-chained event log and applied policy.\n\n",
      status::fmt_ts(generated_at), kTool);
  o += "## Verdict\n\n";
  std::string signature;
  if (!p.policy_present) {
    signature = "No applied policy.";
  } else {
    const std::string against =
        anchors_given ? "the supplied `--anchors` publisher keys"
                      : "the host's own `trust/` directory (no `--anchors` given: self-vouched)";
    signature = p.policy_signature_verified
                    ? fmt::format("Policy signature verified against {}.", against)
                    : fmt::format("Policy signature **NOT verified** against {}.", against);
  }
  const auto met =
      std::count_if(e.controls.begin(), e.controls.end(), [](const Control& c) { return c.met; });
  o += fmt::format("**Enforcing now: {}.** Evidence integrity: {}. {} Controls met: {} of {}.\n\n",
                   p.enforcing_now ? "yes" : "no", p.evidence_integrity, signature, met,
                   e.controls.size());
  // The two caveats exclude each other: the one about the state directory qualifies a verified
  // result and would add nothing to a failed one. The high-water count is what exposes missing
  // newest records, and it is not available without that directory.
  if (p.evidence_integrity != "verified") {
    o += "The event log did not verify: the counts below are tallied from unverified records.\n\n";
  } else if (e.no_state_dir) {
    o += "No state directory was found beside the log, so a cut at the newest records cannot be "
         "seen: the verification vouches for the chain only.\n\n";
  }
  if (s.base) {
    // seq serves both as the number of pruned records and as the first position kept, so a base at
    // 500 reads as 500 records before seq 500. This holds as long as numbering starts at 0.
    o += fmt::format(
        "Retention pruned the {} record(s) before seq {} on {}: the evidence below covers only the "
        "records since.\n\n",
        s.base->seq, s.base->seq, status::fmt_ts(s.base->pruned_at));
  }
  if (s.would_block > 0) {
    o += fmt::format(
        "**{} deny decision(s) under an enforce-mode policy were not enforced** (observe-only "
        "agent?): the log shows no block for them.\n\n",
        s.would_block);
  }
  if (!p.trust_findings.empty()) {
    // The separator closes one code span and opens the next, so each finding is quoted on its own.
    o += fmt::format("Trust findings: `{}`\n\n", fmt::join(p.trust_findings, "`, `"));
  }
  o += "## Event log verification\n\n| Check | Result |\n|---|---|\n";
  // The tables on the log and the policy are read from the status record, not from e; a member
  // missing there shows as a dash.
  row("Integrity", cell(member(record, {"log", "integrity"})));
  row("Records verified", cell(member(record, {"log", "records"})));
  row("Pruned before seq", cell(member(record, {"log", "base", "seq"})));
  row("High-water count", cell(member(record, {"anti_rollback", "log_high_water"})));
  row("Error", cell(member(record, {"log", "error"})));
  o += "\n## Applied policy\n\n";
  const Json& pol = member(record, {"policy"});
  if (pol.is_null()) {
    o += "No applied policy found.\n";
  } else {
    o += "| Field | Value |\n|---|---|\n";
    row("Policy id", cell(member(pol, {"policy_id"})));
    row("Version", cell(member(pol, {"version"})));
    row("Mode", cell(member(pol, {"mode"})));
    row("Default deny", cell(member(pol, {"default_deny"})));
    row("Rules", cell(member(pol, {"rules"})));
    row("Issued", date_cell(member(pol, {"issued_at"})));
    row("Valid until", date_cell(member(pol, {"not_after"})));
    row("Expired", cell(member(pol, {"expired"})));
    row("Bundle SHA-256", cell(member(pol, {"sha256"})));
    row("Signer key id", cell(member(pol, {"signer"})));
    row("Signature verified", cell(member(pol, {"signature_verified"})));
    row("Policy floor (anti-rollback)", cell(member(record, {"anti_rollback", "policy_floor"})));
  }
  o += "\n## Controls\n\n| Control | Title | Met | Evidence |\n|---|---|---|---|\n";
  for (const auto& c : e.controls) {
    // The bold marker is written directly, because cell would escape its asterisks.
    o += fmt::format("| {} | {} | {} | {} |\n", cell(c.id), cell(c.title),
                     c.met ? "**MET**" : "not met", cell(c.evidence));
  }
  o += "\n## Activity\n\n| Metric | Count |\n|---|---|\n";
  row("Decisions", cell(s.events));
  row("Exec allowed", cell(s.exec_allow));
  row("Exec denied", cell(s.exec_deny));
  row("Enforced blocks", cell(s.enforced_blocks));
  row("Would block, enforce mode (not enforced)", cell(s.would_block));
  row("Would block, observe/audit mode", cell(s.observe_denies));
  row("Hash-identified", cell(s.identified));
  row("Unidentified exec denies", cell(s.unidentified_denies));
  row("Undecodable records (newer agent?)", cell(s.undecodable));
  o += "\n";
  // Without a decision first_ts and last_ts were never set, so they must not be printed as dates.
  if (s.events > 0) {
    o += fmt::format("Window: {} \u2013 {}.\n", status::fmt_ts(s.first_ts),
                     status::fmt_ts(s.last_ts));
  } else {
    o += "Window: no decisions logged.\n";
  }
  return o;
}

// Gathers the evidence in a fixed order: log integrity, then the policy and its trust, then
// enforcing_now, which needs both, then the tally, and last the controls. Only the absence of any
// trace of a log is an error; a damaged log or a missing policy is reported within the result.
Result<Evidence> evidence(const fs::path& data, const status::Trust& trust, verify::Options opts,
                          Runs* runs) {
  const fs::path active = data / "events.log";
  // Only the existence of a segment matters here, so the visitor clears the flag and asks to stop
  // at the first one.
  bool no_segments = true;
  (void)ostrem_log::visit_in_order(active, 0, ostrem_log::From::Newest, [&](const fs::path&) {
    no_segments = false;
    return false;
  });
  // A count that cannot be read is not taken for 0: the evidence then says "pending".
  const status::HighWater high_water = status::high_water(data);
  // All three traces must be missing before the log counts as never started. If the segments are
  // gone but the high-water count is 12, the work goes on, so that the loss shows up in the
  // integrity result instead of as a fresh install.
  if (no_segments && !verify::has_base_file(data) && !high_water.unknown && high_water.count == 0) {
    return ostrem_platform::fail("no event log at {} \u2013 run the enforcer first",
                                 ostrem_platform::utf8_lossy(active.string()));
  }
  Evidence e;
  e.no_state_dir = high_water.no_state_dir;
  Posture& p = e.posture;

  const auto verified = verify::verify_log(data, opts);
  using Kind = verify::Chain::Kind;
  switch (verified.chain.kind) {
    case Kind::Intact:
      // An intact chain is not enough if the verification is not current or the expected count is
      // unknown.
      if (!verified.current || high_water.unknown) {
        p.evidence_integrity = "pending";
      } else {
        // chain.next must reach the count noted earlier: with a high-water count of 103, a chain
        // ending at 100 is truncated even though every link in it holds. A chain that is ahead of
        // the count passes.
        p.evidence_integrity = verified.chain.next >= high_water.count ? "verified" : "truncated";
      }
      break;
    case Kind::Truncated:
      p.evidence_integrity = "truncated";
      break;
    case Kind::Tampered:
      p.evidence_integrity = "tampered";
      break;
    case Kind::Pending:
      p.evidence_integrity = "pending";
      break;
  }

  auto applied = status::read_policy(data, trust);
  std::optional<ostrem_core::policy::PolicyDoc> doc;
  if (applied) doc = applied->doc;
  p.platform = [&]() -> std::optional<std::string> {
    auto platform = fleet::host_platform(data, doc ? &*doc : nullptr);
    if (!platform) return std::nullopt;
    return std::string(*platform);
  }();
  // Every kind of trust other than Console, self-attested included, is shown as "host".
  p.anchors = trust.kind == status::Trust::Kind::Console ? "console" : "host";
  const auto layout = status::layout_error(data);
  if (applied) {
    const auto& a = *applied;
    p.policy_present = true;
    p.policy_signature_verified = a.signature_verified;
    p.policy_mode = std::string(ostrem_core::policy::serialized_name(a.doc.mode));
    p.policy_default_deny = a.doc.default_decision == Decision::Deny;
    // A policy without not_after does not expire, and one with it is still valid during that very
    // second.
    p.policy_expired = a.doc.not_after && now() > *a.doc.not_after;
    p.signer = a.signer;
    p.policy_error = a.verify_error;
    // At most one of these three findings is given, the first that fits, so a self-attested policy
    // is not also listed as having an untrusted signer. The anchor mismatch below is independent
    // and can come on top, and an unknown mismatch counts as none.
    if (trust.kind == status::Trust::Kind::SelfAttested) {
      p.trust_findings.push_back("self_attested");
    } else if (a.rejection) {
      p.trust_findings.push_back(*a.rejection);
    } else if (!a.signature_verified) {
      p.trust_findings.push_back("signer_not_trusted");
    }
    if (a.anchor_mismatch.value_or(false)) p.trust_findings.push_back("anchor_mismatch");
  }
  if (layout) p.trust_findings.push_back("data_dir_symlink");
  // policy_present is tested first because applied may be dereferenced only when a policy was
  // read. The integrity, expiry and platform must already be set, and a layout error withholds the
  // verified evidence even if the chain itself is intact.
  p.enforcing_now =
      p.policy_present &&
      status::enforcing(applied->doc.mode == Mode::Enforce, p.policy_signature_verified,
                        p.policy_expired, p.policy_default_deny,
                        p.evidence_integrity == "verified" && !layout, p.platform);

  // The segments the verification walks: archives at or below the base checkpoint are
  // leftovers of an interrupted prune and would count pruned records again. In chain order,
  // straight from the directory (no list of them in memory); the sealed ones a kept run covers
  // are taken from its tally.
  uint64_t floor = 0;
  // With no base, or one that cannot be loaded, the floor stays 0.
  if (auto base = ostrem_log::load_base(active); base && *base) floor = (*base)->seq;
  const kept::Reader<Summary> reader{
      [](Summary& s, int fd) -> kept::SegmentRead { return tally_fd(s, fd); }, summary_bytes,
      false};
  // If the log cannot be read, the summary stays at zero, and the controls that need a count come
  // out as not met.
  if (auto tally = kept::read_log(active, floor, runs, reader)) e.summary = std::move(*tally);
  // The base is reported only for an intact chain; otherwise it stays empty and the reports say
  // nothing about retention.
  if (verified.chain.kind == Kind::Intact) {
    if (auto base = verify::log_base(data)) e.summary.base = Base{base->seq, base->pruned_at};
  }
  e.controls = controls(e.posture, e.summary);
  return e;
}

// Runs the report from checks to output. Any format other than "json" or "markdown" gives the
// plain text form.
Result<void> command(const fs::path& data, std::string_view format,
                     const std::optional<fs::path>& anchors) {
  if (auto r = util::require_dir(data, "data dir"); !r)
    return std::unexpected(std::move(r.error()));
  auto console = status::console_trust(anchors);
  if (!console) return std::unexpected(std::move(console.error()));
  // Without console anchors the trust falls back to the host's own.
  const status::Trust trust = console->value_or(status::Trust::host());
  // One reading of the log's directory serves the listings of the verification, the tally and
  // the status record below (see ostrem_log::take_census): beside very many archive files each
  // reading takes seconds.
  (void)ostrem_log::take_census(data / "events.log", [](const ostrem_log::ArchiveEntry&,
                                                        const struct stat*) { return true; });
  // Verified inline through the cache, so the status record below reuses the evidence's walk.
  uint64_t budget = std::numeric_limits<uint64_t>::max();
  // Holds a pointer to budget, so that variable must live until the status record has been
  // collected.
  const verify::Options inline_cached{&budget};
  auto e = evidence(data, trust, inline_cached);
  if (!e) return std::unexpected(std::move(e.error()));
  const int64_t generated_at = now();
  const Json record = status::to_json(status::collect(data, trust, inline_cached));
  std::string text;
  if (format == "json") {
    auto dumped = ostrem_platform::json::dump_indented(render_json(*e, record, generated_at));
    if (!dumped) return std::unexpected(std::move(dumped.error()));
    text = std::move(*dumped) + "\n";
  } else if (format == "markdown") {
    text = render_markdown(*e, record, generated_at, anchors.has_value());
  } else {
    text = render_text(*e, record);
  }
  // The whole text is built before anything is written, so an earlier failure leaves standard
  // output empty.
  return ostrem_platform::cli::write_stdout(text);
}

}  // namespace ostrem_ctl::compliance
