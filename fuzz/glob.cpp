// glob_match and path_is_canonical on arbitrary pattern/path pairs. The first two bytes give
// the pattern's length; the rest of the input is split there. Small inputs are also checked
// against a plain dynamic-programming matcher, and the policy index against the linear pass
// on a one-rule policy of the pattern.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/engine.hpp"
#include "core/policy_path.hpp"

namespace {

bool sep(char c) { return c == '/' || c == '\\'; }

bool same(char p, char c, bool windows) {
  if (p == '?') return !sep(c);
  if (sep(p)) return sep(c);
  auto lower = [](char x) { return x >= 'A' && x <= 'Z' ? static_cast<char>(x | 0x20) : x; };
  if (windows && lower(p) >= 'a' && lower(p) <= 'z') return lower(p) == lower(c);
  return p == c;
}

// ok[i][j]: pattern[i..] matches path[j..].
bool reference(std::string_view pattern, std::string_view path) {
  const bool windows = ostrem_core::policy::is_windows_path(path);
  const size_t m = pattern.size(), n = path.size();
  std::vector<std::vector<char>> ok(m + 1, std::vector<char>(n + 1, 0));
  ok[m][n] = 1;
  for (size_t i = m; i-- > 0;) {
    if (pattern[i] == '*') {
      size_t end = i;
      while (end < m && pattern[end] == '*') ++end;
      const bool dbl = end - i > 1 || (i > 0 && pattern[i - 1] == '*');
      for (size_t j = n + 1; j-- > 0;) {
        ok[i][j] = ok[end][j] || (j < n && (dbl || !sep(path[j])) && ok[i][j + 1]);
      }
    } else {
      for (size_t j = 0; j < n; ++j)
        ok[i][j] = same(pattern[i], path[j], windows) && ok[i + 1][j + 1];
    }
  }
  return ok[0][0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const size_t cut = (data[0] | size_t{data[1]} << 8) % (rest.size() + 1);
  const std::string_view pattern = rest.substr(0, cut), path = rest.substr(cut);

  using namespace ostrem_core::policy;
  const bool matched = glob_match(pattern, path);
  (void)path_is_canonical(pattern);
  (void)path_is_canonical(path);
  (void)is_windows_path(path);

  if (pattern.size() <= 128 && path.size() <= 128 && matched != reference(pattern, path)) {
    __builtin_trap();
  }
  // A path without wildcards, taken as a pattern, matches itself.
  if (path.find_first_of("*?") == std::string_view::npos && !glob_match(path, path)) {
    __builtin_trap();
  }
  // The index reaches the rule through its literal head or tail exactly when it matches.
  namespace engine = ostrem_core::engine;
  PolicyDoc policy;
  policy.rules.push_back(
      Rule{"r", Decision::Allow, Match::of_path(std::string(pattern)), Surface::Exec, 0});
  engine::EvalSubject subject;
  subject.path = path;
  if (engine::PolicyIndex(policy).evaluate(subject) != engine::evaluate(policy, subject)) {
    __builtin_trap();
  }
  return 0;
}
