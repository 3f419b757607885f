#include "enforcer/run.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <optional>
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

}  // namespace

Result<void> run_requests(Ctx& ctx, const Common& common, std::FILE* out) {
  print_status(ctx, out);
  const std::filesystem::path spool = common.inbox / "requests.jsonl";
  struct stat st;
  if (::stat(spool.c_str(), &st) != 0) {
    fmt::print(out, "\nno request spool at {} \u2013 nothing to process\n", spool.string());
    return {};
  }
  if (!ctx.in_force.policy) return fail("request spool present but no active policy");
  const policy::PolicyDoc& policy = *ctx.in_force.policy;

  auto read = ostrem_connector::read_regular_capped(spool, kMaxRequestSpool);
  if (!read) return fail(std::move(read.error()));
  if (!*read) return fail("{} not found", spool.string());
  const std::string text = std::move(**read);
  if (!ostrem_platform::is_valid_utf8(text)) return fail("{} is not valid UTF-8", spool.string());

  auto log = common.open_log(ctx.store);
  if (!log) return fail(std::move(log.error()));

  ostrem_proto::ReportBatch head;
  head.proto = 1;
  head.host_id = read_host_id(common.data.string());
  head.agent_version = std::string(cli::kVersion);
  head.sent_at = ctx.in_force.now;
  head.active_policy_version = policy.version;
  // The report is written out as its events are acknowledged, never held whole. It is opened
  // after the first records are logged, so that a refused report directory stops the run
  // after verdicts that stay in the log, as when the report was written at the end.
  std::optional<ostrem_connector::ReportWriter> report;
  ostrem_proto::IndentedReport text_of;
  auto open_report = [&]() -> Result<void> {
    if (report) return {};
    auto opened = ctx.connector.open_report(head.host_id, head.sent_at);
    if (!opened) return fail(std::move(opened.error()));
    report.emplace(std::move(*opened));
    return report->write(text_of.head(head));
  };

  uint64_t last = ctx.store.state.log_hwm;
  uint64_t processed = 0;
  uint64_t blocked = 0;
  std::map<std::tuple<std::string, std::string, std::string>, ostrem_proto::CandidateObservation>
      candidates;
  // The records of up to kRunBatch lines, appended with one flush.
  std::vector<ostrem_proto::EnforcementEvent> pending;
  std::vector<uint8_t> pending_blocked;
  auto flush = [&]() -> Result<void> {
    if (pending.empty()) return {};
    auto counts = log->append_batch(pending);
    if (!counts) return fail(std::move(counts.error()));
    uint64_t persist_at = 0;
    for (uint64_t count : *counts)
      if (count % 256 == 0) persist_at = count;
    last = counts->back();
    if (persist_at > ctx.store.state.log_hwm) {
      ctx.store.state.log_hwm = persist_at;
      if (auto p = ctx.store.persist(); !p) return fail(std::move(p.error()));
    }
    std::string chunk;
    for (size_t i = 0; i < pending.size(); ++i) {
      chunk += text_of.event(pending[i]);
      blocked += pending_blocked[i];
    }
    processed += pending.size();
    pending.clear();
    pending_blocked.clear();
    if (auto o = open_report(); !o) return o;
    return report->write(chunk);
  };

  size_t line_no = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    std::string_view raw =
        std::string_view(text).substr(pos, nl == std::string::npos ? nl : nl - pos);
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
    if (policy.mode != policy::Mode::Enforce) {
      auto key = std::make_tuple(req.path, req.sha256_hex.value_or(""), req.publisher.value_or(""));
      auto found = candidates.find(key);
      if (found == candidates.end()) {
        ostrem_proto::CandidateObservation c;
        c.subject = event.subject;
        c.surface = judged->surface;
        c.first_seen = c.last_seen = event.ts;
        c.count = 1;
        c.would_be = verdict.decision;
        candidates.emplace(std::move(key), std::move(c));
      } else {
        if (found->second.count != UINT64_MAX) ++found->second.count;
        found->second.last_seen = event.ts;
      }
    }
    pending.push_back(std::move(event));
    pending_blocked.push_back(verdict.enforced ? 1 : 0);
    if (pending.size() >= kRunBatch) {
      if (auto f = flush(); !f) return f;
    }
  }
  if (auto f = flush(); !f) return f;
  if (auto o = open_report(); !o) return o;
  std::string chunk;
  for (auto& [key, c] : candidates) {
    chunk += text_of.candidate(c);
    if (chunk.size() >= (1u << 20)) {
      if (auto w = report->write(chunk); !w) return w;
      chunk.clear();
    }
  }
  chunk += text_of.tail();
  if (auto w = report->write(chunk); !w) return w;
  candidates.clear();

  if (last > ctx.store.state.log_hwm) {
    ctx.store.state.log_hwm = last;
    if (auto p = ctx.store.persist(); !p) return fail(std::move(p.error()));
  }
  if (auto written = report->finish(); !written) return fail(std::move(written.error()));
  fmt::print(out, "\nprocessed {} requests; {} would block/blocked; report spooled\n", processed,
             blocked);
  std::fflush(out);

  const std::filesystem::path done =
      common.inbox / ("requests.jsonl.done-" + nanos_text(ostrem_connector::wall_nanos()));
  if (::rename(spool.c_str(), done.c_str()) != 0) {
    log::warn(log::kTarget, "could not mark the request spool processed; the next run repeats it",
              {{"error", Error::last_os().message()}});
  }
  return {};
}

}  // namespace ostrem_enforcer
