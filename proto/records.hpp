#pragma once
// The records the daemon writes about what it judged and the control tool reads back: one
// verdict (EnforcementEvent) with its subject and image evidence, a learning candidate, and a
// report batch. Member names, their order and the omission rules are the wire format.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/engine.hpp"
#include "core/policy.hpp"
#include "platform/error.hpp"
#include "platform/json_emitter.hpp"

namespace ostrem_proto {

using ostrem_core::engine::Reason;
using ostrem_core::policy::Decision;
using ostrem_core::policy::Mode;
using ostrem_core::policy::Surface;
using ostrem_platform::Result;

// What was judged: the path as judged, and the hash and publisher when known.
struct SubjectRef {
  std::string path;
  std::optional<std::string> sha256_hex;
  std::optional<std::string> publisher;
  bool operator==(const SubjectRef&) const = default;
};

// What the daemon established about the image file it opened.
struct ImageEvidence {
  std::optional<std::string> file_id;       // never filled by the daemon; carried when read
  std::optional<int64_t> mtime_ns;          // see mtime_ns_from
  bool gone = false;                        // the path no longer named a file
  std::optional<std::string> unidentified;  // why no identity was taken, or a notice text
  bool replaced = false;                    // the file at the path could not be confirmed
  bool operator==(const ImageEvidence&) const = default;
};

// One verdict as logged.
struct EnforcementEvent {
  int64_t ts = 0;
  Surface surface = Surface::Exec;
  SubjectRef subject;
  Decision decision = Decision::Allow;
  bool enforced = false;
  Reason reason = Reason::DefaultAllow;
  std::optional<std::string> rule_id;
  Mode mode = Mode::Observe;
  uint64_t policy_version = 0;
  std::optional<ImageEvidence> image;
  bool operator==(const EnforcementEvent&) const = default;
};

// One subject seen while learning.
struct CandidateObservation {
  SubjectRef subject;
  Surface surface = Surface::Exec;
  int64_t first_seen = 0;
  int64_t last_seen = 0;
  uint64_t count = 1;
  Decision would_be = Decision::Allow;
  bool operator==(const CandidateObservation&) const = default;
};

// One report-batch file of the daemon's request-spool run.
struct ReportBatch {
  uint16_t proto = 1;
  std::string host_id;
  std::string agent_version;
  int64_t sent_at = 0;
  uint64_t active_policy_version = 0;
  std::vector<EnforcementEvent> events;
  std::vector<CandidateObservation> candidates;
  bool operator==(const ReportBatch&) const = default;
};

// JSON values in member order with the omission rules (absent optionals and false
// gone/replaced left out). Text that is not UTF-8 is written with U+FFFD in its place.
// Written once as events (platform/json_emitter.hpp); to_json is the tree of the same events.
void write(ostrem_platform::json::Emitter& w, const SubjectRef& v);
void write(ostrem_platform::json::Emitter& w, const ImageEvidence& v);
void write(ostrem_platform::json::Emitter& w, const EnforcementEvent& v);
// The event's members alone, for a record that extends it.
void write_members(ostrem_platform::json::Emitter& w, const EnforcementEvent& v);
void write(ostrem_platform::json::Emitter& w, const CandidateObservation& v);
void write(ostrem_platform::json::Emitter& w, const ReportBatch& v);
nlohmann::ordered_json to_json(const SubjectRef& v);
nlohmann::ordered_json to_json(const ImageEvidence& v);
nlohmann::ordered_json to_json(const EnforcementEvent& v);
nlohmann::ordered_json to_json(const CandidateObservation& v);
nlohmann::ordered_json to_json(const ReportBatch& v);

// The event as one line of compact JSON: the exact bytes a log record carries and hashes.
std::string to_compact_json(const EnforcementEvent& v);
// Indented by two spaces, no final line feed: the content of a report-batch file.
std::string to_indented_json(const ReportBatch& v);

// The text of to_indented_json in pieces, so that a large batch can be written out as it grows
// instead of being held whole: head(), then event() for each event, then candidate() for each
// candidate, then tail(). Their concatenation is to_indented_json of the whole batch.
class IndentedReport {
 public:
  // The members before `events`; the batch's events and candidates are not looked at.
  std::string head(const ReportBatch& batch);
  std::string event(const EnforcementEvent& e);
  std::string candidate(const CandidateObservation& c);
  std::string tail();

 private:
  std::string element(const nlohmann::ordered_json& j);
  std::string close_events();
  bool in_candidates_ = false;
  size_t count_ = 0;  // elements of the current array so far
};

// Strict-enough readers: unknown members skipped, duplicates and missing required members
// refused, an array of the member values accepted, only white space after the value.
Result<SubjectRef> parse_subject(std::string_view json);
Result<ImageEvidence> parse_image(std::string_view json);
Result<EnforcementEvent> parse_event(std::string_view json);
Result<CandidateObservation> parse_candidate(std::string_view json);
Result<ReportBatch> parse_report_batch(std::string_view json);

// True exactly for an observer notice: the subject path begins "<observer>" and the image
// evidence carries an `unidentified` text beginning "observer_".
bool is_observer(const EnforcementEvent& e);

// Seconds and nanoseconds of a file time as nanoseconds since the epoch; none when the value
// does not fit in signed 64 bits.
std::optional<int64_t> mtime_ns_from(int64_t sec, int64_t nsec);

}  // namespace ostrem_proto
