#include "platform/json.hpp"
#include "platform/json_source.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <rapidjson/error/error.h>
#include <rapidjson/reader.h>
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

Type Node::type() const { return doc_->items_[index_].type; }
bool Node::boolean() const { return doc_->items_[index_].boolean; }
uint64_t Node::uint_value() const { return doc_->items_[index_].num.u; }
int64_t Node::int_value() const { return doc_->items_[index_].num.i; }
double Node::float_value() const { return doc_->items_[index_].num.d; }
std::string_view Node::string() const {
  const auto& it = doc_->items_[index_];
  return std::string_view(doc_->pool_).substr(it.str_off, it.str_len);
}
size_t Node::size() const { return doc_->items_[index_].size; }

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

std::string_view Node::key() const {
  const auto& it = doc_->items_[index_];
  if (!it.has_key) return {};
  return std::string_view(doc_->pool_).substr(it.key_off, it.key_len);
}

std::optional<Node> Node::find(std::string_view name) const {
  if (!is_object()) return std::nullopt;
  for (Node c : children())
    if (c.key() == name) return c;
  return std::nullopt;
}

size_t Node::begin() const { return doc_->items_[index_].begin; }
size_t Node::end() const { return doc_->items_[index_].end; }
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
class Builder {
 public:
  // `source` is the stream RapidJSON reads; its Tell() gives offsets into the value's text.
  template <typename Source>
  Builder(Document& doc, const ParseOptions& opt, const Source& source)
      : doc_(doc),
        opt_(opt),
        source_(&source),
        tell_fn_([](const void* src) { return static_cast<const Source*>(src)->Tell(); }),
        root_(opt.select ? opt.select : &kWhole) {}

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
  size_t tell_() const { return tell_fn_(source_); }
  const void* source_;
  size_t (*tell_fn_)(const void*);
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
rapidjson::ParseResult run_parse(Source& src, Builder& b, bool validate) {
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
  Builder b(doc, options, src);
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
  size_t Tell() const {
    return r_.capture_->size() + static_cast<size_t>(p_ - (r_.buf_.data() + r_.mark_));
  }
  bool at_end() { return Peek() == '\0' && p_ == end_; }
  void sync() { r_.pos_ = static_cast<size_t>(p_ - r_.buf_.data()); }
  char* PutBegin() { return nullptr; }
  void Put(char) {}
  void Flush() {}
  size_t PutEnd(char*) { return 0; }

 private:
  void load() {
    p_ = r_.buf_.data() + r_.pos_;
    end_ = r_.buf_.data() + r_.len_;
  }
  [[gnu::noinline]] bool refill() {
    sync();
    bool more = r_.fill();
    load();
    return more;
  }

  StreamReader& r_;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
};

StreamReader::StreamReader(int fd, ParseOptions options, size_t buffer_size)
    : fd_(fd), options_(options), buf_(buffer_size == 0 ? 1 : buffer_size) {}

void StreamReader::flush_capture(size_t upto) {
  const char* from = buf_.data() + mark_;
  size_t n = upto - mark_;
  capture_->append(from, n);
  for (const char* p = from; (p = static_cast<const char*>(memchr(p, '\n', from + n - p)));) {
    ++p;
    ++line_;
    line_start_ = consumed_ + static_cast<size_t>(p - from);
  }
  consumed_ += n;
  mark_ = upto;
}

bool StreamReader::fill() {
  if (eof_ || read_errno_) return false;
  if (capture_) flush_capture(len_);
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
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
  Source src(*this);
  Builder b(doc, options_, src);
  // Consecutive values of a stream tend to be alike: start at the previous one's sizes.
  doc.items_.reserve(items_hint_);
  doc.pool_.reserve(pool_hint_);
  doc.owned_.reserve(text_hint_);
  capture_ = &doc.owned_;
  mark_ = pos_;
  rapidjson::ParseResult r = run_parse(src, b, options_.validate_utf8);
  src.sync();
  flush_capture(pos_);
  capture_ = nullptr;
  doc.owns_ = true;
  doc.text_ = doc.owned_;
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
    std::vector<bool> seen(fields.size(), false);
    for (Node m : n.children()) {
      size_t idx = fields.size();
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == m.key()) {
          idx = i;
          break;
        }
      }
      if (idx == fields.size()) {
        if (spec.unknown == Unknown::Skip) continue;
        std::vector<std::string_view> names;
        for (const auto& f : fields) names.push_back(f.name);
        return fail(m.key_error(fmt::format("unknown field `{}`, expected {}", m.key(),
                                            one_of(names, "there are no fields"))));
      }
      if (seen[idx]) return fail(m.key_error(fmt::format("duplicate field `{}`", m.key())));
      seen[idx] = true;
      if (auto r = on_field(idx, m); !r) return r;
    }
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i])
        return fail(n.error(fmt::format("missing field `{}`", fields[i].name)));
    return {};
  }
  if (n.is_array() && spec.min_array_len) {
    auto elems = n.children();
    auto length_error = [&] {
      return n.error(fmt::format("invalid length {}, expected {} with {} elements", elems.size(),
                                 spec.expecting, fields.size()));
    };
    size_t k = std::min(elems.size(), fields.size());
    for (size_t i = 0; i < k; ++i)
      if (auto r = on_field(i, elems[i]); !r) return r;
    if (elems.size() < *spec.min_array_len || elems.size() > fields.size())
      return fail(length_error());
    return {};
  }
  return fail(invalid_type(n, spec.expecting));
}

}  // namespace ostrem_platform::json
