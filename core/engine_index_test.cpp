// The policy index against the linear pass: the same verdict, field for field.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include "core/engine.hpp"

namespace ostrem_core::engine {
namespace {

using policy::Decision;
using policy::Match;
using policy::Mode;
using policy::PolicyDoc;
using policy::Rule;
using policy::Surface;

using Hash = std::array<uint8_t, 32>;

std::string describe(const EvalSubject& s) {
  std::string out = "path '" + std::string(s.path) + "'";
  out += s.is_file_path ? " file" : " tag";
  out += " surface " + std::string(policy::serialized_name(s.surface));
  if (s.sha256) out += " hash " + std::to_string((*s.sha256)[0]);
  if (s.publisher) out += " publisher '" + std::string(*s.publisher) + "'";
  if (s.publisher_verified) out += " verified";
  return out;
}

// Random policies whose rules collide on purpose: few digests, few publisher names, paths and
// patterns over a small vocabulary with both separators and mixed letter case, a handful of
// priorities, every surface and action.
class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {
    for (size_t i = 0; i < hashes_.size(); ++i) {
      hashes_[i].fill(static_cast<uint8_t>(i));
      hashes_[i][31] = static_cast<uint8_t>(rng_());
    }
  }

  PolicyDoc policy(size_t rules) {
    PolicyDoc p;
    p.policy_id = "diff";
    p.mode = pick<Mode>({Mode::Observe, Mode::Audit, Mode::Enforce});
    p.default_decision = pick<Decision>({Decision::Allow, Decision::Deny});
    p.rules.reserve(rules);
    for (size_t i = 0; i < rules; ++i) {
      Rule r;
      r.id = fmt::format("r{}", i);
      r.action = below(3) == 0 ? Decision::Deny : Decision::Allow;
      r.surface = pick<Surface>({Surface::Exec, Surface::Exec, Surface::Write, Surface::Both});
      r.priority = pick<int32_t>({-1, 0, 0, 1, 2, 5, INT32_MIN, INT32_MAX});
      switch (below(20)) {
        case 0:
          r.match = Match::any();
          break;
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
          r.match = Match::of_hash(hash());
          break;
        case 7:
        case 8:
        case 9:
          r.match = Match::of_publisher(publisher());
          break;
        default:
          r.match = Match::of_path(pattern());
          break;
      }
      p.rules.push_back(std::move(r));
    }
    return p;
  }

  // A subject drawn from the same vocabulary; the text it borrows lives in `storage`.
  EvalSubject subject(std::string& path_storage, std::string& publisher_storage) {
    EvalSubject s;
    path_storage = below(10) == 0 ? noncanonical() : path();
    s.path = path_storage;
    s.is_file_path = below(8) != 0;
    s.surface = pick<Surface>({Surface::Exec, Surface::Exec, Surface::Write, Surface::Both});
    if (below(3) != 0) s.sha256 = below(8) == 0 ? Hash{} : hash();
    if (below(2) == 0) {
      publisher_storage = publisher();
      s.publisher = publisher_storage;
      s.publisher_verified = below(4) != 0;
    }
    return s;
  }

 private:
  size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }

  template <typename T>
  T pick(std::initializer_list<T> options) {
    return options.begin()[below(options.size())];
  }

  Hash hash() { return hashes_[below(hashes_.size())]; }

  // Case variants and near misses of a few names; publisher_equal folds letters only.
  std::string publisher() {
    static const char* const kNames[] = {"Example Corp",  "example corp", "EXAMPLE CORP",
                                         "Example Corp.", "Example@Corp", "Example`Corp",
                                         "Zed Ltd",       "ZED LTD",      "Zed\xC3\xA9 Ltd"};
    std::string name = kNames[below(std::size(kNames))];
    if (below(6) == 0) name += std::string(1, '\0');
    return name;
  }

  std::string segment() {
    static const char* const kSegments[] = {"usr",  "USR", "bin", "Bin", "local", "Program Files",
                                            "app",  "App", "a",   "ab",  "x.exe", "X.EXE",
                                            "tool", "é",   "~1",  "a.b", "Tools", "tools"};
    return kSegments[below(std::size(kSegments))];
  }

  char separator() { return below(3) == 0 ? '\\' : '/'; }

  std::string root() {
    switch (below(7)) {
      case 0:
        return "C:" + std::string(1, separator());
      case 1:
        return "c:" + std::string(1, separator());
      case 2:
        return "\\\\srv\\share" + std::string(1, separator());
      case 3:
        return "";  // relative
      default:
        return "/";
    }
  }

  std::string path() {
    std::string p = root();
    const size_t n = 1 + below(4);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) p += separator();
      p += segment();
    }
    return p;
  }

  std::string noncanonical() {
    static const char* const kBad[] = {"/usr//bin", "/usr/./x", "C:\\a\\..\\b", "/x.",
                                       "",          "C:\\CON",  "\\x",          "C:\\PROGRA~1\\a"};
    return kBad[below(std::size(kBad))];
  }

  // A path with some bytes replaced by wildcards, or a bare wildcard form.
  std::string pattern() {
    switch (below(12)) {
      case 0:
        return pick<const char*>({"*", "**", "?*", "*?", "**/*", "/**", "*/*"});
      case 1:
        return pick<const char*>({"*.exe", "**.EXE", "*\\x.exe", "**/bin/*", "*ab"}) +
               std::string(below(2) == 0 ? "" : "?");
      default:
        break;
    }
    std::string p = path();
    const size_t edits = below(4);
    for (size_t i = 0; i < edits && !p.empty(); ++i) {
      const size_t at = below(p.size() + 1);
      switch (below(4)) {
        case 0:
          p.insert(at, 1, '*');
          break;
        case 1:
          p.insert(at, "**");
          break;
        case 2:
          if (at < p.size()) p[at] = '?';
          break;
        default:
          p.erase(at);
          p += "*";
          break;
      }
    }
    return p;
  }

  std::mt19937_64 rng_;
  std::array<Hash, 12> hashes_;
};

struct Tally {
  size_t by_rule = 0;
  size_t by_default = 0;
  size_t non_canonical = 0;
  std::array<size_t, 4> by_kind{};  // Match::Kind of the deciding rule
};

// Judges `subjects` random subjects with both passes; stops at the first disagreement.
void compare(Generator& gen, const PolicyDoc& p, size_t subjects, Tally& tally) {
  const PolicyIndex index(p);
  std::string path, publisher;
  for (size_t i = 0; i < subjects; ++i) {
    const EvalSubject s = gen.subject(path, publisher);
    const Verdict linear = evaluate(p, s);
    const Verdict indexed = index.evaluate(s);
    ASSERT_EQ(indexed, linear) << describe(s) << " against " << p.rules.size() << " rules";
    if (linear.reason == Reason::NonCanonicalPath) {
      ++tally.non_canonical;
    } else if (linear.rule_id) {
      ++tally.by_rule;
      const size_t n = std::stoul(linear.rule_id->substr(1));
      ++tally.by_kind[static_cast<size_t>(p.rules[n].match.kind)];
    } else {
      ++tally.by_default;
    }
  }
}

TEST(PolicyIndex, SameVerdictAsLinearPassOnRandomPolicies) {
  struct Case {
    size_t policies;
    size_t rules;
    size_t subjects;
  };
  // Many small policies (dense collisions) up to one of the largest size the format allows;
  // the linear pass bounds what an instrumented build can afford at that size.
  const Case cases[] = {
      {300, 12, 200}, {100, 150, 200}, {10, 3000, 300}, {1, 30000, 150}, {1, 100000, 40}};
  Generator gen(20261216);
  Tally tally;
  for (const Case& c : cases) {
    for (size_t i = 0; i < c.policies; ++i) {
      const PolicyDoc p = gen.policy(c.rules);
      compare(gen, p, c.subjects, tally);
      if (HasFatalFailure()) return;
    }
  }
  // The comparison means something only if every outcome and every kind of rule decided.
  EXPECT_GT(tally.by_default, 100u);
  EXPECT_GT(tally.non_canonical, 100u);
  for (size_t kind = 0; kind < tally.by_kind.size(); ++kind) {
    EXPECT_GT(tally.by_kind[kind], 100u) << "rules of kind " << kind << " decided too rarely";
  }
}

// The prefilter's corners, where a literal key could wrongly rule a pattern out.
TEST(PolicyIndex, KeysFoldSeparatorsAndWindowsCaseOnly) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"C:\\Tools\\*", "c:/tools/run.exe", true},        // Windows: letters fold, '/' is '\'
      {"c:/TOOLS/Run.exe", "C:\\Tools\\RUN.EXE", true},  // no wildcard at all
      {"/Usr/bin/*", "/usr/bin/ls", false},              // POSIX paths keep their case
      {"/usr\\bin/*", "/usr/bin/ls", true},              // both separators on POSIX too
      {"**\\RUN.EXE", "C:\\Tools\\run.exe", true},       // keyed by its tail
      {"*.EXE", "/opt/run.exe", false},                  // tail on a POSIX path
      {"/o?t/*", "/opt/x", true},                        // '?' ends the head
      {"/op", "/opt", false},                            // a key that begins the path
      {"/opt/x*", "/opt", false},                        // a key longer than the path
      {"**", "/anything/at/all", true},                  // no key
      {"\\\\srv\\share\\*", "\\\\SRV\\SHARE\\a", true},  // UNC paths fold too
  };
  for (const Case& c : cases) {
    PolicyDoc p;
    p.default_decision = Decision::Deny;
    // Keys that begin one another around the rule under test.
    for (const char* other : {"/", "/o", "/opt/", "/opt/x/y*", "C:", "c:\\tools\\zz*"}) {
      p.rules.push_back(Rule{"other", Decision::Allow, Match::of_path(other), Surface::Exec, 0});
    }
    p.rules.push_back(Rule{"hit", Decision::Allow, Match::of_path(c.pattern), Surface::Exec, 1});
    EvalSubject s;
    s.path = c.path;
    const Verdict linear = evaluate(p, s);
    EXPECT_EQ(linear.rule_id == "hit", c.matches) << c.pattern << " vs " << c.path;
    EXPECT_EQ(PolicyIndex(p).evaluate(s), linear) << c.pattern << " vs " << c.path;
  }
}

}  // namespace
}  // namespace ostrem_core::engine
