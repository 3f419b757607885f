#include "core/engine.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "core/policy_path.hpp"
#include "platform/error.hpp"

namespace ostrem_core::engine {
namespace {

using policy::Decision;
using policy::Match;
using policy::Mode;
using policy::Rule;
using policy::Surface;

constexpr std::array<std::string_view, 5> kReasonDisplay = {"DenyRule", "AllowRule", "DefaultDeny",
                                                            "DefaultAllow", "NonCanonicalPath"};

bool publisher_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
    if (x == y) continue;
    if ((x ^ y) != 0x20) return false;
    const uint8_t lower = x | 0x20;
    if (lower < 'a' || lower > 'z') return false;
  }
  return true;
}

bool surface_applies(Surface rule, Surface subject) {
  return rule == subject || rule == Surface::Both;
}

Verdict finish(const Mode mode, Decision decision, Reason reason, const std::string* rule_id) {
  Verdict v;
  if (rule_id != nullptr) v.rule_id = *rule_id;
  v.decision = decision;
  v.enforced = mode == Mode::Enforce && decision == Decision::Deny;
  v.mode = mode;
  v.reason = reason;
  return v;
}

constexpr uint32_t kNone = UINT32_MAX;

// The best matching rule of one action so far: the highest priority, the earliest rule (the
// lowest order, its position in the policy) among equals. Offers may come in any order.
struct Pick {
  int32_t priority = 0;
  uint32_t order = kNone;

  bool empty() const { return order == kNone; }
  // Whether a matching rule of `p` at position `o` would replace this pick.
  bool yields_to(int32_t p, uint32_t o) const {
    return order == kNone || p > priority || (p == priority && o < order);
  }
  void offer(int32_t p, uint32_t o) {
    if (yields_to(p, o)) *this = {p, o};
  }
  void offer(const Pick& other) {
    if (!other.empty()) offer(other.priority, other.order);
  }
};

constexpr Surface kSurfaces[] = {Surface::Exec, Surface::Write, Surface::Both};

// The best rule of each action among rules that match alike, decided ahead for each subject
// surface: [subject surface][action].
struct Picks {
  std::array<std::array<Pick, 2>, 3> by_surface;

  void add(const Rule& rule, uint32_t order) {
    for (Surface s : kSurfaces) {
      if (surface_applies(rule.surface, s)) {
        by_surface[static_cast<size_t>(s)][static_cast<size_t>(rule.action)].offer(rule.priority,
                                                                                   order);
      }
    }
  }
};

// Open addressing with linear probing: a slot holds the low half of an entry's hash and the
// entry's number + 1 (0 when empty). At most half full, so every probe ends.
class SlotTable {
 public:
  explicit SlotTable(size_t entries) {
    if (entries == 0) return;
    unsigned bits = 1;
    while ((size_t{1} << bits) < 2 * entries) ++bits;
    shift_ = 64 - bits;
    slots_.resize(size_t{1} << bits);
  }

  unsigned bits() const { return 64 - shift_; }

  // The first entry filed under `hash` that `same(entry)` accepts, or kNone.
  template <typename Same>
  uint32_t find(uint64_t hash, Same&& same) const {
    if (slots_.empty()) return kNone;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash >> shift_; slots_[i].entry != 0; i = (i + 1) & mask) {
      if (slots_[i].tag == static_cast<uint32_t>(hash) && same(slots_[i].entry - 1)) {
        return slots_[i].entry - 1;
      }
    }
    return kNone;
  }

  // Files `entry` under `hash`; at most as many entries as the table was made for.
  void insert(uint64_t hash, uint32_t entry) {
    const size_t mask = slots_.size() - 1;
    size_t i = hash >> shift_;
    while (slots_[i].entry != 0) i = (i + 1) & mask;
    slots_[i] = {static_cast<uint32_t>(hash), entry + 1};
  }

 private:
  struct Slot {
    uint32_t tag = 0;
    uint32_t entry = 0;
  };
  std::vector<Slot> slots_;
  unsigned shift_ = 0;
};

constexpr uint64_t mix(uint64_t x) {
  x *= 0x9E3779B97F4A7C15;
  return x ^ (x >> 29);
}

using Digest = std::array<uint8_t, 32>;

struct DigestKeys {
  using Key = Digest;
  using View = const Digest&;
  static uint64_t hash(View d) {
    uint64_t word;
    std::memcpy(&word, d.data(), 8);
    return mix(word);
  }
  static bool same(View a, View b) { return a == b; }
};

// Publisher names compared as publisher_equal does: ASCII letters in either case.
struct PublisherKeys {
  using Key = std::string;
  using View = std::string_view;
  static uint64_t hash(View s) {
    uint64_t h = s.size();
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      h = mix(h ^ lower(w));
    }
    if (i < s.size()) {
      uint64_t w = 0;
      for (size_t k = 0; i + k < s.size(); ++k) {
        w |= uint64_t{static_cast<uint8_t>(s[i + k])} << (8 * k);
      }
      h = mix(h ^ lower(w));
    }
    return h;
  }
  static bool same(View a, View b) { return publisher_equal(a, b); }

 private:
  // Sets bit 5 of each byte 'A'..'Z' of `w`, eight bytes at once.
  static uint64_t lower(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101, kHighs = kOnes * 0x80;
    const uint64_t low7 = w & ~kHighs;
    const uint64_t upper =
        (low7 + kOnes * (0x80 - 'A')) & ~(low7 + kOnes * (0x80 - 'Z' - 1)) & ~w & kHighs;
    return w | upper >> 2;
  }
};

// The picks of the rules that match a subject by one key (a digest, a publisher name).
template <typename Keys>
class PicksByKey {
 public:
  explicit PicksByKey(size_t rules) : slots_(rules) {}

  void add(typename Keys::View key, const Rule& rule, uint32_t order) {
    const uint64_t hash = Keys::hash(key);
    uint32_t e = find(hash, key);
    if (e == kNone) {
      e = static_cast<uint32_t>(groups_.size());
      groups_.push_back({typename Keys::Key(key), {}});
      slots_.insert(hash, e);
    }
    groups_[e].picks.add(rule, order);
  }

  const Picks* find(typename Keys::View key) const {
    if (groups_.empty()) return nullptr;
    const uint32_t e = find(Keys::hash(key), key);
    return e == kNone ? nullptr : &groups_[e].picks;
  }

 private:
  uint32_t find(uint64_t hash, typename Keys::View key) const {
    return slots_.find(hash, [&](uint32_t e) { return Keys::same(groups_[e].key, key); });
  }

  struct Group {
    typename Keys::Key key;
    Picks picks;
  };
  SlotTable slots_;
  std::vector<Group> groups_;
};

// A path byte as the key of a path rule sees it: '\\' as '/' and ASCII letters in lower case.
// glob_match compares the literal bytes of a pattern under that folding or a finer one, so a
// path it matches agrees with the pattern's key under this folding.
constexpr uint8_t fold_key(uint8_t c) {
  return c == '\\' ? '/' : (c >= 'A' && c <= 'Z' ? c | 0x20 : c);
}

struct PathRule {
  std::string pattern;
  int32_t priority;
  uint32_t order;
  Surface surface;
  Decision action;
};

// Path rules filed under a literal key: the bytes before the pattern's first wildcard ('*' or
// '?'), which every path it matches begins with, or (`from_end`) the bytes after its last
// wildcard, which every path it matches ends with, taken from the end. Keys are folded and
// cut to kKeyCap bytes (a shorter key is as sound, only less selective). A path is looked up
// by hashing its folded first (last) bytes at each length some key has, in one table.
class KeyedPaths {
 public:
  static constexpr size_t kKeyCap = 256;

  explicit KeyedPaths(bool from_end) : from_end_(from_end) {}

  // The key of a head or tail text.
  std::string key_of(std::string_view text) const {
    std::string key(std::min(text.size(), kKeyCap), '\0');
    fold_into(text, key.size(), reinterpret_cast<uint8_t*>(key.data()));
    return key;
  }

  // Files the rules; each element's key comes from key_of and is not empty.
  void build(std::vector<std::pair<std::string, PathRule>> filed) {
    if (filed.empty()) return;
    std::sort(filed.begin(), filed.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : a.second.order < b.second.order;
    });
    size_t distinct = 0;
    for (size_t i = 0; i < filed.size(); ++i) {
      distinct += i == 0 || filed[i].first != filed[i - 1].first;
    }
    slots_ = SlotTable(distinct);
    const unsigned filter_bits = std::max(slots_.bits() + 3, 6u);  // 16 bits a key at least
    filter_.assign(size_t{1} << (filter_bits - 6), 0);
    filter_shift_ = 64 - filter_bits;
    std::array<bool, kKeyCap + 1> has_length{};
    for (auto& [key, rule] : filed) {
      if (groups_.empty() || key_of(groups_.back()) != key) {
        std::array<uint8_t, kKeyCap + 8> padded{};
        std::memcpy(padded.data(), key.data(), key.size());
        const uint64_t hash = PrefixHasher(padded.data()).at(key.size());
        slots_.insert(hash, static_cast<uint32_t>(groups_.size()));
        const size_t bit = filter_bit(hash);
        filter_[bit / 64] |= uint64_t{1} << (bit % 64);
        has_length[key.size()] = true;
        groups_.push_back({static_cast<uint32_t>(keys_.size()), static_cast<uint32_t>(key.size()),
                           static_cast<uint32_t>(rules_.size()), 0});
        keys_ += key;
      }
      rules_.push_back(std::move(rule));
      groups_.back().end = static_cast<uint32_t>(rules_.size());
    }
    for (size_t n = 1; n <= kKeyCap; ++n) {
      if (has_length[n]) lengths_.push_back(static_cast<uint16_t>(n));
    }
  }

  // Calls `on(rule)` for every rule whose key begins (ends) `path` once folded.
  template <typename F>
  void for_each_candidate(std::string_view path, F&& on) const {
    if (lengths_.empty() || path.size() < lengths_.front()) return;
    const size_t n = std::min<size_t>(path.size(), lengths_.back());
    std::array<uint8_t, kKeyCap + 8> folded;
    fold_into(path, n, folded.data());
    std::memset(folded.data() + n, 0, 8);
    PrefixHasher hasher(folded.data());
    for (const uint16_t length : lengths_) {
      if (length > n) break;
      const uint64_t hash = hasher.at(length);
      const size_t bit = filter_bit(hash);
      if ((filter_[bit / 64] >> (bit % 64) & 1) == 0) continue;
      const uint32_t g = slots_.find(hash, [&](uint32_t e) {
        return groups_[e].length == length &&
               std::memcmp(keys_.data() + groups_[e].key, folded.data(), length) == 0;
      });
      if (g == kNone) continue;
      for (uint32_t r = groups_[g].first; r < groups_[g].end; ++r) on(rules_[r]);
    }
  }

 private:
  struct Group {
    uint32_t key;     // offset in keys_
    uint32_t length;  // of the key
    uint32_t first;   // the group's rules are rules_[first .. end)
    uint32_t end;
  };

  // Hashes of the prefixes of a folded text, a word at a time: the words before a prefix's
  // last partial word are mixed once, in order, however many prefixes are asked for.
  class PrefixHasher {
   public:
    explicit PrefixHasher(const uint8_t* text) : text_(text) {}
    // The hash of the first `length` bytes; lengths come in increasing order.
    uint64_t at(size_t length) {
      for (; words_ < length / 8; ++words_) state_ = mix(state_ ^ word(words_ * 8, 8));
      return mix(mix(state_ ^ word(words_ * 8, length % 8)) ^ length);
    }

   private:
    // The `bytes` (0 to 8) bytes at `at`; the text is readable 8 bytes on from there.
    uint64_t word(size_t at, size_t bytes) const {
      if (bytes == 0) return 0;
      uint64_t w;
      std::memcpy(&w, text_ + at, 8);
      const unsigned drop = 64 - 8 * static_cast<unsigned>(bytes);
      if constexpr (std::endian::native == std::endian::little) return w << drop >> drop;
      return w >> drop << drop;
    }
    const uint8_t* text_;
    uint64_t state_ = 0;
    size_t words_ = 0;
  };

  // The filter's bit for a hash, from other bits than the slot's, so the two sieve apart.
  size_t filter_bit(uint64_t hash) const { return (hash * 0xD6E8FEB86659FD93) >> filter_shift_; }

  std::string_view key_of(const Group& g) const { return {keys_.data() + g.key, g.length}; }

  // The first `n` bytes of `text` (its last, in reverse, when from_end_) folded into `out`.
  void fold_into(std::string_view text, size_t n, uint8_t* out) const {
    for (size_t i = 0; i < n; ++i) {
      out[i] = fold_key(static_cast<uint8_t>(from_end_ ? text[text.size() - 1 - i] : text[i]));
    }
  }

  bool from_end_;
  std::vector<uint16_t> lengths_;  // the distinct key lengths, increasing
  SlotTable slots_{0};
  // One bit per key hash: a compact first test that most lengths of a path fail.
  std::vector<uint64_t> filter_;
  unsigned filter_shift_ = 0;
  std::vector<Group> groups_;
  std::string keys_;
  std::vector<PathRule> rules_;
};

}  // namespace

std::string_view serialized_name(Reason r) { return kReasonNames[static_cast<size_t>(r)]; }

std::string_view display_name(Reason r) { return kReasonDisplay[static_cast<size_t>(r)]; }

std::optional<Reason> parse_reason(std::string_view name) {
  for (size_t i = 0; i < kReasonNames.size(); ++i) {
    if (kReasonNames[i] == name) return static_cast<Reason>(i);
  }
  return std::nullopt;
}

Verdict evaluate(const policy::PolicyDoc& policy, const EvalSubject& subject) {
  if (subject.is_file_path && !policy::path_is_canonical(subject.path)) {
    return finish(policy.mode, Decision::Deny, Reason::NonCanonicalPath, nullptr);
  }

  const Rule* best_allow = nullptr;
  const Rule* best_deny = nullptr;
  const bool has_publisher = subject.publisher.has_value() && subject.publisher_verified;

  for (const Rule& rule : policy.rules) {
    // The match tests come before the surface test only to keep the common miss on one cache
    // line; both must hold, so the order changes nothing.
    bool matched = false;
    switch (rule.match.kind) {
      case Match::Kind::Hash:
        matched = subject.sha256.has_value() &&
                  std::memcmp(subject.sha256->data(), rule.match.hash.data(), 32) == 0 &&
                  surface_applies(rule.surface, subject.surface);
        break;
      case Match::Kind::Publisher:
        matched = has_publisher && publisher_equal(*subject.publisher, rule.match.text) &&
                  surface_applies(rule.surface, subject.surface);
        break;
      case Match::Kind::Path:
        matched = subject.is_file_path && surface_applies(rule.surface, subject.surface) &&
                  policy::glob_match(rule.match.text, subject.path);
        break;
      case Match::Kind::Any:
        matched = surface_applies(rule.surface, subject.surface);
        break;
    }
    if (!matched) continue;
    const Rule*& best = rule.action == Decision::Deny ? best_deny : best_allow;
    if (best == nullptr || rule.priority > best->priority) best = &rule;
  }

  if (best_deny != nullptr) {
    return finish(policy.mode, Decision::Deny, Reason::DenyRule, &best_deny->id);
  }
  if (best_allow != nullptr) {
    return finish(policy.mode, Decision::Allow, Reason::AllowRule, &best_allow->id);
  }
  const Decision d = policy.default_decision;
  return finish(policy.mode, d, d == Decision::Deny ? Reason::DefaultDeny : Reason::DefaultAllow,
                nullptr);
}

struct PolicyIndex::Tables {
  Mode mode;
  Decision default_decision;
  std::vector<std::string> ids;  // by position in the policy
  Picks any;
  PicksByKey<DigestKeys> digests;
  PicksByKey<PublisherKeys> publishers;
  KeyedPaths heads{false};
  KeyedPaths tails{true};
  std::vector<PathRule> unkeyed;  // patterns beginning and ending with a wildcard

  explicit Tables(const policy::PolicyDoc& policy)
      : mode(policy.mode),
        default_decision(policy.default_decision),
        digests(count(policy, Match::Kind::Hash)),
        publishers(count(policy, Match::Kind::Publisher)) {
    OSTREM_CHECK(policy.rules.size() < kNone);
    ids.reserve(policy.rules.size());
    std::vector<std::pair<std::string, PathRule>> by_head, by_tail;
    for (size_t i = 0; i < policy.rules.size(); ++i) {
      const Rule& r = policy.rules[i];
      const auto order = static_cast<uint32_t>(i);
      ids.push_back(r.id);
      switch (r.match.kind) {
        case Match::Kind::Hash:
          digests.add(r.match.hash, r, order);
          break;
        case Match::Kind::Publisher:
          publishers.add(r.match.text, r, order);
          break;
        case Match::Kind::Any:
          any.add(r, order);
          break;
        case Match::Kind::Path: {
          const std::string_view pattern = r.match.text;
          PathRule rule{r.match.text, r.priority, order, r.surface, r.action};
          // A pattern without wildcards is its own head and tail.
          const std::string_view head = pattern.substr(0, pattern.find_first_of("*?"));
          const size_t last = pattern.find_last_of("*?");
          const std::string_view tail =
              last == std::string_view::npos ? pattern : pattern.substr(last + 1);
          if (!head.empty() && head.size() >= tail.size()) {
            by_head.emplace_back(heads.key_of(head), std::move(rule));
          } else if (!tail.empty()) {
            by_tail.emplace_back(tails.key_of(tail), std::move(rule));
          } else {
            unkeyed.push_back(std::move(rule));
          }
          break;
        }
      }
    }
    heads.build(std::move(by_head));
    tails.build(std::move(by_tail));
  }

  static size_t count(const policy::PolicyDoc& policy, Match::Kind kind) {
    return std::count_if(policy.rules.begin(), policy.rules.end(),
                         [kind](const Rule& r) { return r.match.kind == kind; });
  }
};

PolicyIndex::PolicyIndex(const policy::PolicyDoc& policy)
    : tables_(std::make_unique<const Tables>(policy)) {}

PolicyIndex::~PolicyIndex() = default;

Verdict PolicyIndex::evaluate(const EvalSubject& subject) const {
  const Tables& t = *tables_;
  if (subject.is_file_path && !policy::path_is_canonical(subject.path)) {
    return finish(t.mode, Decision::Deny, Reason::NonCanonicalPath, nullptr);
  }

  const auto surface = static_cast<size_t>(subject.surface);
  Pick allow, deny;
  auto take = [&](const Picks& picks) {
    allow.offer(picks.by_surface[surface][static_cast<size_t>(Decision::Allow)]);
    deny.offer(picks.by_surface[surface][static_cast<size_t>(Decision::Deny)]);
  };
  take(t.any);
  if (subject.sha256) {
    if (const Picks* picks = t.digests.find(*subject.sha256)) take(*picks);
  }
  if (subject.publisher && subject.publisher_verified) {
    if (const Picks* picks = t.publishers.find(*subject.publisher)) take(*picks);
  }
  if (subject.is_file_path) {
    // Only a rule that would change the outcome is matched: no allow rule once a deny rule
    // matched, and none that cannot outrank the best of its action.
    auto consider = [&](const PathRule& r) {
      if (!surface_applies(r.surface, subject.surface)) return;
      if (r.action == Decision::Allow && !deny.empty()) return;
      Pick& best = r.action == Decision::Deny ? deny : allow;
      if (best.yields_to(r.priority, r.order) && policy::glob_match(r.pattern, subject.path)) {
        best = {r.priority, r.order};
      }
    };
    t.heads.for_each_candidate(subject.path, consider);
    t.tails.for_each_candidate(subject.path, consider);
    for (const PathRule& r : t.unkeyed) consider(r);
  }

  if (!deny.empty()) return finish(t.mode, Decision::Deny, Reason::DenyRule, &t.ids[deny.order]);
  if (!allow.empty()) {
    return finish(t.mode, Decision::Allow, Reason::AllowRule, &t.ids[allow.order]);
  }
  const Decision d = t.default_decision;
  return finish(t.mode, d, d == Decision::Deny ? Reason::DefaultDeny : Reason::DefaultAllow,
                nullptr);
}

}  // namespace ostrem_core::engine
