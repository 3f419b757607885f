#include "enforcer/run.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <tuple>

#include <fmt/format.h>

#include "connector/bundle.hpp"
#include "connector/files.hpp"
#include "connector/spool.hpp"
#include "core/engine.hpp"
#include "enforcer/eval.hpp"
#include "enforcer/judge.hpp"
#include "enforcer/log.hpp"
#include "enforcer/requests.hpp"
#include "enforcer/status.hpp"
#include "platform/text.hpp"
#include "proto/records.hpp"

namespace ostrem_enforcer {

using ostrem_platform::Error;
using ostrem_platform::fail;
using ostrem_platform::Result;
namespace engine = ostrem_core::engine;
namespace policy = ostrem_core::policy;

namespace {

// Most spool lines whose records are appended with one flush.
constexpr size_t kRunBatch = 4096;

struct Judged {
  policy::Surface surface;
  std::optional<std::array<uint8_t, 32>> sha256;
  RequestLine request;
};

// Steps that make a line malformed (skipped with a warning) rather than fatal.
Result<Judged> read_request(std::string_view line) {
  if (line.size() > kMaxRequestLine)
    return fail("spool line is over the {}-byte cap", kMaxRequestLine);
  auto request = parse_request_line(line);
  if (!request) return fail(std::move(request.error()));
  auto surface = parse_surface(request->surface);
  if (!surface) return fail(std::move(surface.error()));
  std::optional<std::array<uint8_t, 32>> sha256;
  if (request->sha256_hex) {
    auto h = decode_hash(*request->sha256_hex);
    if (!h) return fail(std::move(h.error()));
    sha256 = *h;
  }
  return Judged{*surface, sha256, std::move(*request)};
}

std::string nanos_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

// A run killed part-way (out of memory, a stop that timed out) leaves the report it was
// streaming as a temporary file; under the lock no report is being written, so every one
// there is a leftover.
void remove_leftover_reports(const ostrem_connector::LocalConnector& connector) {
  const std::filesystem::path spool_dir = connector.dir / "spool";
  auto removed = ostrem_connector::remove_unfinished_reports(spool_dir);
  if (!removed) {
    log::warn(log::kTarget, "could not remove unfinished reports of earlier runs",
              {{"error", removed.error().one_line()}});
  } else if (*removed > 0) {
    log::info(log::kTarget, "removed unfinished reports of earlier runs",
              {{"count", *removed}, {"dir", spool_dir.string()}});
  }
}

// The request spool's text, checked to be UTF-8.
Result<std::string> read_spool(const std::filesystem::path& spool) {
  auto read = ostrem_connector::read_regular_capped(spool, kMaxRequestSpool);
  if (!read) return fail(std::move(read.error()));
  if (!*read) return fail("{} not found", spool.string());
  if (!ostrem_platform::is_valid_utf8(**read)) return fail("{} is not valid UTF-8", spool.string());
  return std::move(**read);
}

using CandidateKey = std::tuple<std::string, std::string, std::string>;
using Candidates = std::map<CandidateKey, ostrem_proto::CandidateObservation>;

// The report batch of one run, written out as its events are acknowledged, never held whole.
// It is opened after the first records are logged, so that a refused report directory stops
// the run after verdicts that stay in the log, as when the report was written at the end.
class StreamedReport {
 public:
  StreamedReport(const ostrem_connector::LocalConnector& connector, ostrem_proto::ReportBatch head)
      : connector_(connector), head_(std::move(head)) {}

  Result<void> events(std::span<const ostrem_proto::EnforcementEvent> events) {
    std::string chunk;
    for (const auto& e : events) chunk += text_of_.event(e);
    return write(chunk);
  }

  // The candidates and the batch's end.
  Result<void> close(const Candidates& candidates) {
    std::string chunk;
    for (const auto& [key, c] : candidates) {
      chunk += text_of_.candidate(c);
      if (chunk.size() >= (1u << 20)) {
        if (auto w = write(chunk); !w) return w;
        chunk.clear();
      }
    }
    chunk += text_of_.tail();
    return write(chunk);
  }

  // Seals the closed report into place.
  Result<void> seal() {
    if (auto written = report_->finish(); !written) return fail(std::move(written.error()));
    return {};
  }

 private:
  Result<void> write(std::string_view chunk) {
    if (!report_) {
      auto opened = connector_.open_report(head_.host_id, head_.sent_at);
      if (!opened) return fail(std::move(opened.error()));
      report_.emplace(std::move(*opened));
      if (auto w = report_->write(text_of_.head(head_)); !w) return w;
    }
    return report_->write(chunk);
  }

  const ostrem_connector::LocalConnector& connector_;
  ostrem_proto::ReportBatch head_;
  ostrem_proto::IndentedReport text_of_;
  std::optional<ostrem_connector::ReportWriter> report_;
};

// Notes the verdict of a run that does not enforce as a candidate observation.
void note_candidate(Candidates& candidates, const RequestLine& req, policy::Surface surface,
                    const ostrem_proto::EnforcementEvent& event, policy::Decision would_be) {
  auto key = std::make_tuple(req.path, req.sha256_hex.value_or(""), req.publisher.value_or(""));
  auto found = candidates.find(key);
  if (found == candidates.end()) {
    ostrem_proto::CandidateObservation c;
    c.subject = event.subject;
    c.surface = surface;
    c.first_seen = c.last_seen = event.ts;
    c.count = 1;
    c.would_be = would_be;
    candidates.emplace(std::move(key), std::move(c));
  } else {
    if (found->second.count != UINT64_MAX) ++found->second.count;
    found->second.last_seen = event.ts;
  }
}

// The verdicts of a run on their way to the log and the report: up to kRunBatch records are
// appended with one flush, then counted and streamed into the report.
class Verdicts {
 public:
  Verdicts(ostrem_log::EventLog& log, store::Store& store, StreamedReport& report)
      : log_(log), store_(store), report_(report), last_(store.state.log_hwm) {}

  Result<void> add(ostrem_proto::EnforcementEvent event, bool blocked) {
    pending_.push_back(std::move(event));
    pending_blocked_.push_back(blocked ? 1 : 0);
    return pending_.size() >= kRunBatch ? flush() : Result<void>{};
  }

  Result<void> flush() {
    if (pending_.empty()) return {};
    auto appended = log_.append_batch(pending_);
    // A batch that failed part-way keeps the records flushed at a rotation inside it: they
    // are durable, so the high-water count covers them before the failure is reported.
    const std::vector<uint64_t>& counts = appended ? *appended : appended.error().stayed;
    uint64_t persist_at = 0;
    for (uint64_t count : counts)
      if (count % 256 == 0) persist_at = count;
    if (!counts.empty()) last_ = counts.back();
    if (!appended) {
      if (auto p = persist_high_water(); !p) return p;
      return fail(std::move(appended.error().error));
    }
    if (persist_at > store_.state.log_hwm) {
      store_.state.log_hwm = persist_at;
      if (auto p = store_.persist(); !p) return fail(std::move(p.error()));
    }
    for (uint8_t b : pending_blocked_) blocked_ += b;
    processed_ += pending_.size();
    auto written = report_.events(pending_);
    pending_.clear();
    pending_blocked_.clear();
    // The records are in the log whether or not the report takes them: the stored count covers
    // them before the report's failure ends the run.
    if (!written) {
      if (auto p = persist_high_water(); !p) return p;
    }
    return written;
  }

  // Raises the stored high-water count to every record known durable.
  Result<void> persist_high_water() {
    if (last_ <= store_.state.log_hwm) return {};
    store_.state.log_hwm = last_;
    if (auto p = store_.persist(); !p) return fail(std::move(p.error()));
    return {};
  }

  uint64_t processed() const { return processed_; }
  uint64_t blocked() const { return blocked_; }

 private:
  ostrem_log::EventLog& log_;
  store::Store& store_;
  StreamedReport& report_;
  uint64_t last_;
  uint64_t processed_ = 0;
  uint64_t blocked_ = 0;
  std::vector<ostrem_proto::EnforcementEvent> pending_;
  std::vector<uint8_t> pending_blocked_;
};

// Judges every line of the spool's text in order; a malformed line is skipped with a warning.
Result<void> judge_lines(std::string_view text, const Ctx& ctx, const policy::PolicyDoc& policy,
                         Verdicts& verdicts, Candidates& candidates) {
  size_t line_no = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string::npos ? nl : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    ++line_no;
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    std::string_view line = ostrem_platform::trim_unicode_space(raw);
    if (line.empty()) continue;
    auto judged = read_request(line);
    if (!judged) {
      log::warn(log::kTarget, "skipping malformed spool line",
                {{"line", line_no}, {"error", judged.error().message()}});
      continue;
    }
    const RequestLine& req = judged->request;
    engine::EvalSubject subj;
    subj.path = req.path;
    subj.is_file_path = true;
    subj.surface = judged->surface;
    subj.sha256 = judged->sha256;
    if (req.publisher) subj.publisher = std::string_view(*req.publisher);
    subj.publisher_verified = false;
    const engine::Verdict verdict = ctx.in_force.index->evaluate(subj);

    auto event =
        verdict_event(ctx.in_force.now, judged->surface,
                      subject(req.path, req.sha256_hex, req.publisher), verdict, policy.version);
    if (policy.mode != policy::Mode::Enforce)
      note_candidate(candidates, req, judged->surface, event, verdict.decision);
    if (auto a = verdicts.add(std::move(event), verdict.enforced); !a) return a;
  }
  return verdicts.flush();
}

// Moves the processed spool aside, so that the next run does not repeat it.
void mark_processed(const Common& common, const std::filesystem::path& spool) {
  const std::filesystem::path done =
      common.inbox / ("requests.jsonl.done-" + nanos_text(ostrem_connector::wall_nanos()));
  if (::rename(spool.c_str(), done.c_str()) != 0) {
    log::warn(log::kTarget, "could not mark the request spool processed; the next run repeats it",
              {{"error", Error::last_os().message()}});
  }
}

}  // namespace

Result<void> run_requests(Ctx& ctx, const Common& common, std::FILE* out) {
  remove_leftover_reports(ctx.connector);
  print_status(ctx, out);
  const std::filesystem::path spool = common.inbox / "requests.jsonl";
  struct stat st;
  if (::stat(spool.c_str(), &st) != 0) {
    fmt::print(out, "\nno request spool at {} \u2013 nothing to process\n", spool.string());
    return {};
  }
  if (!ctx.in_force.policy) return fail("request spool present but no active policy");
  const policy::PolicyDoc& policy = *ctx.in_force.policy;

  auto text = read_spool(spool);
  if (!text) return fail(std::move(text.error()));
  auto log = common.open_log(ctx.store);
  if (!log) return fail(std::move(log.error()));

  ostrem_proto::ReportBatch head;
  head.proto = 1;
  head.host_id = read_host_id(common.data.string());
  head.agent_version = std::string(cli::kVersion);
  head.sent_at = ctx.in_force.now;
  head.active_policy_version = policy.version;
  StreamedReport report(ctx.connector, std::move(head));
  Verdicts verdicts(*log, ctx.store, report);
  Candidates candidates;
  if (auto j = judge_lines(*text, ctx, policy, verdicts, candidates); !j) return j;
  // Every verdict is in the log now: the stored count covers them before anything more of the
  // report is written, so that a report that fails leaves the count right behind it.
  if (auto p = verdicts.persist_high_water(); !p) return p;
  if (auto c = report.close(candidates); !c) return c;
  candidates.clear();
  if (auto s = report.seal(); !s) return s;
  fmt::print(out, "\nprocessed {} requests; {} would block/blocked; report spooled\n",
             verdicts.processed(), verdicts.blocked());
  std::fflush(out);
  mark_processed(common, spool);
  return {};
}

}  // namespace ostrem_enforcer
