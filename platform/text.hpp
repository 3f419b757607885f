#pragma once
// Text helpers shared by every program.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrem_platform {

// The quoted (debug) form of a text, as findings and errors show a rule id: wrapped in double
// quotes; '"', '\\', tab, CR, LF and NUL escaped with a backslash (\" \\ \t \r \n \0); every
// other C0 control, DEL, C1 control and Unicode Cf/Zl/Zp character as \u{hex} (lower case,
// no padding). Bytes that are not valid UTF-8 are shown as \x{hex} escapes.
std::string quote_debug(std::string_view text);

// True for the characters quote_debug escapes as \u{..}: C0/C1 controls, DEL, Cf, Zl, Zp.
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

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(uint32_t cp);
// `text` (UTF-8) without its leading and trailing Unicode white space; invalid bytes are not
// white space and stop the trim.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace ostrem_platform
