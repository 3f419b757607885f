/*
 * Decides whether a program's help text is coloured, lays out its tables, and finds the likeliest
 * match for a mistyped word. The environment is reached through the lookup held in Terminal, so
 * the colour decision depends only on its arguments. That decision feeds Style::make, whose
 * sequences styled puts around text. An uncoloured Style is all empty strings, so the same
 * formatting calls then yield plain text.
 */
#include "platform/cli_help.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace ostrem_platform::cli {

Terminal Terminal::of_process() {
  Terminal t;
  t.stdout_is_tty = isatty(STDOUT_FILENO) == 1;
  t.stderr_is_tty = isatty(STDERR_FILENO) == 1;
  t.env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return t;
}

// The order of the tests is the precedence: a non-empty NO_COLOR wins even over CLICOLOR_FORCE,
// and forcing wins over CLICOLOR "0" and a missing terminal. An empty NO_COLOR or CLICOLOR_FORCE
// counts as unset.
bool colour_for(bool is_tty, const Terminal& terminal) {
  auto get = [&](const char* name) -> std::optional<std::string> {
    return terminal.env ? terminal.env(name) : std::nullopt;
  };
  auto no_color = get("NO_COLOR");
  if (no_color && !no_color->empty()) return false;
  auto force = get("CLICOLOR_FORCE");
  if (force && !force->empty() && *force != "0") return true;
  auto clicolor = get("CLICOLOR");
  if (clicolor && *clicolor == "0") return false;
  if (!is_tty) return false;
  auto term = get("TERM");
  bool term_ok = term && *term != "dumb";
  // On a terminal with TERM missing or "dumb", the mere presence of CLICOLOR or CI still turns
  // colour on, even with an empty value.
  return term_ok || clicolor.has_value() || get("CI").has_value();
}

Style Style::make(bool colour) {
  if (!colour) return {};
  // The values are matched to Style's fields by position, so they must keep the order of
  // declaration.
  return {"\x1b[1;4m", "\x1b[1m", "\x1b[1;31m", "\x1b[32m", "\x1b[33m", "\x1b[0m"};
}

std::string styled(std::string_view style, std::string_view text, const Style& s) {
  if (style.empty()) return std::string(text);
  return fmt::format("{}{}{}", style, text, s.reset);
}

void append_rows(std::string& out, const std::vector<Row>& rows) {
  size_t w = 0;
  for (const Row& r : rows) w = std::max(w, r.width);
  for (const Row& r : rows) {
    out += "  ";
    out += r.left;
    if (!r.right.empty()) {
      // The width comes from the row, not from left.size(), which would also count escape
      // sequences. With a widest cell of 10, a cell of width 6 gets 10 - 6 + 2 = 6 blanks; w is
      // the maximum, so the subtraction can't wrap.
      out.append(w - r.width + 2, ' ');
      out += r.right;
    }
    out += '\n';
  }
}

// For "help" and "hlep" the range is 4 / 2 - 1 = 1, all four letters match and two are out of
// order, so jaro is (1 + 1 + 3/4) / 3, about 0.917. The shared first letter lifts it to about
// 0.925.
double similarity(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  size_t range = std::max(a.size(), b.size()) / 2;
  // Keeps the unsigned range from wrapping when both texts are one byte long.
  range = range > 0 ? range - 1 : 0;
  std::vector<bool> am(a.size()), bm(b.size());
  size_t matches = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    size_t lo = i > range ? i - range : 0;
    size_t hi = std::min(b.size(), i + range + 1);
    for (size_t j = lo; j < hi; ++j) {
      if (!bm[j] && a[i] == b[j]) {
        am[i] = bm[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  size_t transpositions = 0;
  // Pairs the matched letters of both texts in order; each match marked one letter on either side,
  // so j finds a partner for every marked i.
  for (size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!am[i]) continue;
    while (!bm[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  double m = static_cast<double>(matches);
  double jaro = (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
                 (m - static_cast<double>(transpositions) / 2.0) / m) /
                3.0;
  size_t prefix = 0;
  while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  return jaro + static_cast<double>(prefix) * 0.1 * (1.0 - jaro);
}

std::optional<std::string> closest(std::string_view word,
                                   const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  double best_score = 0.8;
  for (const std::string& c : candidates) {
    double score = similarity(word, c);
    // The strict comparison keeps the earlier candidate on a tie.
    if (score > best_score) {
      best_score = score;
      best = c;
    }
  }
  return best;
}

std::string program_name(std::span<const std::string> args, std::string_view fallback) {
  if (args.empty() || args[0].empty()) return std::string(fallback);
  std::string_view first = args[0];
  size_t slash = first.rfind('/');
  std::string name(slash == std::string_view::npos ? first : first.substr(slash + 1));
  // A path ending in a slash leaves an empty name, which also gives the fallback.
  return name.empty() ? std::string(fallback) : name;
}

}  // namespace ostrem_platform::cli
