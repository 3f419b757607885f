#pragma once
// The strict JSON reader every record reader sits on.
//
// A value is parsed (iteratively, so deep input cannot overflow the stack) into a compact tree
// whose nodes keep their byte span in the input; typed helpers then read fields from the tree
// with the system's error texts ("missing field `x`", "invalid type: string, expected u16", ...),
// each ending " at line L column C" (both 1-based, column counted in bytes).
//
//   auto doc = json::parse(text);                       // one value, only whitespace after it
//   if (!doc) return fail(doc.error());
//   json::Node root = doc->root();
//   auto r = json::read_record(root, kSpec, [&](size_t field, json::Node v) -> Result<void> {
//     switch (field) { case 0: ... json::read_int<uint16_t>(v) ... }
//   });

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/integer_name.hpp"

namespace ostrem_platform::json {

enum class Type : uint8_t {
  Null,
  Bool,
  Integer,          // an integer >= 0 that fits 64 bits unsigned
  NegativeInteger,  // an integer < 0 that fits 64 bits signed
  Float,            // a fraction, an exponent, or an integer beyond those ranges
  String,
  Array,
  Object,
};

// The word type errors use for what was found: "null", "boolean", "integer",
// "negative integer", "floating point", "string", "sequence", "map".
std::string_view found_name(Type t);

// Which parts of a value are built into the tree. The rest is still parsed and checked (syntax,
// escapes, nesting depth) but never built: object members not listed are left out of the tree,
// array elements not selected become stand-ins that keep their type and span but no children,
// so positions and lengths stay as in the input. A scalar is built whenever it is selected.
//   static constexpr Selection kPid{kPidMembers};  // {"pid": kWhole}
struct Selection {
  struct Member {
    std::string_view name;
    const Selection* value;
  };
  constexpr Selection(std::span<const Member> m = {}, std::span<const Selection* const> e = {},
                      bool w = false)
      : members(m), elements(e), whole(w) {
    for (const auto& x : m) name_lengths |= length_bit(x.name.size());
  }
  // The bit of a name's length in name_lengths (63 and longer share one).
  static constexpr uint64_t length_bit(size_t n) { return uint64_t{1} << (n < 63 ? n : 63); }

  std::span<const Member> members;             // of an object
  std::span<const Selection* const> elements;  // of an array, by position; null: a stand-in
  bool whole = false;                          // everything below is built
  uint64_t name_lengths = 0;                   // the length bits of the members' names
};
inline constexpr Selection kWhole{{}, {}, true};

struct ParseOptions {
  // Refuse strings whose bytes (raw or from escapes) are not valid UTF-8. Off where raw string
  // bytes must survive as they are.
  bool validate_utf8 = true;
  // Deepest nesting of arrays and objects; the outermost counts as 1.
  size_t max_depth = 128;
  // The parts of the value to build; null builds it whole.
  const Selection* select = nullptr;
  // A stream that builds a selection from unvalidated strings builds plainly well-formed values
  // lying whole in its buffer by a quick scan of its own, and hands everything else to the
  // parser; false always parses (what the quick scan is checked against).
  bool quick = true;
};

class Document;

// A light handle on one value of a Document; valid while the Document lives and is not moved.
class Node {
 public:
  Node() = default;

  Type type() const;
  bool is_null() const { return type() == Type::Null; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  bool boolean() const;         // Bool only
  uint64_t uint_value() const;  // Integer only
  int64_t int_value() const;    // NegativeInteger only
  double float_value() const;   // Float only
  // The decoded bytes of a String (escapes resolved). Not validated when the parse was not.
  std::string_view string() const;

  // Number of elements (Array) or members (Object); 0 for scalars.
  size_t size() const;
  // Children of an Array or Object in input order. For members, key() is the member's name.
  std::vector<Node> children() const;
  // Walking the children without building a list: the first child of a non-empty Array or
  // Object, and the value after this one in its container (valid while one remains).
  Node first_child() const;
  Node next_sibling() const;
  // Member name when this node is an object member, else empty.
  std::string_view key() const;
  // First member with this name, if any (Object only).
  std::optional<Node> find(std::string_view name) const;

  // Byte span of the value in the input: [begin, end), from its first to its last character.
  size_t begin() const;
  size_t end() const;
  // The exact input text of the value.
  std::string_view raw() const;
  // Byte offset of the member's key (its opening quote) when this is a member, else begin().
  size_t key_begin() const;

  // An error at this value: message + " at line L column C" of the value's last byte.
  Error error(std::string message) const;
  // An error at the member's key (its closing quote), for unknown and duplicate fields.
  Error key_error(std::string message) const;

  const Document& document() const { return *doc_; }

 private:
  friend class Document;
  Node(const Document* doc, uint32_t index) : doc_(doc), index_(index) {}
  const Document* doc_ = nullptr;
  uint32_t index_ = 0;
};

// One parsed JSON value with the text it was parsed from.
class Document {
 public:
  Node root() const { return Node(this, 0); }
  // The whole input text the spans refer to.
  std::string_view text() const { return text_; }

  // message + " at line L column C" for the byte at `offset` (one past the end is allowed).
  Error error_at(size_t offset, std::string message) const;
  // 1-based line and column of the byte at `offset`.
  std::pair<size_t, size_t> line_column(size_t offset) const;

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

 private:
  friend class Node;
  template <typename>
  friend class Builder;
  friend class QuickBuilder;
  friend class StreamReader;
  friend Result<Document> parse(std::string_view, const ParseOptions&);
  Document() = default;

  struct Item {
    Type type = Type::Null;
    bool boolean = false;
    uint32_t size = 0;  // children
    uint32_t next = 0;  // index just past this node's subtree
    union {
      uint64_t u;
      int64_t i;
      double d;
    } num{0};
    size_t str_off = 0, str_len = 0;  // into pool_ (String)
    size_t key_off = 0, key_len = 0;  // into pool_ (members)
    size_t key_begin = 0, key_end = 0;
    bool has_key = false;
    size_t begin = 0, end = 0;
  };

  bool owns_ = false;      // text_ views owned_ (stream reads)
  std::string owned_;      // the text, when the document owns it
  std::string_view text_;  // the text the spans refer to
  std::vector<Item> items_;
  std::string pool_;        // decoded strings and keys
  size_t line_base_ = 0;    // lines before text_ in a stream
  size_t column_base_ = 0;  // bytes before text_ on its first line in a stream
};

// The accessors that every record reader calls for every member, inline.
inline Type Node::type() const { return doc_->items_[index_].type; }
inline bool Node::boolean() const { return doc_->items_[index_].boolean; }
inline uint64_t Node::uint_value() const { return doc_->items_[index_].num.u; }
inline int64_t Node::int_value() const { return doc_->items_[index_].num.i; }
inline double Node::float_value() const { return doc_->items_[index_].num.d; }
inline std::string_view Node::string() const {
  const auto& it = doc_->items_[index_];
  return std::string_view(doc_->pool_.data() + it.str_off, it.str_len);
}
inline size_t Node::size() const { return doc_->items_[index_].size; }
inline Node Node::first_child() const { return Node(doc_, index_ + 1); }
inline Node Node::next_sibling() const { return Node(doc_, doc_->items_[index_].next); }
inline std::string_view Node::key() const {
  const auto& it = doc_->items_[index_];
  if (!it.has_key) return {};
  return std::string_view(doc_->pool_.data() + it.key_off, it.key_len);
}
inline size_t Node::begin() const { return doc_->items_[index_].begin; }
inline size_t Node::end() const { return doc_->items_[index_].end; }

// Parses exactly one JSON value; only whitespace (space, tab, LF, CR) may follow it.
// `text` must outlive the Document (its spans point into it).
Result<Document> parse(std::string_view text, const ParseOptions& options = {});

namespace detail {
// A read buffer whose bytes are left unset until a read fills them; nothing past what was read
// is used (the quick scan's wide loads may cover such bytes, but it stops at the zero byte put
// after the end).
class ReadBuffer {
 public:
  ReadBuffer() = default;
  explicit ReadBuffer(size_t n) : p_(new char[n]), n_(n) {}
  ReadBuffer(ReadBuffer&& o) noexcept : p_(std::move(o.p_)), n_(std::exchange(o.n_, 0)) {}
  ReadBuffer& operator=(ReadBuffer&& o) noexcept {
    p_ = std::move(o.p_);
    n_ = std::exchange(o.n_, 0);
    return *this;
  }
  char* data() { return p_.get(); }
  const char* data() const { return p_.get(); }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  char& operator[](size_t i) { return p_[i]; }
  void swap(ReadBuffer& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
  }

 private:
  std::unique_ptr<char[]> p_;
  size_t n_ = 0;
};
}  // namespace detail

// Reads concatenated JSON values from a descriptor: whitespace (line feeds included) is skipped
// before each value, values need no separator, nothing past a value's end is read.
class StreamReader {
 public:
  enum class Failure : uint8_t {
    Io,         // the read failed
    Eof,        // the input ended inside a value (not yet past the value limit)
    Malformed,  // bad syntax, bad UTF-8 (when validated), too deep
  };
  struct StreamError {
    Failure kind;
    Error error;
  };

  // Does not own `fd`. With `read_ahead`, a thread of the reader's own reads the descriptor a
  // few buffers ahead of the parse, so that taking the bytes out of the kernel goes on while
  // values are parsed; it is stopped and joined when the reader is destroyed (where no thread
  // can be started, the reader reads the descriptor itself).
  explicit StreamReader(int fd, ParseOptions options = {}, size_t buffer_size = 256 * 1024,
                        bool read_ahead = false);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // The next value, or nothing at the end of the input before any value. The Document owns
  // its text; positions in its errors count from the start of the stream.
  std::expected<std::optional<Document>, StreamError> next();

  // Discards input from where the reader stopped through the next line feed. False when the
  // input ended or a read failed first.
  bool skip_line();

  // Hands back a value this reader returned and that is no longer needed, so that the next
  // value is built in its buffers.
  void recycle(Document&& doc);

  // Called before each read of the descriptor (with read-ahead: before each buffer is taken from
  // the thread), that is whenever everything read so far has been parsed and the next read may
  // wait for the writer; returning false ends the input there, as if the descriptor had ended.
  // A stream's consumer hands on what it holds from here.
  void set_before_read(std::function<bool()> hook) { before_read_ = std::move(hook); }

  // Refuses values longer than `bytes` as Malformed ("value longer than {bytes} bytes", at the
  // value's first byte) without holding more than that of them: the rest of such a value is
  // passed over to its end (its strings and nesting followed over the bytes, nothing else
  // checked) or to the next line feed, whichever comes first, and the reader stops there (before
  // the line feed). A value cut off by the end of the input past the limit is refused too. No
  // limit unless set.
  void set_value_limit(size_t bytes) { limit_ = bytes; }

  // The stream adapter RapidJSON reads from (public for the parser's template only).
  class Source;

 private:
  bool fill();
  // Moves the bytes not yet parsed to the front of the buffer and reads more after them; false
  // when the buffer holds nothing else, or the input ended or failed (as fill() leaves them).
  bool read_more();
  // Appends buf_[mark_, upto) to *capture_ and accounts its lines; the text of a value is
  // captured in spans instead of byte by byte.
  void flush_capture(size_t upto);
  // Counts buf_[begin, end) as consumed: the stream offset and the lines it ends.
  void account(size_t begin, size_t end);
  // The refusal of a value longer than the limit, after passing over the rest of it (up to the
  // next line feed at most) when it was cut off there (Io when a read fails first).
  std::unexpected<StreamError> refuse_long(const Document& doc);
  // Read-ahead: waits for the next buffer the thread has read into chunk_; false at the end of
  // the input or when the read failed (eof_ or read_errno_ set).
  bool take_chunk();
  // Read-ahead: hands chunk_'s buffer back to the thread.
  void give_back_chunk();
  class Ahead;

  int fd_;
  ParseOptions options_;
  size_t cap_;             // bytes a read asks for
  size_t room_;            // bytes of buf_ that read bytes may fill (more than cap_ with read-ahead)
  detail::ReadBuffer buf_;  // room_ bytes, then room for the quick scan to look past the end
  std::unique_ptr<Ahead> ahead_;
  detail::ReadBuffer chunk_;  // read-ahead: a buffer taken from the thread, its bytes not yet
  size_t chunk_begin_ = 0, chunk_end_ = 0;  // moved into buf_ at [chunk_begin_, chunk_end_)
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  int read_errno_ = 0;
  size_t line_ = 0;                 // complete lines consumed so far
  size_t line_start_ = 0;           // stream offset where the current line began
  size_t consumed_ = 0;             // stream offset of buf_[pos_] (of buf_[mark_] while capturing)
  std::string* capture_ = nullptr;  // the text of the value being parsed
  size_t mark_ = 0;                 // first byte of buf_ not yet captured
  size_t items_hint_ = 0, pool_hint_ = 0, text_hint_ = 0;  // sizes of the previous value
  size_t limit_ = SIZE_MAX;  // bytes of a value at most
  bool too_long_ = false;    // the value being parsed was cut off at the limit
  std::function<bool()> before_read_;
  std::vector<Document::Item> spare_items_;  // buffers of a value handed back
  std::string spare_pool_, spare_text_;
};

// ---- typed reading

// "invalid type: {found}, expected {expected}" at the node.
Error invalid_type(Node n, std::string_view expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; "there are no {what}s" for none.
std::string one_of(std::span<const std::string_view> names,
                   std::string_view none = "there are no fields");

// An integer of type T. Wrong kind (a float included): "invalid type: {found}, expected {u16}";
// out of range: "invalid value: integer `{v}`, expected {u16}".
Result<uint64_t> read_uint_in(Node n, uint64_t max, std::string_view expected);
Result<int64_t> read_int_in(Node n, int64_t min, int64_t max, std::string_view expected);
template <typename T>
Result<T> read_int(Node n) {
  constexpr std::string_view name = integer_name<T>();
  if constexpr (std::is_unsigned_v<T>) {
    auto v = read_uint_in(n, std::numeric_limits<T>::max(), name);
    if (!v) return fail(std::move(v.error()));
    return static_cast<T>(*v);
  } else {
    auto v = read_int_in(n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name);
    if (!v) return fail(std::move(v.error()));
    return static_cast<T>(*v);
  }
}

// A string's bytes; otherwise "invalid type: {found}, expected {expected}".
Result<std::string> read_string(Node n, std::string_view expected = "a string");
// true/false; otherwise "invalid type: {found}, expected a boolean".
Result<bool> read_bool(Node n);

// A unit enumeration value: a string equal to one of `names` (byte for byte), or an object of
// one member named so whose value is null. Returns the index in `names`.
//   unknown name: "unknown variant `{}`, expected {one_of(names)}"
//   neither string nor object, or an object of other than one member: "expected value"
//   member value not null: "invalid type: {found}, expected unit"
Result<size_t> read_unit_variant(Node n, std::span<const std::string_view> names);

// ---- records

struct Field {
  std::string_view name;
  bool required = true;  // when false an absent member is left to the caller's default
};

enum class Unknown : uint8_t { Refuse, Skip };

struct RecordSpec {
  std::string_view expecting;  // "struct PolicyDoc": type errors for a value of another kind
  std::span<const Field> fields;
  Unknown unknown = Unknown::Refuse;
  // The positional form, an array of the field values in field order, is accepted with at
  // least this many and at most fields.size() elements; nullopt refuses arrays.
  std::optional<size_t> min_array_len;
};

using FieldFn = std::function<Result<void>(size_t field, Node value)>;

// Reads a record in object form (members in any order) or in positional array form, calling
// `on_field` for each known member in input order. Errors, in the order they are met:
//   not object/array: "invalid type: {found}, expected {expecting}"
//   unknown member (Refuse): "unknown field `{}`, expected {one_of(field names)}"
//   repeated member: "duplicate field `{}`"
//   after the last member, first required field absent: "missing field `{}`"
//   array too short/long: "invalid length {n}, expected {expecting} with {N} elements"
Result<void> read_record(Node n, const RecordSpec& spec, const FieldFn& on_field);

}  // namespace ostrem_platform::json
