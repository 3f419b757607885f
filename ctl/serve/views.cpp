/*
 * Answers the console's read-only views of one data directory as JSON bodies, or as refusals
 * carrying an HTTP status and message. A request for a body goes through view: the query is
 * parsed, the directory is stamped, a fresh cached body is returned, and otherwise one is computed
 * and stored if it may be kept. Compliance, filtered events and explanations go through run_heavy,
 * and an empty result from it becomes a 429. Both caches are reached under the state's mutex,
 * which is not held while a body is computed. host_route picks a fleet host's directory and hands
 * over to the same functions.
 */
#include "ctl/serve/views.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/engine.hpp"
#include "core/policy.hpp"
#include "ctl/compliance.hpp"
#include "ctl/explain.hpp"
#include "ctl/fleet.hpp"
#include "ctl/serve/learned.hpp"
#include "ctl/util.hpp"
#include "ctl/verify.hpp"
#include "platform/json_emitter.hpp"
#include "platform/text.hpp"

namespace ostrem_ctl::serve {

namespace fs = std::filesystem;
using ostrem_platform::json::Emitter;

namespace {

// The bound on each text parameter of explain, in bytes after percent decoding.
constexpr size_t kExplainParam = 4096;

// The result is a bare std::unexpected, so one helper serves every function whose error type is
// Refusal, whether it returns a body or a filter.
std::unexpected<Refusal> refuse(uint16_t status, std::string message) {
  return std::unexpected(Refusal{status, std::move(message)});
}

// The first 32 characters of a value echoed in a message.
std::string cut32(std::string_view s) {
  // The offset moves by whole characters, so the cut never falls inside one. A byte that does not
  // decode counts as one character, which keeps the loop advancing on malformed input.
  size_t at = 0;
  for (int n = 0; n < 32 && at < s.size(); ++n) {
    auto c = ostrem_platform::utf8_next(s.substr(at));
    at += c ? c->len : 1;
  }
  return ostrem_platform::utf8_lossy(s.substr(0, at));
}

// An unsigned decimal number with an optional leading "+" and nothing else around the digits.
std::optional<uint64_t> parse_u64(std::string_view s) {
  // Only one sign is taken off, so "++5" fails in the digit loop below.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    // Tested before the multiplication, because unsigned overflow would wrap silently. With v =
    // 1844674407370955161 the digit 5 still fits and gives 18446744073709551615; the digit 6
    // lowers the bound to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A signed decimal number with an optional leading "+" or "-".
std::optional<int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (s.starts_with('+') || s.starts_with('-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // parse_u64 would accept a plus of its own, so "-+5" and "++5" have to be stopped here.
  if (s.empty() || s.front() == '+') return std::nullopt;
  auto magnitude = parse_u64(s);
  if (!magnitude) return std::nullopt;
  if (negative) {
    // The negative range reaches one further than the positive one. For "-9223372036854775808" the
    // magnitude is 2^63, the unsigned subtraction wraps to 2^63 again, and the conversion yields
    // INT64_MIN without a signed overflow.
    if (*magnitude > uint64_t(INT64_MAX) + 1) return std::nullopt;
    return int64_t(0 - *magnitude);
  }
  if (*magnitude > uint64_t(INT64_MAX)) return std::nullopt;
  return int64_t(*magnitude);
}

// The body written straight into its text by `write`; a failure (text not UTF-8) is the 500.
template <typename F>
ViewResult serialise(F&& write) {
  // The text ends up behind a shared pointer to const, so the cache and any number of replies can
  // hold the same body without copying it.
  auto text = ostrem_platform::json::to_text(std::forward<F>(write));
  if (!text) return refuse(500, text.error().one_line());
  return std::make_shared<const std::string>(std::move(*text));
}

// The directory's label replaces its path, and both error texts pass through redact, before
// anything is serialised; a new field that may quote the path needs the same step.
ViewResult status_body(const fs::path& dir, const status::Trust& trust, verify::Options opts) {
  status::StatusOut s = status::collect(dir, trust, opts);
  s.data_dir = host_label(dir);
  if (s.policy_error) s.policy_error = redact(*s.policy_error, dir);
  if (s.log.error) s.log.error = redact(*s.log.error, dir);
  return serialise([&](Emitter& w) { status::write(w, s); });
}

// A body and whether it may be kept (every verification it was made from was settled).
using Made = std::pair<ViewResult, bool>;

// The compliance body, computed on a thread of its own (heavy.hpp) with copies of what it reads.
Made compliance_body(ViewState& state, const std::shared_ptr<std::atomic<int>>& heavy,
                     const fs::path& dir, const status::Trust& trust, const verify::Options& opts,
                     Clock::time_point answer_by) {
  // The lambda owns its options, paths and trust and shares ownership of the run state, so nothing
  // in it refers to the caller's stack.
  auto compute = [own = OwnOptions(opts), dir, trust, runs = state.compliance_runs,
                  hook = state.computed_hook]() mutable -> Made {
    ViewResult body;
    // Evidence that cannot be gathered is a 409, not a 500. Such a result is never cached even
    // when its verifications were settled, since view stores only bodies.
    if (auto e = compliance::evidence(dir, trust, own.options(), runs.get())) {
      if (e->posture.policy_error) e->posture.policy_error = redact(*e->posture.policy_error, dir);
      body = serialise([&](Emitter& w) { compliance::write_view(w, *e); });
    } else {
      body = refuse(409, redact(e.error().one_line(), dir));
    }
    if (body && hook) hook("compliance");
    return {std::move(body), own.settled.all};
  };
  auto made = run_heavy<Made>(state.heavy_runs, heavy, dir.string(), answer_by, compute);
  // No result from run_heavy means there is nothing to keep either, hence the false.
  if (!made) return {refuse(429, "server busy; retry shortly"), false};
  return std::move(*made);
}

ViewResult events_body(ViewState& state, const std::shared_ptr<std::atomic<int>>& heavy,
                       const fs::path& dir, const search::Filter& filter, size_t limit,
                       Clock::time_point answer_by) {
  // Without a filter the events are read on the calling thread and written as a plain array. With
  // one, the search takes a heavy slot and search::write decides the shape of the whole result.
  if (filter.empty()) {
    const auto events = search::recent_events(dir, limit);
    return serialise([&](Emitter& w) {
      w.begin_array();
      for (const auto& e : events) search::write(w, e);
      w.end_array();
    });
  }
  auto body = run_heavy<ViewResult>(
      state.heavy_runs, heavy, dir.string(), answer_by,
      [dir, filter, limit, hook = state.computed_hook] {
        const search::Search found = search::search_events(dir, filter, limit);
        ViewResult b = serialise([&](Emitter& w) { search::write(w, found); });
        if (b && hook) hook("events");
        return b;
      });
  if (!body) return refuse(429, "search busy; retry shortly");
  return std::move(*body);
}

ViewResult baseline_body(ViewState& state, const std::shared_ptr<std::atomic<int>>& heavy,
                         const fs::path& dir, const status::Trust& trust, verify::Options opts,
                         Clock::time_point answer_by, const StampReading& reading) {
  // The caller's own stamp reading is handed on, and a refusal from learned passes through with
  // its status and message unchanged.
  auto l = learned(state, heavy, dir, trust, opts, answer_by, &reading);
  if (!l) return std::unexpected(l.error());
  return serialise([&](Emitter& w) { write_baseline(w, **l, dir, baseline::now()); });
}

}  // namespace

Reply view_reply(const ViewResult& r) {
  if (!r) return Reply::error(r.error().status, r.error().message);
  return Reply{200, kJson, "", *r};
}

// The pointer leads into the map and is good only until store erases that entry, so the caller
// must keep the lock until it has copied what it needs.
const CacheEntry* ViewCache::find(const std::string& key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

// Keeps bytes_ equal to the summed body sizes of the entries in the map; every erase and insert
// here has its matching adjustment. The caller holds the lock.
void ViewCache::store(const std::string& key, CacheEntry entry) {
  const size_t size = entry.body ? entry.body->size() : 0;
  // Leaves before anything is evicted: a body over the whole budget would otherwise push out every
  // other entry and still not fit.
  if (size > max_bytes_) return;
  // The entry being replaced goes first, so that its slot and bytes do not count against its
  // successor and force out an unrelated body.
  if (auto it = map_.find(key); it != map_.end()) {
    bytes_ -= it->second.body ? it->second.body->size() : 0;
    map_.erase(it);
  }
  // Drops the oldest entry by date until both bounds hold. With a budget of 100 bytes, entries of
  // 40 (oldest) and 50, and a new body of 30, 120 is too much; dropping the 40 leaves 80, which
  // fits. The emptiness test keeps the erase from acting on end() if the entry bound is zero.
  while (!map_.empty() && (map_.size() >= max_entries_ || bytes_ + size > max_bytes_)) {
    auto oldest = map_.begin();
    for (auto it = map_.begin(); it != map_.end(); ++it)
      if (it->second.made < oldest->second.made) oldest = it;
    bytes_ -= oldest->second.body ? oldest->second.body->size() : 0;
    map_.erase(oldest);
  }
  map_.emplace(key, std::move(entry));
  bytes_ += size;  // only once stored: an entry that found no memory is not counted
}

// Age is judged by the state's own clock, the same one view dates entries with, so the two times
// can be compared.
bool ViewState::is_fresh(const Stamp& cached, Clock::time_point made, const Stamp& current) const {
  return fresh(cached, made, current, clock(), freshness);
}

// Part of the cache key: the same directory read under another kind of trust can give another
// body, so the two must not share an entry. A new kind needs a tag of its own.
std::string_view trust_tag(const status::Trust& trust) {
  switch (trust.kind) {
    case status::Trust::Kind::Host:
      return "h";
    case status::Trust::Kind::SelfAttested:
      return "s";
    case status::Trust::Kind::Console:
      return "c";
  }
  return "h";
}

// Never refuses. Absent, "abc" or a number too large for 64 bits gives 150, "0" gives 1, and
// "5000" gives 1000.
size_t parse_limit(std::optional<std::string_view> raw) {
  const std::optional<uint64_t> n = raw ? parse_u64(*raw) : std::nullopt;
  if (!n) return 150;
  if (*n == 0) return 1;
  return size_t(std::min<uint64_t>(*n, 1000));
}

// An absent parameter leaves its field unset, and the first bad one ends the parse with a 400, so
// a misspelt value is never silently treated as no filter.
std::expected<search::Filter, Refusal> parse_filter(std::optional<std::string_view> query) {
  search::Filter f;
  if (!query) return f;
  const std::string_view q = *query;
  auto unknown = [](std::string_view name, std::string_view value) {
    return refuse(400, fmt::format("{}: unknown value {}", name, cut32(value)));
  };
  auto not_number = [](std::string_view name, std::string_view value) {
    return refuse(400, fmt::format("{}: not a number: {}", name, cut32(value)));
  };
  if (auto v = param(q, "q")) {
    // Percent decoding can produce any bytes, so the text is made valid UTF-8 before it is trimmed
    // and lowered.
    const std::string text = ostrem_platform::utf8_lossy(percent_decode(*v));
    std::string lowered = search::lower(ostrem_platform::trim_unicode_space(text));
    // The length is taken after lowering, which can change the number of bytes. A present but
    // blank value, such as "q=%20", is refused rather than ignored.
    if (lowered.empty() || lowered.size() > 256) return refuse(400, "q: blank or over 256 bytes");
    f.text = std::move(lowered);
  }
  if (auto v = param(q, "decision")) {
    f.decision = ostrem_core::policy::parse_decision(*v);
    if (!f.decision) return unknown("decision", *v);
  }
  if (auto v = param(q, "enforced")) {
    if (*v == "true") {
      f.enforced = true;
    } else if (*v == "false") {
      f.enforced = false;
    } else {
      return not_number("enforced", *v);
    }
  }
  if (auto v = param(q, "reason")) {
    f.reason = ostrem_core::engine::parse_reason(*v);
    if (!f.reason) return unknown("reason", *v);
  }
  if (auto v = param(q, "surface")) {
    f.surface = ostrem_core::policy::parse_surface(*v);
    if (!f.surface) return unknown("surface", *v);
  }
  if (auto v = param(q, "mode")) {
    f.mode = ostrem_core::policy::parse_mode(*v);
    if (!f.mode) return unknown("mode", *v);
  }
  if (auto v = param(q, "image")) {
    f.image = search::parse_image_filter(*v);
    if (!f.image) return unknown("image", *v);
  }
  // These two bounds are signed and the next two are not: "since=-5" is accepted, while
  // "before=-5" is a 400.
  for (auto [name, field] : {std::pair{"since", &f.since}, std::pair{"until", &f.until}}) {
    if (auto v = param(q, name)) {
      *field = parse_i64(*v);
      if (!*field) return not_number(name, *v);
    }
  }
  for (auto [name, field] : {std::pair{"before", &f.before}, std::pair{"after", &f.after}}) {
    if (auto v = param(q, name)) {
      *field = parse_u64(*v);
      if (!*field) return not_number(name, *v);
    }
  }
  return f;
}

ViewResult view(ViewState& state, const std::shared_ptr<std::atomic<int>>& heavy,
                const fs::path& dir, const status::Trust& trust, std::string_view name,
                std::optional<std::string_view> query, verify::Options opts,
                Clock::time_point answer_by) {
  // The name is checked before the query, so an unknown view is a 404 whatever its parameters are.
  const bool events = name == "events";
  if (!events && name != "status" && name != "compliance" && name != "baseline")
    return refuse(404, "not found");
  search::Filter filter;
  if (events) {
    auto f = parse_filter(query);
    if (!f) return std::unexpected(f.error());
    filter = std::move(*f);
  }
  const size_t limit = parse_limit(query ? param(*query, "limit") : std::nullopt);
  // A limit alone does not count as a filter. Filtered bodies have a cache of their own, so a run
  // of different searches cannot evict the plain views.
  const bool filtered = events && !filter.empty();
  std::string key;
  if (events) {
    key = fmt::format("events:{}:{}", limit, dir.string());
    // A path cannot contain a NUL, so the directory and the rendered filter cannot run together
    // into the key of another pair. Events carry no trust tag because their body is made without
    // the trust.
    key += '\0';
    key += filter.render();
  } else {
    key = fmt::format("{}:{}:{}", name, trust_tag(trust), dir.string());
  }

  // The entry is dated before the files are stamped and read (and no later than the reading
  // its stamp comes from began), so that its young spell never outlasts a change made while its
  // body was computed.
  const Clock::time_point asked = state.clock();
  const StampReading reading = stamp_reading(dir, state.clock);
  // Asked at 10.0 s with a reading that began at 9.6 s, the entry is dated 9.6 s.
  const Clock::time_point made = std::min(asked, reading.began);
  const Stamp& current = reading.stamp;
  {
    // Held for the lookup only. The body's shared pointer is copied before the lock is released,
    // so a later eviction cannot take the text away from this reply.
    std::lock_guard lock(state.mu);
    const ViewCache& cache = filtered ? state.filtered : state.plain;
    if (const CacheEntry* e = cache.find(key); e && state.is_fresh(e->stamp, e->made, current))
      return e->body;
  }

  // A body made from a verification outcome that was not settled ("pending", or the result of
  // an older walk while a new one runs) must not outlive the request: it is stored only when
  // every verification it was made from was settled when it answered. A change of the files
  // after that is the stamp's to show.
  auto compute = [&]() -> Made {
    if (name == "compliance") return compliance_body(state, heavy, dir, trust, opts, answer_by);
    if (events) {
      ViewResult body = events_body(state, heavy, dir, filter, limit, answer_by);
      // A filtered search has already called the hook inside its heavy run, so calling it here too
      // would count one computation twice.
      if (body && !filtered && state.computed_hook) state.computed_hook(name);
      return {std::move(body), true};
    }
    verify::Settledness settled;
    verify::Options own = opts;
    // Each computation gets its own record, read only after the body is made; sharing one would
    // mix the outcomes of separate requests.
    own.settled = &settled;
    ViewResult body = name == "status"
                          ? status_body(dir, trust, own)
                          : baseline_body(state, heavy, dir, trust, own, answer_by, reading);
    if (body && state.computed_hook) state.computed_hook(name);
    return {std::move(body), settled.all};
  };
  // Requests for the same light body (those that take no heavy slot, which already bounds the
  // others) that ask together share one computation of it, made after each of them asked:
  // beside a directory of very many files one costs seconds. Each caller stores it dated as it
  // asked, before the computation began.
  const bool light = name == "status" || (events && !filtered);
  // The two option flags are added because callers with different options must not share one
  // computation. They are not in the cache key, so a kept body serves either kind of caller.
  std::string flight = key;
  flight += '\0';
  flight += opts.budget ? 'b' : '-';
  flight += opts.spawn_walks ? 's' : '-';
  auto [result, keep] = light ? state.bodies.run(flight, compute) : compute();
  // Refusals and unsettled bodies are still returned, but the next request computes afresh. The
  // stamp stored is the one read before the computation, so files changed meanwhile no longer
  // match it.
  if (result && keep) {
    std::lock_guard lock(state.mu);
    ViewCache& cache = filtered ? state.filtered : state.plain;
    cache.store(key, CacheEntry{current, made, *result});
  }
  return result;
}

// All parameters are checked before the policy is read: a malformed request is a 400 whatever
// state the policy is in, and 409 is left for the policy itself.
Reply explain(ViewState& state, const std::shared_ptr<std::atomic<int>>& heavy, const fs::path& dir,
              const status::Trust& trust, std::optional<std::string_view> query,
              Clock::time_point answer_by) {
  const std::string_view q = query.value_or("");
  std::optional<Refusal> bad;
  // An empty optional means the parameter is absent. A bad value is still returned, with the
  // refusal left in `bad`, so each call must be followed by a look at `bad` before its value is
  // used.
  auto get = [&](std::string_view name) -> std::optional<std::string> {
    auto raw = param(q, name);
    if (!raw) return std::nullopt;
    std::string v = percent_decode(*raw);
    if (!ostrem_platform::is_valid_utf8(v)) {
      bad = Refusal{400, fmt::format("{}: not UTF-8", name)};
    } else if (v.empty() || v.size() > kExplainParam) {
      bad = Refusal{400, fmt::format("{}: empty or over {} bytes", name, kExplainParam)};
    }
    return v;
  };
  auto fail = [](const Refusal& r) { return Reply::error(r.status, r.message); };

  const std::optional<std::string> path = get("path");
  // An empty "path=" does not end here: get returns the empty text and sets `bad`, so the next
  // line gives the more exact message.
  if (!path) return Reply::error(400, "path: required");
  if (bad) return fail(*bad);
  const std::optional<std::string> surface_text = get("surface");
  if (bad) return fail(*bad);
  auto surface = explain::parse_surface(surface_text.value_or("exec"));
  if (!surface) return Reply::error(400, surface.error().one_line());
  const std::optional<std::string> hash_text = get("hash");
  if (bad) return fail(*bad);
  std::optional<std::array<uint8_t, 32>> hash;
  if (hash_text) {
    // The length is checked first so that a wrong size gets its own message; 64 digits make the 32
    // bytes of the array.
    if (hash_text->size() != 64) return Reply::error(400, "hash: want 64 hex digits");
    auto h = explain::decode_hash(*hash_text);
    if (!h) return Reply::error(400, fmt::format("hash: {}", h.error().one_line()));
    hash = *h;
  }
  const std::optional<std::string> publisher = get("publisher");
  if (bad) return fail(*bad);

  auto applied = status::read_policy(dir, trust);
  if (!applied) return Reply::error(409, redact(applied.error().one_line(), dir));
  // A policy that was read but whose signature was not verified is not explained. Self-attested
  // trust is named first, as there the cause is how the console was started.
  if (!applied->signature_verified) {
    std::string why;
    if (trust.kind == status::Trust::Kind::SelfAttested) {
      why = "fleet host is self-attested (serve has no --anchors)";
    } else if (!applied->verify_error) {
      why = "policy does not verify";
    } else {
      why = fmt::format("policy does not verify ({})", *applied->verify_error);
    }
    return Reply::error(409, redact(fmt::format("{}; refusing to explain it", why), dir));
  }
  // The explanation and the platform (read from the log's tail) on a thread of their own, with
  // copies of what they read.
  auto reply = run_heavy<Reply>(
      state.heavy_runs, heavy, dir.string(), answer_by,
      [doc = std::move(applied->doc), signer = std::move(applied->signer), surface = *surface,
       path = *path, hash, publisher, dir, console = trust.kind == status::Trust::Kind::Console,
       hook = state.computed_hook] {
        // The document and signer were moved out of `applied` into this lambda, so `applied` must
        // not be read for them after this point.
        const explain::Explained e = explain::explain(doc, surface, path, hash, publisher, false);
        std::optional<std::string_view> platform = fleet::host_platform(dir, nullptr);
        // When the log does not tell the platform, it is inferred from the path asked about.
        if (!platform) platform = util::platform(std::string_view(path));
        const explain::Provenance provenance{doc.policy_id, doc.version,
                                             console ? "console" : "host", signer};
        std::string body;
        ostrem_platform::json::TextEmitter w(body);
        e.write(w, doc.mode, path, platform, &provenance);
        // Checked before the body is used, so text left incomplete by a failed write is never
        // sent.
        if (w.failure()) return Reply::error(500, *w.failure());
        if (hook) hook("explain");
        return Reply::with_body(200, kJson, std::move(body));
      });
  if (!reply) return Reply::error(429, "server busy; retry shortly");
  return std::move(*reply);
}

Reply host_route(const Routes& routes, std::string_view rest, std::optional<std::string_view> query,
                 verify::Options opts, Clock::time_point answer_by) {
  if (!routes.fleet) return Reply::error(404, "not a fleet");
  // Splits at the first slash: "web1/status" gives host "web1" and view "status", while "web1/a/b"
  // gives the name "a/b", which matches no view and ends as a 404.
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return Reply::error(404, "not found");
  const std::string_view id = rest.substr(0, slash);
  const std::string_view name = rest.substr(slash + 1);
  const fs::path& root = *routes.fleet;
  const fs::path dir = root / id;
  // Besides the id's own rules, the joined path must sit directly under the root. Appending an
  // empty component makes "/srv/fleet" and "/srv/fleet/" both compare as "/srv/fleet". The
  // comparison is on the text of the paths and does not touch the disk.
  if (!fleet::valid_host_id(id) || dir.parent_path() != (root / "").parent_path())
    return Reply::error(400, "bad host id");
  std::error_code ec;
  // symlink_status does not follow links, so a link to a directory is not accepted as a host. With
  // the error code, a failed lookup gives another type and ends as the same 404 instead of an
  // exception.
  if (fs::symlink_status(dir, ec).type() != fs::file_type::directory)
    return Reply::error(404, "no such host");
  const status::Trust& trust = routes.fleet_trust;
  if (name == "status" || name == "compliance" || name == "events" || name == "baseline")
    return view_reply(view(*routes.views, routes.heavy, dir, trust, name, query, opts, answer_by));
  if (name == "draft-policy")
    return draft(*routes.views, routes.heavy, dir, trust, query, opts, answer_by);
  if (name == "explain") return explain(*routes.views, routes.heavy, dir, trust, query, answer_by);
  // Reached only for an existing host, so a wrong host is reported before a wrong view name.
  return Reply::error(404, "not found");
}

}  // namespace ostrem_ctl::serve
