/*
 * Decodes UTF-8 and builds on it the functions that validate, repair, trim, quote and sanitise
 * text. Their loops share one pattern: utf8_next reads the sequence at the front of a view, the
 * caller acts on it and drops its length. Where decoding fails, the caller decides how much to
 * give up: the lossy conversion and the sanitiser skip a maximal invalid subpart, quoting escapes
 * a single byte, and trimming stops. No state is kept between calls; the range table is constant.
 */
#include "platform/text.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace ostrem_platform {

namespace {
// The control, format and separator characters: Unicode (15.1) general categories Cc, Cf, Zl
// and Zp, as inclusive ranges. The sanitiser replaces them and the quoted form escapes them.
constexpr std::pair<uint32_t, uint32_t> kControlAndFormat[] = {
    {0x0, 0x1f},        {0x7f, 0x9f},       {0xad, 0xad},       {0x600, 0x605},
    {0x61c, 0x61c},     {0x6dd, 0x6dd},     {0x70f, 0x70f},     {0x890, 0x891},
    {0x8e2, 0x8e2},     {0x180e, 0x180e},   {0x200b, 0x200f},   {0x2028, 0x202e},
    {0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},
    {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},
    {0x1d173, 0x1d17a}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f},
};

bool is_control_or_format(uint32_t cp) {
  // Finds the last range that starts at or below cp, so the table must stay sorted and its ranges
  // disjoint. For 0x200c the search lands on 0x2028, the step back gives 0x200b to 0x200f, and the
  // end check passes; 0x41 steps back to 0x0 to 0x1f and fails it.
  auto it = std::upper_bound(std::begin(kControlAndFormat), std::end(kControlAndFormat), cp,
                             [](uint32_t v, const auto& r) { return v < r.first; });
  if (it == std::begin(kControlAndFormat)) return false;
  --it;
  return cp <= it->second;
}

// The 66 code points Unicode reserves as never to be characters: U+FDD0 to U+FDEF and the
// last two of every plane.
bool is_noncharacter(uint32_t cp) {
  // The mask drops the plane and the lowest bit, so 0x1fffe and 0x1ffff both reduce to 0xfffe and
  // one comparison covers the pair.
  return (cp >= 0xfdd0 && cp <= 0xfdef) || (cp <= 0x10ffff && (cp & 0xfffe) == 0xfffe);
}
}  // namespace

bool is_escaped_codepoint(uint32_t cp) { return is_control_or_format(cp) || is_noncharacter(cp); }

std::optional<Utf8Char> utf8_next(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(0);
  if (c < 0x80) return Utf8Char{c, 1};
  size_t len;
  uint32_t cp;
  // Leads 0xc0 and 0xc1 could only begin overlong forms and leads above 0xf4 only values past
  // 0x10ffff, so they fall through to the refusal along with stray continuation bytes.
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return std::nullopt;
  }
  if (s.size() < len) return std::nullopt;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: c3 a9 starts with 3 and becomes 3 << 6 | 0x29, which
    // is 0xe9.
    cp = cp << 6 | (b(i) & 0x3f);
  }
  // The lead byte does not rule these out: e0 80 80 would decode to 0 and ed a0 80 to the
  // surrogate 0xd800.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff))
    return std::nullopt;
  return Utf8Char{cp, len};
}

bool is_valid_utf8(std::string_view s) {
  while (!s.empty()) {
    auto ch = utf8_next(s);
    if (!ch) return false;
    s.remove_prefix(ch->len);
  }
  return true;
}

namespace {
// Length of the maximal subpart at the front of `bytes`, which do not start a valid sequence:
// the lead byte and every continuation byte that could still belong to a valid sequence.
size_t invalid_prefix(std::string_view bytes) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  uint8_t c = b(0);
  size_t need = c >= 0xc2 && c <= 0xdf   ? 2
                : c >= 0xe0 && c <= 0xef ? 3
                : c >= 0xf0 && c <= 0xf4 ? 4
                                         : 1;
  size_t take = 1;
  for (size_t i = 1; i < need && i < bytes.size(); ++i) {
    uint8_t lo = 0x80, hi = 0xbf;
    // After these four leads the second byte has a narrower range, which ends overlong, surrogate
    // and too large forms at the lead: f0 9f 98 gives 3, but e0 80 80 gives 1. The result is at
    // least 1, so the callers' loops move on.
    if (i == 1) {
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    }
    if (b(i) < lo || b(i) > hi) break;
    take = i + 1;
  }
  return take;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    if (auto ch = utf8_next(bytes)) {
      out.append(bytes.substr(0, ch->len));
      bytes.remove_prefix(ch->len);
      continue;
    }
    out += kReplacement;
    bytes.remove_prefix(invalid_prefix(bytes));
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x9 && cp <= 0xd) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    auto ch = utf8_next(text);
    if (!ch || !is_unicode_space(ch->cp)) break;
    text.remove_prefix(ch->len);
  }
  while (!text.empty()) {
    // Step back over continuation bytes to the start of the last sequence.
    size_t start = text.size() - 1;
    // Three steps back at most, since a sequence has no more than three continuation bytes.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<uint8_t>(text[start]) & 0xc0) == 0x80)
      --start;
    auto ch = utf8_next(text.substr(start));
    // The decoded character must end where the text ends. With a space followed by a stray 0x80,
    // the step back reaches the space, but its length 1 is short of 2, so the trim stops.
    if (!ch || start + ch->len != text.size() || !is_unicode_space(ch->cp)) break;
    text.remove_suffix(ch->len);
  }
  return text;
}

std::string quote_debug(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    auto ch = utf8_next(text);
    if (!ch) {
      // Doubled braces print as literal ones, so the byte 0xff becomes \x{ff}.
      out += fmt::format("\\x{{{:02x}}}", static_cast<uint8_t>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    // Tab, CR, LF and NUL would also pass the test in the default branch, so their short escapes
    // have to be cases of their own.
    switch (ch->cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (is_escaped_codepoint(ch->cp)) {
          out += fmt::format("\\u{{{:x}}}", ch->cp);
        } else {
          out.append(text.substr(0, ch->len));
        }
    }
    text.remove_prefix(ch->len);
  }
  out += '"';
  return out;
}

// Only controls, format characters and the two separators: noncharacters are none of these.
bool unsafe_char(uint32_t cp) { return is_control_or_format(cp); }

SafeText sanitize(std::string_view text) {
  // Fast scan: printable ASCII needs no decoding.
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<uint8_t>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      ++i;
      continue;
    }
    auto ch = utf8_next(text.substr(i));
    if (!ch || unsafe_char(ch->cp)) break;
    i += ch->len;
  }
  // The result only views the caller's bytes here, so it must not outlive them.
  if (i == text.size()) return SafeText(text);
  std::string out(text.substr(0, i));
  std::string_view rest = text.substr(i);
  while (!rest.empty()) {
    auto ch = utf8_next(rest);
    if (ch && !unsafe_char(ch->cp)) {
      out.append(rest.substr(0, ch->len));
    } else {
      out += kReplacement;
    }
    rest.remove_prefix(ch ? ch->len : invalid_prefix(rest));
  }
  return SafeText(std::move(out));
}

}  // namespace ostrem_platform
