/*
 * Writes JSON from a sequence of calls, either as text or as a tree of Json values. In the text
 * form, before_value() and key() place commas and line breaks from two bit masks that hold one bit
 * for each open container. Strings and keys pass through escaped(), which decodes their UTF-8 and
 * either replaces bad bytes or sets failure_; later calls then write nothing. An object's member
 * needs key() before its value, because the key places the separator. The tree form stores each
 * value as the root, at the end of the innermost open array, or under the current key.
 */
#include "platform/json_emitter.hpp"

#include <charconv>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/text.hpp"

namespace ostrem_platform::json {

// An empty optional still writes the member, as null, so the key is present either way. An empty
// string counts as a value.
void Emitter::lossy_member(std::string_view k, const std::optional<std::string>& v) {
  key(k);
  if (v) {
    value(utf8_lossy(*v));
  } else {
    null();
  }
}

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Appends an integer in decimal, as JSON writes it.
template <typename T>
void append_decimal(std::string& out, T v) {
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room and its error code needs no check.
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, r.ptr);
}
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One step of a UTF-8 decoder that accepts exactly the well-formed sequences of the Unicode
// standard (no overlong forms, no surrogates, nothing above U+10FFFF), rejecting at the first
// byte that cannot continue the sequence: the decoder nlohmann's writer runs.
struct Utf8Step {
  enum Result { accept, reject, more };
  uint32_t codepoint = 0;
  int need = 0;
  // Bounds for the next continuation byte, narrowed only straight after certain lead bytes.
  uint8_t lo = 0x80, hi = 0xBF;

  // need counts the continuation bytes still awaited, and codepoint is complete only on accept.
  // For E2 82 AC, codepoint goes from 0x2 to 0x82 to 0x20AC while need falls from 2 to 0.
  Result step(uint8_t b) {
    if (need == 0) {
      if (b < 0x80) {
        codepoint = b;
        return accept;
      }
      lo = 0x80;
      hi = 0xBF;
      // C0 and C1 could only start overlong forms of ASCII, so they are rejected below along with
      // stray continuation bytes and F5 to FF.
      if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
        codepoint = b & 0x1Fu;
      } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        codepoint = b & 0x0Fu;
        // After E0 a byte below A0 would be an overlong form, and after ED a byte above 9F would
        // give a surrogate. F0 and F4 are bounded likewise, against overlong forms and values
        // above U+10FFFF.
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        codepoint = b & 0x07u;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
      } else {
        return reject;
      }
      return more;
    }
    if (b < lo || b > hi) {
      // Back to the start state, so that the caller can feed the same byte again as a lead byte.
      need = 0;
      return reject;
    }
    codepoint = (codepoint << 6) | (b & 0x3Fu);
    lo = 0x80;
    hi = 0xBF;
    return --need == 0 ? accept : more;
  }
};

std::string hex_byte(uint8_t b) { return {kHexUpper[b >> 4], kHexUpper[b & 15]}; }

}  // namespace

void TextEmitter::newline_indent(int depth) {
  out_ += '\n';
  out_.append(size_t(depth) * 2, ' ');
}

void TextEmitter::before_value() {
  if (depth_ == 0) return;
  // Bit depth_ - 1 belongs to the innermost open container.
  const uint64_t bit = uint64_t{1} << (depth_ - 1);
  if (!(is_array_ & bit)) return;  // an object's member: its key placed the separator
  if (has_items_ & bit) out_ += ',';
  has_items_ |= bit;
  if (layout_ == Layout::indented) newline_indent(depth_);
}

void TextEmitter::open(char c, bool array) {
  if (failure_) return;
  before_value();
  // depth_ is the shift count below, so it has to be checked before the shift.
  OSTREM_CHECK(depth_ < kMaxDepth);
  out_ += c;
  const uint64_t bit = uint64_t{1} << depth_;
  // An earlier container at this depth may have left its bits behind, so both masks are set or
  // cleared here.
  if (array) {
    is_array_ |= bit;
  } else {
    is_array_ &= ~bit;
  }
  has_items_ &= ~bit;
  ++depth_;
}

void TextEmitter::close(char c) {
  if (failure_) return;
  OSTREM_CHECK(depth_ > 0);
  const uint64_t bit = uint64_t{1} << (depth_ - 1);
  --depth_;
  // An empty container closes on the same line, as []. depth_ is already lowered, so the bracket
  // lines up with the parent's level.
  if (layout_ == Layout::indented && (has_items_ & bit)) newline_indent(depth_);
  out_ += c;
}

void TextEmitter::begin_object() { open('{', false); }
void TextEmitter::end_object() { close('}'); }
void TextEmitter::begin_array() { open('[', true); }
void TextEmitter::end_array() { close(']'); }

void TextEmitter::key(std::string_view k) {
  if (failure_) return;
  OSTREM_CHECK(depth_ > 0);
  const uint64_t bit = uint64_t{1} << (depth_ - 1);
  if (has_items_ & bit) out_ += ',';
  has_items_ |= bit;
  if (layout_ == Layout::indented) newline_indent(depth_);
  escaped(k);
  out_ += layout_ == Layout::indented ? std::string_view(": ") : std::string_view(":");
}

void TextEmitter::string(std::string_view v) {
  if (failure_) return;
  before_value();
  escaped(v);
}

void TextEmitter::signed_integer(int64_t v) {
  if (failure_) return;
  before_value();
  append_decimal(out_, v);
}

void TextEmitter::unsigned_integer(uint64_t v) {
  if (failure_) return;
  before_value();
  append_decimal(out_, v);
}

void TextEmitter::boolean(bool v) {
  if (failure_) return;
  before_value();
  out_ += v ? std::string_view("true") : std::string_view("false");
}

void TextEmitter::null() {
  if (failure_) return;
  before_value();
  out_ += "null";
}

// nlohmann's dump_escaped without ensure_ascii, its replace handler included: a rejected byte
// drops the bytes of the sequence it ends, adds U+FFFD, and is read again as the start of the
// next sequence when it was not the first byte of the bad one.
void TextEmitter::escaped(std::string_view s) {
  const size_t start = out_.size();
  out_ += '"';
  // Length of the output up to the last complete character or replacement. Bytes of an unfinished
  // sequence are appended beyond it and cut off again if the sequence turns out bad.
  size_t after_accept = out_.size();
  size_t undumped = 0;
  Utf8Step d;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto byte = static_cast<uint8_t>(s[i]);
    switch (d.step(byte)) {
      case Utf8Step::accept: {
        const uint32_t cp = d.codepoint;
        switch (cp) {
          case 0x08:
            out_ += "\\b";
            break;
          case 0x09:
            out_ += "\\t";
            break;
          case 0x0A:
            out_ += "\\n";
            break;
          case 0x0C:
            out_ += "\\f";
            break;
          case 0x0D:
            out_ += "\\r";
            break;
          case 0x22:
            out_ += "\\\"";
            break;
          case 0x5C:
            out_ += "\\\\";
            break;
          default:
            if (cp <= 0x1F) {
              const char esc[6] = {'\\', 'u', '0', '0', kHex[cp >> 4], kHex[cp & 15]};
              out_.append(esc, sizeof esc);
            } else {
              // For a multi-byte character this adds only the last byte; the earlier ones were
              // added as they came in.
              out_ += s[i];
            }
        }
        after_accept = out_.size();
        undumped = 0;
        break;
      }
      case Utf8Step::reject:
        if (bad_ == BadUtf8::fail) {
          failure_ =
              fmt::format("[json.exception.type_error.316] invalid UTF-8 byte at index {}: 0x{}", i,
                          hex_byte(byte));
          out_.resize(start);
          return;
        }
        // Steps back so the loop reads this byte again: E2 82 41 gives U+FFFD and then "A". A bad
        // first byte is not read again, or the loop would never move on.
        if (undumped > 0) --i;
        out_.resize(after_accept);
        out_ += kReplacement;
        after_accept = out_.size();
        undumped = 0;
        break;
      case Utf8Step::more:
        out_ += s[i];
        ++undumped;
        break;
    }
  }
  // The string ended inside a sequence, so all its pending bytes become one U+FFFD. s cannot be
  // empty here, which makes s.back() valid.
  if (d.need != 0) {
    if (bad_ == BadUtf8::fail) {
      failure_ =
          fmt::format("[json.exception.type_error.316] incomplete UTF-8 string; last byte: 0x{}",
                      hex_byte(static_cast<uint8_t>(s.back())));
      out_.resize(start);
      return;
    }
    out_.resize(after_accept);
    out_ += kReplacement;
  }
  out_ += '"';
}

// Returns a reference to the value where it is stored, not to the argument. In an object, a
// repeated key overwrites the earlier value, whereas the text form writes both members.
Json& TreeEmitter::put(Json v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return root_;
  }
  Json& top = *stack_.back();
  if (top.is_array()) {
    top.push_back(std::move(v));
    return top.back();
  }
  Json& slot = top[key_];
  slot = std::move(v);
  return slot;
}

}  // namespace ostrem_platform::json
