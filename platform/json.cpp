#include "platform/json.hpp"
#include "platform/json_source.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <fmt/format.h>
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/text.hpp"

namespace ostrem_platform::json {

std::string_view found_name(Type t) {
  switch (t) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return "boolean";
    case Type::Integer:
      return "integer";
    case Type::NegativeInteger:
      return "negative integer";
    case Type::Float:
      return "floating point";
    case Type::String:
      return "string";
    case Type::Array:
      return "sequence";
    case Type::Object:
      return "map";
  }
  return "value";
}

// ---- Document and Node

Document::Document(Document&& o) noexcept
    : owns_(o.owns_),
      owned_(std::move(o.owned_)),
      text_(o.owns_ ? std::string_view(owned_) : o.text_),
      items_(std::move(o.items_)),
      pool_(std::move(o.pool_)),
      line_base_(o.line_base_),
      column_base_(o.column_base_) {}

Document& Document::operator=(Document&& o) noexcept {
  if (this != &o) {
    owns_ = o.owns_;
    owned_ = std::move(o.owned_);
    text_ = owns_ ? std::string_view(owned_) : o.text_;
    items_ = std::move(o.items_);
    pool_ = std::move(o.pool_);
    line_base_ = o.line_base_;
    column_base_ = o.column_base_;
  }
  return *this;
}

Document::~Document() = default;

std::pair<size_t, size_t> Document::line_column(size_t offset) const {
  if (offset > text_.size()) offset = text_.size();
  size_t lines = 0;
  size_t last_nl = std::string_view::npos;
  for (size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++lines;
      last_nl = i;
    }
  }
  if (last_nl == std::string_view::npos) return {line_base_ + 1, column_base_ + offset + 1};
  return {line_base_ + lines + 1, offset - last_nl};
}

Error Document::error_at(size_t offset, std::string message) const {
  auto [line, column] = line_column(offset);
  return Error(fmt::format("{} at line {} column {}", message, line, column));
}

std::vector<Node> Node::children() const {
  std::vector<Node> out;
  const auto& it = doc_->items_[index_];
  out.reserve(it.size);
  uint32_t c = index_ + 1;
  for (uint32_t k = 0; k < it.size; ++k) {
    out.push_back(Node(doc_, c));
    c = doc_->items_[c].next;
  }
  return out;
}

std::optional<Node> Node::find(std::string_view name) const {
  if (!is_object()) return std::nullopt;
  for (Node c : children())
    if (c.key() == name) return c;
  return std::nullopt;
}

std::string_view Node::raw() const { return doc_->text_.substr(begin(), end() - begin()); }
size_t Node::key_begin() const {
  const auto& it = doc_->items_[index_];
  return it.has_key ? it.key_begin : it.begin;
}

Error Node::error(std::string message) const {
  size_t e = end();
  return doc_->error_at(e > begin() ? e - 1 : e, std::move(message));
}

Error Node::key_error(std::string message) const {
  const auto& it = doc_->items_[index_];
  if (!it.has_key) return error(std::move(message));
  return doc_->error_at(it.key_end > 0 ? it.key_end - 1 : 0, std::move(message));
}

// ---- building the tree from RapidJSON's events

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

namespace {

// Raised when a \u escape decoded to a lone surrogate: RapidJSON refuses a lone leading one
// itself but encodes a lone trailing one (\udc00) as bytes that name no character. Reset at
// the start of every parse, read by the handler right after each string.
thread_local bool lone_surrogate_escape = false;

// UTF-8 as RapidJSON's own, except that escapes of lone surrogates are noted. Used as both
// source and target encoding, so raw string bytes are still copied unchanged.
struct Utf8Escapes : rapidjson::UTF8<char> {
  template <typename OutputStream>
  static void Encode(OutputStream& os, unsigned codepoint) {
    if (codepoint >= 0xD800 && codepoint <= 0xDFFF) lone_surrogate_escape = true;
    rapidjson::UTF8<char>::Encode(os, codepoint);
  }
};

}  // namespace

// Receives RapidJSON's SAX events and appends tree items in pre-order, building only what the
// options' selection asks for.
template <typename Source>
class Builder {
 public:
  // `source` is the stream RapidJSON reads; its Tell() gives offsets into the value's text.
  Builder(Document& doc, const ParseOptions& opt, const Source& source)
      : doc_(doc), opt_(opt), source_(source), root_(opt.select ? opt.select : &kWhole) {}

  bool Null() {
    scalar(Type::Null);
    return ok_;
  }
  bool Bool(bool b) {
    if (Document::Item* it = scalar(Type::Bool)) it->boolean = b;
    return ok_;
  }
  bool Int(int v) { return Int64(v); }
  bool Uint(unsigned v) { return Uint64(v); }
  bool Int64(int64_t v) {
    if (v >= 0) return Uint64(static_cast<uint64_t>(v));
    if (Document::Item* it = scalar(Type::NegativeInteger)) it->num.i = v;
    return ok_;
  }
  bool Uint64(uint64_t v) {
    if (Document::Item* it = scalar(Type::Integer)) it->num.u = v;
    return ok_;
  }
  bool Double(double d) {
    if (Document::Item* it = scalar(Type::Float)) it->num.d = d;
    return ok_;
  }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    if (!check_utf8(s, len)) return false;
    if (Document::Item* it = scalar(Type::String)) {
      it->str_off = doc_.pool_.size();
      it->str_len = len;
      doc_.pool_.append(s, len);
    }
    return ok_;
  }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    if (!check_utf8(s, len)) return false;
    if (skip_ > 0) return true;
    const Selection* parent = sels_.back();
    member_ = parent;
    if (!parent->whole) {
      member_ = nullptr;
      std::string_view name(s, len);
      for (const auto& m : parent->members) {
        if (m.name == name) {
          member_ = m.value;
          break;
        }
      }
      if (member_ == nullptr) return true;  // the member is left out
    }
    key_off_ = doc_.pool_.size();
    key_len_ = len;
    doc_.pool_.append(s, len);
    key_end_ = tell_();
    key_begin_ = last_end_;  // fixed up in finish()
    has_key_ = true;
    last_end_ = key_end_;
    return true;
  }
  bool StartObject() { return start(Type::Object); }
  bool StartArray() { return start(Type::Array); }
  bool EndObject(rapidjson::SizeType) { return finish_container(); }
  bool EndArray(rapidjson::SizeType) { return finish_container(); }

  // Our own refusal (depth, UTF-8, size), if the parse stopped on one.
  const std::optional<std::pair<size_t, std::string>>& refusal() const { return refusal_; }

  // Moves each begin past the separators between the previous event and the value.
  void finish(std::string_view text) {
    auto skip = [&](size_t p) {
      while (p < text.size() && (is_ws(text[p]) || text[p] == ',' || text[p] == ':')) ++p;
      return p;
    };
    for (auto& it : doc_.items_) {
      if (it.has_key) it.key_begin = skip(it.key_begin);
      if (it.type != Type::Object && it.type != Type::Array) it.begin = skip(it.begin);
    }
  }

 private:
  // How the value that starts now is read.
  enum class Read : uint8_t { Build, StandIn, LeaveOut };

  bool refuse(size_t offset, std::string msg) {
    refusal_.emplace(offset, std::move(msg));
    return false;
  }

  bool check_utf8(const char* s, size_t len) {
    // Validated strings refuse these bytes below with the general message.
    if (!opt_.validate_utf8 && lone_surrogate_escape) {
      size_t t = tell_();
      return refuse(t > 0 ? t - 1 : 0, "lone trailing surrogate in hex escape");
    }
    if (!opt_.validate_utf8 || is_valid_utf8(std::string_view(s, len))) return true;
    size_t t = tell_();
    return refuse(t > 0 ? t - 1 : 0, "invalid unicode code point");
  }

  // Decides how the next value (not inside a skipped one) is read; `sel` gets its selection.
  Read read_of_next(const Selection*& sel) {
    if (open_.empty()) {
      sel = root_;
      return Read::Build;
    }
    const Selection* parent = sels_.back();
    if (parent->whole) {
      sel = parent;
      return Read::Build;
    }
    const Document::Item& container = doc_.items_[open_.back()];
    if (container.type == Type::Object) {
      sel = member_;
      member_ = nullptr;
      return sel ? Read::Build : Read::LeaveOut;
    }
    size_t pos = container.size;
    sel = pos < parent->elements.size() ? parent->elements[pos] : nullptr;
    return sel ? Read::Build : Read::StandIn;
  }

  bool add(Type t, size_t begin) {
    if (doc_.items_.size() >= UINT32_MAX - 1) return refuse(tell_(), "document too large");
    Document::Item it;
    it.type = t;
    it.begin = begin;
    if (has_key_) {
      it.has_key = true;
      it.key_off = key_off_;
      it.key_len = key_len_;
      it.key_begin = key_begin_;
      it.key_end = key_end_;
      has_key_ = false;
    }
    if (!open_.empty()) doc_.items_[open_.back()].size++;
    doc_.items_.push_back(it);
    return true;
  }

  // The item of a scalar that is built; null when it is skipped (ok_ stays true) or refused.
  Document::Item* scalar(Type t) {
    if (skip_ > 0) return nullptr;
    const Selection* sel = nullptr;
    if (read_of_next(sel) == Read::LeaveOut) {
      last_end_ = tell_();
      return nullptr;
    }
    if (!add(t, last_end_)) {
      ok_ = false;
      return nullptr;
    }
    auto& it = doc_.items_.back();
    it.end = tell_();
    it.next = static_cast<uint32_t>(doc_.items_.size());
    last_end_ = it.end;
    return &it;
  }

  bool start(Type t) {
    if (open_.size() + skip_ + 1 > opt_.max_depth)
      return refuse(tell_(), "recursion limit exceeded");
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    size_t here = tell_();  // the opening bracket
    const Selection* sel = nullptr;
    Read read = read_of_next(sel);
    if (read == Read::LeaveOut) {
      skip_ = 1;
      stand_in_.reset();
      return true;
    }
    if (!add(t, here)) return false;
    auto index = static_cast<uint32_t>(doc_.items_.size() - 1);
    if (read == Read::StandIn) {
      skip_ = 1;
      stand_in_ = index;
      return true;
    }
    open_.push_back(index);
    sels_.push_back(sel);
    last_end_ = here + 1;
    return true;
  }

  bool finish_container() {
    if (skip_ > 1) {
      --skip_;
      return true;
    }
    size_t here = tell_();  // the closing bracket
    last_end_ = here + 1;
    uint32_t index = 0;
    if (skip_ == 1) {
      skip_ = 0;
      if (!stand_in_) return true;
      index = *stand_in_;
      stand_in_.reset();
    } else {
      index = open_.back();
      open_.pop_back();
      sels_.pop_back();
    }
    auto& it = doc_.items_[index];
    it.end = here + 1;
    it.next = static_cast<uint32_t>(doc_.items_.size());
    return true;
  }

  Document& doc_;
  const ParseOptions& opt_;
  size_t tell_() const { return source_.Tell(); }
  const Source& source_;
  const Selection* root_;
  std::vector<uint32_t> open_;
  std::vector<const Selection*> sels_;  // the selection of each open container
  const Selection* member_ = nullptr;   // of the member whose key came last; null: left out
  size_t skip_ = 0;                     // depth inside a value that is not built
  std::optional<uint32_t> stand_in_;    // the item of the skipped array element
  bool ok_ = true;                      // false once a scalar was refused
  size_t last_end_ = 0;
  bool has_key_ = false;
  size_t key_off_ = 0, key_len_ = 0, key_begin_ = 0, key_end_ = 0;
  std::optional<std::pair<size_t, std::string>> refusal_;
};

namespace {

constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag;
constexpr unsigned kValidatingFlags = kFlags | rapidjson::kParseValidateEncodingFlag;

// The message for a syntax error; `at_end` tells whether the input ended there.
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

template <typename Source>
rapidjson::ParseResult run_parse(Source& src, Builder<Source>& b, bool validate) {
  lone_surrogate_escape = false;
  rapidjson::GenericReader<Utf8Escapes, Utf8Escapes, ParseStackTag> reader;
  if (validate) return reader.Parse<kValidatingFlags>(src, b);
  return reader.Parse<kFlags>(src, b);
}

}  // namespace

Result<Document> parse(std::string_view text, const ParseOptions& options) {
  Document doc;
  doc.text_ = text;
  MemSource src(text);
  Builder<MemSource> b(doc, options, src);
  rapidjson::ParseResult r = run_parse(src, b, options.validate_utf8);
  if (r.IsError()) {
    if (b.refusal()) return fail(doc.error_at(b.refusal()->first, b.refusal()->second));
    size_t off = r.Offset();
    bool at_end = off >= text.size();
    char c = at_end ? '\0' : text[off];
    return fail(doc.error_at(off, syntax_message(r.Code(), at_end, c)));
  }
  size_t p = src.Tell();
  while (p < text.size() && is_ws(text[p])) ++p;
  if (p < text.size()) return fail(doc.error_at(p, "trailing characters"));
  b.finish(text);
  return doc;
}

// ---- streams

class StreamReader::Source {
 public:
  using Ch = char;
  // Reads through its own cursor into the reader's buffer; sync() hands the position back.
  explicit Source(StreamReader& r) : r_(r) { load(); }
  RAPIDJSON_FORCEINLINE char Peek() {
    if (p_ != end_) [[likely]]
      return *p_;
    return refill() ? *p_ : '\0';
  }
  RAPIDJSON_FORCEINLINE char Take() {
    if (p_ == end_ && !refill()) [[unlikely]]
      return '\0';
    return *p_++;
  }
  // The offset in the value's text: what was captured before the buffer's mark, then the bytes
  // from the mark (`origin_` is the mark's address less the captured length).
  size_t Tell() const { return reinterpret_cast<uintptr_t>(p_) - origin_; }
  bool at_end() { return Peek() == '\0' && p_ == end_; }
  void sync() { r_.pos_ = static_cast<size_t>(p_ - r_.buf_.data()); }
  // The bytes read and not yet parsed, for the string scan below.
  const char* cursor() const { return p_; }
  const char* limit() const { return end_; }
  void advance_to(const char* p) { p_ = p; }
  char* PutBegin() { return nullptr; }
  void Put(char) {}
  void Flush() {}
  size_t PutEnd(char*) { return 0; }

 private:
  void load() {
    p_ = r_.buf_.data() + r_.pos_;
    end_ = r_.buf_.data() + r_.len_;
    // Past the end of a parse (looking at what stopped it) nothing is captured any more.
    size_t captured = r_.capture_ ? r_.capture_->size() : 0;
    origin_ = reinterpret_cast<uintptr_t>(r_.buf_.data() + r_.mark_) - captured;
    // A value is read up to one byte past the limit at most: a refill there ends it.
    if (r_.capture_ && r_.limit_ < SIZE_MAX &&
        r_.limit_ + 1 - captured < static_cast<size_t>(end_ - (r_.buf_.data() + r_.mark_)))
      end_ = reinterpret_cast<const char*>(origin_ + r_.limit_ + 1);
  }
  [[gnu::noinline]] bool refill() {
    sync();
    if (r_.capture_ && Tell() > r_.limit_) {
      r_.too_long_ = true;
      return false;
    }
    bool more = r_.fill();
    load();
    return more;
  }

  StreamReader& r_;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  uintptr_t origin_ = 0;
};

}  // namespace ostrem_platform::json

// The string scan of RapidJSON's reader over the stream: the run of bytes up to the next quote,
// backslash or control character, copied at once instead of one at a time. The reader's own loop
// goes on from there exactly as before (escapes, the closing quote, refusals, the next buffer).
template <>
template <>
inline void rapidjson::GenericReader<ostrem_platform::json::Utf8Escapes,
                                     ostrem_platform::json::Utf8Escapes,
                                     ostrem_platform::json::ParseStackTag>::
    ScanCopyUnescapedString<ostrem_platform::json::StreamReader::Source,
                            rapidjson::GenericReader<ostrem_platform::json::Utf8Escapes,
                                                     ostrem_platform::json::Utf8Escapes,
                                                     ostrem_platform::json::ParseStackTag>::
                                StackStream<char>>(ostrem_platform::json::StreamReader::Source& is,
                                                   StackStream<char>& os) {
  const char* const from = is.cursor();
  const char* const end = is.limit();
  const char* p = from;
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1f);
  for (; end - p >= 16; p += 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)),
                                _mm_cmpeq_epi8(_mm_max_epu8(b, control), control));
    if (auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop))) {
      p += __builtin_ctz(mask);
      goto found;
    }
  }
#endif
  while (p != end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
#ifdef __SSE2__
found:
#endif
  if (p == from) return;
  auto n = static_cast<rapidjson::SizeType>(p - from);
  memcpy(os.Push(n), from, n);
  is.advance_to(p);
}

namespace ostrem_platform::json {

// ---- the quick path of streams

// Builds a value that lies whole in memory and is plainly well-formed exactly as the Builder
// builds it from RapidJSON's events (same items, spans, keys and strings, the same parts left
// out or stood in for), skipping what the selection leaves out without decoding it. It gives up
// on anything it does not take for certain: the end of the bytes inside the value (or right
// after a number, which more bytes could extend), any fault, escapes of code points
// in strings that are built, lone surrogates, numbers with an exponent, beyond 64 bits or with
// a fraction that would be built, nesting past the limit. The caller then parses the same bytes
// the full way, so that every refusal, its text and the place the reader stops stay RapidJSON's.
// Only where it gave up on the end of the bytes (cut()) can more bytes change its answer.

// The input of the quick path is followed by a zero byte and readable bytes up to this many
// past its end: the zero byte stops every scan (no token holds it), so the scan needs no bound
// check of its own except where it stops, and strings are read 16 bytes at a time to the end.
constexpr size_t kQuickPad = 64;

class QuickBuilder {
 public:
  // [begin, end) is the input; end[0] is 0 and kQuickPad bytes from `end` are readable.
  QuickBuilder(Document& doc, const ParseOptions& opt, const char* begin, const char* end)
      : doc_(doc), max_depth_(opt.max_depth), b_(begin), p_(begin), e_(end),
        root_(opt.select ? opt.select : &kWhole) {}

  // True when the value was built; used() bytes of the input are its text.
  bool run() { return build(root_, 1, nullptr, kNoParent); }
  size_t used() const { return static_cast<size_t>(p_ - b_); }
  // After run() failed: it stopped at the end of the bytes (inside the value, or right after a
  // number that more bytes could extend), not on anything in them.
  bool cut() const { return cut_; }

 private:
  static constexpr uint32_t kNoParent = UINT32_MAX;
  struct KeyAt {
    size_t off, len, begin, end;
  };

  size_t off() const { return static_cast<size_t>(p_ - b_); }
  // Gives up on the byte at `at`, noting whether that byte lies past the end.
  bool give_up(const char* at) {
    cut_ = at >= e_;
    return false;
  }
  // Whitespace; stops at the zero byte past the end at the latest.
  static const char* ws(const char* p) {
    while (static_cast<unsigned char>(*p) <= ' ' && is_ws(*p)) ++p;
    return p;
  }
  void ws() { p_ = ws(p_); }

  uint32_t add(Type t, size_t begin, const KeyAt* key, uint32_t parent) {
    if (parent != kNoParent) doc_.items_[parent].size++;
    Document::Item& it = doc_.items_.emplace_back();
    it.type = t;
    it.begin = begin;
    if (key) {
      it.has_key = true;
      it.key_off = key->off;
      it.key_len = key->len;
      it.key_begin = key->begin;
      it.key_end = key->end;
    }
    return static_cast<uint32_t>(doc_.items_.size() - 1);
  }

  // The run of plain string bytes from p: up to a quote, a backslash or a control byte (the
  // zero byte past the end is one).
  static const char* plain_run(const char* p) {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1f);
    for (;; p += 16) {
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i stop =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)),
                       _mm_cmpeq_epi8(_mm_max_epu8(b, control), control));
      if (auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop)))
        return p + __builtin_ctz(mask);
    }
#else
    while (*p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
    return p;
#endif
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Four hex digits at p_ (after "\u"); -1 when they are not (given up on the first other byte).
  int hex4() {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(p_[i]);  // the zero byte past the end stops it
      if (h < 0) {
        give_up(p_ + i);
        return -1;
      }
      v = v * 16 + h;
    }
    p_ += 4;
    return v;
  }

  // A string from its opening quote at p_, decoded onto the end of `out` when given. Only the
  // one-character escapes are decoded; a code point escape gives up where it is built, and is
  // checked where it is skipped (a lone surrogate is a refusal: give up).
  bool string(std::string* out) {
    ++p_;
    for (;;) {
      const char* run = plain_run(p_);
      if (out) out->append(p_, static_cast<size_t>(run - p_));
      p_ = run;
      char c = *p_;
      if (c == '"') [[likely]] {
        ++p_;
        return true;
      }
      if (c != '\\') return give_up(p_);  // a control byte, or the end
      char d = p_[1];
      char decoded = 0;
      switch (d) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        case 'u': {
          if (out) return false;
          p_ += 2;
          int u = hex4();
          if (u < 0xD800 || u > 0xDBFF) {
            if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) return false;
            continue;
          }
          if (p_[0] != '\\') return give_up(p_);
          if (p_[1] != 'u') return give_up(p_ + 1);
          p_ += 2;
          int low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) return false;
          continue;
        }
        default:
          return give_up(p_ + 1);
      }
      if (out) out->push_back(decoded);
      p_ += 2;
    }
  }

  // A string without escapes from its opening quote at p_: its bytes between the quotes, p_
  // past it. Escaped: p_ is left at the quote. Bad: not a string the quick path takes, p_ where
  // it stopped.
  enum class Plain : uint8_t { Taken, Escaped, Bad };
  Plain plain_string(std::string_view& text) {
    const char* from = p_ + 1;
    const char* run = plain_run(from);
    if (*run == '"') [[likely]] {
      text = std::string_view(from, static_cast<size_t>(run - from));
      p_ = run + 1;
      return Plain::Taken;
    }
    if (*run == '\\') return Plain::Escaped;
    p_ = run;
    give_up(run);
    return Plain::Bad;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // A number at p_ that is built: -?(0|[1-9][0-9]*) whose value fits 64 bits (unsigned, or
  // signed when negative), with no fraction or exponent; sets `negative` and `magnitude`.
  bool number(bool& negative, uint64_t& magnitude) {
    negative = *p_ == '-';
    if (negative) ++p_;
    if (!is_digit(*p_)) return give_up(p_);
    const char* digits = p_;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (is_digit(*p_)) ++p_;
    }
    magnitude = 0;
    for (const char* q = digits; q != p_; ++q) {
      if (__builtin_mul_overflow(magnitude, 10, &magnitude) ||
          __builtin_add_overflow(magnitude, static_cast<uint64_t>(*q - '0'), &magnitude))
        return false;
    }
    if (negative && magnitude > uint64_t{1} << 63) return false;
    if (p_ == e_ || *p_ == '.' || *p_ == 'e' || *p_ == 'E') return give_up(p_);
    return true;
  }

  // The length of `word` when the bytes at p start with it, else 0 (given up on the end when
  // they hold the start of it).
  size_t word_at(const char* p, std::string_view word) {
    size_t n = std::min(word.size(), static_cast<size_t>(e_ - p));
    bool prefix = memcmp(p, word.data(), n) == 0;
    if (prefix && n == word.size()) return n;
    give_up(prefix ? e_ : p);  // the bytes ended inside the word, or another byte came first
    return 0;
  }

  bool literal(std::string_view word) {
    size_t n = word_at(p_, word);
    p_ += n;
    return n != 0;
  }

  // The end of the string from its opening quote at p that is not built, or null with p_ where
  // it stopped when it is not one the quick path takes.
  const char* string_end(const char* p) {
    const char* q = plain_run(p + 1);
    if (*q == '"') [[likely]]
      return q + 1;
    p_ = p;
    return string(nullptr) ? p_ : nullptr;
  }

  // The end of the number or literal at p that is not built, or null with p_ where it stopped
  // when it is not one the quick path takes. A number: -?(0|[1-9][0-9]*) of at most 19 digits
  // (any such integer is one the parser takes), then a fraction of at most 18 digits, no
  // exponent; its value is not worked out.
  const char* scalar_end(const char* p) {
    auto word = [&](std::string_view w) -> const char* {
      size_t n = word_at(p, w);
      p_ = p;
      return n ? p + n : nullptr;
    };
    auto stop = [&](const char* at) -> const char* {
      p_ = at;
      give_up(at);
      return nullptr;
    };
    switch (*p) {
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default: {
        const char* q = p + (*p == '-');
        const char* digits = q;
        if (*q == '0') {
          ++q;
        } else {
          while (is_digit(*q)) ++q;
        }
        if (q == digits || q - digits > 19) return stop(q);
        if (*q == '.') {
          const char* frac = ++q;
          while (is_digit(*q)) ++q;
          if (q == frac || q - frac > 18) return stop(q);
        }
        if (q == e_ || *q == 'e' || *q == 'E') return stop(q);
        return q;
      }
    }
  }

  // A value that is not built, at nesting `depth`: checked and passed over, its containers
  // walked with a stack of their kinds rather than by recursion. Where it gives up, p_ is left
  // where it stopped.
  bool skip(size_t depth) {
    const char* p = p_;
    auto stop = [&](const char* at) {
      p_ = at;
      return give_up(at);
    };
    // Bit i: the container open at level i is an object. Deeper nesting than the stack holds
    // is left to the parser.
    constexpr size_t kLevels = 256;
    uint64_t objects[kLevels / 64] = {};
    size_t level = 0;  // containers open
    auto in_object = [&] { return (objects[(level - 1) / 64] >> ((level - 1) % 64)) & 1; };
    for (;;) {
      // At a value.
      switch (char c = *p) {
        case '{':
        case '[': {
          if (depth + level > max_depth_ || level == kLevels) return stop(p);
          bool object = c == '{';
          uint64_t bit = uint64_t{1} << (level % 64);
          if (object)
            objects[level / 64] |= bit;
          else
            objects[level / 64] &= ~bit;
          ++level;
          p = ws(p + 1);
          if (*p != (object ? '}' : ']')) {
            if (object) goto member;
            continue;
          }
          ++p;
          --level;
          break;
        }
        case '"':
          p = string_end(p);
          if (!p) return false;
          break;
        default:
          p = scalar_end(p);
          if (!p) return false;
          break;
      }
      // After a value.
      for (;;) {
        if (level == 0) {
          p_ = p;
          return true;
        }
        p = ws(p);
        if (*p == ',') {
          p = ws(p + 1);
          if (in_object()) goto member;
          break;
        }
        if (*p != (in_object() ? '}' : ']')) return stop(p);
        ++p;
        --level;
      }
      continue;
    member:
      if (*p != '"') return stop(p);
      p = string_end(p);
      if (!p) return false;
      p = ws(p);
      if (*p != ':') return stop(p);
      p = ws(p + 1);
    }
  }

  // skip() for any value; the strings, numbers and literals that most unbuilt members hold
  // are passed over here without setting up its walk.
  bool skip_value(size_t depth) {
    const char* q = nullptr;
    switch (*p_) {
      case '{':
      case '[':
        return skip(depth);
      case '"':
        q = string_end(p_);
        break;
      default:
        q = scalar_end(p_);
        break;
    }
    if (!q) return false;
    p_ = q;
    return true;
  }

  // Member names of one record tend to share their start ("st_dev", "st_ino"): their last four
  // bytes tell most of them apart before the whole names are compared.
  static bool same(std::string_view a, std::string_view b) {
    size_t n = a.size();
    if (n != b.size()) return false;
    if (n >= 4) {
      uint32_t x = 0, y = 0;
      memcpy(&x, a.data() + n - 4, 4);
      memcpy(&y, b.data() + n - 4, 4);
      if (x != y) return false;
    }
    return memcmp(a.data(), b.data(), n) == 0;
  }

  // A value that is built under `sel` (a container whose selection is null stands in: its item
  // is built without its children), `depth` its nesting (1 for the root).
  bool build(const Selection* sel, size_t depth, const KeyAt* key, uint32_t parent) {
    size_t begin = off();
    switch (*p_) {
      case '{': {
        if (depth > max_depth_) return false;
        uint32_t index = add(Type::Object, begin, key, parent);
        if (!sel) {
          if (!skip(depth)) return false;
          return close(index);
        }
        ++p_;
        ws();
        if (*p_ != '}') {
          for (;;) {
            if (*p_ != '"') return give_up(p_);
            KeyAt k{doc_.pool_.size(), 0, off(), 0};
            const Selection* member = sel;
            std::string_view name;
            Plain plain = sel->whole ? Plain::Escaped : plain_string(name);
            if (plain == Plain::Bad) return false;
            if (plain == Plain::Taken) {
              // Matched on the bytes in place: only a member that is built keeps its name.
              member = nullptr;
              if (sel->name_lengths & Selection::length_bit(name.size())) {
                for (const auto& m : sel->members) {
                  if (same(m.name, name)) {
                    member = m.value;
                    break;
                  }
                }
              }
              if (member) doc_.pool_.append(name);
            } else {
              if (!string(&doc_.pool_)) return false;
              if (!sel->whole) {
                member = nullptr;
                std::string_view decoded(doc_.pool_.data() + k.off, doc_.pool_.size() - k.off);
                for (const auto& m : sel->members) {
                  if (same(m.name, decoded)) {
                    member = m.value;
                    break;
                  }
                }
                if (!member) doc_.pool_.resize(k.off);  // the member is left out
              }
            }
            k.end = off();
            k.len = doc_.pool_.size() - k.off;
            ws();
            if (*p_ != ':') return give_up(p_);
            ++p_;
            ws();
            if (member ? !build(member, depth + 1, &k, index) : !skip_value(depth + 1)) return false;
            ws();
            if (*p_ == '}') break;
            if (*p_ != ',') return give_up(p_);
            ++p_;
            ws();
          }
        }
        ++p_;
        return close(index);
      }
      case '[': {
        if (depth > max_depth_) return false;
        uint32_t index = add(Type::Array, begin, key, parent);
        if (!sel) {
          if (!skip(depth)) return false;
          return close(index);
        }
        ++p_;
        ws();
        if (*p_ != ']') {
          for (;;) {
            size_t pos = doc_.items_[index].size;
            const Selection* element = sel;
            if (!sel->whole) element = pos < sel->elements.size() ? sel->elements[pos] : nullptr;
            if (!build(element, depth + 1, nullptr, index)) return false;
            ws();
            if (*p_ == ']') break;
            if (*p_ != ',') return give_up(p_);
            ++p_;
            ws();
          }
        }
        ++p_;
        return close(index);
      }
      case '"': {
        size_t str_off = doc_.pool_.size();
        if (!string(&doc_.pool_)) return false;
        uint32_t index = add(Type::String, begin, key, parent);
        auto& it = doc_.items_[index];
        it.str_off = str_off;
        it.str_len = doc_.pool_.size() - str_off;
        return close(index);
      }
      case 't':
      case 'f': {
        bool b = *p_ == 't';
        if (!literal(b ? "true" : "false")) return false;
        doc_.items_[add(Type::Bool, begin, key, parent)].boolean = b;
        return close(static_cast<uint32_t>(doc_.items_.size() - 1));
      }
      case 'n':
        if (!literal("null")) return false;
        return close(add(Type::Null, begin, key, parent));
      default: {
        bool negative = false;
        uint64_t magnitude = 0;
        if (!number(negative, magnitude)) return false;
        bool below_zero = negative && magnitude != 0;
        uint32_t index = add(below_zero ? Type::NegativeInteger : Type::Integer, begin, key, parent);
        auto& it = doc_.items_[index];
        if (below_zero)
          it.num.i = static_cast<int64_t>(~magnitude + 1);
        else
          it.num.u = magnitude;
        return close(index);
      }
    }
  }

  // Ends the item at p_ (just past its last byte).
  bool close(uint32_t index) {
    auto& it = doc_.items_[index];
    it.end = off();
    it.next = static_cast<uint32_t>(doc_.items_.size());
    return true;
  }

  Document& doc_;
  size_t max_depth_;
  const char* b_;
  const char* p_;
  const char* e_;
  const Selection* root_;
  bool cut_ = false;
};

// ---- read-ahead

// Bytes kept free in front of what the thread reads into a buffer: the part of a value cut by
// the end of the previous buffer is moved there, so that the new buffer is parsed where it lies.
constexpr size_t kAheadHead = 64 * 1024;
// Buffers read and not yet parsed at most.
constexpr size_t kAheadBuffers = 4;

// Reads the descriptor on a thread of its own into buffers of head + cap + kQuickPad bytes, at
// [head, head + n), at most kAheadBuffers of them ahead of the parse. The thread waits for the
// descriptor with poll() next to an eventfd, so that it can be stopped while the writer is
// quiet.
class StreamReader::Ahead {
 public:
  struct Chunk {
    detail::ReadBuffer buf;
    size_t begin = 0, end = 0;
  };

  // Null when the thread cannot be started.
  static std::unique_ptr<Ahead> start(int fd, size_t cap) {
    std::unique_ptr<Ahead> a(new Ahead(fd, cap));
    a->cancel_ = ::eventfd(0, EFD_CLOEXEC);
    if (a->cancel_ < 0) return nullptr;
    try {
      a->thread_ = std::thread([p = a.get()] { p->run(); });
    } catch (const std::system_error&) {
      return nullptr;
    }
    return a;
  }

  ~Ahead() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mu_);
        stop_ = true;
      }
      cv_.notify_all();
      uint64_t one = 1;
      while (::write(cancel_, &one, sizeof one) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
    if (cancel_ >= 0) ::close(cancel_);
  }

  // Waits for the next buffer read; false at the end of the input, with `err` set when the read
  // failed.
  bool take(Chunk& out, int& err) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !ready_.empty() || ended_; });
    if (ready_.empty()) {
      err = err_;
      return false;
    }
    out = std::move(ready_.front());
    ready_.pop_front();
    return true;
  }

  void give_back(detail::ReadBuffer&& buf) {
    {
      std::lock_guard lock(mu_);
      free_.push_back(std::move(buf));
    }
    cv_.notify_all();
  }

 private:
  Ahead(int fd, size_t cap) : fd_(fd), cap_(cap) {}

  void run() {
    for (;;) {
      detail::ReadBuffer buf;
      {
        // A buffer handed back, or a new one while fewer than kAheadBuffers are out.
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !free_.empty() || made_ < kAheadBuffers; });
        if (stop_) return;
        if (!free_.empty()) {
          buf = std::move(free_.back());
          free_.pop_back();
        } else {
          ++made_;
        }
      }
      if (buf.empty()) buf = detail::ReadBuffer(kAheadHead + cap_ + kQuickPad);
      ssize_t n = -1;
      int err = 0;
      for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {cancel_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          err = errno;
          break;
        }
        if (fds[1].revents) return;  // stopped
        n = ::read(fd_, buf.data() + kAheadHead, cap_);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) err = errno;
        break;
      }
      {
        std::lock_guard lock(mu_);
        if (n > 0) {
          ready_.push_back({std::move(buf), kAheadHead, kAheadHead + static_cast<size_t>(n)});
        } else {
          ended_ = true;
          err_ = err;
        }
      }
      cv_.notify_all();
      if (n <= 0) return;
    }
  }

  int fd_;
  size_t cap_;
  int cancel_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk> ready_;
  std::vector<detail::ReadBuffer> free_;
  size_t made_ = 0;     // buffers made so far (the reader's own is not one of them)
  bool ended_ = false;  // the input ended or failed (err_) after what is in ready_
  int err_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

StreamReader::StreamReader(int fd, ParseOptions options, size_t buffer_size, bool read_ahead)
    : fd_(fd), options_(options), cap_(buffer_size == 0 ? 1 : buffer_size), room_(cap_) {
  if (read_ahead) ahead_ = Ahead::start(fd, cap_);
  if (ahead_) room_ = kAheadHead + cap_;
  buf_ = detail::ReadBuffer(room_ + kQuickPad);
}

StreamReader::~StreamReader() = default;

bool StreamReader::take_chunk() {
  if (before_read_ && !before_read_()) {
    eof_ = true;
    return false;
  }
  Ahead::Chunk c;
  int err = 0;
  if (!ahead_->take(c, err)) {
    if (err)
      read_errno_ = err;
    else
      eof_ = true;
    return false;
  }
  chunk_ = std::move(c.buf);
  chunk_begin_ = c.begin;
  chunk_end_ = c.end;
  return true;
}

void StreamReader::give_back_chunk() {
  ahead_->give_back(std::move(chunk_));
  chunk_begin_ = chunk_end_ = 0;
}

void StreamReader::flush_capture(size_t upto) {
  capture_->append(buf_.data() + mark_, upto - mark_);
  account(mark_, upto);
  mark_ = upto;
}

void StreamReader::account(size_t begin, size_t end) {
  const char* from = buf_.data() + begin;
  size_t n = end - begin;
  for (const char* p = from; (p = static_cast<const char*>(memchr(p, '\n', from + n - p)));) {
    ++p;
    ++line_;
    line_start_ = consumed_ + static_cast<size_t>(p - from);
  }
  consumed_ += n;
}

bool StreamReader::read_more() {
  if (eof_ || read_errno_) return false;
  size_t keep = len_ - pos_;
  if (keep == room_) return false;
  if (ahead_) {
    if (chunk_begin_ == chunk_end_ && !take_chunk()) return false;
    if (keep <= chunk_begin_) {
      // The rest goes in front of the new bytes, and their buffer becomes the reader's.
      memcpy(chunk_.data() + chunk_begin_ - keep, buf_.data() + pos_, keep);
      buf_.swap(chunk_);
      pos_ = chunk_begin_ - keep;
      len_ = chunk_end_;
      give_back_chunk();
      return true;
    }
    // A rest longer than the room in front: the new bytes are copied after it.
    memmove(buf_.data(), buf_.data() + pos_, keep);
    pos_ = 0;
    len_ = keep;
    size_t n = std::min(room_ - len_, chunk_end_ - chunk_begin_);
    memcpy(buf_.data() + len_, chunk_.data() + chunk_begin_, n);
    len_ += n;
    chunk_begin_ += n;
    if (chunk_begin_ == chunk_end_) give_back_chunk();
    return true;
  }
  if (pos_ > 0) {
    memmove(buf_.data(), buf_.data() + pos_, keep);
    pos_ = 0;
    len_ = keep;
  }
  if (before_read_ && !before_read_()) {
    eof_ = true;
    return false;
  }
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + len_, cap_ - len_);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_errno_ = errno;
      return false;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    len_ += static_cast<size_t>(n);
    return true;
  }
}

bool StreamReader::fill() {
  if (eof_ || read_errno_) return false;
  if (capture_) flush_capture(len_);
  if (ahead_) {
    if (chunk_begin_ == chunk_end_ && !take_chunk()) return false;
    buf_.swap(chunk_);
    pos_ = mark_ = chunk_begin_;
    len_ = chunk_end_;
    give_back_chunk();
    return true;
  }
  if (before_read_ && !before_read_()) {
    eof_ = true;
    return false;
  }
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data(), cap_);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_errno_ = errno;
      return false;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    pos_ = 0;
    mark_ = 0;
    len_ = static_cast<size_t>(n);
    return true;
  }
}

std::expected<std::optional<Document>, StreamReader::StreamError> StreamReader::next() {
  auto io_error = [&] { return std::unexpected(StreamError{Failure::Io, Error::os(read_errno_)}); };
  for (;;) {
    if (pos_ == len_ && !fill()) {
      if (read_errno_) return io_error();
      return std::optional<Document>();
    }
    char c = buf_[pos_];
    if (!is_ws(c)) break;
    ++pos_;
    if (c == '\n') {
      ++line_;
      line_start_ = consumed_ + 1;
    }
    ++consumed_;
  }

  Document doc;
  doc.line_base_ = line_;
  doc.column_base_ = consumed_ - line_start_;
  // The buffers of a value handed back, else room for one like the previous value (consecutive
  // values of a stream tend to be alike).
  doc.items_ = std::move(spare_items_);
  doc.pool_ = std::move(spare_pool_);
  doc.owned_ = std::move(spare_text_);
  doc.items_.clear();
  doc.pool_.clear();
  doc.owned_.clear();
  doc.items_.reserve(items_hint_);
  doc.pool_.reserve(pool_hint_);
  doc.owned_.reserve(text_hint_);
  capture_ = &doc.owned_;
  mark_ = pos_;
  if (options_.quick && options_.select && !options_.validate_utf8) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      buf_[len_] = '\0';
      QuickBuilder quick(doc, options_, buf_.data() + pos_, buf_.data() + len_);
      if (quick.run()) {
        pos_ += quick.used();
        flush_capture(pos_);
        capture_ = nullptr;
        doc.owns_ = true;
        doc.text_ = doc.owned_;
        if (doc.owned_.size() > limit_) return refuse_long(doc);
        items_hint_ = doc.items_.size();
        pool_hint_ = doc.pool_.size();
        text_hint_ = doc.owned_.size();
        return std::optional<Document>(std::move(doc));
      }
      doc.items_.clear();
      doc.pool_.clear();
      // A value cut by the end of what was read is tried once more with the rest read in; any
      // other doubt goes to the parser at once (a complete value never waits for more bytes).
      if (attempt > 0 || !quick.cut()) break;
      bool more = read_more();
      mark_ = pos_;  // the bytes may have moved
      if (!more) break;
    }
  }
  Source src(*this);
  Builder<Source> b(doc, options_, src);
  rapidjson::ParseResult r = run_parse(src, b, options_.validate_utf8);
  src.sync();
  flush_capture(pos_);
  capture_ = nullptr;
  doc.owns_ = true;
  doc.text_ = doc.owned_;
  // Cut off at the limit (a number may even have seemed to end there), or complete but longer.
  if (too_long_ || doc.owned_.size() > limit_) return refuse_long(doc);
  if (r.IsError()) {
    if (read_errno_) return io_error();
    if (b.refusal())
      return std::unexpected(
          StreamError{Failure::Malformed, doc.error_at(b.refusal()->first, b.refusal()->second)});
    bool at_end = src.at_end();
    char c = at_end ? '\0' : src.Peek();
    src.sync();
    Error e = doc.error_at(r.Offset(), syntax_message(r.Code(), at_end, c));
    return std::unexpected(StreamError{at_end ? Failure::Eof : Failure::Malformed, std::move(e)});
  }
  b.finish(doc.text_);
  items_hint_ = doc.items_.size();
  pool_hint_ = doc.pool_.size();
  text_hint_ = doc.owned_.size();
  return std::optional<Document>(std::move(doc));
}

namespace {

// Follows a value over its bytes as far as finding its end needs: its strings (escapes
// included) and its nesting; a number or literal ends before the first byte that cannot go on
// with it. Nothing else is checked.
class ValueEnd {
 public:
  enum class Step : uint8_t {
    More,   // the byte is part of the value, which goes on
    Last,   // the byte ends the value
    After,  // the value ended before the byte
  };
  Step step(char c) {
    if (!started_) {
      started_ = true;
      if (c == '{' || c == '[')
        depth_ = 1;
      else if (c == '"')
        string_ = true;
      else
        scalar_ = true;
      return Step::More;
    }
    if (string_) {
      if (escaped_)
        escaped_ = false;
      else if (c == '\\')
        escaped_ = true;
      else if (c == '"')
        string_ = false;
      return string_ || depth_ > 0 ? Step::More : Step::Last;
    }
    if (scalar_) {
      bool goes_on = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                     c == '+' || c == '-' || c == '.';
      return goes_on ? Step::More : Step::After;
    }
    if (c == '"') {
      string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) return Step::Last;
    }
    return Step::More;
  }

 private:
  size_t depth_ = 0;
  bool started_ = false, string_ = false, escaped_ = false, scalar_ = false;
};

}  // namespace

std::unexpected<StreamReader::StreamError> StreamReader::refuse_long(const Document& doc) {
  Error e = doc.error_at(0, fmt::format("value longer than {} bytes", limit_));
  if (!too_long_) return std::unexpected(StreamError{Failure::Malformed, std::move(e)});
  too_long_ = false;
  // The rest of the value is passed over where it lies in the buffer, one buffer after another.
  ValueEnd value;
  for (char c : doc.text()) value.step(c);
  for (;;) {
    if (pos_ == len_ && !fill()) {
      if (read_errno_) return std::unexpected(StreamError{Failure::Io, Error::os(read_errno_)});
      return std::unexpected(StreamError{Failure::Eof, std::move(e)});
    }
    size_t from = pos_;
    bool ended = false;
    while (pos_ < len_ && !ended) {
      ValueEnd::Step step = value.step(buf_[pos_]);
      ended = step != ValueEnd::Step::More;
      if (step != ValueEnd::Step::After) ++pos_;
    }
    account(from, pos_);
    if (ended) return std::unexpected(StreamError{Failure::Malformed, std::move(e)});
  }
}

void StreamReader::recycle(Document&& doc) {
  if (!doc.owns_) return;
  spare_items_ = std::move(doc.items_);
  spare_pool_ = std::move(doc.pool_);
  spare_text_ = std::move(doc.owned_);
  doc.text_ = {};
}

bool StreamReader::skip_line() {
  for (;;) {
    if (pos_ == len_ && !fill()) return false;
    char c = buf_[pos_++];
    ++consumed_;
    if (c == '\n') {
      ++line_;
      line_start_ = consumed_;
      return true;
    }
  }
}

// ---- typed reading

Error invalid_type(Node n, std::string_view expected) {
  return n.error(fmt::format("invalid type: {}, expected {}", found_name(n.type()), expected));
}

std::string one_of(std::span<const std::string_view> names, std::string_view none) {
  switch (names.size()) {
    case 0:
      return std::string(none);
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

Result<uint64_t> read_uint_in(Node n, uint64_t max, std::string_view expected) {
  if (n.type() == Type::Integer) {
    if (n.uint_value() > max)
      return fail(n.error(
          fmt::format("invalid value: integer `{}`, expected {}", n.uint_value(), expected)));
    return n.uint_value();
  }
  if (n.type() == Type::NegativeInteger)
    return fail(
        n.error(fmt::format("invalid value: integer `{}`, expected {}", n.int_value(), expected)));
  return fail(invalid_type(n, expected));
}

Result<int64_t> read_int_in(Node n, int64_t min, int64_t max, std::string_view expected) {
  if (n.type() == Type::Integer) {
    if (n.uint_value() > static_cast<uint64_t>(max))
      return fail(n.error(
          fmt::format("invalid value: integer `{}`, expected {}", n.uint_value(), expected)));
    return static_cast<int64_t>(n.uint_value());
  }
  if (n.type() == Type::NegativeInteger) {
    if (n.int_value() < min)
      return fail(n.error(
          fmt::format("invalid value: integer `{}`, expected {}", n.int_value(), expected)));
    return n.int_value();
  }
  return fail(invalid_type(n, expected));
}

Result<std::string> read_string(Node n, std::string_view expected) {
  if (!n.is_string()) return fail(invalid_type(n, expected));
  return std::string(n.string());
}

Result<bool> read_bool(Node n) {
  if (n.type() != Type::Bool) return fail(invalid_type(n, "a boolean"));
  return n.boolean();
}

Result<size_t> read_unit_variant(Node n, std::span<const std::string_view> names) {
  auto lookup = [&](std::string_view name, Node at, bool key) -> Result<size_t> {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    std::string msg = fmt::format("unknown variant `{}`, expected {}", name,
                                  one_of(names, "there are no variants"));
    return fail(key ? at.key_error(std::move(msg)) : at.error(std::move(msg)));
  };
  if (n.is_string()) return lookup(n.string(), n, false);
  if (n.is_object() && n.size() == 1) {
    Node member = n.children()[0];
    auto idx = lookup(member.key(), member, true);
    if (!idx) return idx;
    if (!member.is_null()) return fail(invalid_type(member, "unit"));
    return idx;
  }
  if (n.is_object()) return fail(n.document().error_at(n.begin(), "expected value"));
  return fail(n.document().error_at(n.begin(), "expected value"));
}

Result<void> read_record(Node n, const RecordSpec& spec, const FieldFn& on_field) {
  const auto& fields = spec.fields;
  if (n.is_object()) {
    // Fields seen so far: a word for the usual small records, a vector beyond.
    uint64_t seen_bits = 0;
    std::vector<bool> seen_many(fields.size() > 64 ? fields.size() : 0, false);
    auto seen = [&](size_t i) { return fields.size() > 64 ? bool(seen_many[i]) : ((seen_bits >> i) & 1) != 0; };
    auto mark = [&](size_t i) {
      if (fields.size() > 64)
        seen_many[i] = true;
      else
        seen_bits |= uint64_t{1} << i;
    };
    size_t members = n.size();
    Node m = n.first_child();
    for (size_t k = 0; k < members; ++k, m = m.next_sibling()) {
      std::string_view key = m.key();
      size_t idx = fields.size();
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == key) {
          idx = i;
          break;
        }
      }
      if (idx == fields.size()) {
        if (spec.unknown == Unknown::Skip) continue;
        std::vector<std::string_view> names;
        for (const auto& f : fields) names.push_back(f.name);
        return fail(m.key_error(fmt::format("unknown field `{}`, expected {}", key,
                                            one_of(names, "there are no fields"))));
      }
      if (seen(idx)) return fail(m.key_error(fmt::format("duplicate field `{}`", key)));
      mark(idx);
      if (auto r = on_field(idx, m); !r) return r;
    }
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen(i))
        return fail(n.error(fmt::format("missing field `{}`", fields[i].name)));
    return {};
  }
  if (n.is_array() && spec.min_array_len) {
    size_t elems = n.size();
    auto length_error = [&] {
      return n.error(fmt::format("invalid length {}, expected {} with {} elements", elems,
                                 spec.expecting, fields.size()));
    };
    size_t k = std::min(elems, fields.size());
    Node e = n.first_child();
    for (size_t i = 0; i < k; ++i, e = e.next_sibling())
      if (auto r = on_field(i, e); !r) return r;
    if (elems < *spec.min_array_len || elems > fields.size()) return fail(length_error());
    return {};
  }
  return fail(invalid_type(n, spec.expecting));
}

}  // namespace ostrem_platform::json
