/*
 * Judges one operation from the command line against the policy index in force, prints the verdict
 * and appends it to the event log. The image's hash either comes with the arguments or is read on
 * a pool worker, which the judging waits for under a time limit. A read that fails, runs late or
 * finds no worker does not fail the call: the operation is then judged without a hash, and a
 * timeout or a full pool is noted in the record. The log is opened only once the verdict is
 * printed, so a log error can follow a printed verdict.
 */
#include "enforcer/eval.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "core/engine.hpp"
#include "enforcer/ident_pool.hpp"
#include "enforcer/identities.hpp"
#include "enforcer/judge.hpp"
#include "enforcer/log.hpp"
#include "ident/publisher.hpp"
#include "platform/hex.hpp"

namespace ostrem_enforcer {

using ostrem_platform::Error;
using ostrem_platform::fail;
using ostrem_platform::Result;
namespace engine = ostrem_core::engine;
namespace policy = ostrem_core::policy;

Error no_policy(const Ctx& ctx) {
  if (ctx.in_force.policy_rejected) {
    return Error::format(
        "cached policy rejected: {}; re-sign it within this build's bounds (`ostrem-ctl validate`)",
        *ctx.in_force.policy_rejected);
  }
  return Error("no active policy provisioned");
}

ostrem_proto::SubjectRef subject(std::string path, std::optional<std::string> sha256_hex,
                                 std::optional<std::string> publisher) {
  return ostrem_proto::SubjectRef{std::move(path), std::move(sha256_hex), std::move(publisher)};
}

namespace {

// What the identification of eval's path found, on its worker.
struct EvalRead {
  // The path names no existing regular file (links followed): nothing is identified.
  bool not_a_file = false;
  // Stays an error when read_path stops at not_a_file, so that flag has to be looked at before the
  // identity.
  Result<ostrem_ident::Identity> identity = ostrem_platform::fail("not read");
};

EvalRead read_path(const std::string& path, const ostrem_ident::publisher::Control& control) {
  EvalRead r;
  struct stat st;
  // Any stat failure counts as no file, and a directory or FIFO ends here before it could be
  // opened.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    r.not_a_file = true;
    return r;
  }
  r.identity = ostrem_ident::publisher::identify_resolved(
      path, std::string(ostrem_ident::publisher::CODESIGN_PROGRAM), control);
  return r;
}

}  // namespace

Result<void> eval(Ctx& ctx, const cli::Eval& args, std::FILE* out, const EvalSeams& seams) {
  if (!ctx.in_force.policy) return fail(no_policy(ctx));
  const policy::PolicyDoc& policy = *ctx.in_force.policy;
  auto surface = parse_surface(args.surface);
  if (!surface) return fail(std::move(surface.error()));

  std::optional<std::array<uint8_t, 32>> sha256;
  std::optional<std::string> identified_publisher;
  std::optional<ostrem_proto::ImageEvidence> evidence;
  // A given hash replaces identification: no worker starts, no identity line is printed, and a
  // publisher can come only from the arguments.
  if (args.hash) {
    auto h = decode_hash(*args.hash);
    if (!h) return fail(std::move(h.error()));
    sha256 = *h;
  } else {
    // Every file-system call of the identification runs on a worker, which the verdict waits
    // for no longer than the time limit: a read the kernel holds holds only that worker.
    ident_pool::PoolOptions options;
    options.held_after = seams.hash_limit;
    options.mono_now = seams.mono_now;
    // Lives for this branch only. Its destructor raises the cancel flag and joins nobody, so a
    // read given up on is told to end while the verdict goes ahead.
    ident_pool::Pool pool(options);
    // One reading of the clock dates the slot, the task, the worker's deadline and the wait, so
    // all four measure the same limit.
    const auto began = seams.mono_now();
    auto slot = std::make_shared<ident_pool::Slot<EvalRead>>(began);
    const bool running = pool.try_run(
        began, ident_pool::reading_into(
                   slot, seams.mono_now,
                   [path = args.path, image = seams.image, mono_now = seams.mono_now,
                    cancelled = pool.cancel_flag(), deadline = began + seams.hash_limit] {
                     return read_path(
                         path, identities::read_control(cancelled, mono_now, image, deadline));
                   }));
    // With neither `queued` nor `stop` set, the wait ends only as Done or TimedOut.
    ident_pool::WaitRule rule;
    rule.mono_now = seams.mono_now;
    rule.limit = seams.hash_limit;
    rule.wait_began = began;
    if (!running) {
      log::warn(log::kTarget, "identification pool saturated; judged without hash or publisher",
                {{"reason", std::string(HASH_SATURATED)}, {"count", 1}});
      evidence = unidentified_evidence(HASH_SATURATED);
    } else if (ident_pool::wait(*slot, rule) != ident_pool::Waited::Done ||
               slot->finished() - began > seams.hash_limit) {
      // Also taken when the result is there but dated too late: with a limit of 300 ms, a read
      // finished after 301 ms is dropped.
      evidence = hash_timeout_evidence(args.path);
    } else if (const EvalRead& read = slot->value(); read.not_a_file) {
      // Nothing to identify: no identity, no warning.
    } else if (const auto& id = read.identity;
               !id && ostrem_ident::publisher::hash_timed_out(id.error())) {
      evidence = hash_timeout_evidence(args.path);
    } else if (!id) {
      // Only the log tells of this failure; `evidence` stays empty, unlike after a timeout.
      log::warn(log::kTarget, "identity extraction failed", {{"error", id.error().one_line()}});
    } else {
      sha256 = id->sha256;
      identified_publisher = id->publisher;
      std::string line = fmt::format("identity       : sha256={} kind={} size={}",
                                     ostrem_platform::hex_encode(id->sha256),
                                     ostrem_ident::publisher::display_name(id->kind), id->size);
      if (id->publisher) line += fmt::format(" publisher=\"{}\"", *id->publisher);
      fmt::print(out, "{}\n", line);
    }
  }

  std::optional<std::string> publisher = args.publisher ? args.publisher : identified_publisher;
  engine::EvalSubject subj;
  subj.path = args.path;
  subj.is_file_path = true;
  subj.surface = *surface;
  subj.sha256 = sha256;
  // The subject only views the string, so `publisher` must stay unchanged until evaluate()
  // returns.
  if (publisher) subj.publisher = std::string_view(*publisher);
  // A publisher read from the file is not passed as verified, even with assume_verified.
  subj.publisher_verified = args.publisher.has_value() && args.assume_verified;
  const engine::Verdict verdict = ctx.in_force.index->evaluate(subj);

  fmt::print(out, "{} {} -> {} (enforced={}, reason={}, rule={})\n", policy::display_name(*surface),
             args.path, policy::display_name(verdict.decision), verdict.enforced,
             engine::display_name(verdict.reason), verdict.rule_id.value_or("-"));
  std::fflush(out);

  auto log = args.common.open_log(ctx.store);
  if (!log) return fail(std::move(log.error()));
  auto event = verdict_event(
      ctx.in_force.now, *surface,
      subject(args.path,
              sha256 ? std::optional(ostrem_platform::hex_encode(*sha256)) : std::nullopt,
              publisher),
      verdict, policy.version);
  event.image = std::move(evidence);
  auto count = log->append(event);
  if (!count) return fail(std::move(count.error()));
  // The mark only rises, and only after the append: from 7, a count of 8 is stored and persisted,
  // while a count of 7 writes nothing.
  if (*count > ctx.store.state.log_hwm) {
    ctx.store.state.log_hwm = *count;
    if (auto p = ctx.store.persist(); !p) return fail(std::move(p.error()));
  }
  return {};
}

}  // namespace ostrem_enforcer
