// The console's bodies and the command line's JSON are written straight into their text by one
// function per record. These tests hold them to the bytes the trees of nlohmann's ordered_json
// (and, where keys are sorted, its sorted json) gave before: the reference trees below are built
// member by member as those writers built them, from records full of awkward strings and
// numbers, and dumped by nlohmann in each layout and handler the callers use.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/policy_json.hpp"
#include "ctl/compliance.hpp"
#include "ctl/explain.hpp"
#include "ctl/fleet.hpp"
#include "ctl/search.hpp"
#include "ctl/serve/fleet_snapshot.hpp"
#include "ctl/serve/learned.hpp"
#include "ctl/serve/server.hpp"
#include "ctl/status.hpp"
#include "ctl/verify.hpp"
#include "platform/hex.hpp"
#include "platform/json_emitter.hpp"
#include "platform/text.hpp"

namespace ostrem_ctl::serve {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::string_literals;
using ostrem_platform::utf8_lossy;
using ostrem_platform::json::BadUtf8;
using ostrem_platform::json::Emitter;
using ostrem_platform::json::Layout;
using ostrem_platform::json::TextEmitter;
namespace policy = ostrem_core::policy;

// Valid UTF-8 with every escape, a line separator, non-ASCII and a character outside the BMP.
const std::string kTricky =
    "a\0b\x01\x1f\x7f \"q\" \\ / \b\f\n\r\t \u2028 caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"s;
// Not UTF-8: a stray continuation byte, a cut sequence, an overlong form.
const std::string kInvalid = "bad \x80 \xe6\x97 x \xc0\xaf end";

// An empty optional becomes null, so the key stays in the tree. Members that leave their key out
// when unset use a plain `if` instead, and the writers must make the same choice member by member.
// Text passes through unrepaired, which leaves bad UTF-8 to the handler of the dump.
template <typename T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
// Repairs the text before it enters the tree, so a strict dump succeeds on it too. A member built
// with this must be repaired by its writer even under BadUtf8::fail, unlike one built with opt().
Json lossy(const std::optional<std::string>& s) { return s ? Json(utf8_lossy(*s)) : Json(nullptr); }

// ---- the reference trees

Json ref(const ostrem_proto::SubjectRef& v) {
  // ordered_json keeps members in the order they are first assigned, so the order of the
  // statements in these functions is the byte order expected of the writers. Moving one changes
  // the expected text.
  Json j = Json::object();
  j["path"] = v.path;
  if (v.sha256_hex) j["sha256_hex"] = *v.sha256_hex;
  if (v.publisher) j["publisher"] = *v.publisher;
  return j;
}

Json ref(const ostrem_proto::ImageEvidence& v) {
  Json j = Json::object();
  if (v.file_id) j["file_id"] = *v.file_id;
  if (v.mtime_ns) j["mtime_ns"] = *v.mtime_ns;
  // This flag and `replaced` show up only when set, as a literal true; when unset the key is
  // missing rather than false.
  if (v.gone) j["gone"] = true;
  if (v.unidentified) j["unidentified"] = *v.unidentified;
  if (v.replaced) j["replaced"] = true;
  return j;
}

Json ref(const ostrem_proto::EnforcementEvent& v) {
  Json j = Json::object();
  j["ts"] = v.ts;
  j["surface"] = serialized_name(v.surface);
  j["subject"] = ref(v.subject);
  j["decision"] = serialized_name(v.decision);
  j["enforced"] = v.enforced;
  j["reason"] = serialized_name(v.reason);
  if (v.rule_id) j["rule_id"] = *v.rule_id;
  j["mode"] = serialized_name(v.mode);
  j["policy_version"] = v.policy_version;
  // Evidence that is present but has nothing set still gives "image":{}, which differs from an
  // event without evidence, where the key is missing.
  if (v.image) j["image"] = ref(*v.image);
  return j;
}

Json ref(const search::LoggedEvent& e) {
  Json j = Json::object();
  j["seq"] = e.seq;
  // Kept in a named variable because items() only refers to the object it walks; called on the
  // temporary returned by ref(), it would leave the loop reading a destroyed tree.
  const Json event = ref(e.event);
  // The event's members are laid flat after `seq`, in the event's own order, instead of being
  // nested under a key of their own.
  for (const auto& [k, v] : event.items()) j[k] = v;
  return j;
}

Json ref(const search::Search& s) {
  Json j = Json::object();
  j["scanned"] = s.scanned;
  j["truncated"] = s.truncated;
  j["complete"] = s.complete;
  j["next_before"] = opt(s.next_before);
  Json events = Json::array();
  for (const auto& e : s.events) events.push_back(ref(e));
  j["events"] = std::move(events);
  return j;
}

Json ref(const verify::LogOut& v) {
  Json j = Json::object();
  j["present"] = v.present;
  j["records"] = v.records;
  j["integrity"] = v.integrity;
  // The error goes in unrepaired here. The status tree, which embeds this one, replaces it with a
  // repaired copy afterwards.
  j["error"] = opt(v.error);
  // A braced list whose elements are all pairs starting with a string is read by nlohmann as an
  // object, so this gives {"ts":…,"summary":…} and not an array of arrays. The explicit
  // Json(nullptr) gives both branches of the conditional the same type.
  j["last_event"] = v.last_event
                        ? Json{{"ts", v.last_event->ts}, {"summary", v.last_event->summary}}
                        : Json(nullptr);
  j["base"] = v.base ? Json{{"seq", v.base->seq}, {"pruned_at", v.base->pruned_at}} : Json(nullptr);
  return j;
}

Json ref(const status::StatusOut& v) {
  Json j = Json::object();
  j["data_dir"] = v.data_dir;
  j["initialized"] = v.initialized;
  j["platform"] = opt(v.platform);
  j["arch"] = opt(v.arch);
  j["observer"] = opt(v.observer);
  j["data_dir_error"] = opt(v.data_dir_error);
  if (v.policy) {
    const status::PolicyOut& p = *v.policy;
    Json q = Json::object();
    // Within the policy only this member and `verify_error` are repaired; `signer`, for one, goes
    // in as it is and can still make a strict dump fail.
    q["policy_id"] = utf8_lossy(p.policy_id);
    q["version"] = p.version;
    q["mode"] = p.mode;
    q["rules"] = p.rules;
    q["issued_at"] = p.issued_at;
    q["not_after"] = opt(p.not_after);
    q["expired"] = p.expired;
    q["default_deny"] = p.default_deny;
    q["signature_verified"] = p.signature_verified;
    q["verify_error"] = p.verify_error ? Json(utf8_lossy(*p.verify_error)) : Json();
    q["signer"] = p.signer;
    q["sha256"] = p.sha256;
    q["anchors"] = p.anchors;
    q["anchor_mismatch"] = opt(p.anchor_mismatch);
    j["policy"] = std::move(q);
  } else {
    j["policy"] = nullptr;
  }
  j["policy_error"] = lossy(v.policy_error);
  j["trust_anchors"] = v.trust_anchors;
  Json anchors = Json::array();
  for (const auto& a : v.anchors) {
    Json e = Json::object();
    e["key_id"] = a.key_id;
    // Three shapes have to stay apart: no scope at all is null, a scope with no limits set is an
    // empty object, and a scope with an empty list of kinds keeps "kinds":[]. Folding any of them
    // together would change what a reader learns about the anchor.
    if (!a.scope) {
      e["scope"] = nullptr;
    } else {
      Json scope = Json::object();
      if (a.scope->kinds) {
        Json kinds = Json::array();
        for (auto k : *a.scope->kinds) kinds.push_back(ostrem_core::trust::serialized_name(k));
        scope["kinds"] = std::move(kinds);
      }
      if (a.scope->max_mode) scope["max_mode"] = policy::serialized_name(*a.scope->max_mode);
      e["scope"] = std::move(scope);
    }
    anchors.push_back(std::move(e));
  }
  j["anchors"] = std::move(anchors);
  Json log = ref(v.log);
  // Assigning to a key that exists replaces its value and keeps its place, so `error` stays
  // between `integrity` and `last_event`.
  if (v.log.error) log["error"] = utf8_lossy(*v.log.error);
  j["log"] = std::move(log);
  if (v.anti_rollback) {
    const status::RollbackOut& r = *v.anti_rollback;
    Json a = Json::object();
    a["policy_floor"] = opt(r.policy_floor);
    Json floors = Json::array();
    for (const auto& f : r.signer_floors) {
      Json e = Json::object();
      e["kind"] = f.kind;
      e["key_id"] = f.key_id;
      e["floor"] = f.floor;
      floors.push_back(std::move(e));
    }
    a["signer_floors"] = std::move(floors);
    a["time_floor"] = r.time_floor;
    a["log_high_water"] = r.log_high_water;
    j["anti_rollback"] = std::move(a);
  } else {
    j["anti_rollback"] = nullptr;
  }
  return j;
}

Json ref(const fleet::FleetHost& h) {
  Json j = Json::object();
  j["host_id"] = h.host_id;
  j["initialized"] = h.initialized;
  j["mode"] = opt(h.mode);
  j["version"] = opt(h.version);
  j["signature_verified"] = h.signature_verified;
  j["default_deny"] = opt(h.default_deny);
  j["expired"] = h.expired;
  j["enforcing"] = h.enforcing;
  j["integrity"] = h.integrity;
  j["records"] = h.records;
  j["log_base"] = h.log_base ? Json{{"seq", h.log_base->seq}, {"pruned_at", h.log_base->pruned_at}}
                             : Json(nullptr);
  j["trust_anchors"] = h.trust_anchors;
  j["last_event_ts"] = opt(h.last_event_ts);
  // This text, `policy_error` and `policy_rejected` are repaired up front; the other strings of
  // the host depend on the handler, so bad UTF-8 in `platform`, for example, fails a strict dump.
  j["last_event"] = lossy(h.last_event);
  j["policy_floor"] = opt(h.policy_floor);
  j["platform"] = opt(h.platform);
  j["arch"] = opt(h.arch);
  j["observer"] = opt(h.observer);
  j["stale"] = h.stale;
  j["anchors"] = h.anchors;
  j["signer"] = opt(h.signer);
  j["policy_sha256"] = opt(h.policy_sha256);
  j["anchor_mismatch"] = opt(h.anchor_mismatch);
  j["data_dir_error"] = opt(h.data_dir_error);
  j["policy_error"] = lossy(h.policy_error);
  j["policy_rejected"] = lossy(h.policy_rejected);
  j["state"] = h.state;
  return j;
}

Json ref(const compliance::Evidence& e) {
  const compliance::Posture& p = e.posture;
  Json posture = Json::object();
  posture["evidence_integrity"] = p.evidence_integrity;
  posture["policy_present"] = p.policy_present;
  posture["policy_signature_verified"] = p.policy_signature_verified;
  posture["policy_mode"] = p.policy_mode;
  posture["policy_default_deny"] = p.policy_default_deny;
  posture["policy_expired"] = p.policy_expired;
  posture["platform"] = opt(p.platform);
  posture["anchors"] = p.anchors;
  posture["signer"] = opt(p.signer);
  posture["trust_findings"] = p.trust_findings;
  posture["policy_error"] = opt(p.policy_error);
  posture["enforcing_now"] = p.enforcing_now;
  const compliance::Summary& s = e.summary;
  // std::map hands out its keys in ascending byte order and ordered_json keeps that order, so
  // these inner objects come out sorted although the members around them are not. An empty map
  // gives {}.
  auto map = [](const std::map<std::string, uint64_t>& m) {
    Json j = Json::object();
    for (const auto& [k, v] : m) j[k] = v;
    return j;
  };
  Json summary = Json::object();
  summary["events"] = s.events;
  summary["first_ts"] = s.first_ts;
  summary["last_ts"] = s.last_ts;
  summary["exec_allow"] = s.exec_allow;
  summary["exec_deny"] = s.exec_deny;
  summary["write_allow"] = s.write_allow;
  summary["write_deny"] = s.write_deny;
  summary["enforced_blocks"] = s.enforced_blocks;
  summary["by_reason"] = map(s.by_reason);
  summary["modes"] = map(s.modes);
  summary["touched_libraries"] = s.touched_libraries;
  summary["touched_scripts"] = s.touched_scripts;
  summary["touched_executables"] = s.touched_executables;
  summary["identified"] = s.identified;
  summary["image_gone"] = s.image_gone;
  summary["image_replaced"] = s.image_replaced;
  summary["unidentified_denies"] = s.unidentified_denies;
  summary["hash_timeout"] = s.hash_timeout;
  summary["hash_saturated"] = s.hash_saturated;
  summary["would_block"] = s.would_block;
  summary["observe_denies"] = s.observe_denies;
  summary["pseudo_tags"] = s.pseudo_tags;
  summary["undecodable"] = s.undecodable;
  summary["observer_gaps"] = s.observer_gaps;
  summary["base"] =
      s.base ? Json{{"seq", s.base->seq}, {"pruned_at", s.base->pruned_at}} : Json(nullptr);
  Json controls = Json::array();
  for (const auto& c : e.controls) {
    Json j = Json::object();
    j["id"] = c.id;
    j["title"] = c.title;
    j["met"] = c.met;
    j["evidence"] = c.evidence;
    controls.push_back(std::move(j));
  }
  Json body = Json::object();
  body["posture"] = std::move(posture);
  body["summary"] = std::move(summary);
  body["controls"] = std::move(controls);
  return body;
}

Json ref(const baseline::Candidate& c) {
  // Generic because the optionals differ in what they hold: `risky` is filled from a string_view,
  // the hash from a string. The explicit std::string makes both a JSON string.
  auto o = [](const auto& v) -> Json { return v ? Json(std::string(*v)) : Json(nullptr); };
  Json j = Json::object();
  j["id"] = c.id;
  j["path"] = c.path;
  j["sha256_hex"] = o(c.sha256_hex);
  j["publisher"] = o(c.publisher);
  j["surface"] = std::string(policy::serialized_name(c.surface));
  j["count"] = c.count;
  j["first_seen"] = c.first_seen;
  j["last_seen"] = c.last_seen;
  j["risky"] = o(c.risky);
  j["image_gone"] = c.image_gone;
  j["image_replaced"] = c.image_replaced;
  return j;
}

Json ref(const policy::PolicyDoc& doc) {
  Json rules = Json::array();
  for (const policy::Rule& r : doc.rules) {
    Json match;
    switch (r.match.kind) {
      case policy::Match::Kind::Hash:
        match = Json::object({{"hash", ostrem_platform::hex_encode(r.match.hash)}});
        break;
      case policy::Match::Kind::Publisher:
        match = Json::object({{"publisher", r.match.text}});
        break;
      case policy::Match::Kind::Path:
        match = Json::object({{"path", r.match.text}});
        break;
      case policy::Match::Kind::Any:
        // The one match written as a bare string; the other kinds are objects with a single member
        // named after the kind.
        match = "any";
        break;
    }
    Json rule = Json::object();
    rule["id"] = r.id;
    rule["action"] = std::string(policy::serialized_name(r.action));
    rule["match"] = std::move(match);
    rule["surface"] = std::string(policy::serialized_name(r.surface));
    rule["priority"] = r.priority;
    rules.push_back(std::move(rule));
  }
  Json out = Json::object();
  out["schema"] = doc.schema;
  out["policy_id"] = doc.policy_id;
  out["version"] = doc.version;
  out["issued_at"] = doc.issued_at;
  out["not_after"] = opt(doc.not_after);
  out["mode"] = std::string(policy::serialized_name(doc.mode));
  out["default_decision"] = std::string(policy::serialized_name(doc.default_decision));
  out["rules"] = std::move(rules);
  return out;
}

// ---- the records

ostrem_proto::EnforcementEvent event(const std::string& text, bool full) {
  // With `full` false the optional members stay unset and only the path carries `text`, so awkward
  // characters are exercised in both variants. With `full` true the numbers sit at the ends of
  // their ranges.
  ostrem_proto::EnforcementEvent e;
  e.ts = full ? INT64_MIN : 1700000000;
  e.subject.path = "/opt/" + text;
  if (full) {
    e.subject.sha256_hex = std::string(64, 'a');
    e.subject.publisher = text;
    e.rule_id = text;
    e.image = ostrem_proto::ImageEvidence{text, INT64_MAX, true, text, true};
    e.decision = policy::Decision::Deny;
    e.enforced = true;
  }
  // UINT64_MAX has to come out as 18446744073709551615. A writer that went through a signed
  // integer would print -1, and one that went through a double would lose the last digits.
  e.policy_version = full ? UINT64_MAX : 0;
  return e;
}

// The sparse variant returns early with just `data_dir` and `initialized` set, which exercises the
// null branches for the policy and the rollback record. The full one fills the nested records as
// well.
status::StatusOut status_record(const std::string& text, bool full) {
  status::StatusOut s;
  s.data_dir = text;
  s.initialized = full;
  if (!full) return s;
  s.platform = text;
  s.arch = "x86_64";
  s.observer = text;
  s.data_dir_error = text;
  // Sixteen values are given here while the reference tree has fourteen members for a policy: the
  // record has fields that are not part of the body. The values go by position, so a change to the
  // order of the fields in PolicyOut must be followed here.
  s.policy = status::PolicyOut{
      text, UINT64_MAX,           "enforce", 0,    INT64_MIN,    INT64_MAX, true, true, false, text,
      text, std::string(64, 'f'), "console", true, std::nullopt, false};
  s.policy_error = text;
  s.trust_anchors = 3;
  // The four anchors cover the shapes of a scope in turn: none at all, both limits set, a list of
  // kinds that is present but empty, and a scope in which nothing is set.
  status::AnchorOut unrestricted{text, std::nullopt};
  ostrem_core::trust::AnchorCaps caps;
  caps.kinds =
      std::vector{ostrem_core::trust::Capability::Policy, ostrem_core::trust::Capability::Update};
  caps.max_mode = policy::Mode::Enforce;
  ostrem_core::trust::AnchorCaps empty_kinds;
  empty_kinds.kinds = std::vector<ostrem_core::trust::Capability>{};
  s.anchors = {
      unrestricted, {"k2", caps}, {"k3", empty_kinds}, {"k4", ostrem_core::trust::AnchorCaps{}}};
  // As with the policy, the record has more fields than the body: eight values against six members
  // in the reference tree, the last two left unset.
  s.log = verify::LogOut{true,
                         12,
                         "tampered",
                         text,
                         verify::LastEvent{-5, text},
                         verify::BaseOut{UINT64_MAX, INT64_MIN},
                         std::nullopt,
                         std::nullopt};
  // The inner double braces make a list of one signer floor. The negative time floor and the zero
  // high-water mark check that a sign is kept and that zero is written as a number.
  s.anti_rollback = status::RollbackOut{7, {{text, "0123456789abcdef", UINT64_MAX}}, -1, 0};
  return s;
}

// The plain strings set before the early return are valid in both variants, so the sparse host
// dumps without error whatever `text` is; in the full one `text` fills most optional strings.
fleet::FleetHost host_record(const std::string& text, bool full) {
  fleet::FleetHost h;
  h.host_id = full ? "h001" : "";
  h.integrity = "ok";
  h.state = "attention";
  h.anchors = "host";
  if (!full) return h;
  h.initialized = true;
  h.mode = "enforce";
  h.version = UINT64_MAX;
  // A present false must be written as false, not null. The same goes for `anchor_mismatch` below
  // and for the zero in `policy_floor`: a writer that tested the value instead of its presence
  // would be caught here.
  h.default_deny = false;
  h.records = 99;
  h.log_base = verify::BaseOut{1, -1};
  h.last_event_ts = INT64_MIN;
  h.last_event = text;
  h.policy_floor = 0;
  h.platform = text;
  h.arch = text;
  h.observer = text;
  h.signer = text;
  h.policy_sha256 = text;
  h.anchor_mismatch = false;
  h.data_dir_error = text;
  h.policy_error = text;
  h.policy_rejected = text;
  return h;
}

// The sparse variant ignores `text` and returns a default record, whose count maps and list of
// controls are expected as empty containers.
compliance::Evidence evidence_record(const std::string& text, bool full) {
  compliance::Evidence e;
  if (!full) return e;
  e.posture.platform = text;
  e.posture.signer = text;
  e.posture.trust_findings = {text, ""};
  e.posture.policy_error = text;
  e.summary.events = UINT64_MAX;
  e.summary.first_ts = INT64_MIN;
  // Puts `text` in the place of a key, since keys need the same escaping and repair as values.
  // With ill-formed text the strict forms already stop at the posture's `platform`, so the repair
  // of the key is seen in the replacing forms.
  e.summary.by_reason = {{text, 1}, {"default_deny", 2}};
  e.summary.modes = {{"", 0}};
  e.summary.base = compliance::Base{3, -4};
  e.controls = {{text, text, true, text}, {"CIS-2.7", "", false, ""}};
  return e;
}

policy::PolicyDoc policy_record(const std::string& text, bool full) {
  policy::PolicyDoc d;
  d.policy_id = text;
  if (!full) return d;
  d.version = UINT64_MAX;
  d.issued_at = INT64_MIN;
  d.not_after = INT64_MAX;
  d.mode = policy::Mode::Enforce;
  policy::Rule hash;
  hash.id = text;
  // The two bytes given are followed by thirty zero bytes, so the hex text has 64 digits. The 01
  // shows that a leading zero within a byte is kept.
  hash.match = policy::Match::of_hash(std::array<uint8_t, 32>{0xab, 0x01});
  hash.priority = -7;
  // The remaining rules are copies of the first with another match, so they share its id and its
  // negative priority. Nothing here depends on unique ids.
  policy::Rule publisher = hash;
  publisher.match = policy::Match::of_publisher(text);
  policy::Rule path = hash;
  path.match = policy::Match::of_path(text);
  path.surface = policy::Surface::Write;
  policy::Rule any = hash;
  any.match = policy::Match{};
  d.rules = {hash, publisher, path, any};
  return d;
}

// Pairs the emitter's settings with the dump() arguments that must give the same text. An indent
// of -1 is nlohmann's single-line form and goes with Layout::compact.
struct Form {
  Layout layout;
  BadUtf8 bad;
  int indent;
  Json::error_handler_t handler;
};
// Every combination of layout and handling of bad UTF-8. The console test picks entries by index,
// [1] being compact with replacement and [2] indented and strict, so new entries belong at the
// end.
constexpr Form kForms[] = {
    {Layout::compact, BadUtf8::fail, -1, Json::error_handler_t::strict},
    {Layout::compact, BadUtf8::replace, -1, Json::error_handler_t::replace},
    {Layout::indented, BadUtf8::fail, 2, Json::error_handler_t::strict},
    {Layout::indented, BadUtf8::replace, 2, Json::error_handler_t::replace},
};

// Turns a dump that throws into text, so that a refusal can be compared like any other result. The
// writer must then report the same message, including the position: for "bad \x80…" nlohmann names
// byte index 4, and for the event's path, with "/opt/" in front, index 9.
template <typename J>
std::string dumped(const J& j, const Form& f) {
  try {
    return j.dump(f.indent, ' ', false, f.handler);
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

// The emitter records a failure instead of throwing, so it is asked once the writer has finished.
// What was written up to then is dropped, just as a dump that throws returns no text.
std::string written(const std::function<void(Emitter&)>& write, const Form& f) {
  std::string out;
  TextEmitter w(out, f.layout, f.bad);
  write(w);
  return w.failure() ? "error: " + *w.failure() : out;
}

// A record of each kind, empty-ish and full of `text`, written by its one function: the same
// bytes as its reference tree in every form.
TEST(Bodies, RecordsWriteTheBytesOfTheirTrees) {
  // The empty string matters on its own: an optional holding "" must be written as "", not as
  // null. With two variants, eight records and four forms, the three texts make 192 comparisons.
  for (const std::string& text : {kTricky, kInvalid, std::string()}) {
    for (const bool full : {false, true}) {
      const auto ev = event(text, full);
      const search::LoggedEvent logged{full ? UINT64_MAX : 0, ev};
      // The full search holds the same event twice, so the separator between array elements is
      // exercised; the sparse one has an empty array.
      const search::Search found{
          full ? 5u : 0u, full, !full, full ? std::optional<uint64_t>(9) : std::nullopt,
          full ? std::vector{logged, logged} : std::vector<search::LoggedEvent>{}};
      const auto st = status_record(text, full);
      const auto host = host_record(text, full);
      const auto ev_record = evidence_record(text, full);
      const auto doc = policy_record(text, full);
      const baseline::Candidate candidate{
          text,
          text,
          full ? std::optional(text) : std::nullopt,
          text,
          policy::Surface::Write,
          UINT64_MAX,
          INT64_MIN,
          INT64_MAX,
          full ? std::optional<std::string_view>("risky") : std::nullopt,
          full,
          !full};
      struct Case {
        const char* name;
        Json reference;
        std::function<void(Emitter&)> write;
      };
      // The references are built at once, but the writers run later and capture the records by
      // reference, so the records must stay alive until the loop below is done.
      const Case cases[] = {
          {"event", ref(ev), [&](Emitter& w) { ostrem_proto::write(w, ev); }},
          {"logged event", ref(logged), [&](Emitter& w) { search::write(w, logged); }},
          {"search", ref(found), [&](Emitter& w) { search::write(w, found); }},
          {"status", ref(st), [&](Emitter& w) { status::write(w, st); }},
          {"fleet host", ref(host), [&](Emitter& w) { fleet::write(w, host); }},
          {"compliance view", ref(ev_record),
           [&](Emitter& w) { compliance::write_view(w, ev_record); }},
          {"candidate", ref(candidate), [&](Emitter& w) { baseline::write(w, candidate); }},
          {"policy", ref(doc), [&](Emitter& w) { policy::write(w, doc); }},
      };
      for (const Case& c : cases)
        for (const Form& f : kForms)
          EXPECT_EQ(written(c.write, f), dumped(c.reference, f))
              << c.name << " full=" << full << " indent=" << f.indent
              << " replace=" << (f.bad == BadUtf8::replace);
    }
  }
}

// The console's entry points on the same records: the texts they send.
TEST(Bodies, ConsoleTextsAreTheTreesDumpedAsBefore) {
  for (const std::string& text : {kTricky, kInvalid}) {
    // The fleet's host entry and the error reply replace bad UTF-8; compact.
    const auto host = host_record(text, true);
    EXPECT_EQ(host_json(host), dumped(ref(host), kForms[1]));
    // The temporary Reply owns the body and lives until the end of the whole comparison, so
    // dereferencing it here is valid. The status goes into the reply but not into the body's text.
    EXPECT_EQ(*Reply::error(503, text).body, dumped(Json::object({{"error", text}}), kForms[1]));
    // The draft download: the policy indented, strict.
    const auto doc = policy_record(text, true);
    // Ill-formed text takes the error branch. Dumped errors start with "error: ", which is seven
    // characters, so substr(7) leaves the bare nlohmann message to follow the "serialize JSON: "
    // that policy_to_json puts in front of it.
    auto drafted = policy::policy_to_json(doc);
    EXPECT_EQ(drafted ? *drafted : "error: " + drafted.error().one_line(),
              text == kInvalid ? "error: serialize JSON: " + dumped(ref(doc), kForms[2]).substr(7)
                               : dumped(ref(doc), kForms[2]));
  }
}

// Where the writers sort keys by hand, a sorted tree of the same members agrees.
TEST(Bodies, SortedBodiesMatchASortedTree) {
  // The fleet summary of a few hosts.
  std::vector<std::shared_ptr<const fleet::FleetHost>> hosts;
  // The last host is the sparse one and has no platform, so it is counted under "unknown", which
  // must land between the key starting with "a" and "z". Its mode is set to an empty string, so it
  // is counted under "" and not under "none".
  for (const std::string& text : {kTricky, std::string("z"), std::string()}) {
    auto h = host_record(text, !text.empty());
    h.state = text.empty() ? "uninit" : "enforcing";
    h.integrity = text;
    h.mode = text;
    hosts.push_back(std::make_shared<const fleet::FleetHost>(h));
  }
  const std::string summary = summary_body(hosts);
  // nlohmann::json stores objects in a sorted map, so parsing and dumping puts the keys of every
  // level in byte order. The text survives unchanged only if it was already sorted, compact and
  // escaped the same way. The counts themselves are taken as they come.
  EXPECT_EQ(summary, nlohmann::json::parse(summary).dump());
  // The round trip alone would also accept an unrelated value such as null; this pins the text to
  // an object that starts with its smallest key.
  EXPECT_TRUE(summary.starts_with("{\"default_allow\":")) << summary;

  // An explanation with the console's provenance, against the explanation's tree with the
  // console's members added to nlohmann's sorted json.
  explain::Explained e;
  e.verdict.rule_id = kTricky;
  e.verdict.decision = policy::Decision::Deny;
  e.verdict.reason = ostrem_core::engine::Reason::DenyRule;
  policy::Rule r;
  r.id = kTricky;
  e.matched = {r, r};
  for (const bool path_rules : {true, false}) {
    e.path_rules = path_rules;
    for (const std::optional<std::string_view> platform :
         {std::optional<std::string_view>(), std::optional<std::string_view>("windows")}) {
      const explain::Provenance prov{kTricky, UINT64_MAX, "console", "0123456789abcdef"};
      // Going through text moves the explanation's tree into the sorted type, so that the members
      // added next fall into their sorted places among the existing ones instead of at the end.
      nlohmann::json sorted =
          nlohmann::json::parse(e.to_json(policy::Mode::Enforce, "/x/y", platform).dump());
      sorted["policy_id"] = kTricky;
      sorted["policy_version"] = UINT64_MAX;
      // This has no counterpart among the four values given to the provenance: the writer is
      // expected to state it as true whenever a provenance is passed.
      sorted["signature_verified"] = true;
      sorted["anchors"] = "console";
      sorted["signer"] = "0123456789abcdef";
      std::string body;
      TextEmitter w(body);
      e.write(w, policy::Mode::Enforce, "/x/y", platform, &prov);
      EXPECT_EQ(body, sorted.dump());
      // Without provenance the explanation's own tree must be in sorted order already: dumped
      // directly, it has to equal its copy that went through the sorted type.
      EXPECT_EQ(
          e.to_json(policy::Mode::Enforce, "/x/y", platform).dump(2),
          nlohmann::json::parse(e.to_json(policy::Mode::Enforce, "/x/y", platform).dump()).dump(2));
    }
  }
}

// The baseline body, as a learning error and as what was learned.
TEST(Bodies, BaselineBody) {
  const std::filesystem::path dir = "/srv/data";
  baseline::Learned l;
  l.observed = UINT64_MAX;
  baseline::Candidate c;
  c.id = "id";
  c.path = kTricky;
  l.candidates = {c};
  l.base = policy_record("base", true);
  // The result holds either an error text or what was learned, and both must give a body with the
  // same top-level members.
  for (const LearnedResult& result : {LearnedResult(kTricky), LearnedResult(l)}) {
    std::string body;
    TextEmitter w(body);
    write_baseline(w, result, dir, 1700000000);
    // Parsed into the ordered type, which keeps the keys as they were written. The round trip
    // therefore checks spacing and escaping here, not sorting.
    const Json j = Json::parse(body);
    EXPECT_EQ(j.dump(), body);
    if (std::holds_alternative<std::string>(result)) {
      // On an error the other members stay in place with neutral values, and the message has the
      // data directory redacted with the same function the expected text uses.
      EXPECT_EQ(body, Json({{"error", redact(kTricky, dir)},
                            {"observed", 0},
                            {"candidates", Json::array()},
                            {"draft", nullptr}})
                          .dump());
    } else {
      EXPECT_EQ(j["candidates"], Json::array({ref(l.candidates[0])}));
      // The base policy was built with the largest version, so this also shows that the number
      // passes through the body and the parser as an unsigned integer.
      EXPECT_EQ(j["draft"]["base_version"], UINT64_MAX);
      EXPECT_EQ(j["draft"]["skipped"], Json::array());
      // `candidates` would come before `error` in sorted order, so finding `error` first shows
      // that this body keeps the order its writer chose.
      EXPECT_EQ(j.begin().key(), "error");
    }
  }
}

}  // namespace
}  // namespace ostrem_ctl::serve
