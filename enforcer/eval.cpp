#include "enforcer/eval.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/engine.hpp"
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

Result<void> eval(Ctx& ctx, const cli::Eval& args, std::FILE* out,
                  const ostrem_ident::publisher::Hooks& image,
                  std::chrono::nanoseconds hash_limit) {
  if (!ctx.in_force.policy) return fail(no_policy(ctx));
  const policy::PolicyDoc& policy = *ctx.in_force.policy;
  auto surface = parse_surface(args.surface);
  if (!surface) return fail(std::move(surface.error()));

  std::optional<std::array<uint8_t, 32>> sha256;
  std::optional<std::string> identified_publisher;
  std::optional<ostrem_proto::ImageEvidence> evidence;
  if (args.hash) {
    auto h = decode_hash(*args.hash);
    if (!h) return fail(std::move(h.error()));
    sha256 = *h;
  } else if (struct stat st; ::stat(args.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    ostrem_ident::publisher::Control control;
    control.time_limit = hash_limit;
    control.hooks = image;
    auto id = ostrem_ident::publisher::identify_resolved(
        args.path, std::string(ostrem_ident::publisher::CODESIGN_PROGRAM), control);
    if (!id && ostrem_ident::publisher::hash_timed_out(id.error())) {
      evidence = hash_timeout_evidence(args.path);
    } else if (!id) {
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
  if (publisher) subj.publisher = std::string_view(*publisher);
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
  if (*count > ctx.store.state.log_hwm) {
    ctx.store.state.log_hwm = *count;
    if (auto p = ctx.store.persist(); !p) return fail(std::move(p.error()));
  }
  return {};
}

}  // namespace ostrem_enforcer
