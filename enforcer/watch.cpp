#include "enforcer/watch.hpp"
#include "enforcer/judge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "connector/bundle.hpp"
#include "connector/files.hpp"
#include "core/engine.hpp"
#include "core/replay.hpp"
#include "enforcer/apply.hpp"
#include "enforcer/backend/replay.hpp"
#include "enforcer/eval.hpp"
#include "enforcer/log.hpp"
#include "ident/publisher.hpp"
#include "platform/file.hpp"
#include "platform/hex.hpp"

namespace ostrem_enforcer::watch {

using ostrem_platform::Error;
using ostrem_platform::fail;
using ostrem_platform::Result;
namespace engine = ostrem_core::engine;
namespace policy = ostrem_core::policy;

namespace {

int64_t system_wall_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<int64_t>(secs);
}

constexpr std::array<ostrem_core::replay::DocKind, 2> kOffered = {
    ostrem_core::replay::DocKind::Policy, ostrem_core::replay::DocKind::Package};

}  // namespace

Reloader::Reloader(std::filesystem::path inbox, ostrem_core::trust::TrustAnchors anchors,
                   Clock::time_point now, std::chrono::nanoseconds interval)
    : inbox_(std::move(inbox)),
      anchors_(std::move(anchors)),
      interval_(interval),
      next_poll_(now) {}

std::optional<std::vector<Reloader::Entry>> Reloader::fingerprint() const {
  std::vector<Entry> out;
  const ostrem_connector::LocalConnector connector(inbox_);
  for (auto kind : kOffered) {
    Entry e;
    auto bytes = ostrem_connector::read_regular_capped(connector.bundle_path(kind), kBundleCap);
    if (bytes && *bytes) {
      e.present = true;
      auto digest = ostrem_core::crypto::sha256(**bytes);
      if (!digest) return std::nullopt;
      e.sha256 = *digest;
    }
    out.push_back(e);
  }
  return out;
}

bool Reloader::poll(Clock::time_point now, store::Store& store,
                    std::optional<policy::PolicyDoc>& in_force,
                    std::shared_ptr<const engine::PolicyIndex>& index,
                    const std::function<int64_t()>& wall_seconds) {
  if (now < next_poll_) return false;
  OSTREM_CHECK(now.time_since_epoch().count() <=
               Clock::time_point::max().time_since_epoch().count() - interval_.count());
  next_poll_ = now + std::chrono::duration_cast<Clock::duration>(interval_);
  std::optional<std::vector<Entry>> current = fingerprint();
  // A bundle that could not be hashed for want of memory is looked at again at the next poll.
  if (!current || *current == fingerprint_) return true;
  fingerprint_ = std::move(*current);
  const ostrem_connector::LocalConnector connector(inbox_);
  auto result = apply::refresh(connector, anchors_, store, wall_seconds());
  if (result.policy) {
    in_force = std::move(result.policy);
    index = std::move(result.index);
    log::info(log::kTarget, "policy in force after inbox change",
              {{"id", in_force->policy_id},
               {"version", in_force->version},
               {"mode", policy::display_name(in_force->mode)}});
  }
  return true;
}

namespace {

// The state the sink works on for one run. Records are judged as their observations arrive
// and held until the backend has nothing more waiting (or Seams::max_batch are held); then they are
// appended with one flush and only then acknowledged: counted, and the high-water count raised.
struct Sink {
  Reloader reloader;
  store::Store& store;
  std::optional<policy::PolicyDoc> in_force;
  std::shared_ptr<const engine::PolicyIndex> index;  // of in_force
  ostrem_log::EventLog log;
  uint64_t next_seq = 0;
  std::optional<Error> failure;
  uint64_t observed = 0;
  uint64_t would_block = 0;
  std::optional<uint64_t> max;
  const Seams& seams;
  // Judged records not yet written, and what each counts for once it is.
  std::vector<ostrem_proto::EnforcementEvent> held;
  struct Held {
    bool judged = false;
    bool deny = false;
  };
  std::vector<Held> held_kinds;
  uint64_t held_judged = 0;
  // The identification of the run's images.
  std::unique_ptr<identities::Identities> identities;

  int64_t now_or(int64_t ts) const { return ts != 0 ? ts : seams.wall_seconds(); }

  // Writes the held records with one flush and acknowledges them; false on failure. A flush
  // that fails part-way still acknowledges the records the log holds durably (flushed at a
  // rotation inside the batch), so that the final high-water count covers them.
  bool flush() {
    if (held.empty()) return true;
    auto appended = log.append_batch(held);
    held.clear();
    held_judged = 0;
    std::vector<Held> kinds = std::move(held_kinds);
    held_kinds.clear();
    const std::vector<uint64_t>& counts = appended ? *appended : appended.error().stayed;
    if (!appended) failure = std::move(appended.error().error);
    if (counts.empty()) return appended.has_value();
    uint64_t persist_at = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
      next_seq = counts[i];
      if (!kinds[i].judged) continue;
      ++observed;
      if (kinds[i].deny) ++would_block;
      if (next_seq % kPersistEvery == 0) persist_at = next_seq;
    }
    if (seams.acknowledged) seams.acknowledged(next_seq);
    if (!appended) return false;
    if (persist_at > store.state.log_hwm) {
      store.state.log_hwm = persist_at;
      if (auto p = store.persist(); !p) {
        failure = std::move(p.error());
        return false;
      }
    }
    return true;
  }

  // Holds a record; true when the backend is to stop (a failed flush).
  bool hold(ostrem_proto::EnforcementEvent event, Held kind) {
    held.push_back(std::move(event));
    held_kinds.push_back(kind);
    if (kind.judged) ++held_judged;
    return held.size() >= seams.max_batch && !flush();
  }

  bool operator()(backend::ObservedExec obs) {
    if (seams.stop->load(std::memory_order_relaxed)) return true;
    reloader.poll(seams.mono_now(), store, in_force, index, seams.wall_seconds);

    if (const backend::Notice* notice = obs.notice()) {
      ostrem_proto::EnforcementEvent event;
      event.ts = now_or(obs.ts);
      event.surface = policy::Surface::Exec;
      event.subject = subject(backend::rule_path(obs.image_path).text, std::nullopt, std::nullopt);
      event.decision = policy::Decision::Allow;
      event.enforced = false;
      event.reason = engine::Reason::DefaultAllow;
      event.mode = in_force ? in_force->mode : policy::Mode::Observe;
      event.policy_version = in_force ? in_force->version : 0;
      event.image = ostrem_proto::ImageEvidence{};
      event.image->unidentified = notice->text;
      return hold(std::move(event), Held{});
    }
    if (!in_force) return false;

    backend::RulePath judged = backend::rule_path(obs.image_path);
    const int64_t ts = now_or(obs.ts);
    Classified id = identities->classify(obs, judged.text);
    // A stop that came while the image was hashed: the start is dropped unjudged, as one that
    // arrives after the stop is, and the records judged before it are written as the run ends.
    if (id.stopped) return true;
    engine::EvalSubject subj;
    subj.path = judged.text;
    subj.is_file_path = judged.is_file_path;
    subj.surface = policy::Surface::Exec;
    subj.sha256 = id.sha256;
    if (id.publisher) subj.publisher = std::string_view(*id.publisher);
    subj.publisher_verified = id.publisher_verified;
    const engine::Verdict verdict = index->evaluate(subj);
    log::debug(log::kTarget, "observed exec",
               {{"pid", obs.pid},
                {"ppid", obs.ppid},
                {"decision", policy::display_name(verdict.decision)},
                {"rule", verdict.rule_id.value_or("-")},
                {"path", judged.text}});

    auto event = verdict_event(
        ts, policy::Surface::Exec,
        subject(judged.text,
                id.sha256 ? std::optional(ostrem_platform::hex_encode(*id.sha256)) : std::nullopt,
                id.publisher),
        verdict, in_force->version);
    event.image = std::move(id.image);
    if (hold(std::move(event), Held{true, verdict.decision == policy::Decision::Deny})) return true;
    return max.has_value() && observed + held_judged >= *max;
  }
};

}  // namespace

Result<void> watch(Ctx& ctx, const cli::Watch& args, const Seams& given, std::FILE* out) {
  Seams seams = given;
  if (!seams.wall_seconds) seams.wall_seconds = system_wall_seconds;
  std::optional<policy::PolicyDoc> policy = ctx.in_force.policy;
  if (!policy) {
    if (args.replay) return fail(no_policy(ctx));
    log::warn(log::kTarget,
              "no active policy: nothing is judged or logged until a signed policy arrives in the "
              "inbox",
              {{"inbox", args.common.inbox.string()}});
  }
  std::unique_ptr<backend::EnforcementBackend> source;
  if (seams.backend) {
    source = seams.backend();
  } else if (policy && args.replay) {
    source = std::make_unique<backend::ReplayBackend>(*args.replay);
  } else {
    source = std::make_unique<backend::EsloggerBackend>(seams.live);
  }
  fmt::print(out, "watching exec via {} - mode={}, observe-only (nothing is blocked here)\n",
             source->name(),
             policy ? std::string(policy::display_name(policy->mode)) : "none (no policy yet)");
  std::fflush(out);

  Reloader reloader(args.common.inbox, ctx.anchors, seams.mono_now(), seams.poll_interval);
  auto log = args.common.open_log(ctx.store);
  if (!log) return fail(std::move(log.error()));
  Sink sink{std::move(reloader),
            ctx.store,
            std::move(policy),
            ctx.in_force.index,
            std::move(*log),
            ctx.store.state.log_hwm,
            std::nullopt,
            0,
            0,
            args.max,
            seams,
            {},
            {},
            0,
            {}};
  identities::Options identify;
  identify.pool.workers = seams.pool_workers;
  identify.pool.thread_cap = seams.pool_thread_cap;
  identify.hash_limit = seams.hash_limit;
  identify.queued_wait = seams.queued_wait;
  // Only starts waiting in the live logger's queue cut a wait short: a replay's verdicts do not
  // depend on how fast its lines come.
  identify.queued = [backend = source.get()] { return backend->records_waiting(); };
  identify.remembered = seams.remembered;
  identify.mono_now = seams.mono_now;
  // A stop requested while an image is identified ends the wait: the run then ends as it does
  // when the stop comes between observations, and the read ends in its worker.
  identify.stop = seams.stop;
  identify.hooks = seams.image;
  sink.identities = std::make_unique<identities::Identities>(std::move(identify));
  backend::ExecSink callback([&sink](backend::ObservedExec obs) { return sink(std::move(obs)); },
                             [&sink] { return !sink.flush(); });
  auto observed = source->observe(callback);
  // What the sink still holds was judged and is written before anything else happens.
  (void)sink.flush();
  if (!observed) return fail(std::move(observed.error()));
  if (sink.next_seq > ctx.store.state.log_hwm) {
    ctx.store.state.log_hwm = sink.next_seq;
    if (auto p = ctx.store.persist(); !p) return fail(std::move(p.error()));
  }
  if (sink.failure) return fail(std::move(*sink.failure));
  fmt::print(out, "\nobserved {} exec(s); {} would block under enforce\n", sink.observed,
             sink.would_block);
  std::fflush(out);
  return {};
}

}  // namespace ostrem_enforcer::watch
