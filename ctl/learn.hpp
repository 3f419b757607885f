#pragma once
// Drafting allow rules from observed subjects, reading the report spool, and the output of the
// `learn` subcommand.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/policy.hpp"
#include "ctl/baseline.hpp"
#include "platform/error.hpp"
#include "proto/records.hpp"

namespace ostrem_ctl::learn {

using ostrem_core::policy::PolicyDoc;
using ostrem_platform::Result;

// The result of drafting.
struct Draft {
  PolicyDoc policy;
  std::vector<std::pair<std::string, std::string>> risky;  // (path, risk reason) of new rules
  std::vector<std::string> skipped;                        // notes of observations left out
  size_t base_rules = 0;  // rules taken over from the base; the new rules follow them
  uint32_t hash_rules = 0;
  uint32_t path_rules = 0;
};

enum class RuleKind : uint8_t { Hash, Path };

// 32 bytes from exactly 64 hex digits of either case; none for anything else.
std::optional<std::array<uint8_t, 32>> decode_hash(const std::optional<std::string>& text);

// "allow-{slug}-{hex}" / "allow-hash-{hex}" for hash rules, "allow-path-{slug}-{hex}" /
// "allow-path-{hex}" for path rules; hex is the first 4 bytes of `digest`.
std::string rule_id(RuleKind kind, std::string_view path, const std::array<uint8_t, 32>& digest);

// Allow rules for the observations that would be denied, extending `base` when given.
Draft draft_policy(const std::vector<ostrem_proto::CandidateObservation>& observations,
                   const std::optional<PolicyDoc>& base, int64_t now);

// One rule as a compact JSON line member: id, action, match, surface, priority, with every
// character that is unsafe to print written as a \u escape.
std::string suggestion_json(const ostrem_core::policy::Rule& rule);

// ---- the report spool

// The three numbers of a report file name "report-<prefix>-<a>-<b>-<c>.json"; none for any
// other name. A negative <a> keeps its sign.
struct SpoolOrder {
  int64_t a = 0;
  unsigned __int128 b = 0;
  uint64_t c = 0;
  auto operator<=>(const SpoolOrder&) const = default;
};
std::optional<SpoolOrder> parse_report_name(std::string_view file_name);

inline constexpr size_t kMaxReports = 10000;
inline constexpr uint64_t kReportCap = 16 * 1024 * 1024;

// The report files of `<inbox>/spool`, oldest first.
Result<std::vector<std::filesystem::path>> report_paths(const std::filesystem::path& inbox);

// The merged batch of the spool's reports and the number of files read.
struct Spool {
  ostrem_proto::ReportBatch batch;
  size_t files = 0;
  std::filesystem::path dir;
};
Result<Spool> read_spool(const std::filesystem::path& inbox);

// Merges batches in file order: per subject the counts are summed (saturating), the earliest
// first_seen kept, and last_seen and would_be taken from the newest observation (a later file
// wins a tie). The result is the last batch with no events, the merged observations in key
// order, and "{n} hosts" as host id when several hosts reported.
class BatchMerger {
 public:
  void add(ostrem_proto::ReportBatch batch);
  ostrem_proto::ReportBatch finish() &&;

 private:
  std::map<baseline::SubjectKey, ostrem_proto::CandidateObservation> merged_;
  std::set<std::string> hosts_;
  ostrem_proto::ReportBatch last_;
};

// ---- one run of `learn`

// What a run prints: standard output and standard error texts.
struct Printed {
  std::string out;
  std::string err;
};

// Drafts from `batch` and either writes the policy to `out_path` (then the summary goes to
// `err`) or prints the suggested rules (to `out`). `risk` maps path keys to risk notes.
Result<Printed> finish(const ostrem_proto::ReportBatch& batch, const std::optional<PolicyDoc>& base,
                       const std::map<std::string, std::string>& risk, uint64_t skipped_count,
                       std::string_view source,
                       const std::optional<std::filesystem::path>& out_path, int64_t now);

// `learn --data`: the verified log of a data directory, extending its applied policy.
Result<Printed> from_data(const std::filesystem::path& data,
                          const std::optional<std::filesystem::path>& out, bool skip_risky);
// `learn` without --data: the merged report spool of the inbox.
Result<Printed> suggest(const std::filesystem::path& inbox,
                        const std::optional<std::filesystem::path>& out, bool skip_risky);

// The `learn` subcommand: one of the two front ends, then its texts printed.
Result<void> command(const std::filesystem::path& inbox,
                     const std::optional<std::filesystem::path>& data,
                     const std::optional<std::filesystem::path>& out, bool skip_risky);

}  // namespace ostrem_ctl::learn
