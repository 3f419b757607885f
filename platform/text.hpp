#pragma once
// Text helpers shared by every program.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace ostrem_platform {

// The quoted (debug) form of a text, as findings and errors show a rule id: wrapped in double
// quotes; '"', '\\', tab, CR, LF and NUL escaped with a backslash (\" \\ \t \r \n \0); every
// other C0 control, DEL, C1 control, Unicode Cf/Zl/Zp character and noncharacter as \u{hex}
// (lower case, no padding). Bytes that are not valid UTF-8 are shown as \x{hex} escapes.
std::string quote_debug(std::string_view text);

// True for the characters quote_debug escapes as \u{..}: C0/C1 controls, DEL, Cf, Zl, Zp and
// the noncharacters (U+FDD0 to U+FDEF, U+FFFE and U+FFFF of every plane).
bool is_escaped_codepoint(uint32_t cp);

// Decodes one UTF-8 sequence at the front of `s`; returns the code point and its length, or
// nothing when the bytes there are not valid UTF-8 (overlong, surrogate, out of range, cut).
struct Utf8Char {
  uint32_t cp;
  size_t len;
};
std::optional<Utf8Char> utf8_next(std::string_view s);

bool is_valid_utf8(std::string_view s);

// The bytes as UTF-8 text with every invalid sequence (each maximal prefix of a valid sequence,
// or a single byte that starts none) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `s` with the ASCII letters A-Z lowered; every other byte as it is.
std::string ascii_lower(std::string_view s);

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(uint32_t cp);
// `text` (UTF-8) without its leading and trailing Unicode white space; invalid bytes are not
// white space and stop the trim.
std::string_view trim_unicode_space(std::string_view text);

// True for the characters unsafe to print to a terminal: the Unicode (15.1) general categories
// Cc and Cf and the separators U+2028 and U+2029 (tab, line feed and carriage return included).
bool unsafe_char(uint32_t cp);

// A text fit for a terminal: the input itself when it was clean, else an owned copy.
class SafeText {
 public:
  explicit SafeText(std::string_view clean) : borrowed_(clean) {}
  explicit SafeText(std::string owned) : owned_(std::move(owned)) {}
  std::string_view view() const { return owned_ ? std::string_view(*owned_) : borrowed_; }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  // Whether a copy was made (something was replaced).
  bool copied() const { return owned_.has_value(); }

 private:
  std::string_view borrowed_;
  std::optional<std::string> owned_;
};

// `text` with every unsafe character, and every byte sequence that is not UTF-8, replaced by
// one U+FFFD; no copy when there is nothing to replace. The result borrows `text` then.
SafeText sanitize(std::string_view text);

}  // namespace ostrem_platform

template <>
struct fmt::formatter<ostrem_platform::SafeText> : fmt::formatter<std::string_view> {
  auto format(const ostrem_platform::SafeText& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};
