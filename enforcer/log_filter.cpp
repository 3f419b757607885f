/*
 * Parses a directive list into a Filter and decides with it which events are written. The text is
 * split at top-level commas, then each piece is read as a bare level or as a target with an
 * optional span filter and level. A single piece that does not parse makes the whole parse fail,
 * and from_env then falls back to "info". enabled picks one directive per event and compares its
 * level, so directives never add up.
 */
#include "enforcer/log_filter.hpp"

#include <array>

#include "platform/text.hpp"

namespace ostrem_enforcer::log {
namespace {

// Folds ASCII letters only, so the result does not depend on the process locale.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// A level name of either case or a digit 0 (off) to 5 (trace). The outer optional tells
// whether the text is a level at all, the inner one is empty for "off".
std::optional<std::optional<Level>> parse_level(std::string_view text) {
  // Both tables run in step, levels one behind as "off" has no Level. "3" matches at i = 3, the
  // place of "info", and gives levels[2], Level::Info.
  static constexpr std::array<std::string_view, 6> names = {"off",  "error", "warn",
                                                            "info", "debug", "trace"};
  static constexpr std::array<Level, 5> levels = {Level::Error, Level::Warn, Level::Info,
                                                  Level::Debug, Level::Trace};
  for (size_t i = 0; i < names.size(); ++i) {
    bool digit = text.size() == 1 && text[0] == static_cast<char>('0' + i);
    if (digit || equals_ignore_case(text, names[i])) {
      // in_place fills the outer optional and leaves the inner one empty. A plain nullopt would
      // empty the outer one and make "off" look like an unknown level.
      if (i == 0) return std::optional<std::optional<Level>>{std::in_place};
      return std::optional<Level>{levels[i - 1]};
    }
  }
  return std::nullopt;
}

bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_target_char(char c) { return is_word(c) || c == ':' || c == '-'; }

// Splits at the commas that are not inside a span filter; nothing when brackets or braces do
// not balance.
std::optional<std::vector<std::string_view>> split_directives(std::string_view s) {
  std::vector<std::string_view> out;
  int square = 0;
  int curly = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    switch (s[i]) {
      case '[': ++square; break;
      case ']':
        // A closing bracket inside open braces is refused at once, even if the counts would even
        // out later.
        if (--square < 0 || curly != 0) return std::nullopt;
        break;
      case '{': ++curly; break;
      case '}':
        if (--curly < 0) return std::nullopt;
        break;
      case ',':
        // In "a[s{x=1,y=2}]=info,warn" only the last comma counts, which gives two pieces.
        if (square == 0 && curly == 0) {
          out.push_back(s.substr(start, i - start));
          start = i + 1;
        }
        break;
      default: break;
    }
  }
  if (square != 0 || curly != 0) return std::nullopt;
  // The rest is added even when empty: "info," gives "info" and "", and an empty text gives one
  // empty piece. Filter::parse skips such pieces.
  out.push_back(s.substr(start));
  return out;
}

// "{field[=value],...}": field names are words; values run to the next comma or closing brace.
bool valid_field_list(std::string_view s) {
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return false;
  std::string_view body = s.substr(1, s.size() - 2);
  if (body.empty()) return false;
  size_t pos = 0;
  while (true) {
    size_t end = body.find(',', pos);
    std::string_view field = body.substr(pos, end == std::string_view::npos ? end : end - pos);
    // Without '=' find returns npos and the whole field is the name. An empty value, as in "{x=}",
    // is accepted.
    std::string_view name = field.substr(0, field.find('='));
    // Also refuses a trailing comma: after "{x,}" the next field starts at the end of the body and
    // is empty.
    if (name.empty()) return false;
    for (char c : name) {
      if (!is_word(c)) return false;
    }
    if (field.find_first_of("{}[]") != std::string_view::npos) return false;
    if (end == std::string_view::npos) return true;
    pos = end + 1;
  }
}

// "[name]", "[{fields}]" or "[name{fields}]".
bool valid_span_filter(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  std::string_view body = s.substr(1, s.size() - 2);
  size_t brace = body.find('{');
  std::string_view name = body.substr(0, brace);
  for (char c : name) {
    // A span name may hold a dot, which a target may not.
    if (!is_target_char(c) && c != '.') return false;
  }
  // Without fields a name is required, so "[]" is refused, while "[{x=1}]" passes with an empty
  // name.
  if (brace == std::string_view::npos) return !name.empty();
  return valid_field_list(body.substr(brace));
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
  auto pieces = split_directives(directives);
  if (!pieces) return std::nullopt;
  Filter filter;
  for (std::string_view piece : *pieces) {
    if (piece.empty()) continue;
    // Levels are tried first, so a piece such as "debug" or "3" is never taken for a target. The
    // empty target stored for it is a prefix of every event target, with length 0, so it loses to
    // a longer match.
    if (auto level = parse_level(piece)) {
      filter.directives_.push_back(Directive{"", false, *level});
      continue;
    }
    Directive d;
    size_t i = 0;
    while (i < piece.size() && is_target_char(piece[i])) ++i;
    d.target = std::string(piece.substr(0, i));
    if (i < piece.size() && piece[i] == '[') {
      // The first closing bracket ends the span filter, and what follows must be nothing or "="
      // with a level.
      size_t close = piece.find(']', i);
      if (close == std::string_view::npos || !valid_span_filter(piece.substr(i, close - i + 1))) {
        return std::nullopt;
      }
      d.in_span = true;
      i = close + 1;
    }
    // Refuses "=info", and also a piece that opens with a space, since nothing is trimmed.
    if (d.target.empty() && !d.in_span) return std::nullopt;
    if (i == piece.size()) {
      // A target without a level lets everything of that target through.
      d.max = Level::Trace;
    } else {
      if (piece[i] != '=') return std::nullopt;
      // The whole rest must be a level, so "x=" and "x=info=debug" are refused.
      auto level = parse_level(piece.substr(i + 1));
      if (!level) return std::nullopt;
      d.max = *level;
    }
    filter.directives_.push_back(std::move(d));
  }
  return filter;
}

Filter Filter::from_env(const char* value) {
  // Parsed once, on the first call, and copied for each caller that needs it.
  static const Filter fallback = *parse("info");
  if (value == nullptr) return fallback;
  std::string_view text(value);
  if (!ostrem_platform::is_valid_utf8(text)) return fallback;
  auto parsed = parse(text);
  return parsed ? *parsed : fallback;
}

// For "ostrem_enforcer::apply" with "ostrem_enforcer=debug,ostrem_enforcer::apply=error", the
// second target matches 22 characters against 15 and decides, so a warning is not written although
// the first directive would let it through.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (d.in_span || !target.starts_with(d.target)) continue;
    // With >= the later of two equally long matches wins: "info,debug" acts as "debug".
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  // Level values grow with severity, so max is the lowest value written. An empty max means "off"
  // and refuses even errors.
  return best != nullptr && best->max && level >= *best->max;
}

}  // namespace ostrem_enforcer::log
