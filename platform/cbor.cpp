/*
 * Reads CBOR from a byte span one item head at a time, and writes CBOR into a growing byte vector.
 * When reading, libcbor callbacks turn the bytes at a position into a Head, peek_head caches it,
 * and the typed reads check its kind, advance pos_ and report the finished item through item_done.
 * The stack frames_ holds one entry per open map or array; enter pushes, leave and skip pop. A
 * container counts as one item of its parent only once it is closed. The writer appends heads and
 * content directly and holds back a text failure until finish.
 */
#include "platform/cbor.hpp"

#include <cbor.h>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace ostrem_platform::cbor {

// Null and Undefined share a word, matching read_null_if_present, which takes either one.
std::string_view found_name(Kind k) {
  switch (k) {
    case Kind::Unsigned: return "integer";
    case Kind::Negative: return "negative integer";
    case Kind::Bytes: return "byte array";
    case Kind::Text: return "string";
    case Kind::Array: return "sequence";
    case Kind::Map: return "map";
    case Kind::Tag: return "tag";
    case Kind::Bool: return "boolean";
    case Kind::Null: return "null";
    case Kind::Undefined: return "null";
    case Kind::Float: return "floating point";
    case Kind::Break: return "break";
  }
  return "value";
}

std::string Integer::to_string() const {
  if (!negative) return std::to_string(n);
  // The magnitude of a negative value is n + 1 (n = 256 prints -257), which would wrap to 0 here,
  // so -2^64 is spelled out.
  if (n == UINT64_MAX) return "-18446744073709551616";
  return fmt::format("-{}", n + 1);
}

// ---- head decoding through libcbor's streaming decoder

namespace {

// Receives what the callbacks report for one decode call. When no callback ran, set stays false
// and decode_at reports malformed input.
struct HeadOut {
  Head h;
  bool set = false;
};

HeadOut& out(void* ctx) { return *static_cast<HeadOut*>(ctx); }
// Leaves content and float_value alone, so the string and float callbacks fill those in
// afterwards.
void set(void* ctx, Kind k, uint64_t v = 0, bool indefinite = false) {
  auto& o = out(ctx);
  o.h.kind = k;
  o.h.value = v;
  o.h.indefinite = indefinite;
  o.set = true;
}

void on_u8(void* c, uint8_t v) { set(c, Kind::Unsigned, v); }
void on_u16(void* c, uint16_t v) { set(c, Kind::Unsigned, v); }
void on_u32(void* c, uint32_t v) { set(c, Kind::Unsigned, v); }
void on_u64(void* c, uint64_t v) { set(c, Kind::Unsigned, v); }
// The argument passed on is n, not the value -1-n: the byte 20 arrives as 0 and stands for -1.
void on_n8(void* c, uint8_t v) { set(c, Kind::Negative, v); }
void on_n16(void* c, uint16_t v) { set(c, Kind::Negative, v); }
void on_n32(void* c, uint32_t v) { set(c, Kind::Negative, v); }
void on_n64(void* c, uint64_t v) { set(c, Kind::Negative, v); }
// The content span points into the reader's input and nothing is copied, so a Head is usable only
// while those bytes live.
void on_bytes(void* c, cbor_data d, size_t len) {
  set(c, Kind::Bytes, len);
  out(c).h.content = std::span<const uint8_t>(d, len);
}
void on_bytes_start(void* c) { set(c, Kind::Bytes, 0, true); }
void on_text(void* c, cbor_data d, size_t len) {
  set(c, Kind::Text, len);
  out(c).h.content = std::span<const uint8_t>(d, len);
}
void on_text_start(void* c) { set(c, Kind::Text, 0, true); }
void on_array(void* c, size_t n) { set(c, Kind::Array, n); }
void on_array_start(void* c) { set(c, Kind::Array, 0, true); }
void on_map(void* c, size_t n) { set(c, Kind::Map, n); }
void on_map_start(void* c) { set(c, Kind::Map, 0, true); }
void on_tag(void* c, uint64_t v) { set(c, Kind::Tag, v); }
// Half and single precision both arrive here and widen to double without loss.
void on_float(void* c, float f) {
  set(c, Kind::Float);
  out(c).h.float_value = f;
}
void on_double(void* c, double d) {
  set(c, Kind::Float);
  out(c).h.float_value = d;
}
void on_null(void* c) { set(c, Kind::Null); }
void on_undefined(void* c) { set(c, Kind::Undefined); }
void on_bool(void* c, bool b) { set(c, Kind::Bool, b ? 1 : 0); }
void on_break(void* c) { set(c, Kind::Break); }

// Starts from libcbor's do-nothing table and replaces its entries. One table, built on the first
// call, serves every reader because the state travels in the context pointer.
const cbor_callbacks& callbacks() {
  static const cbor_callbacks cb = [] {
    cbor_callbacks c = cbor_empty_callbacks;
    c.uint8 = on_u8;
    c.uint16 = on_u16;
    c.uint32 = on_u32;
    c.uint64 = on_u64;
    c.negint8 = on_n8;
    c.negint16 = on_n16;
    c.negint32 = on_n32;
    c.negint64 = on_n64;
    c.byte_string = on_bytes;
    c.byte_string_start = on_bytes_start;
    c.string = on_text;
    c.string_start = on_text_start;
    c.array_start = on_array;
    c.indef_array_start = on_array_start;
    c.map_start = on_map;
    c.indef_map_start = on_map_start;
    c.tag = on_tag;
    c.float2 = on_float;
    c.float4 = on_float;
    c.float8 = on_double;
    c.null = on_null;
    c.undefined = on_undefined;
    c.boolean = on_bool;
    c.indef_break = on_break;
    return c;
  }();
  return cb;
}

}  // namespace

// The reader keeps a view and copies none of the input, so the bytes must outlive it.
Reader::Reader(std::span<const uint8_t> input, Limits limits) : in_(input), limits_(limits) {}
Reader::Reader(std::string_view input, Limits limits)
    : in_(reinterpret_cast<const uint8_t*>(input.data()), input.size()), limits_(limits) {}

Error Reader::malformed(std::string what, size_t at) const {
  return Error::format("{} at offset {}", what, at);
}

Error Reader::type_error(const Head& h, std::string_view expected) const {
  return Error::format("invalid type: {}, expected {}", found_name(h.kind), expected);
}

// Changes no reader state, so peek_head can call it without consuming anything. The size of a
// definite string covers head and content: 62 61 62 gives value 2 and size 3.
Result<Head> Reader::decode_at(size_t pos) {
  if (pos >= in_.size()) return fail(malformed("unexpected end of input", pos));
  // libcbor refuses the one-byte heads of tags 6 to 20 as unassigned, yet they are well formed
  // and skipped like every other tag.
  if (const uint8_t b = in_[pos]; b >= 0xc6 && b <= 0xd4) {
    Head h;
    h.kind = Kind::Tag;
    // The low five bits are the tag number: 0xc6 gives 6 and 0xd4 gives 20.
    h.value = b & 0x1f;
    h.offset = pos;
    h.size = 1;
    return h;
  }
  HeadOut o;
  cbor_decoder_result r = cbor_stream_decode(in_.data() + pos, in_.size() - pos, &callbacks(), &o);
  if (r.status == CBOR_DECODER_NEDATA) return fail(malformed("unexpected end of input", pos));
  // A read of zero bytes would leave the callers' loops standing still, and one past the end would
  // push pos_ outside the input.
  if (r.status != CBOR_DECODER_FINISHED || !o.set || r.read == 0 || r.read > in_.size() - pos)
    return fail(malformed("malformed CBOR item", pos));
  o.h.offset = pos;
  o.h.size = r.read;
  return o.h;
}

// The cache is keyed by offset, so moving pos_ is enough to outdate it and no method has to clear
// it. Failures are not cached.
Result<Head> Reader::peek_head() {
  if (cached_ && cached_->offset == pos_) return *cached_;
  auto h = decode_at(pos_);
  if (!h) return h;
  cached_ = *h;
  return h;
}

// Leaves the frames untouched, so a caller that completes an item this way must report it with
// item_done.
Result<Head> Reader::next_head() {
  auto h = peek_head();
  if (!h) return h;
  pos_ += h->size;
  return h;
}

// Keeps reads in a definite container from running on into the items that follow it in the parent.
// An indefinite container ends at its break instead, and outside all containers there is no count
// to exhaust.
Result<void> Reader::check_room() {
  if (!frames_.empty()) {
    const Frame& f = frames_.back();
    if (!f.indefinite && f.remaining == 0) return fail(malformed("read past the end of a container", pos_));
  }
  return {};
}

// Runs once per completed item, with the frame that holds the item on top. In a map the key only
// sets in_value and the value lowers the count: with two entries left, remaining goes 2, 2, 1.
void Reader::item_done() {
  if (frames_.empty()) return;
  Frame& f = frames_.back();
  if (f.map && !f.in_value) {
    f.in_value = true;
    return;
  }
  f.in_value = false;
  if (!f.indefinite && f.remaining > 0) --f.remaining;
}

// Each tag overwrites the flags, so the one nearest the item decides: c2 c1 41 01 is not a bignum.
// Without tags the flags keep the caller's initial values.
Result<void> Reader::skip_tags(bool* bignum_positive, bool* bignum_negative) {
  if (auto r = check_room(); !r) return r;
  for (;;) {
    auto h = peek_head();
    if (!h) return fail(std::move(h.error()));
    if (h->kind == Kind::Break) return fail(malformed("unexpected break", h->offset));
    if (h->kind != Kind::Tag) return {};
    if (bignum_positive) *bignum_positive = h->value == 2;
    if (bignum_negative) *bignum_negative = h->value == 3;
    pos_ += h->size;
  }
}

// The offset reported is that of the string's head, not of the bad byte.
Result<void> Reader::check_text(std::span<const uint8_t> bytes, size_t at) {
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!is_valid_utf8(s)) return fail(malformed("invalid UTF-8 in a text string", at));
  return {};
}

// Chunks must be definite strings of the same kind, so tagged or nested indefinite ones are
// refused. Each text chunk is validated alone, and a character split across two chunks fails. With
// a null out the chunks are checked but not kept, as skip needs.
Result<void> Reader::read_chunks(Kind kind, std::string* out) {
  for (;;) {
    auto h = next_head();
    if (!h) return fail(std::move(h.error()));
    if (h->kind == Kind::Break) return {};
    if (h->kind != kind || h->indefinite)
      return fail(malformed("bad chunk in an indefinite-length string", h->offset));
    if (kind == Kind::Text)
      if (auto r = check_text(h->content, h->offset); !r) return r;
    if (out) out->append(reinterpret_cast<const char*>(h->content.data()), h->content.size());
  }
}

// Plain integers and bignums end in the same form, because n of a negative bignum also stands for
// -1-n.
Result<Integer> Reader::read_integer(std::string_view expected) {
  bool big_pos = false, big_neg = false;
  if (auto r = skip_tags(&big_pos, &big_neg); !r) return fail(std::move(r.error()));
  auto h = peek_head();
  if (!h) return fail(std::move(h.error()));
  if (h->kind == Kind::Unsigned || h->kind == Kind::Negative) {
    pos_ += h->size;
    item_done();
    return Integer{h->kind == Kind::Negative, h->value};
  }
  if (h->kind == Kind::Bytes && (big_pos || big_neg)) {
    pos_ += h->size;
    std::string bytes;
    if (h->indefinite) {
      if (auto r = read_chunks(Kind::Bytes, &bytes); !r) return fail(std::move(r.error()));
    } else {
      bytes.assign(reinterpret_cast<const char*>(h->content.data()), h->content.size());
    }
    uint64_t n = 0;
    for (char ch : bytes) {
      // The test comes before the shift, which would push a nonzero top byte out. Leading zero
      // bytes pass since n is still 0, and an empty string gives 0. For 01 followed by eight zero
      // bytes, the ninth byte fails.
      if (n >> 56) return fail(Error::format("invalid value: bignum too large, expected {}", expected));
      n = n << 8 | static_cast<uint8_t>(ch);
    }
    item_done();
    return Integer{big_neg, n};
  }
  return fail(type_error(*h, expected));
}

Result<bool> Reader::read_bool(std::string_view expected) {
  if (auto r = skip_tags(nullptr, nullptr); !r) return fail(std::move(r.error()));
  auto h = peek_head();
  if (!h) return fail(std::move(h.error()));
  if (h->kind != Kind::Bool) return fail(type_error(*h, expected));
  pos_ += h->size;
  item_done();
  return h->value != 0;
}

// On false, item_done has not run, so a typed read can still take the item in the same slot.
Result<bool> Reader::read_null_if_present() {
  if (auto r = skip_tags(nullptr, nullptr); !r) return fail(std::move(r.error()));
  auto h = peek_head();
  if (!h) return fail(std::move(h.error()));
  if (h->kind != Kind::Null && h->kind != Kind::Undefined) return false;
  pos_ += h->size;
  item_done();
  return true;
}

Result<std::string> Reader::read_text(std::string_view expected) {
  if (auto r = skip_tags(nullptr, nullptr); !r) return fail(std::move(r.error()));
  auto h = peek_head();
  if (!h) return fail(std::move(h.error()));
  if (h->kind != Kind::Text) return fail(type_error(*h, expected));
  // h is a copy of the head, so its content and offset stay usable after pos_ moves on.
  pos_ += h->size;
  std::string s;
  if (h->indefinite) {
    if (auto r = read_chunks(Kind::Text, &s); !r) return fail(std::move(r.error()));
  } else {
    if (auto r = check_text(h->content, h->offset); !r) return fail(std::move(r.error()));
    s.assign(reinterpret_cast<const char*>(h->content.data()), h->content.size());
  }
  item_done();
  return s;
}

Result<std::vector<uint8_t>> Reader::read_bytes(std::string_view expected) {
  if (auto r = skip_tags(nullptr, nullptr); !r) return fail(std::move(r.error()));
  auto h = peek_head();
  if (!h) return fail(std::move(h.error()));
  if (h->kind != Kind::Bytes) return fail(type_error(*h, expected));
  pos_ += h->size;
  std::vector<uint8_t> out;
  if (h->indefinite) {
    std::string s;
    if (auto r = read_chunks(Kind::Bytes, &s); !r) return fail(std::move(r.error()));
    out.assign(s.begin(), s.end());
  } else {
    out.assign(h->content.begin(), h->content.end());
  }
  item_done();
  return out;
}

// Text and byte keys with equal content give equal strings: 61 61 and 41 61 both return "a". The
// key is passed only after kind, length form, size and UTF-8 have been accepted.
Result<std::string> Reader::read_key(std::string_view expected) {
  if (auto r = skip_tags(nullptr, nullptr); !r) return fail(std::move(r.error()));
  auto h = peek_head();
  if (!h) return fail(std::move(h.error()));
  if (h->kind != Kind::Text && h->kind != Kind::Bytes) return fail(type_error(*h, expected));
  if (h->indefinite)
    return fail(Error::format("invalid type: indefinite-length {}, expected {}",
                              found_name(h->kind), expected));
  // The limit applies to the content without its head, and exactly scratch bytes are still
  // accepted.
  if (h->value > limits_.scratch)
    return fail(Error::format("invalid type: {} of {} bytes, expected {} of at most {} bytes",
                              found_name(h->kind), h->value, expected, limits_.scratch));
  if (h->kind == Kind::Text)
    if (auto r = check_text(h->content, h->offset); !r) return fail(std::move(r.error()));
  pos_ += h->size;
  item_done();
  return std::string(reinterpret_cast<const char*>(h->content.data()), h->content.size());
}

Result<std::vector<uint8_t>> Reader::read_short_bytes(std::string_view expected) {
  if (auto r = skip_tags(nullptr, nullptr); !r) return fail(std::move(r.error()));
  auto h = peek_head();
  if (!h) return fail(std::move(h.error()));
  if (h->kind != Kind::Bytes) return fail(type_error(*h, expected));
  if (h->indefinite)
    return fail(Error::format("invalid type: indefinite-length byte array, expected {}", expected));
  if (h->value > limits_.scratch)
    return fail(Error::format("invalid type: byte array of {} bytes, expected {} of at most {} bytes",
                              h->value, expected, limits_.scratch));
  pos_ += h->size;
  item_done();
  return std::vector<uint8_t>(h->content.begin(), h->content.end());
}

// Expects a map or array head that pos_ still points at. It does not call item_done, since the
// parent counts the container only when leave or skip closes it.
Result<void> Reader::enter(Head h) {
  // With max_depth 32, the 32nd level is entered while 31 frames are open, and the 33rd is
  // refused.
  if (frames_.size() + 1 > limits_.max_depth)
    return fail(malformed("recursion limit exceeded", h.offset));
  pos_ += h.size;
  frames_.push_back(Frame{h.kind == Kind::Map, h.indefinite, false, h.value});
  return {};
}

// The count is what the input declares, before any entry has been seen, so it is no basis for
// reserving memory.
Result<std::optional<uint64_t>> Reader::enter_map(std::string_view expected) {
  if (auto r = skip_tags(nullptr, nullptr); !r) return fail(std::move(r.error()));
  auto h = peek_head();
  if (!h) return fail(std::move(h.error()));
  if (h->kind != Kind::Map) return fail(type_error(*h, expected));
  if (auto r = enter(*h); !r) return fail(std::move(r.error()));
  if (h->indefinite) return std::optional<uint64_t>();
  return std::optional<uint64_t>(h->value);
}

Result<std::optional<uint64_t>> Reader::enter_array(std::string_view expected) {
  if (auto r = skip_tags(nullptr, nullptr); !r) return fail(std::move(r.error()));
  auto h = peek_head();
  if (!h) return fail(std::move(h.error()));
  if (h->kind != Kind::Array) return fail(type_error(*h, expected));
  if (auto r = enter(*h); !r) return fail(std::move(r.error()));
  if (h->indefinite) return std::optional<uint64_t>();
  return std::optional<uint64_t>(h->value);
}

// Needs an entered container. A definite one answers from its counter without decoding; an
// indefinite one looks ahead and leaves the break unread for leave().
Result<bool> Reader::more() {
  OSTREM_CHECK(!frames_.empty());
  const Frame& f = frames_.back();
  // The count drops only after a value, so this also holds between the last key and its value.
  if (!f.indefinite) return f.remaining > 0;
  auto h = peek_head();
  if (!h) return fail(std::move(h.error()));
  if (h->kind != Kind::Break) return true;
  if (f.in_value) return fail(malformed("break between a map key and its value", h->offset));
  return false;
}

// Works from wherever the caller stopped, even between a key and its value, because skip() reports
// items just as the typed reads do.
Result<void> Reader::leave() {
  OSTREM_CHECK(!frames_.empty());
  for (;;) {
    auto m = more();
    if (!m) return fail(std::move(m.error()));
    if (!*m) break;
    if (auto r = skip(); !r) return r;
  }
  if (frames_.back().indefinite) pos_ += 1;  // the break more() saw
  // The frame is popped first so that item_done marks the container as finished in its parent, not
  // in itself.
  frames_.pop_back();
  item_done();
  return {};
}

Result<Kind> Reader::peek() {
  if (auto r = skip_tags(nullptr, nullptr); !r) return fail(std::move(r.error()));
  auto h = peek_head();
  if (!h) return fail(std::move(h.error()));
  return h->kind;
}

// Walks nested items in a loop over frames_ instead of recursing, so the depth limit includes the
// levels the caller has open and deep input does not grow the call stack. Frames below base belong
// to the caller and are never popped. For 81 80, two frames are pushed and the next pass closes
// both.
Result<void> Reader::skip() {
  const size_t base = frames_.size();
  if (auto r = check_room(); !r) return r;
  bool started = false;  // the skipped item's own head (past its tags) was consumed
  for (;;) {
    // Before the first head is read the depth already equals base, so without this test nothing
    // would be skipped.
    if (started) {
      // Leave the skipped item's containers whose items are all read.
      while (frames_.size() > base) {
        Frame& f = frames_.back();
        if (f.indefinite) {
          auto h = peek_head();
          if (!h) return fail(std::move(h.error()));
          if (h->kind != Kind::Break) break;
          if (f.in_value)
            return fail(malformed("break between a map key and its value", h->offset));
          pos_ += h->size;
        } else if (f.remaining > 0) {
          break;
        }
        frames_.pop_back();
        // This can complete the enclosing container as well, so the loop goes on to examine the
        // new top frame.
        item_done();
      }
      if (frames_.size() == base) return {};
    }
    auto h = next_head();
    if (!h) return fail(std::move(h.error()));
    switch (h->kind) {
      case Kind::Tag:
        continue;
      case Kind::Break:
        return fail(malformed("unexpected break", h->offset));
      case Kind::Array:
      case Kind::Map:
        // enter advances over the head itself, so the step taken by next_head is undone first.
        pos_ -= h->size;
        if (auto r = enter(*h); !r) return r;
        break;
      case Kind::Text:
      case Kind::Bytes:
        if (h->indefinite) {
          if (auto r = read_chunks(h->kind, nullptr); !r) return r;
        } else if (h->kind == Kind::Text) {
          if (auto r = check_text(h->content, h->offset); !r) return r;
        }
        item_done();
        break;
      // For the other kinds the head is the whole item.
      default:
        item_done();
        break;
    }
    started = true;
  }
}

// ---- writer

void Writer::head(uint8_t major, uint64_t v) {
  // One initial byte plus an argument of up to eight bytes.
  unsigned char buf[9];
  size_t n = 0;
  switch (major) {
    case 0: n = cbor_encode_uint(v, buf, sizeof buf); break;
    case 1: n = cbor_encode_negint(v, buf, sizeof buf); break;
    case 2: n = cbor_encode_bytestring_start(v, buf, sizeof buf); break;
    case 3: n = cbor_encode_string_start(v, buf, sizeof buf); break;
    case 4: n = cbor_encode_array_start(v, buf, sizeof buf); break;
    case 5: n = cbor_encode_map_start(v, buf, sizeof buf); break;
  }
  // A major type above 5 leaves n at 0, and libcbor returns 0 when the buffer is too small.
  OSTREM_CHECK(n > 0);
  out_.insert(out_.end(), buf, buf + n);
}

void Writer::uint(uint64_t v) { head(0, v); }
void Writer::int64(int64_t v) {
  if (v >= 0) head(0, static_cast<uint64_t>(v));
  else head(1, static_cast<uint64_t>(-1 - v));
}
void Writer::bytes(std::span<const uint8_t> b) {
  head(2, b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}
// Writing goes on after a failure and only the first one is kept, so callers need no check until
// finish().
void Writer::text(std::string_view s) {
  if (!failure_ && !is_valid_utf8(s)) failure_ = "text string is not valid UTF-8";
  head(3, s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}
// Only the head is written. The caller must follow it with exactly count items, or after map()
// with count pairs of key and value.
void Writer::array(uint64_t count) { head(4, count); }
void Writer::map(uint64_t count) { head(5, count); }
void Writer::boolean(bool b) { out_.push_back(b ? 0xf5 : 0xf4); }
void Writer::null() { out_.push_back(0xf6); }

// Moves the buffer out, so the writer is used up afterwards; the rvalue qualifier makes callers
// say so with std::move.
Result<std::vector<uint8_t>> Writer::finish() && {
  if (failure_) return fail(Error(*failure_));
  return std::move(out_);
}

}  // namespace ostrem_platform::cbor
