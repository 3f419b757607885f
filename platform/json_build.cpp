// Parsing one value from a text into a Document, and the texts of syntax errors.
#include "platform/json_build.hpp"

namespace ostrem_platform::json {

std::string syntax_message(rapidjson::ParseErrorCode code, bool at_end, char c) {
  using namespace rapidjson;
  switch (code) {
    case kParseErrorDocumentEmpty:
    case kParseErrorValueInvalid:
      return at_end ? "EOF while parsing a value" : "expected value";
    case kParseErrorObjectMissName:
      return at_end ? "EOF while parsing an object" : "key must be a string";
    case kParseErrorObjectMissColon:
      return at_end ? "EOF while parsing an object" : "expected `:`";
    case kParseErrorObjectMissCommaOrCurlyBracket:
      return at_end ? "EOF while parsing an object" : "expected `,` or `}`";
    case kParseErrorArrayMissCommaOrSquareBracket:
      return at_end ? "EOF while parsing a list" : "expected `,` or `]`";
    case kParseErrorStringUnicodeEscapeInvalidHex:
    case kParseErrorStringEscapeInvalid:
      // At the end of the text parse() passes '\0' for c, which is below 0x20, so the end has to
      // be tested first. Otherwise a text cut off inside an escape would be reported as holding a
      // control character.
      if (at_end) return "EOF while parsing a string";
      if (static_cast<unsigned char>(c) < 0x20)
        return "control character (\\u0000-\\u001F) found while parsing a string";
      return "invalid escape";
    case kParseErrorStringUnicodeSurrogateInvalid:
      return "lone leading surrogate in hex escape";
    case kParseErrorStringMissQuotationMark:
      return at_end ? "EOF while parsing a string"
                    : "control character (\\u0000-\\u001F) found while parsing a string";
    case kParseErrorStringInvalidEncoding:
      if (static_cast<unsigned char>(c) < 0x20)
        return "control character (\\u0000-\\u001F) found while parsing a string";
      return "invalid unicode code point";
    case kParseErrorNumberTooBig:
      return "number out of range";
    case kParseErrorNumberMissFraction:
    case kParseErrorNumberMissExponent:
      return at_end ? "EOF while parsing a value" : "invalid number";
    default:
      return "syntax error";
  }
}

// The Document keeps a view of text, not a copy, so the caller's bytes must stay in place for as
// long as raw() or error positions are used.
Result<Document> parse(std::string_view text, const ParseOptions& options) {
  Document doc;
  doc.text_ = text;
  MemSource src(text);
  Builder<MemSource> b(doc, options, src);
  rapidjson::ParseResult r = run_parse(src, b, options.validate_utf8);
  if (r.IsError()) {
    // When a handler returns false, RapidJSON reports only that the parse was terminated. The
    // Builder recorded the reason and the offset, so its refusal goes before the general code.
    if (b.refusal()) return fail(doc.error_at(b.refusal()->first, b.refusal()->second));
    size_t off = r.Offset();
    bool at_end = off >= text.size();
    char c = at_end ? '\0' : text[off];
    return fail(doc.error_at(off, syntax_message(r.Code(), at_end, c)));
  }
  // The reader stops after one value, so what follows is checked here: "1 " passes, while "1 2"
  // fails at offset 2.
  size_t p = src.Tell();
  while (p < text.size() && is_ws(text[p])) ++p;
  if (p < text.size()) return fail(doc.error_at(p, "trailing characters"));
  // Until this runs, a scalar's begin is the end of the event before it. In "[1, 2]" the second
  // number is recorded at offset 2 and moved to 4.
  b.finish(text);
  return doc;
}

}  // namespace ostrem_platform::json
