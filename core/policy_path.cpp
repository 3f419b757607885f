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

// Masks of the position automaton live in rows of `words` 64-bit words each:
//   row 0            always empty: the mask of every byte that occurs in no literal
//   rows 1..n        one per distinct (folded) literal byte, numbered by first appearance
//   row n+1          star and double-star positions
//   row n+2          double-star positions
//   row n+3          any-byte ('?') positions
//   row n+4          the active set
// Position p is bit p % 64 of word p / 64; position T (one past the last token) accepts.
constexpr size_t kFixedRows = 63 + 5;  // middles shorter than 64 bytes: one word per row

// Runs the automaton of `middle` (begins and ends with '*', not only stars) over `text`.
bool run_middle(std::string_view middle, std::string_view text, Fold fold) {
  const size_t len = middle.size();
  const size_t words = len / 64 + 1;

  // Mask numbers of the literal bytes, from 1 in order of first appearance (0: no literal).
  std::array<uint8_t, 256> number{};
  size_t literals = 0;
  for (unsigned char b : middle) {
    if (b == '*' || b == '?') continue;
    uint8_t& n = number[fold[b]];
    if (n == 0) n = static_cast<uint8_t>(++literals);
  }

  const size_t rows = literals + 5;
  std::array<uint64_t, kFixedRows> fixed;
  std::unique_ptr<uint64_t[]> heap;
  uint64_t* masks = fixed.data();
  if (len >= 64) {
    heap = std::make_unique_for_overwrite<uint64_t[]>(words * (std::min<size_t>(len, 255) + 5));
    masks = heap.get();
  }
  std::fill_n(masks, words * rows, uint64_t{0});
  auto row = [&](size_t r) { return masks + r * words; };
  uint64_t* const stars = row(literals + 1);
  uint64_t* const doubles = row(literals + 2);
  uint64_t* const anys = row(literals + 3);
  uint64_t* const active = row(literals + 4);
  auto set_bit = [](uint64_t* m, size_t p) { m[p / 64] |= uint64_t{1} << (p % 64); };

  size_t tokens = 0;
  for (size_t i = 0; i < len; ++tokens) {
    auto b = static_cast<uint8_t>(middle[i]);
    if (b == '*') {
      size_t run = 1;
      while (i + run < len && middle[i + run] == '*') ++run;
      set_bit(stars, tokens);
      if (run > 1) set_bit(doubles, tokens);
      i += run;
    } else {
      set_bit(b == '?' ? anys : row(number[fold[b]]), tokens);
      ++i;
    }
  }
  const size_t accept = tokens;
  active[0] = 0b11;  // token 0 is a star, which may match nothing

  if (words == 1) {
    const uint64_t star = stars[0], dbl = doubles[0], any = anys[0];
    uint64_t act = active[0];
    for (unsigned char c : text) {
      const uint64_t lit = masks[number[fold[c]]];
      uint64_t next;
      if (is_sep(c)) {
        next = ((act & lit) << 1) | (act & dbl);
      } else {
        next = ((act & (lit | any)) << 1) | (act & star);
      }
      next |= (next & star) << 1;
      if (next == 0) return false;
      act = next;
    }
    return (act >> accept) & 1;
  }

  for (unsigned char c : text) {
    const uint64_t* lit = row(number[fold[c]]);
    const bool sep = is_sep(c);
    // Advance and stay, from the highest word down so each word still sees its old neighbour.
    for (size_t w = words; w-- > 0;) {
      const uint64_t adv_mask = sep ? lit[w] : (lit[w] | anys[w]);
      const uint64_t stay_mask = sep ? doubles[w] : stars[w];
      uint64_t carry = 0;
      if (w > 0) {
        const uint64_t below = sep ? lit[w - 1] : (lit[w - 1] | anys[w - 1]);
        carry = (active[w - 1] & below) >> 63;
      }
      active[w] = ((active[w] & adv_mask) << 1) | carry | (active[w] & stay_mask);
    }
    // A star may match nothing: each active star also activates the token after it. Those
    // tokens are never stars, so one pass from the lowest word up is enough.
    uint64_t carry = 0, live = 0;
    for (size_t w = 0; w < words; ++w) {
      const uint64_t s = active[w] & stars[w];
      active[w] |= (s << 1) | carry;
      carry = s >> 63;
      live |= active[w];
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
  return std::all_of(stem.begin() + tilde + 1, stem.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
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

  // Literal head, up to the first star.
  size_t first = 0;
  for (;; ++first) {
    if (first == pattern.size()) return first == path.size();
    if (pattern[first] == '*') break;
    if (first == path.size()) return false;
    if (!byte_matches(static_cast<uint8_t>(pattern[first]), static_cast<uint8_t>(path[first]),
                      fold)) {
      return false;
    }
  }

  // Literal tail after the last star, aligned with the end of the path.
  const size_t last = pattern.rfind('*');
  const std::string_view tail = pattern.substr(last + 1);
  if (path.size() < first + tail.size()) return false;
  const size_t tail_at = path.size() - tail.size();
  for (size_t i = 0; i < tail.size(); ++i) {
    if (!byte_matches(static_cast<uint8_t>(tail[i]), static_cast<uint8_t>(path[tail_at + i]),
                      fold)) {
      return false;
    }
  }

  const std::string_view middle = pattern.substr(first, last - first + 1);
  const std::string_view text = path.substr(first, tail_at - first);
  if (middle.find_first_not_of('*') == std::string_view::npos) {
    return middle.size() > 1 || text.find_first_of("/\\") == std::string_view::npos;
  }
  return run_middle(middle, text, fold);
}

bool path_is_canonical(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;

  bool windows = false;
  bool drive = false;
  size_t leading_empty = 1;
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') {
    windows = true;
    leading_empty = 2;
  } else if (path.size() >= 3 && is_ascii_letter(static_cast<uint8_t>(path[0])) &&
             path[1] == ':') {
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
