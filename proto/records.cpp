/*
 * Turns the record structs into JSON text by two routes. Each write() overload makes begin, member
 * and end calls on an Emitter; a TextEmitter turns them straight into compact text, while tree()
 * collects them into an ordered_json value. IndentedReport dumps such values one array element at
 * a time and adds the outer indentation and brackets itself, keeping in two fields which array is
 * open and how many elements it has. Its head() must come first, since that resets both fields.
 */
#include "proto/records.hpp"

#include <limits>

#include "platform/json_emitter.hpp"

namespace ostrem_proto {

using Json = nlohmann::ordered_json;
using ostrem_platform::json::Emitter;

namespace {

// The write() overloads defined further down can be called here because records.hpp declares them;
// T picks the overload.
template <typename T>
Json tree(const T& v) {
  return ostrem_platform::json::to_tree([&](Emitter& w) { write(w, v); });
}

std::string dump(const Json& j, int indent) {
  // Replacing invalid UTF-8 instead of throwing keeps writing infallible.
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// An absent optional drops the whole member and is not written as null, so a bare path gives
// {"path":"/bin/ls"}.
void write(Emitter& w, const SubjectRef& v) {
  w.begin_object();
  w.member("path", v.path);
  if (v.sha256_hex) w.member("sha256_hex", *v.sha256_hex);
  if (v.publisher) w.member("publisher", *v.publisher);
  w.end_object();
}

// Default evidence comes out as {}, which the reader keeps distinct from an event without an
// image.
void write(Emitter& w, const ImageEvidence& v) {
  w.begin_object();
  if (v.file_id) w.member("file_id", *v.file_id);
  if (v.mtime_ns) w.member("mtime_ns", *v.mtime_ns);
  if (v.gone) w.member("gone", true);
  if (v.unidentified) w.member("unidentified", *v.unidentified);
  if (v.replaced) w.member("replaced", true);
  w.end_object();
}

void write(Emitter& w, const EnforcementEvent& v) {
  w.begin_object();
  write_members(w, v);
  w.end_object();
}

// Keep this order in step with the field table in read_event, which also fixes the order of the
// positional form.
void write_members(Emitter& w, const EnforcementEvent& v) {
  w.member("ts", v.ts);
  w.member("surface", serialized_name(v.surface));
  w.key("subject");
  write(w, v.subject);
  w.member("decision", serialized_name(v.decision));
  w.member("enforced", v.enforced);
  w.member("reason", serialized_name(v.reason));
  if (v.rule_id) w.member("rule_id", *v.rule_id);
  w.member("mode", serialized_name(v.mode));
  w.member("policy_version", v.policy_version);
  if (v.image) {
    w.key("image");
    write(w, *v.image);
  }
}

void write(Emitter& w, const CandidateObservation& v) {
  w.begin_object();
  w.key("subject");
  write(w, v.subject);
  w.member("surface", serialized_name(v.surface));
  w.member("first_seen", v.first_seen);
  w.member("last_seen", v.last_seen);
  w.member("count", v.count);
  w.member("would_be", serialized_name(v.would_be));
  w.end_object();
}

void write(Emitter& w, const ReportBatch& v) {
  w.begin_object();
  w.member("proto", v.proto);
  w.member("host_id", v.host_id);
  w.member("agent_version", v.agent_version);
  w.member("sent_at", v.sent_at);
  w.member("active_policy_version", v.active_policy_version);
  w.key("events");
  w.begin_array();
  for (const auto& e : v.events) write(w, e);
  w.end_array();
  w.key("candidates");
  w.begin_array();
  for (const auto& c : v.candidates) write(w, c);
  w.end_array();
  w.end_object();
}

Json to_json(const SubjectRef& v) { return tree(v); }
Json to_json(const ImageEvidence& v) { return tree(v); }
Json to_json(const EnforcementEvent& v) { return tree(v); }
Json to_json(const CandidateObservation& v) { return tree(v); }
Json to_json(const ReportBatch& v) { return tree(v); }

std::string to_compact_json(const EnforcementEvent& v) {
  std::string out;
  ostrem_platform::json::TextEmitter w(out, ostrem_platform::json::Layout::compact,
                                       ostrem_platform::json::BadUtf8::replace);
  write(w, v);
  return out;
}

std::string to_indented_json(const ReportBatch& v) {
  IndentedReport r;
  std::string out = r.head(v);
  for (const auto& e : v.events) out += r.event(e);
  for (const auto& c : v.candidates) out += r.candidate(c);
  return out += r.tail();
}

// Names and order have to equal those in write() for ReportBatch, or the pieces stop matching the
// dump of the whole tree.
std::string IndentedReport::head(const ReportBatch& batch) {
  Json j = Json::object();
  j["proto"] = batch.proto;
  j["host_id"] = batch.host_id;
  j["agent_version"] = batch.agent_version;
  j["sent_at"] = batch.sent_at;
  j["active_policy_version"] = batch.active_policy_version;
  std::string out = dump(j, 2);
  out.resize(out.size() - 2);  // the closing "\n}"
  in_candidates_ = false;
  count_ = 0;
  // No line feed follows the bracket, because an empty array must come out as []; element() adds
  // it when there is something to hold.
  return out + ",\n  \"events\": [";
}

// An array element at depth 2: every line of its own indented text moves in by four spaces.
std::string IndentedReport::element(const Json& j) {
  std::string text = dump(j, 2);
  // Only the first element goes without a leading comma. The count raised here also tells the
  // closing pieces whether the array is empty.
  std::string out = count_++ == 0 ? "\n    " : ",\n    ";
  out.reserve(out.size() + text.size() + text.size() / 8);
  // Strings are escaped, so every line feed of the text is one the indentation put there.
  for (char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

std::string IndentedReport::close_events() {
  // With no elements the bracket closes directly into []; otherwise it stands on its own line at
  // depth 1.
  std::string out = count_ == 0 ? "]" : "\n  ]";
  in_candidates_ = true;
  count_ = 0;
  return out + ",\n  \"candidates\": [";
}

std::string IndentedReport::event(const EnforcementEvent& e) {
  // Once a candidate has been written the events array is closed, and an event would land among
  // the candidates.
  OSTREM_CHECK(!in_candidates_);
  return element(to_json(e));
}

std::string IndentedReport::candidate(const CandidateObservation& c) {
  // Must run before element(): close_events() sets count_ to 0, which the first candidate needs to
  // go without a comma.
  std::string out = in_candidates_ ? "" : close_events();
  return out + element(to_json(c));
}

std::string IndentedReport::tail() {
  // A batch without candidates still needs its events array closed and an empty candidates array
  // opened.
  std::string out = in_candidates_ ? "" : close_events();
  return out + (count_ == 0 ? "]\n}" : "\n  ]\n}");
}

bool is_observer(const EnforcementEvent& e) {
  return e.subject.path.starts_with("<observer>") && e.image && e.image->unidentified &&
         e.image->unidentified->starts_with("observer_");
}

std::optional<int64_t> mtime_ns_from(int64_t sec, int64_t nsec) {
  // Exact in 128 bits, so seconds that overflow alone but come back into range with the
  // nanoseconds still give a time.
  const __int128 total = static_cast<__int128>(sec) * 1000000000 + nsec;
  // Both limits are valid results: 9223372036 s with 854775807 ns is exactly the maximum, and one
  // nanosecond more gives none.
  if (total < std::numeric_limits<int64_t>::min() || total > std::numeric_limits<int64_t>::max())
    return std::nullopt;
  return static_cast<int64_t>(total);
}

}  // namespace ostrem_proto
