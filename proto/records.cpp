#include "proto/records.hpp"

#include <limits>

namespace ostrem_proto {

using Json = nlohmann::ordered_json;

namespace {

std::string dump(const Json& j, int indent) {
  // Replacing invalid UTF-8 instead of throwing keeps writing infallible.
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Json to_json(const SubjectRef& v) {
  Json j = Json::object();
  j["path"] = v.path;
  if (v.sha256_hex) j["sha256_hex"] = *v.sha256_hex;
  if (v.publisher) j["publisher"] = *v.publisher;
  return j;
}

Json to_json(const ImageEvidence& v) {
  Json j = Json::object();
  if (v.file_id) j["file_id"] = *v.file_id;
  if (v.mtime_ns) j["mtime_ns"] = *v.mtime_ns;
  if (v.gone) j["gone"] = true;
  if (v.unidentified) j["unidentified"] = *v.unidentified;
  if (v.replaced) j["replaced"] = true;
  return j;
}

Json to_json(const EnforcementEvent& v) {
  Json j = Json::object();
  j["ts"] = v.ts;
  j["surface"] = serialized_name(v.surface);
  j["subject"] = to_json(v.subject);
  j["decision"] = serialized_name(v.decision);
  j["enforced"] = v.enforced;
  j["reason"] = serialized_name(v.reason);
  if (v.rule_id) j["rule_id"] = *v.rule_id;
  j["mode"] = serialized_name(v.mode);
  j["policy_version"] = v.policy_version;
  if (v.image) j["image"] = to_json(*v.image);
  return j;
}

Json to_json(const CandidateObservation& v) {
  Json j = Json::object();
  j["subject"] = to_json(v.subject);
  j["surface"] = serialized_name(v.surface);
  j["first_seen"] = v.first_seen;
  j["last_seen"] = v.last_seen;
  j["count"] = v.count;
  j["would_be"] = serialized_name(v.would_be);
  return j;
}

Json to_json(const ReportBatch& v) {
  Json j = Json::object();
  j["proto"] = v.proto;
  j["host_id"] = v.host_id;
  j["agent_version"] = v.agent_version;
  j["sent_at"] = v.sent_at;
  j["active_policy_version"] = v.active_policy_version;
  Json events = Json::array();
  for (const auto& e : v.events) events.push_back(to_json(e));
  j["events"] = std::move(events);
  Json candidates = Json::array();
  for (const auto& c : v.candidates) candidates.push_back(to_json(c));
  j["candidates"] = std::move(candidates);
  return j;
}

std::string to_compact_json(const EnforcementEvent& v) { return dump(to_json(v), -1); }

std::string to_indented_json(const ReportBatch& v) {
  IndentedReport r;
  std::string out = r.head(v);
  for (const auto& e : v.events) out += r.event(e);
  for (const auto& c : v.candidates) out += r.candidate(c);
  return out += r.tail();
}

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
  return out + ",\n  \"events\": [";
}

// An array element at depth 2: every line of its own indented text moves in by four spaces.
std::string IndentedReport::element(const Json& j) {
  std::string text = dump(j, 2);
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
  std::string out = count_ == 0 ? "]" : "\n  ]";
  in_candidates_ = true;
  count_ = 0;
  return out + ",\n  \"candidates\": [";
}

std::string IndentedReport::event(const EnforcementEvent& e) {
  OSTREM_CHECK(!in_candidates_);
  return element(to_json(e));
}

std::string IndentedReport::candidate(const CandidateObservation& c) {
  std::string out = in_candidates_ ? "" : close_events();
  return out + element(to_json(c));
}

std::string IndentedReport::tail() {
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
  if (total < std::numeric_limits<int64_t>::min() || total > std::numeric_limits<int64_t>::max())
    return std::nullopt;
  return static_cast<int64_t>(total);
}

}  // namespace ostrem_proto
