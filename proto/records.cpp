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

std::string to_indented_json(const ReportBatch& v) { return dump(to_json(v), 2); }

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
