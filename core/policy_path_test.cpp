/*
 * Checks the three path functions against tables of hand-picked inputs, then checks glob_match
 * against a slow reference on random ones. CaseGenerator makes a pattern and a path,
 * ReferenceMatcher decides from the written meaning whether they match, and glob_match must agree.
 * Both sides take Windows mode from the path, never from the pattern. Each random test also counts
 * its matches, because two matchers that agree only on failures would prove little. The seeds are
 * constants, so a failing case comes back on the next run of the same build.
 */
#include "core/policy_path.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ostrem_core::policy {
namespace {

using namespace std::string_literals;

TEST(IsWindowsPath, DriveAndUncOnly) {
  struct Case {
    std::string path;
    bool windows;
  };
  // '@' and '[' are the ASCII neighbours of 'A' and 'Z', so those two rows catch a letter range
  // that is one too wide. "\\/x" shows that a mixed pair of separators does not begin a UNC path.
  const Case cases[] = {
      {"C:", false},        {"c:/x", true},       {"C:\\", true},   {"z:\\a", true},
      {"\\\\", true},       {"\\\\server", true}, {"C:foo", false}, {"//server", false},
      {"\\Windows", false}, {"\\/x", false},      {"1:\\x", false}, {"/usr/bin", false},
      {"", false},          {"\\", false},        {"@:\\x", false}, {"[:\\x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_windows_path(c.path), c.windows) << c.path;
}

TEST(GlobMatch, Table) {
  struct Case {
    std::string pattern;
    std::string path;
    bool match;
  };
  // The rows with "\0" need the s suffix: built from a plain literal, both strings would end at
  // the NUL and compare "a" with "a", which matches. In "ab*ba" against "aba" the fixed ends need
  // four bytes and the path has three, so they may not share the 'b' or an 'a'.
  const Case cases[] = {
      {"/usr/bin/*", "/usr/bin/ls", true},
      {"/usr/bin/*", "/usr/bin/x/ls", false},
      {"/usr/**", "/usr/bin/x/ls", true},
      {"/usr/**/ls", "/usr/ls", false},  // both separators around ** are literal
      {"/usr/**/ls", "/usr/x/ls", true},
      {"/usr/**/ls", "/usr/x/y\\ls", true},
      {"/usr/bin/?s", "/usr/bin/ls", true},
      {"/a?b", "/a/b", false},
      {"/a?b", "/a\\b", false},
      {"C:\\Windows\\*.exe", "c:/windows/NOTEPAD.EXE", true},  // Windows mode from the path
      {"C:\\Windows\\*.exe", "C:\\Windows\\sub\\x.exe", false},
      {"C:\\Windows\\**.exe", "C:\\Windows\\sub\\x.EXE", true},
      {"/opt/App/*", "/opt/app/x", false},  // POSIX paths compare case-sensitively
      {"c:\\windows\\*", "/c:/windows/x", false},
      {"\\\\SRV\\share\\*", "\\\\srv\\SHARE\\t.exe", true},  // UNC folds too
      {"//SRV/share/*", "//srv/share/t", false},             // two forward slashes are POSIX
      {"*", "", true},
      {"*", "abc", true},
      {"*", "a/c", false},
      {"**", "a/c", true},
      {"***", "", true},
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      {"a*b*c", "ac", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axx/byyc", false},
      {"a**b*c", "ax/xbyyc", true},
      {"a**", "a/b/c", true},
      {"a*", "a/b", false},
      {"*b", "ab", true},
      {"*b", "b", true},
      {"*ab", "b", false},  // the tail cannot overlap the head
      {"ab*ba", "aba", false},
      {"ab*ba", "abba", true},
      {"C:\\D\xC3\xA9\\*", "c:\\D\xC3\x89\\x", false},  // only ASCII letters fold
      {"C:\\D\xC3\xA9\\*", "c:\\d\xC3\xA9\\x", true},
      {"?", "\xC3\xA9", false},  // '?' is one byte, not one character
      {"??", "\xC3\xA9", true},
      {"/x/*?*", "/x/", false},
      {"/x/*?*", "/x/a", true},
      {"/*/*/*", "/a/b/c", true},
      {"/*/*/*", "/a/b", false},
      {"/*/*/*", "/a//c", true},
      {"*/*", "/", true},
      {"*.exe", "a.exe.exe", true},
      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", true},
      {"*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"[ab]{c}", "[ab]{c}", true},  // no bracket classes or braces
      {"[ab]", "a", false},
      {"a\0b*"s, "a\0bc"s, true},  // NUL is an ordinary byte here
      {"a\0b*"s, "a\0c"s, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.path), c.match) << c.pattern << " vs " << c.path;
  }
}

TEST(GlobMatch, WithoutStarsOnlySameLength) {
  EXPECT_TRUE(glob_match("/usr/bin/ls", "/usr/bin/ls"));
  EXPECT_TRUE(glob_match("/usr\\bin/l?", "\\usr/bin\\ls"));
  EXPECT_FALSE(glob_match("/usr/bin/ls", "/usr/bin/lss"));
  EXPECT_FALSE(glob_match("/usr/bin/ls", "/usr/bin/l"));
  EXPECT_FALSE(glob_match("/usr/bin/l?", "/usr/bin/l"));
}

TEST(GlobMatch, LongMiddlesCrossWordBoundaries) {
  // Middles of 64 bytes and more use several words per mask: check positions that cross.
  for (size_t n : {62u, 63u, 64u, 65u, 127u, 128u, 129u, 200u, 700u}) {
    std::string body(n, 'x');
    std::string pattern = "/*" + body + "*/";
    EXPECT_TRUE(glob_match(pattern, "/q" + body + "q/")) << n;
    EXPECT_TRUE(glob_match(pattern, "/" + body + "/")) << n;
    // One byte less than the body leaves no run of n 'x' bytes, so this must fail even though both
    // ends still match.
    EXPECT_FALSE(glob_match(pattern, fmt::format("/{}/", body.substr(1)))) << n;
    // The last '/' of the pattern takes the last '/' of the path, which leaves "q/q" to the second
    // star, and a single star cannot cross the separator in it.
    EXPECT_FALSE(glob_match(pattern, "/q" + body + "/q/")) << n;
    std::string dbl = "/**" + body + "**/";
    EXPECT_TRUE(glob_match(dbl, "/a/b" + body + "c/d/")) << n;
  }
}

TEST(GlobMatch, SixteenStarsAgainstLongFailingPath) {
  std::string pattern = "/";
  for (int i = 0; i < 16; ++i) pattern += "*a";
  std::string path = "/" + std::string(5000, 'a') + "b";
  // Only the last byte differs, so a matcher that tried every way to share 5000 'a' bytes among
  // the stars would not finish in reasonable time.
  EXPECT_FALSE(glob_match(pattern + "c", path));
  path.back() = 'a';
  EXPECT_TRUE(glob_match(pattern, path));
  // Ending in a star, this pattern has no fixed tail that could reject the path early; the missing
  // 'c' has to be found by the search through the middle.
  EXPECT_FALSE(glob_match(pattern + "*c*", path));
}

TEST(PathIsCanonical, Table) {
  struct Case {
    std::string path;
    bool canonical;
  };
  // The short-name rows fix the limits: "PROGRA~1" has a stem of 8 bytes and is refused,
  // "ABCDEFG~1" has 9 and passes. Digits must follow the last '~' up to the end of the stem, so
  // "a~b~12" is refused while "a~1~b" passes. C2 B9, C2 B2 and C2 B3 are the UTF-8 superscripts
  // one, two and three, which count as digits after COM or LPT; C2 B4 is not a digit.
  const Case cases[] = {
      {"", false},
      {"/", false},
      {"/usr/bin/", false},
      {"/usr//bin", false},
      {"/usr/./bin", false},
      {"/usr/../bin", false},
      {"/usr/bin.", false},
      {"/usr/bin ", false},
      {"/usr/bin/ls", true},
      {"ls", true},
      {"bin/tool", true},
      {"bin//tool", false},
      {".", false},
      {"..", false},
      {"/tmp/a\\..\\b", false},  // the backslash splits a POSIX path too
      {"/usr/bin\\", false},
      {"/usr/bin/ls\0x"s, false},
      {"\0"s, false},
      {"C:", true},
      {"C:\\", false},
      {"C:/", false},
      {"C:\\Windows", true},
      {"c:/windows/system32/cmd.exe", true},
      {"C:Windows", false},
      {"\\Windows", false},
      {"\\", false},
      {"\\\\", false},
      {"\\\\server", false},
      {"\\\\server\\", false},
      {"\\\\server\\share", true},
      {"\\\\server/share/x.exe", true},
      {"\\\\server\\\\share", false},
      {"\\\\?\\C:\\x", false},  // '?' is reserved
      {"\\\\.\\pipe", false},
      {"C:\\a:b", false},
      {"C:\\a\x1f", false},
      {"C:\\a\"b", false},
      {"C:\\a*b", false},
      {"C:\\a<b", false},
      {"C:\\a>b", false},
      {"C:\\a|b", false},
      {"/tmp/a:b|c", true},  // reserved characters are a Windows rule
      {"C:\\con.txt", false},
      {"C:\\con  .log", false},
      {"C:\\CONOUT$", false},
      {"C:\\conin$", false},
      {"C:\\Lpt3", false},
      {"C:\\x\\nul", false},
      {"C:\\PRN", false},
      {"C:\\aux.c", false},
      {"C:\\COM0", false},
      {"C:\\COM\xC2\xB9", false},
      {"C:\\lpt\xC2\xB2.txt", false},
      {"C:\\COM\xC2\xB3", false},
      {"C:\\COM\xC2\xB4", true},
      {"C:\\COM10", true},
      {"C:\\CONX", true},
      {"C:\\COM", true},
      {"C:\\ CON", true},
      {"\\\\srv\\CON", false},
      {"C:\\PROGRA~1\\x", false},
      {"C:\\A~12.TXT", false},
      {"C:\\~1", true},
      {"C:\\AB~", true},
      {"C:\\AB~1X", true},
      {"C:\\ABCDEFG~1", true},  // stem of 9 bytes
      {"C:\\A~1.TEXT", true},   // extension of 4 bytes
      {"C:\\A~1.tar.gz", true},
      {"C:\\A~1.", false},  // trailing dot
      {"C:\\a~b", true},
      {"C:\\a~1~b", true},
      {"C:\\a~b~12", false},
      {"/tmp/con", true},  // device names are a Windows rule
      {"/tmp/PROGRA~1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_is_canonical(c.path), c.canonical) << c.path;
}

// The matcher's meaning, written as directly as possible: recursive, memoised on the two
// positions so that inputs of a few hundred bytes stay cheap.
class ReferenceMatcher {
 public:
  // Both texts are kept as views, so the strings must outlive the matcher. The table has one row
  // and one column more than the lengths, since "pattern used up" and "path used up" are positions
  // too; -1 marks a cell not yet computed.
  ReferenceMatcher(std::string_view pattern, std::string_view path)
      : pattern_(pattern),
        path_(path),
        windows_(is_windows_path(path)),
        memo_((pattern.size() + 1) * (path.size() + 1), -1) {}

  bool match() { return at(0, 0); }

 private:
  static bool sep(char c) { return c == '/' || c == '\\'; }

  // The order matters: '?' is settled first, and separators come before the equality test so that
  // '/' also accepts '\'. A '*' never arrives here because compute() handles it.
  bool same(char p, char c) const {
    if (p == '?') return !sep(c);
    if (sep(p)) return sep(c);
    if (p == c) return true;
    auto lower = [](char x) { return x >= 'A' && x <= 'Z' ? static_cast<char>(x + 32) : x; };
    auto letter = [&](char x) { return lower(x) >= 'a' && lower(x) <= 'z'; };
    return windows_ && letter(p) && lower(p) == lower(c);
  }

  // The reference into memo_ stays valid during the recursion because the vector is never resized.
  // Every nested call has a larger i, so a cell is never asked for while it is being computed, and
  // the depth is bounded by the pattern length.
  bool at(size_t i, size_t j) {
    int8_t& m = memo_[i * (path_.size() + 1) + j];
    if (m < 0) m = compute(i, j);
    return m;
  }

  bool compute(size_t i, size_t j) {
    if (i == pattern_.size()) return j == path_.size();
    if (pattern_[i] != '*')
      return j < path_.size() && same(pattern_[i], path_[j]) && at(i + 1, j + 1);
    // The whole run is taken as one wildcard; its length only decides whether separators may be
    // crossed.
    size_t run = 0;
    while (i + run < pattern_.size() && pattern_[i + run] == '*') ++run;
    for (size_t k = j;; ++k) {
      if (at(i + run, k)) return true;
      if (k == path_.size() || (run == 1 && sep(path_[k]))) return false;
    }
  }

  std::string_view pattern_, path_;
  bool windows_;
  std::vector<int8_t> memo_;
};

// Random patterns and paths over a small alphabet, plus paths made from the pattern by
// expanding its wildcards, so that matches are frequent.
class CaseGenerator {
 public:
  explicit CaseGenerator(uint32_t seed) : rng_(seed) {}

  std::string pattern(size_t max_len) {
    static constexpr char kAlphabet[] = "aAbB./\\*?*x";
    std::string p = prefix();
    const size_t n = pick(max_len + 1);
    // sizeof counts the closing NUL, hence the - 1. '*' stands twice in the alphabet, so two of
    // eleven picks give a star and runs of stars turn up often.
    for (size_t i = 0; i < n; ++i) p += kAlphabet[pick(sizeof kAlphabet - 1)];
    return p;
  }

  std::string path(size_t max_len) {
    static constexpr char kAlphabet[] = "aAbB./\\x";
    std::string p = prefix();
    const size_t n = pick(max_len + 1);
    for (size_t i = 0; i < n; ++i) p += kAlphabet[pick(sizeof kAlphabet - 1)];
    return p;
  }

  // A path the pattern probably matches: wildcards expanded, with about one change in
  // `rarity` places (a separator under a single star, a flipped letter case or separator, a
  // dropped byte).
  std::string expand(std::string_view pattern, size_t rarity = 8) {
    // The separators come last, so picking among the first 5 bytes gives none and picking among
    // all 7 allows them. The literal used for '?' below is arranged the same way with 4 and 5.
    static constexpr char kFill[] = "aAbx./\\";
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
      const char c = pattern[i];
      const bool change = pick(rarity) == 0;
      if (c == '*') {
        // Looking at both neighbours makes each star of a run count as double, including the last.
        // Each star adds 0 to 3 bytes, so "**" expands to at most 6.
        const bool dbl =
            (i + 1 < pattern.size() && pattern[i + 1] == '*') || (i > 0 && pattern[i - 1] == '*');
        const size_t n = pick(4);
        for (size_t k = 0; k < n; ++k) out += kFill[pick(dbl || change ? 7 : 5)];
      } else if (c == '?') {
        out += "aBx./"[pick(change ? 5 : 4)];
      } else if (change && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) {
        // Bit 0x20 separates the cases of an ASCII letter: 'a' is 0x61 and 'A' is 0x41. The flip
        // should keep a match on Windows paths and usually breaks it on others.
        out += static_cast<char>(c ^ 0x20);
      } else if (change && (c == '/' || c == '\\')) {
        out += static_cast<char>(c == '/' ? '\\' : '/');
      } else if (change && pick(2) == 0) {
        // Letters and separators chosen for change were handled above, so only other bytes, such
        // as '.' or ':', can be dropped.
        continue;
      } else {
        out += c;
      }
    }
    return out;
  }

  // n must be at least 1; zero would wrap n - 1 to the largest size_t.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  // Neither alphabet contains ':', so drive paths, and with them most case folding, depend on this
  // prefix. Three of the six outcomes begin a Windows path.
  std::string prefix() {
    switch (pick(6)) {
      case 0:
        return "C:\\";
      case 1:
        return "c:/";
      case 2:
        return "\\\\";
      case 3:
        return "/";
      default:
        return "";
    }
  }

  std::mt19937 rng_;
};

TEST(GlobMatch, AgreesWithReferenceOnShortInputs) {
  CaseGenerator gen(20240601);
  size_t matches = 0;
  for (int i = 0; i < 150000; ++i) {
    const std::string pattern = gen.pattern(10);
    // About half the paths are grown from the pattern and half are unrelated to it, which
    // exercises both near misses and plain mismatches.
    const std::string path = gen.pick(2) ? gen.expand(pattern) : gen.path(10);
    const bool expected = ReferenceMatcher(pattern, path).match();
    matches += expected;
    ASSERT_EQ(glob_match(pattern, path), expected) << "pattern " << pattern << " path " << path;
  }
  EXPECT_GT(matches, 20000u);  // the generator must produce both outcomes in bulk
}

TEST(GlobMatch, AgreesWithReferenceOnLongInputs) {
  // Middles of 64 bytes or more: several mask words, carries between words.
  CaseGenerator gen(7);
  size_t matches = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string pattern = gen.pattern(8) + "*";
    const size_t chunks = 10 + gen.pick(40);
    for (size_t k = 0; k < chunks; ++k) {
      pattern += std::string(1 + gen.pick(8), "abx/"[gen.pick(4)]);
      pattern += "*?*"[gen.pick(3)];
    }
    pattern += gen.pattern(4);
    // These patterns often run to a hundred bytes or more, so the default of one change in 8
    // places would spoil nearly every path. One in 300 leaves many intact and keeps the match
    // count above its floor.
    const std::string path = gen.expand(pattern, 300);
    const bool expected = ReferenceMatcher(pattern, path).match();
    matches += expected;
    ASSERT_EQ(glob_match(pattern, path), expected) << "pattern " << pattern << " path " << path;
  }
  EXPECT_GT(matches, 300u);
}

}  // namespace
}  // namespace ostrem_core::policy
