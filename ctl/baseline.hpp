#pragma once
// Learning from the verified event log of one data directory: the subjects that the policy in
// force would deny by default, aggregated per subject, as candidates for the allow-list.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/policy.hpp"
#include "ctl/kept_tally.hpp"
#include "ctl/verify_cache.hpp"
#include "platform/error.hpp"
#include "platform/json_emitter.hpp"
#include "proto/records.hpp"

namespace ostrem_ctl::status {
struct Trust;
}

namespace ostrem_ctl::baseline {

using ostrem_platform::Result;

// Distinct subjects kept while a log is read; later new subjects are counted, not kept.
inline constexpr size_t kMaxSubjects = 100000;

// The running aggregate of one subject while the log is read.
struct Agg {
  std::string path;  // as first seen, not folded to its key
  uint64_t count = 0;
  int64_t first_seen = 0;
  int64_t last_seen = 0;
  ostrem_proto::Decision decision = ostrem_proto::Decision::Allow;   // of the latest event
  bool enforced = false;                                             // of the latest event
  ostrem_proto::Reason reason = ostrem_proto::Reason::DefaultAllow;  // of the latest event
  bool gone = false;                                                 // sticky
  bool replaced = false;                                             // sticky
};

// The identity of a subject while learning: path key, hash text, publisher, exec surface.
// Compared field by field: bytes, an absent text before a present one, false before true.
struct SubjectKey {
  std::string path_key;
  std::optional<std::string> hash;
  std::optional<std::string> publisher;
  bool exec = false;
  auto operator<=>(const SubjectKey&) const = default;
  bool operator==(const SubjectKey&) const = default;
};

struct SubjectKeyHash {
  size_t operator()(const SubjectKey& k) const;
};

// The key of an observation: its subject path's key, hash, publisher and surface.
SubjectKey observation_key(const ostrem_proto::CandidateObservation& obs);

// One subject proposed for the allow-list.
struct Candidate {
  std::string id;  // candidate_id
  std::string path;
  std::optional<std::string> sha256_hex;
  std::optional<std::string> publisher;
  ostrem_proto::Surface surface = ostrem_proto::Surface::Exec;
  uint64_t count = 0;
  int64_t first_seen = 0;
  int64_t last_seen = 0;
  std::optional<std::string_view> risky;  // a static risk note
  bool image_gone = false;
  bool image_replaced = false;
  bool operator==(const Candidate&) const = default;
};

// {"id", "path", "sha256_hex", "publisher", "surface", "count", "first_seen", "last_seen",
// "risky", "image_gone", "image_replaced"}, absent values as null.
void write(ostrem_platform::json::Emitter& w, const Candidate& c);
ostrem_platform::json::Json to_json(const Candidate& c);

// What one learning run found.
struct FromLog {
  std::vector<Candidate> candidates;
  uint64_t observed = 0;            // verdicts read (observer notices not counted)
  ostrem_proto::ReportBatch batch;  // candidates = the observations to draft from
};

// What the console keeps of one learning run.
struct Learned {
  std::optional<ostrem_core::policy::PolicyDoc> base;
  std::vector<Candidate> candidates;
  ostrem_proto::ReportBatch batch;
  uint64_t observed = 0;
};

// The 16 lower-case hex digits of the first 8 bytes of SHA-256(surface NUL path NUL sha256_hex
// NUL publisher), absent texts empty.
std::string candidate_id(ostrem_proto::Surface surface,
                         const ostrem_proto::CandidateObservation& obs);

// The risk note of a subject: replaced, else the risky-path reason, else gone, else none.
std::optional<std::string_view> risk_note(std::string_view path, bool gone, bool replaced);

// Aggregates of sealed segments kept between learning runs of a log (a console keeps them;
// the command line reads every segment).
class Aggregator;
using Runs = kept::Store<Aggregator>;
// Most logs whose aggregate a console keeps, and the bytes of those aggregates: one holds up to
// kMaxSubjects subjects (some 30 MiB at most), so an aggregate over this bound is not kept.
inline constexpr size_t kKeptRuns = 8;
inline constexpr size_t kKeptRunBytes = size_t{16} << 20;

// The candidates of a verified event log. The log must verify intact and as long as the
// recorded high-water count, which must be known (a state file that cannot be read, or one
// missing beside the daemon's sealed caches, refuses); a log that could not be read refuses
// with its cause. Only the segments the verification walks are read (archives at
// or below the base checkpoint are leftovers of an interrupted prune and are not evidence).
// The log is verified as `opts` says. The segments that a run kept in `runs` covers are taken
// from its aggregate, and the run of this reading is kept there.
Result<FromLog> from_log(const std::filesystem::path& data_dir, verify::Options opts = {},
                         Runs* runs = nullptr);

// The applied policy of the data directory to extend: none when "state/policy.ozb" cannot be
// looked up; the read error as is; an error when its signature does not verify under `trust`.
Result<std::optional<ostrem_core::policy::PolicyDoc>> current_policy(
    const std::filesystem::path& data_dir, const status::Trust& trust);

// Aggregation of one stream of verdicts, in log order (observer notices included: they are
// skipped here). Exposed for the log reader and its tests.
class Aggregator {
 public:
  void add(const ostrem_proto::EnforcementEvent& e);
  // Candidates and batch observations in the order of the learning output.
  FromLog finish(std::string host_id) &&;
  uint64_t observed() const { return observed_; }
  // About what the aggregate takes in memory.
  size_t bytes() const;

 private:
  // Hashed while reading (one lookup per event); put in key order once at the end.
  std::unordered_map<SubjectKey, Agg, SubjectKeyHash> map_;
  uint64_t observed_ = 0;
};

// Current Unix time in whole seconds, 0 before 1970.
int64_t now();

}  // namespace ostrem_ctl::baseline
