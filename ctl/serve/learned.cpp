/*
 * Turns a directory's log into allow-list candidates and presents them as the baseline body or as
 * a downloadable draft policy. Both start from a LearnedResult, which holds either an error text
 * or the candidates with the policy they extend. learned() takes it from state.learned or has
 * learn_now make it on a heavy thread, then shares it as a pointer to const. The draft is not
 * cached: it is derived again for each answer, with that answer's issue time. state.mu guards the
 * cache and is not held while learning runs.
 */
#include "ctl/serve/learned.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/policy.hpp"
#include "core/policy_json.hpp"
#include "ctl/baseline.hpp"
#include "ctl/learn.hpp"
#include "ctl/verify.hpp"
#include "platform/hex.hpp"
#include "platform/text.hpp"

namespace ostrem_ctl::serve {

namespace fs = std::filesystem;
using ostrem_platform::json::Emitter;

namespace {

constexpr std::string_view kDisposition =
    "Content-Disposition: attachment; filename=\"draft-policy.json\"\r\n";

// The learning run itself: the candidates of the verified log (the aggregates of sealed
// segments kept in `runs` taken, and its own kept), then the policy they extend.
LearnedResult learn_now(const fs::path& dir, const status::Trust& trust, verify::Options opts,
                        baseline::Runs* runs) {
  // A failure here becomes the string alternative of LearnedResult, not a refusal, so a settled
  // failure is cached like a success; draft() later answers it with 409.
  auto found = baseline::from_log(dir, opts, runs);
  if (!found) return found.error().one_line();
  auto base = baseline::current_policy(dir, trust);
  if (!base) return base.error().one_line();
  baseline::Learned l;
  l.base = std::move(*base);
  l.candidates = std::move(found->candidates);
  l.batch = std::move(found->batch);
  l.observed = found->observed;
  return l;
}

void write_draft_summary(Emitter& w, const learn::Draft& d,
                         const std::optional<ostrem_core::policy::PolicyDoc>& base) {
  w.begin_object();
  w.member("policy_id", d.policy.policy_id);
  w.member("version", d.policy.version);
  w.member("mode", ostrem_core::policy::serialized_name(d.policy.mode));
  // null tells a draft that extends no policy from one that extends a numbered version.
  w.key("base_version");
  if (base) {
    w.value(base->version);
  } else {
    w.null();
  }
  w.member("base_rules", uint64_t(d.base_rules));
  w.member("hash_rules", d.hash_rules);
  w.member("path_rules", d.path_rules);
  w.key("skipped");
  w.begin_array();
  for (const auto& note : d.skipped) w.value(note);
  w.end_array();
  w.end_object();
}

// The item as a refusal shows it: at most 32 bytes, invalid UTF-8 replaced, debug-quoted.
std::string invalid_id(std::string_view item) {
  // The cut comes before the UTF-8 repair: after 31 ASCII bytes a two-byte character is split at
  // byte 32, and the repair replaces the broken half.
  return fmt::format("skip: invalid id {} (want 16 hex digits)",
                     ostrem_platform::quote_debug(ostrem_platform::utf8_lossy(item.substr(0, 32))));
}

}  // namespace

std::expected<std::shared_ptr<const LearnedResult>, Refusal> learned(
    ViewState& state, const std::shared_ptr<std::atomic<int>>& heavy, const fs::path& dir,
    const status::Trust& trust, verify::Options opts, Clock::time_point answer_by,
    const StampReading* read) {
  // Dated before the files are stamped and read, as the view caches date their entries.
  const Clock::time_point asked = state.clock();
  const StampReading reading = read ? *read : stamp_reading(dir, state.clock);
  // A caller's reading may have begun before this call. Dating the entry by the later time would
  // make it look fresher than the files it came from.
  const Clock::time_point made = std::min(asked, reading.began);
  const Stamp& current = reading.stamp;
  std::string key = dir.string();
  // A path cannot contain a NUL, so path and trust tag cannot run together into another pair's
  // key.
  key += '\0';
  key += trust_tag(trust);
  {
    std::lock_guard lock(state.mu);
    auto it = state.learned.find(key);
    if (it != state.learned.end() && state.is_fresh(it->second.stamp, it->second.made, current))
      return it->second.result;
  }
  // Learned on a thread of its own (heavy.hpp), which takes what is left of the request's
  // budget as its own and tells whether the verification it learned from was settled: a run
  // that saw "still running" or an outcome of an older walk is not kept.
  using Run = std::pair<std::shared_ptr<const LearnedResult>, bool>;
  // Captures are copies or shared pointers, because a run that misses `answer_by` goes on after
  // this call has returned and its references are gone.
  auto learn = [own = OwnOptions(opts), dir, trust, runs = state.learning_runs,
                hook = state.computed_hook]() mutable -> Run {
    auto result =
        std::make_shared<const LearnedResult>(learn_now(dir, trust, own.options(), runs.get()));
    if (hook) hook("learn");
    return {std::move(result), own.settled.all};
  };
  // Keyed by the directory alone, not by `key`, so requests under different trusts still share its
  // single heavy computation. A run that ends too late is not stored below; only what it kept in
  // `runs` helps the next one.
  auto run = run_heavy<Run>(state.heavy_runs, heavy, dir.string(), answer_by, learn);
  if (!run) return std::unexpected(Refusal{429, "server busy; retry shortly"});
  auto& [result, settled] = *run;
  // A cache hit adds nothing here, since only settled runs are ever stored.
  if (opts.settled) opts.settled->add(settled);
  if (settled) {
    std::lock_guard lock(state.mu);
    // Only a new key needs room; a stored one is overwritten in place. Readers still holding the
    // erased result keep it alive through their shared pointer.
    if (state.learned.size() >= kLearnedEntries && !state.learned.contains(key)) {
      auto oldest = state.learned.begin();
      for (auto it = state.learned.begin(); it != state.learned.end(); ++it)
        if (it->second.made < oldest->second.made) oldest = it;
      state.learned.erase(oldest);
    }
    // The stamp predates the run, so a file changed meanwhile differs from it at the next lookup.
    state.learned[key] = LearnedEntry{current, made, result};
  }
  return result;
}

void write_baseline(Emitter& w, const LearnedResult& result, const fs::path& dir, int64_t now) {
  w.begin_object();
  if (const auto* error = std::get_if<std::string>(&result)) {
    w.member("error", redact(*error, dir));
    // The error body has the same four keys as the good one, so a reader need not test for their
    // presence.
    w.member("observed", 0);
    w.key("candidates");
    w.begin_array();
    w.end_array();
    w.member("draft", nullptr);
    w.end_object();
    return;
  }
  const auto& l = std::get<baseline::Learned>(result);
  const learn::Draft d = learn::draft_policy(l.batch.candidates, l.base, now);
  w.member("error", nullptr);
  w.member("observed", l.observed);
  w.key("candidates");
  w.begin_array();
  for (const auto& c : l.candidates) baseline::write(w, c);
  w.end_array();
  w.key("draft");
  write_draft_summary(w, d, l.base);
  w.end_object();
}

// Decoding precedes splitting, so "%2C" separates ids just as "," does. Empty items are passed
// over, and repeated ids merge in the set, whatever their case.
std::expected<std::set<std::string>, std::string> parse_skip(std::string_view query) {
  std::set<std::string> out;
  size_t accepted = 0;
  for (const std::string_view piece : query_pieces(query)) {
    if (!piece.starts_with("skip=")) continue;
    const std::string value = percent_decode(piece.substr(5));
    size_t from = 0;
    for (;;) {
      const size_t comma = value.find(',', from);
      const std::string_view item = std::string_view(value).substr(
          from, comma == std::string::npos ? std::string::npos : comma - from);
      if (!item.empty()) {
        // Counts items, not distinct ids, and comes before the format check: with 2000 accepted,
        // one more is refused as too many even if it is a duplicate or malformed.
        if (accepted + 1 > kMaxSkip)
          return std::unexpected(fmt::format("skip: more than {} ids", kMaxSkip));
        if (item.size() != 16) return std::unexpected(invalid_id(item));
        ++accepted;
        if (!std::all_of(item.begin(), item.end(), ostrem_platform::is_hex_digit))
          return std::unexpected(invalid_id(item));
        out.insert(ostrem_platform::ascii_lower(item));
      }
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  return out;
}

Reply draft(ViewState& state, const std::shared_ptr<std::atomic<int>>& heavy, const fs::path& dir,
            const status::Trust& trust, std::optional<std::string_view> query, verify::Options opts,
            Clock::time_point answer_by) {
  auto skip = parse_skip(query.value_or(""));
  // The query is checked first, so a malformed one costs neither a heavy slot nor a learning run.
  if (!skip) return Reply::error(400, skip.error());
  auto l = learned(state, heavy, dir, trust, opts, answer_by);
  if (!l) return Reply::error(l.error().status, l.error().message);
  if (const auto* error = std::get_if<std::string>(l->get()))
    return Reply::error(409, redact(*error, dir));
  const auto& got = std::get<baseline::Learned>(**l);
  std::vector<ostrem_proto::CandidateObservation> kept;
  kept.reserve(got.batch.candidates.size());
  // Filters into a copy because the cached result is shared with other requests. An id that
  // matches no candidate has no effect.
  for (const auto& obs : got.batch.candidates)
    if (skip->empty() || !skip->contains(baseline::candidate_id(obs.surface, obs)))
      kept.push_back(obs);
  const learn::Draft d = learn::draft_policy(kept, got.base, baseline::now());
  // Written straight into its text: no tree to unwind if memory runs short on the way.
  auto text = ostrem_core::policy::policy_to_json(d.policy);
  if (!text) return Reply::error(409, redact(text.error().one_line(), dir));
  *text += '\n';
  Reply r = Reply::with_body(200, kJson, std::move(*text));
  r.extra = kDisposition;
  return r;
}

}  // namespace ostrem_ctl::serve
