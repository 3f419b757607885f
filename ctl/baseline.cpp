// Reading the verified event log into allow-list candidates.

#include "ctl/baseline.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <tuple>

#include "connector/files.hpp"
#include "core/crypto.hpp"
#include "ctl/log_lines.hpp"
#include "ctl/replay_state.hpp"
#include "ctl/status.hpp"
#include "ctl/util.hpp"
#include "ctl/verify.hpp"
#include "log/verify.hpp"
#include "log/writer.hpp"
#include "platform/hex.hpp"
#include "platform/text.hpp"

namespace ostrem_ctl::baseline {

namespace fs = std::filesystem;
namespace util = ostrem_ctl::util;
using ostrem_platform::fail;
using ostrem_proto::CandidateObservation;
using ostrem_proto::Decision;
using ostrem_proto::EnforcementEvent;
using ostrem_proto::Reason;
using ostrem_proto::Surface;

// Hashes the same four fields that add fills in, so that equal keys land in the same bucket. A
// field left out here would only cause more collisions, but one that equality ignores would split
// equal subjects.
size_t SubjectKeyHash::operator()(const SubjectKey& k) const {
  const std::hash<std::string> h;
  size_t v = h(k.path_key);
  // Each step depends on the value so far, so swapping two fields changes the result; a plain xor
  // of the hashes would not notice.
  auto mix = [&v](size_t x) { v ^= x + 0x9e3779b97f4a7c15ULL + (v << 6) + (v >> 2); };
  // Absent fields mix in a fixed number of their own, which keeps an absent hash apart from an
  // absent publisher.
  mix(k.hash ? h(*k.hash) : 1);
  mix(k.publisher ? h(*k.publisher) : 2);
  mix(k.exec ? 3 : 4);
  return v;
}

// Builds the same key as Aggregator::add does for an event that was not replaced. Only Exec is
// told apart; any other surface counts as a write.
SubjectKey observation_key(const CandidateObservation& obs) {
  return {std::string(util::path_key(obs.subject.path)), obs.subject.sha256_hex,
          obs.subject.publisher, obs.surface == Surface::Exec};
}

// Derives a short id from content alone, so the same surface, path, hash and publisher give the
// same id in each run. The zero bytes keep neighbouring fields apart: without them, path "ab" with
// hash "c" and path "a" with hash "bc" would hash the same text. An absent hash or publisher
// contributes an empty string.
std::string candidate_id(Surface surface, const CandidateObservation& obs) {
  std::string text;
  text += ostrem_core::policy::serialized_name(surface);
  text += '\0';
  text += obs.subject.path;
  text += '\0';
  text += obs.subject.sha256_hex.value_or("");
  text += '\0';
  text += obs.subject.publisher.value_or("");
  // A digest that cannot be made for want of memory fails as this function's own allocations do.
  auto digest = ostrem_core::sha256(text);
  if (!digest) throw std::bad_alloc();
  // Eight bytes of the digest become 16 hex digits.
  return ostrem_platform::hex_encode(std::span<const uint8_t>(digest->data(), 8));
}

// Gives one note at most, and the order of the tests is the priority: a path that is both risky
// and gone reports the risk of the path, and a replaced image outranks both.
std::optional<std::string_view> risk_note(std::string_view path, bool gone, bool replaced) {
  if (replaced) return "image was replaced after launch: its path ran something else";
  if (auto r = util::risky_path(path)) return *r;
  if (gone) {
    return "image was gone before it could be hashed: a path rule allows whatever lands there "
           "next";
  }
  return std::nullopt;
}

void write(ostrem_platform::json::Emitter& w, const Candidate& c) {
  w.begin_object();
  w.member("id", c.id);
  w.member("path", c.path);
  w.member("sha256_hex", c.sha256_hex);
  w.member("publisher", c.publisher);
  w.member("surface", ostrem_core::policy::serialized_name(c.surface));
  w.member("count", c.count);
  w.member("first_seen", c.first_seen);
  w.member("last_seen", c.last_seen);
  w.member("risky", c.risky);
  w.member("image_gone", c.image_gone);
  w.member("image_replaced", c.image_replaced);
  w.end_object();
}

// Goes through write, so the tree and the streamed form carry the same members.
ostrem_platform::json::Json to_json(const Candidate& c) {
  return ostrem_platform::json::to_tree([&](ostrem_platform::json::Emitter& w) { write(w, c); });
}

// Folds one event into the aggregate of its subject. Events must arrive in log order, because the
// first one sets first_seen and the latest one sets last_seen and the decision that finish judges
// by.
void Aggregator::add(const EnforcementEvent& e) {
  if (ostrem_proto::is_observer(e)) return;
  // Counted before the subject limit applies, so the total includes events whose subject is then
  // dropped.
  ++observed_;
  const auto cls = util::identity(e);
  const bool replaced = cls == util::IdentityClass::Replaced;
  const bool gone = cls == util::IdentityClass::Gone;
  // A replaced image loses its hash and publisher, so such events for one path key and surface
  // gather under a single key instead of one for each hash.
  SubjectKey key{std::string(util::path_key(e.subject.path)),
                 replaced ? std::nullopt : e.subject.sha256_hex,
                 replaced ? std::nullopt : e.subject.publisher, e.surface == Surface::Exec};
  auto it = map_.find(key);
  if (it == map_.end()) {
    // Limits memory on logs with very many subjects. Only new subjects are turned away; those
    // already in the map keep counting.
    if (map_.size() >= kMaxSubjects) return;
    Agg a;
    a.path = e.subject.path;
    a.count = 1;
    a.first_seen = a.last_seen = e.ts;
    a.decision = e.decision;
    a.enforced = e.enforced;
    a.reason = e.reason;
    a.gone = gone;
    a.replaced = replaced;
    map_.emplace(std::move(key), std::move(a));
    return;
  }
  Agg& a = it->second;
  a.count += 1;
  a.last_seen = e.ts;
  // The latest outcome replaces the earlier one: a subject first denied by default and later
  // allowed is no longer a candidate.
  a.decision = e.decision;
  a.enforced = e.enforced;
  a.reason = e.reason;
  // These flags stay set once seen, unlike the decision, so one later clean run does not hide that
  // the image was gone or replaced earlier.
  a.gone = a.gone || gone;
  a.replaced = a.replaced || replaced;
}

size_t Aggregator::bytes() const {
  // A node of the map (its key and aggregate, two links and the cached hash), its bucket, and
  // the text each holds beyond what fits inside a string.
  constexpr size_t kNode = sizeof(std::pair<const SubjectKey, Agg>) + 3 * sizeof(void*);
  // A string with capacity 15 or less counts as 0 here, while one with capacity 31 counts as 32,
  // including its terminating zero.
  auto text = [](const std::string& t) { return t.capacity() > 15 ? t.capacity() + 1 : 0; };
  size_t n = sizeof(*this) + map_.bucket_count() * sizeof(void*);
  for (const auto& [key, agg] : map_) {
    n += kNode + text(key.path_key) + text(agg.path);
    if (key.hash) n += text(*key.hash);
    if (key.publisher) n += text(*key.publisher);
  }
  return n;
}

// Turns the aggregates into sorted candidates and a batch of observations. The entries and
// agg_path point into map_, so the map must not change until the sorting is done.
FromLog Aggregator::finish(std::string host_id) && {
  struct Pair {
    Candidate candidate;
    CandidateObservation obs;
    const std::string* agg_path;
  };
  std::vector<const std::pair<const SubjectKey, Agg>*> entries;
  entries.reserve(map_.size());
  for (const auto& entry : map_) entries.push_back(&entry);
  // The map has no useful order of its own. Sorting by key first makes the output repeatable, and
  // the later stable sort relies on it for ties.
  std::sort(entries.begin(), entries.end(),
            [](const auto* x, const auto* y) { return x->first < y->first; });
  std::vector<Pair> pairs;
  for (const auto* entry : entries) {
    const SubjectKey& key = entry->first;
    const Agg& a = entry->second;
    // Keeps only subjects whose latest event was denied for lack of a matching rule but not
    // enforced. Explicit deny rules and blocks that took effect are not proposed for the allow
    // list.
    if (a.decision != Decision::Deny || a.reason != Reason::DefaultDeny || a.enforced) continue;
    CandidateObservation obs;
    obs.subject.path = a.path;
    obs.subject.sha256_hex = key.hash;
    obs.subject.publisher = key.publisher;
    obs.surface = key.exec ? Surface::Exec : Surface::Write;
    obs.first_seen = a.first_seen;
    obs.last_seen = a.last_seen;
    obs.count = a.count;
    obs.would_be = Decision::Deny;
    if (!util::learnable(obs.subject)) continue;
    Candidate c;
    c.id = candidate_id(obs.surface, obs);
    c.path = obs.subject.path;
    c.sha256_hex = obs.subject.sha256_hex;
    c.publisher = obs.subject.publisher;
    c.surface = obs.surface;
    c.count = obs.count;
    c.first_seen = obs.first_seen;
    c.last_seen = obs.last_seen;
    c.risky = risk_note(a.path, a.gone, a.replaced);
    c.image_gone = a.gone;
    c.image_replaced = a.replaced;
    pairs.push_back({std::move(c), std::move(obs), &a.path});
  }
  // Most frequent first, then by path. With counts 5, 9 and 5, the 9 leads and the two 5s follow
  // in path order; equal paths, such as one program with two hashes, keep the key order from
  // above.
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& x, const Pair& y) {
    if (x.obs.count != y.obs.count) return x.obs.count > y.obs.count;
    return *x.agg_path < *y.agg_path;
  });
  FromLog out;
  out.observed = observed_;
  out.batch.proto = 1;
  out.batch.host_id = std::move(host_id);
  out.batch.agent_version = "0.0.2";
  out.batch.sent_at = 0;
  out.candidates.reserve(pairs.size());
  for (auto& p : pairs) {
    // A replaced image is still shown as a candidate but left out of the batch, so the two lists
    // can differ in length and must not be matched by index.
    if (!p.candidate.image_replaced) out.batch.candidates.push_back(std::move(p.obs));
    out.candidates.push_back(std::move(p.candidate));
  }
  return out;
}

// Learns only from a log that has passed its checks. The chain state, the current flag and the
// high-water mark are tested before any segment is read for candidates, and each failure returns
// an error instead of a partial result.
Result<FromLog> from_log(const fs::path& data_dir, verify::Options opts, Runs* runs) {
  const auto verified = verify::verify_log(data_dir, opts);
  using Kind = verify::Chain::Kind;
  switch (verified.chain.kind) {
    case Kind::Tampered:
      return fail("event log failed verification ({}); refusing to learn from tampered evidence",
                  verified.chain.message);
    case Kind::Truncated:
      return fail("event log is truncated ({}); refusing to learn from incomplete evidence",
                  verified.chain.message);
    case Kind::Pending:
      // Not concluded because a segment could not be read (descriptors, memory): say so and
      // why; only an unconcluded walk without a cause is still running.
      if (!verified.chain.message.empty())
        return fail("event log could not be read ({}); refusing to learn from unverified evidence",
                    verified.chain.message);
      return fail("event log verification is still running; retry shortly");
    case Kind::Intact:
      break;
  }
  // An intact chain is not enough: the result must also be marked current before its record count
  // is used.
  if (!verified.current) return fail("event log verification is still running; retry shortly");
  const uint64_t records = verified.chain.next;
  const status::HighWater high_water = status::high_water(data_dir);
  // Without a known mark there is nothing to compare the record count with, so a shortened log
  // could not be told from a whole one.
  if (high_water.unknown)
    return fail("{}; refusing to learn from evidence that may be incomplete", *high_water.unknown);
  const uint64_t hwm = high_water.count;
  // Catches a log that verifies but has lost its tail: 120 records against a high-water mark of
  // 150 is refused, while a count equal to or above the mark passes.
  if (records < hwm) {
    return fail(
        "event log is truncated ({} records, high-water {}); refusing to learn from incomplete "
        "evidence",
        records, hwm);
  }
  if (records == 0)
    return fail("no decisions logged yet; run the enforcer in observe or audit mode first");

  // The segments the verification walked: archives at or below the base checkpoint are
  // leftovers of an interrupted prune, never verified, and would count pruned records twice.
  // In chain order, straight from the directory (no list of them in memory); the sealed ones a
  // kept run covers are taken from its aggregate.
  const fs::path active = data_dir / "events.log";
  // Stays 0 when there is no base checkpoint, that is, when nothing has been pruned.
  uint64_t floor = 0;
  if (auto base = ostrem_log::load_base(active); base && *base) floor = (*base)->seq;
  const kept::Reader<Aggregator> reader{
      [](Aggregator& agg, int fd) -> kept::SegmentRead {
        auto r = log_lines::for_each_line(fd, [&](std::string_view line, size_t) {
          // Lines that do not parse as events are skipped, and the walk goes on to the next line.
          if (auto e = log_lines::parse_event_line(log_lines::trim_ascii(line))) agg.add(*e);
          return true;
        });
        if (!r) return std::unexpected(std::move(r.error()));
        return true;
      },
      [](const Aggregator& agg) { return agg.bytes(); }, true};
  auto agg = kept::read_log(active, floor, runs, reader);
  if (!agg) return fail(std::move(agg.error()));
  // finish may be called only on an expiring aggregator, hence the move. The data directory serves
  // as the host id and is converted because path bytes need not be valid UTF-8.
  return std::move(*agg).finish(ostrem_platform::utf8_lossy(data_dir.string()));
}

Result<std::optional<ostrem_core::policy::PolicyDoc>> current_policy(const fs::path& data_dir,
                                                                     const status::Trust& trust) {
  struct stat st {};
  // lstat looks at the entry itself, so a dangling symbolic link counts as present and goes on to
  // read_policy instead of passing for no policy.
  if (::lstat((data_dir / "state" / "policy.ozb").c_str(), &st) != 0) return std::nullopt;
  auto applied = status::read_policy(data_dir, trust);
  if (!applied) return fail(std::move(applied.error()));
  // Checked before the document is handed out, because callers build on its rules. The result thus
  // has three forms: an error, an empty optional when no policy is in place, or a document whose
  // signature verified.
  if (!applied->signature_verified) {
    return fail(
        "the applied policy does not verify against the {} anchors; refusing to extend unverified "
        "rules",
        trust.kind == status::Trust::Kind::Console ? "console" : "host");
  }
  return std::optional<ostrem_core::policy::PolicyDoc>(std::move(applied->doc));
}

int64_t now() { return ostrem_log::unix_now(); }

}  // namespace ostrem_ctl::baseline
