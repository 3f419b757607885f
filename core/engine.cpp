#include "core/engine.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>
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

using Digest = std::array<uint8_t, 32>;

// Open addressing with linear probing over the distinct digests of the hash rules.
class DigestTable {
 public:
  explicit DigestTable(const std::vector<Rule>& rules) {
    size_t count = 0;
    for (const Rule& r : rules) count += r.match.kind == Match::Kind::Hash;
    if (count == 0) return;
    unsigned bits = 1;
    while ((size_t{1} << bits) < 2 * count) ++bits;
    shift_ = 64 - bits;
    slots_.assign(size_t{1} << bits, 0);
    for (size_t i = 0; i < rules.size(); ++i) {
      const Rule& r = rules[i];
      if (r.match.kind != Match::Kind::Hash) continue;
      uint32_t& slot = slots_[probe(r.match.hash)];
      if (slot == 0) {
        groups_.push_back({r.match.hash, {}});
        slot = static_cast<uint32_t>(groups_.size());
      }
      groups_[slot - 1].picks.add(r, static_cast<uint32_t>(i));
    }
  }

  const Picks* find(const Digest& digest) const {
    if (slots_.empty()) return nullptr;
    const uint32_t slot = slots_[probe(digest)];
    return slot == 0 ? nullptr : &groups_[slot - 1].picks;
  }

 private:
  struct Group {
    Digest digest;
    Picks picks;
  };

  // The slot holding `digest`, or the empty slot where it would go. The table is never full.
  size_t probe(const Digest& digest) const {
    uint64_t word;
    std::memcpy(&word, digest.data(), 8);
    const size_t mask = slots_.size() - 1;
    for (size_t i = (word * 0x9E3779B97F4A7C15) >> shift_;; i = (i + 1) & mask) {
      const uint32_t slot = slots_[i];
      if (slot == 0 || groups_[slot - 1].digest == digest) return i;
    }
  }

  std::vector<Group> groups_;
  std::vector<uint32_t> slots_;  // group number + 1, 0 when empty
  unsigned shift_ = 0;
};

// Publisher names compared as publisher_equal does: ASCII letters in either case.
struct FoldedHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    uint64_t h = 0xcbf29ce484222325;
    for (char c : s) {
      const auto b = static_cast<uint8_t>(c);
      h = (h ^ (b >= 'A' && b <= 'Z' ? b | 0x20 : b)) * 0x100000001b3;
    }
    return static_cast<size_t>(h);
  }
};
struct FoldedEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return publisher_equal(a, b); }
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
// wildcard, which every path it matches ends with, read backwards. Keys are folded. The keys
// are kept sorted with, for each, the longest other key that begins it, so the keys that
// begin a path are found by one binary search and a walk up those links.
class KeyedPaths {
 public:
  explicit KeyedPaths(bool from_end) : from_end_(from_end) {}

  std::string key_of(std::string_view text) const {
    std::string key(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i) key[i] = static_cast<char>(fold_key(at(text, i)));
    return key;
  }

  // Files the rules; each element's key comes from key_of.
  void build(std::vector<std::pair<std::string, PathRule>> filed) {
    std::sort(filed.begin(), filed.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : a.second.order < b.second.order;
    });
    std::vector<uint32_t> chain;  // the keys that begin the current one, shortest first
    for (auto& [key, rule] : filed) {
      if (keys_.empty() || keys_.back() != key) {
        while (!chain.empty() && !key.starts_with(keys_[chain.back()])) chain.pop_back();
        parent_.push_back(chain.empty() ? kNone : chain.back());
        chain.push_back(static_cast<uint32_t>(keys_.size()));
        keys_.push_back(std::move(key));
        first_.push_back(static_cast<uint32_t>(rules_.size()));
      }
      rules_.push_back(std::move(rule));
    }
    first_.push_back(static_cast<uint32_t>(rules_.size()));
  }

  // Calls `on(rule)` for every rule whose key begins (ends) `path` once folded.
  template <typename F>
  void for_each_candidate(std::string_view path, F&& on) const {
    if (keys_.empty()) return;
    // The last key not above the path: every key that begins the path begins that key too.
    const auto above = std::upper_bound(
        keys_.begin(), keys_.end(), path,
        [this](std::string_view p, const std::string& key) { return compare(key, p) > 0; });
    if (above == keys_.begin()) return;
    uint32_t k = static_cast<uint32_t>(above - keys_.begin() - 1);
    const size_t common = common_length(keys_[k], path);
    while (k != kNone && keys_[k].size() > common) k = parent_[k];
    for (; k != kNone; k = parent_[k]) {
      for (uint32_t r = first_[k]; r < first_[k + 1]; ++r) on(rules_[r]);
    }
  }

 private:
  uint8_t at(std::string_view text, size_t i) const {
    return static_cast<uint8_t>(from_end_ ? text[text.size() - 1 - i] : text[i]);
  }

  // Byte order of `key` against the folded `path`.
  int compare(std::string_view key, std::string_view path) const {
    const size_t n = std::min(key.size(), path.size());
    for (size_t i = 0; i < n; ++i) {
      const auto a = static_cast<uint8_t>(key[i]), b = fold_key(at(path, i));
      if (a != b) return a < b ? -1 : 1;
    }
    return key.size() < path.size() ? -1 : key.size() > path.size() ? 1 : 0;
  }

  size_t common_length(std::string_view key, std::string_view path) const {
    const size_t n = std::min(key.size(), path.size());
    size_t i = 0;
    while (i < n && static_cast<uint8_t>(key[i]) == fold_key(at(path, i))) ++i;
    return i;
  }

  bool from_end_;
  std::vector<std::string> keys_;
  std::vector<uint32_t> parent_;
  std::vector<uint32_t> first_;  // the rules of key k are rules_[first_[k] .. first_[k + 1])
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
  DigestTable digests;
  std::unordered_map<std::string, Picks, FoldedHash, FoldedEqual> publishers;
  KeyedPaths heads{false};
  KeyedPaths tails{true};
  std::vector<PathRule> unkeyed;  // patterns beginning and ending with a wildcard

  explicit Tables(const policy::PolicyDoc& policy)
      : mode(policy.mode), default_decision(policy.default_decision), digests(policy.rules) {
    OSTREM_CHECK(policy.rules.size() < kNone);
    ids.reserve(policy.rules.size());
    std::vector<std::pair<std::string, PathRule>> by_head, by_tail;
    for (size_t i = 0; i < policy.rules.size(); ++i) {
      const Rule& r = policy.rules[i];
      const auto order = static_cast<uint32_t>(i);
      ids.push_back(r.id);
      switch (r.match.kind) {
        case Match::Kind::Hash:
          break;
        case Match::Kind::Publisher:
          publishers[r.match.text].add(r, order);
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
    if (auto it = t.publishers.find(*subject.publisher); it != t.publishers.end()) take(it->second);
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
