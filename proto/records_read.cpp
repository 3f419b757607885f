// Readers of the event records: unknown members skipped, repeated and missing ones refused.

#include <array>

#include "core/policy_json.hpp"
#include "platform/json.hpp"
#include "proto/records.hpp"

namespace ostrem_proto {

namespace json = ostrem_platform::json;
using ostrem_platform::fail;

namespace {

// Bridges a reader's Result<T> to the Result<void> that the record callbacks return. On failure
// the error is passed on and out keeps its old value.
template <typename T>
Result<void> assign(Result<T>&& r, T& out) {
  if (!r) return fail(std::move(r.error()));
  out = std::move(*r);
  return {};
}

// Treats an explicit null like a missing member: both end as an empty optional. Members read
// through assign() instead, such as gone, get no such allowance, so null is an error there.
template <typename T>
Result<void> assign_optional(json::Node v, Result<T> (*read)(json::Node), std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto r = read(v);
  if (!r) return fail(std::move(r.error()));
  out = std::move(*r);
  return {};
}

// These two have the exact signature that assign_optional takes as a function pointer, which lets
// T be deduced from the reader and the target together.
Result<std::string> read_text(json::Node v) { return json::read_string(v); }
Result<int64_t> read_i64(json::Node v) { return json::read_int<int64_t>(v); }

// E is deduced from both the reader and the target, so pairing a member with the reader of another
// enum does not compile.
template <typename E>
Result<void> read_enum(json::Node v, Result<E> (*read)(json::Node), E& out) {
  return assign(read(v), out);
}

// The matched name's index becomes the enumerator, so kReasonNames has to list the names in the
// order Reason declares them.
Result<Reason> reason_from_json(json::Node v) {
  auto idx = json::read_unit_variant(v, ostrem_core::engine::kReasonNames);
  if (!idx) return fail(std::move(idx.error()));
  return static_cast<Reason>(*idx);
}

using ostrem_core::policy::decision_from_json;
using ostrem_core::policy::mode_from_json;
using ostrem_core::policy::surface_from_json;

Result<SubjectRef> read_subject(json::Node n) {
  // A false after the name marks a member that may be missing. The callback below receives a
  // position in this table, so adding or moving an entry means renumbering its cases.
  static constexpr json::Field fields[] = {{"path"}, {"sha256_hex", false}, {"publisher", false}};
  // In the specs here the last number equals the count of fields up to the last required one: 1
  // for this record, 0 for the image, 9 for the event, 6 for the candidate and 5 for the batch.
  static constexpr json::RecordSpec spec{"struct SubjectRef", fields, json::Unknown::Skip, 1};
  SubjectRef s;
  auto r = json::read_record(n, spec, [&](size_t f, json::Node v) -> Result<void> {
    switch (f) {
      case 0: return assign(json::read_string(v), s.path);
      case 1: return assign_optional(v, read_text, s.sha256_hex);
      // The last field in the table has no case number of its own; a field appended after it would
      // end up here until it gets one.
      default: return assign_optional(v, read_text, s.publisher);
    }
  });
  if (!r) return fail(std::move(r.error()));
  return s;
}

// With no required member, {} is accepted and yields the struct's defaults. That is what makes the
// writer's omissions reversible: a left-out gone or replaced reads back as false.
Result<ImageEvidence> read_image(json::Node n) {
  static constexpr json::Field fields[] = {{"file_id", false},
                                           {"mtime_ns", false},
                                           {"gone", false},
                                           {"unidentified", false},
                                           {"replaced", false}};
  static constexpr json::RecordSpec spec{"struct ImageEvidence", fields, json::Unknown::Skip, 0};
  ImageEvidence e;
  auto r = json::read_record(n, spec, [&](size_t f, json::Node v) -> Result<void> {
    switch (f) {
      case 0: return assign_optional(v, read_text, e.file_id);
      case 1: return assign_optional(v, read_i64, e.mtime_ns);
      // A plain bool, not an optional, so "gone":null is refused with "expected a boolean".
      case 2: return assign(json::read_bool(v), e.gone);
      case 3: return assign_optional(v, read_text, e.unidentified);
      default: return assign(json::read_bool(v), e.replaced);
    }
  });
  if (!r) return fail(std::move(r.error()));
  return e;
}

// The local event starts from the struct's defaults and is filled member by member; it is returned
// only if the whole record was read, so callers never get a partly filled one.
Result<EnforcementEvent> read_event(json::Node n) {
  static constexpr json::Field fields[] = {
      {"ts"},     {"surface"}, {"subject"},        {"decision"},     {"enforced"},
      {"reason"}, {"rule_id", false}, {"mode"}, {"policy_version"}, {"image", false}};
  // 9 reaches policy_version, the last required field. An array of nine values, with only image
  // left off, is therefore a complete event.
  static constexpr json::RecordSpec spec{"struct EnforcementEvent", fields, json::Unknown::Skip, 9};
  EnforcementEvent e;
  auto r = json::read_record(n, spec, [&](size_t f, json::Node v) -> Result<void> {
    switch (f) {
      case 0: return assign(json::read_int<int64_t>(v), e.ts);
      case 1: return read_enum(v, surface_from_json, e.surface);
      // The nested subject is read by its own record reader, so an error inside it, such as a
      // missing path, becomes the error of the event.
      case 2: return assign(read_subject(v), e.subject);
      case 3: return read_enum(v, decision_from_json, e.decision);
      case 4: return assign(json::read_bool(v), e.enforced);
      case 5: return read_enum(v, reason_from_json, e.reason);
      case 6: return assign_optional(v, read_text, e.rule_id);
      case 7: return read_enum(v, mode_from_json, e.mode);
      case 8: return assign(json::read_int<uint64_t>(v), e.policy_version);
      // A null image gives an empty optional, while {} gives an image holding defaults; the two
      // compare unequal.
      default: return assign_optional(v, read_image, e.image);
    }
  });
  if (!r) return fail(std::move(r.error()));
  return e;
}

// All six members are required. The struct's default count of 1 therefore never stands in for a
// missing count in the input.
Result<CandidateObservation> read_candidate(json::Node n) {
  static constexpr json::Field fields[] = {{"subject"},   {"surface"}, {"first_seen"},
                                           {"last_seen"}, {"count"},   {"would_be"}};
  static constexpr json::RecordSpec spec{"struct CandidateObservation", fields,
                                         json::Unknown::Skip, 6};
  CandidateObservation c;
  auto r = json::read_record(n, spec, [&](size_t f, json::Node v) -> Result<void> {
    switch (f) {
      case 0: return assign(read_subject(v), c.subject);
      case 1: return read_enum(v, surface_from_json, c.surface);
      case 2: return assign(json::read_int<int64_t>(v), c.first_seen);
      case 3: return assign(json::read_int<int64_t>(v), c.last_seen);
      case 4: return assign(json::read_int<uint64_t>(v), c.count);
      default: return read_enum(v, decision_from_json, c.would_be);
    }
  });
  if (!r) return fail(std::move(r.error()));
  return c;
}

// One bad item fails the whole list with that item's error; the items read before it are dropped.
template <typename T>
Result<std::vector<T>> read_list(json::Node n, Result<T> (*read)(json::Node)) {
  // Null is not an array either, so "events":null is refused although leaving events out is
  // allowed.
  if (!n.is_array()) return fail(json::invalid_type(n, "a sequence"));
  std::vector<T> out;
  out.reserve(n.size());
  for (json::Node item : n.children()) {
    auto v = read(item);
    if (!v) return fail(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

Result<ReportBatch> read_batch(json::Node n) {
  static constexpr json::Field fields[] = {{"proto"},  {"host_id"},
                                           {"agent_version"},      {"sent_at"},
                                           {"active_policy_version"}, {"events", false},
                                           {"candidates", false}};
  static constexpr json::RecordSpec spec{"struct ReportBatch", fields, json::Unknown::Skip, 5};
  ReportBatch b;
  auto r = json::read_record(n, spec, [&](size_t f, json::Node v) -> Result<void> {
    switch (f) {
      // The target's width sets the range: 65535 is read, 65536 is refused as an invalid value and
      // not wrapped to 0.
      case 0: return assign(json::read_int<uint16_t>(v), b.proto);
      case 1: return assign(json::read_string(v), b.host_id);
      case 2: return assign(json::read_string(v), b.agent_version);
      case 3: return assign(json::read_int<int64_t>(v), b.sent_at);
      case 4: return assign(json::read_int<uint64_t>(v), b.active_policy_version);
      // Called only when the member is present; otherwise the vector keeps its default, which is
      // empty.
      case 5: return assign(read_list(v, read_event), b.events);
      default: return assign(read_list(v, read_candidate), b.candidates);
    }
  });
  if (!r) return fail(std::move(r.error()));
  return b;
}

// The parsed document is a local that ends with this call, so a reader must return a record that
// owns its data. The structs do, as they hold strings and vectors by value.
template <typename T>
Result<T> parse_with(std::string_view text, Result<T> (*read)(json::Node)) {
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc.error()));
  return read(doc->root());
}

}  // namespace

Result<SubjectRef> parse_subject(std::string_view text) { return parse_with(text, read_subject); }
Result<ImageEvidence> parse_image(std::string_view text) { return parse_with(text, read_image); }
Result<EnforcementEvent> parse_event(std::string_view text) { return parse_with(text, read_event); }
Result<CandidateObservation> parse_candidate(std::string_view text) {
  return parse_with(text, read_candidate);
}
Result<ReportBatch> parse_report_batch(std::string_view text) {
  return parse_with(text, read_batch);
}

}  // namespace ostrem_proto
