#include "core/policy_path.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

namespace ostrem_core::policy {
namespace {

constexpr bool is_sep(uint8_t c) { return c == '/' || c == '\\'; }
constexpr bool is_ascii_letter(uint8_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr uint8_t ascii_lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? c | 0x20 : c; }

// Byte folding tables: each maps a byte to its representative under the matcher's equality.
// Both fold '\' onto '/'; the Windows table also folds 'A'..'Z' onto 'a'..'z'.
struct FoldTables {
  std::array<uint8_t, 256> posix{};
  std::array<uint8_t, 256> windows{};
};

constexpr FoldTables make_fold_tables() {
  FoldTables t;
  for (int i = 0; i < 256; ++i) {
    auto c = static_cast<uint8_t>(i);
    t.posix[i] = c == '\\' ? '/' : c;
    t.windows[i] = c == '\\' ? '/' : ascii_lower(c);
  }
  return t;
}

constexpr FoldTables kFold = make_fold_tables();

using Fold = const std::array<uint8_t, 256>&;

// One pattern byte (not '*') against one path byte.
inline bool byte_matches(uint8_t pat, uint8_t c, Fold fold) {
  if (pat == '?') return !is_sep(c);
  return fold[pat] == fold[c];
}

// A run of pattern bytes without '*' against as many path bytes. Equal bytes always match
// ('?' against '?' included), so whole words that are equal are skipped at once.
bool span_matches(const char* pat, const char* path, size_t n, Fold fold) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, pat + i, 8);
    std::memcpy(&b, path + i, 8);
    if (a == b) continue;
    for (size_t k = i; k < i + 8; ++k) {
      if (pat[k] != path[k] &&
          !byte_matches(static_cast<uint8_t>(pat[k]), static_cast<uint8_t>(path[k]), fold)) {
        return false;
      }
    }
  }
  for (; i < n; ++i) {
    if (pat[i] != path[i] &&
        !byte_matches(static_cast<uint8_t>(pat[i]), static_cast<uint8_t>(path[i]), fold)) {
      return false;
    }
  }
  return true;
}

// Whether any of the 8 bytes of `w` is '*'.
inline bool has_star(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  const uint64_t x = w ^ (kOnes * '*');
  return ((x - kOnes) & ~x & kHighs) != 0;
}

bool has_separator(std::string_view text) {
  if (text.empty()) return false;
  return std::memchr(text.data(), '/', text.size()) != nullptr ||
         std::memchr(text.data(), '\\', text.size()) != nullptr;
}

// The position automaton of a pattern middle (begins and ends with '*', not only stars).
// Tokens: a run of one '*' is a star, a longer run a double star, '?' an any-byte token and
// every other byte a literal. Position p is token p; position T, one past the last token,
// accepts. Sets of positions are bit masks, position p being bit p % 64 of word p / 64.
// Literal bytes (folded) get mask numbers from 1 in order of first appearance; `number` maps
// a folded byte to its mask number, 0 (an empty mask) for bytes of no literal.

enum class Token : uint8_t { Star, DoubleStar, AnyByte, Literal };

// The mask number of each folded byte. Cleared with plain word stores: compilers turn a
// 256-byte memset into a string instruction whose stores the first lookups then wait for.
class MaskNumbers {
 public:
  MaskNumbers() {
    for (size_t i = 0; i < kWords; i += 2) {
      words_[i] = 0;
      words_[i + 1] = 0;
    }
  }
  uint8_t& operator[](uint8_t b) { return reinterpret_cast<uint8_t*>(words_)[b]; }

 private:
  static constexpr size_t kWords = 256 / sizeof(uint64_t);
  uint64_t words_[kWords];
};

// Calls `on(token, folded byte, position)` for each token of `middle`; returns T.
template <typename F>
size_t for_each_token(std::string_view middle, Fold fold, F&& on) {
  size_t position = 0;
  for (size_t i = 0; i < middle.size(); ++position) {
    const auto b = static_cast<uint8_t>(middle[i]);
    if (b == '*') {
      size_t run = 1;
      while (i + run < middle.size() && middle[i + run] == '*') ++run;
      on(run == 1 ? Token::Star : Token::DoubleStar, b, position);
      i += run;
    } else {
      on(b == '?' ? Token::AnyByte : Token::Literal, fold[b], position);
      ++i;
    }
  }
  return position;
}

// One step over a path byte, with the closure under empty star matches. A separator (which
// folds to '/') advances only literal separators and keeps only double stars; any other byte
// advances its literals and the any-byte tokens and keeps both kinds of star. A star also
// activates the token after it; that token is never a star, so one shift is enough.
//
// Middles shorter than 64 bytes: one word per mask, all in fixed storage.
bool run_short(std::string_view middle, std::string_view text, Fold fold) {
  MaskNumbers number;
  std::array<uint64_t, 64> literal;  // literal[0] is the empty mask of number 0
  literal[0] = 0;
  uint64_t star = 0, dbl = 0, any = 0;
  uint8_t literals = 0;
  const size_t accept = for_each_token(middle, fold, [&](Token t, uint8_t b, size_t p) {
    const uint64_t bit = uint64_t{1} << p;
    switch (t) {
      case Token::DoubleStar:
        dbl |= bit;
        [[fallthrough]];
      case Token::Star:
        star |= bit;
        break;
      case Token::AnyByte:
        any |= bit;
        break;
      case Token::Literal:
        if (number[b] == 0) {
          number[b] = ++literals;
          literal[literals] = 0;
        }
        literal[number[b]] |= bit;
        break;
    }
  });

  // Indexed by whether the byte is a separator.
  const uint64_t advance_any[2] = {any, 0};
  const uint64_t stay[2] = {star, dbl};
  uint64_t act = 0b11;  // token 0 is a star, which may match nothing
  for (unsigned char c : text) {
    const uint8_t fc = fold[c];
    const size_t sep = fc == '/';
    uint64_t next = ((act & (literal[number[fc]] | advance_any[sep])) << 1) | (act & stay[sep]);
    next |= (next & star) << 1;
    if (next == 0) return false;
    act = next;
  }
  return (act >> accept) & 1;
}

// Longer middles: one block of (len / 64 + 1) x (min(len, 255) + 5) words for the call, laid
// out as rows of len / 64 + 1 words: star and double-star positions, double-star positions,
// any-byte positions, the active set, then the mask of each literal number from 0 (empty).
bool run_long(std::string_view middle, std::string_view text, Fold fold) {
  const size_t words = middle.size() / 64 + 1;
  const size_t block = words * (std::min<size_t>(middle.size(), 255) + 5);
  const std::unique_ptr<uint64_t[]> masks = std::make_unique_for_overwrite<uint64_t[]>(block);
  auto row = [&](size_t r) { return masks.get() + r * words; };
  uint64_t* const stars = row(0);
  uint64_t* const doubles = row(1);
  uint64_t* const anys = row(2);
  uint64_t* const active = row(3);
  auto literal = [&](size_t n) { return row(4 + n); };
  std::fill_n(masks.get(), 5 * words, uint64_t{0});

  MaskNumbers number;
  uint8_t literals = 0;
  const size_t accept = for_each_token(middle, fold, [&](Token t, uint8_t b, size_t p) {
    const size_t w = p / 64;
    const uint64_t bit = uint64_t{1} << (p % 64);
    switch (t) {
      case Token::DoubleStar:
        doubles[w] |= bit;
        [[fallthrough]];
      case Token::Star:
        stars[w] |= bit;
        break;
      case Token::AnyByte:
        anys[w] |= bit;
        break;
      case Token::Literal:
        if (number[b] == 0) {
          number[b] = ++literals;
          std::fill_n(literal(literals), words, uint64_t{0});
        }
        literal(number[b])[w] |= bit;
        break;
    }
  });
  active[0] = 0b11;

  for (unsigned char c : text) {
    const uint8_t fc = fold[c];
    const uint64_t* lit = literal(number[fc]);
    const bool sep = fc == '/';
    const uint64_t* stay = sep ? doubles : stars;
    const uint64_t* any = sep ? literal(0) : anys;  // literal(0) is empty
    // One pass from the lowest word up. The advance carries the old top bit of the word below;
    // the star closure carries the new one.
    uint64_t adv_carry = 0, star_carry = 0, live = 0;
    for (size_t w = 0; w < words; ++w) {
      const uint64_t old = active[w];
      const uint64_t adv = old & (lit[w] | any[w]);
      uint64_t next = (adv << 1) | adv_carry | (old & stay[w]);
      adv_carry = adv >> 63;
      const uint64_t s = next & stars[w];
      next |= (s << 1) | star_carry;
      star_carry = s >> 63;
      active[w] = next;
      live |= next;
    }
    if (live == 0) return false;
  }
  return (active[accept / 64] >> (accept % 64)) & 1;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<uint8_t>(a[i])) != ascii_lower(static_cast<uint8_t>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool is_device_name(std::string_view stem) {
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (ascii_iequal(stem, name)) return true;
  }
  if (stem.size() < 4) return false;
  std::string_view head = stem.substr(0, 3), rest = stem.substr(3);
  if (!ascii_iequal(head, "COM") && !ascii_iequal(head, "LPT")) return false;
  if (rest.size() == 1) return rest[0] >= '0' && rest[0] <= '9';
  // Superscript one, two and three, which Windows also takes as port numbers.
  return rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3";
}

bool is_short_name(std::string_view segment, std::string_view stem) {
  const size_t ext = stem.size() == segment.size() ? 0 : segment.size() - stem.size() - 1;
  if (stem.size() > 8 || ext > 3) return false;
  const size_t tilde = stem.rfind('~');
  if (tilde == std::string_view::npos || tilde == 0 || tilde + 1 == stem.size()) return false;
  return std::all_of(stem.begin() + tilde + 1, stem.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// The checks a Windows path adds for one of its segments.
bool windows_segment_ok(std::string_view segment) {
  for (unsigned char c : segment) {
    if (c < 0x20 || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' ||
        c == '|') {
      return false;
    }
  }
  const std::string_view stem = segment.substr(0, segment.find('.'));
  return !is_device_name(stem) && !is_short_name(segment, stem);
}

}  // namespace

bool is_windows_path(std::string_view path) {
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') return true;
  return path.size() >= 3 && is_ascii_letter(static_cast<uint8_t>(path[0])) && path[1] == ':' &&
         is_sep(static_cast<uint8_t>(path[2]));
}

bool glob_match(std::string_view pattern, std::string_view path) {
  Fold fold = is_windows_path(path) ? kFold.windows : kFold.posix;

  // Literal head, up to the first star: whole words while they are equal and hold no star,
  // then byte by byte. Most rules of a policy fail here within a few bytes.
  size_t first = 0;
  const size_t common = std::min(pattern.size(), path.size());
  for (; first + 8 <= common; first += 8) {
    uint64_t a, b;
    std::memcpy(&a, pattern.data() + first, 8);
    std::memcpy(&b, path.data() + first, 8);
    if (a != b || has_star(a)) break;
  }
  for (;; ++first) {
    if (first == pattern.size()) return first == path.size();
    if (pattern[first] == '*') break;
    if (first == path.size()) return false;
    if (pattern[first] != path[first] && !byte_matches(static_cast<uint8_t>(pattern[first]),
                                                       static_cast<uint8_t>(path[first]), fold)) {
      return false;
    }
  }

  // Literal tail after the last star, aligned with the end of the path.
  const size_t last = pattern.rfind('*');
  const std::string_view tail = pattern.substr(last + 1);
  if (path.size() < first + tail.size()) return false;
  const size_t tail_at = path.size() - tail.size();
  if (!span_matches(tail.data(), path.data() + tail_at, tail.size(), fold)) return false;

  const std::string_view middle = pattern.substr(first, last - first + 1);
  const std::string_view text = path.substr(first, tail_at - first);
  if (middle.find_first_not_of('*') == std::string_view::npos) {
    return middle.size() > 1 || !has_separator(text);
  }
  return middle.size() < 64 ? run_short(middle, text, fold) : run_long(middle, text, fold);
}

bool path_is_canonical(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;

  bool windows = false;
  bool drive = false;
  size_t leading_empty = 1;
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') {
    windows = true;
    leading_empty = 2;
  } else if (path.size() >= 3 && is_ascii_letter(static_cast<uint8_t>(path[0])) && path[1] == ':') {
    if (!is_sep(static_cast<uint8_t>(path[2]))) return false;  // drive-relative C:foo
    windows = drive = true;
    leading_empty = 0;
  } else if (path[0] == '\\') {
    return false;
  }

  size_t index = 0;
  for (size_t start = 0;; ++index) {
    size_t end = start;
    while (end < path.size() && !is_sep(static_cast<uint8_t>(path[end]))) ++end;
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty()) {
      if (index >= leading_empty) return false;
    } else {
      // Also covers "." and "..".
      if (segment.back() == ' ' || segment.back() == '.') return false;
      if (windows && !(drive && index == 0) && !windows_segment_ok(segment)) return false;
    }
    if (end == path.size()) break;
    start = end + 1;
  }
  // A UNC path names at least the server and the share.
  return !(leading_empty == 2 && index + 1 < 4);
}

}  // namespace ostrem_core::policy
