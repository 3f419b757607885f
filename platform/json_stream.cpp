// Reading concatenated values from a descriptor: the buffer, the capture of each value's text,
// the quick path first and RapidJSON's reader over the buffer for the rest.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/json_build.hpp"
#include "platform/json_quick.hpp"

namespace ostrem_platform::json {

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
inline void
rapidjson::GenericReader<ostrem_platform::json::Utf8Escapes, ostrem_platform::json::Utf8Escapes,
                         ostrem_platform::json::ParseStackTag>::
    ScanCopyUnescapedString<
        ostrem_platform::json::StreamReader::Source,
        rapidjson::GenericReader<ostrem_platform::json::Utf8Escapes,
                                 ostrem_platform::json::Utf8Escapes,
                                 ostrem_platform::json::ParseStackTag>::StackStream<char>>(
        ostrem_platform::json::StreamReader::Source& is, StackStream<char>& os) {
  const char* const from = is.cursor();
  const char* const end = is.limit();
  const char* p = from;
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1f);
  for (; end - p >= 16; p += 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)),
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

namespace {

// One read of up to `n` bytes, retried when a signal interrupts it: the bytes read, 0 at the end
// of the input, -1 on a failure (errno set).
ssize_t read_some(int fd, char* to, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, to, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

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
  ssize_t n = read_some(fd_, buf_.data() + len_, cap_ - len_);
  if (n <= 0) {
    if (n < 0) read_errno_ = errno;
    eof_ = n == 0;
    return false;
  }
  len_ += static_cast<size_t>(n);
  return true;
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
  ssize_t n = read_some(fd_, buf_.data(), cap_);
  if (n <= 0) {
    if (n < 0) read_errno_ = errno;
    eof_ = n == 0;
    return false;
  }
  pos_ = 0;
  mark_ = 0;
  len_ = static_cast<size_t>(n);
  return true;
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
      QuickScan quick = quick_build(doc, options_, buf_.data() + pos_, buf_.data() + len_);
      if (quick.built) {
        size_t used = quick.used;
        // Past the limit, a value that lay whole in the buffer is passed over as one cut off at
        // the limit would be (refuse_long): up to the first line feed after its first limit + 1
        // bytes, if one comes before its end.
        if (used > limit_ && used - limit_ > 1) {
          const char* from = buf_.data() + pos_ + limit_ + 1;
          if (auto* lf = static_cast<const char*>(memchr(from, '\n', used - limit_ - 1)))
            used = static_cast<size_t>(lf - (buf_.data() + pos_));
        }
        pos_ += used;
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
      if (attempt > 0 || !quick.cut) break;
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
  // The rest of the value is passed over where it lies in the buffer, one buffer after another,
  // to the value's end or to the next line feed, whichever comes first. No string holds a raw
  // line feed and the writers put one value on a line, so a value that never balances (one cut
  // short, or whose string never closes) costs the rest of its line and no more. The line feed
  // itself is left in the input, for the caller's skip_line().
  ValueEnd value;
  for (char c : doc.text()) value.step(c);
  for (;;) {
    if (pos_ == len_ && !fill()) {
      if (read_errno_) return std::unexpected(StreamError{Failure::Io, Error::os(read_errno_)});
      // Cut off by the end of the input: refused all the same.
      return std::unexpected(StreamError{Failure::Malformed, std::move(e)});
    }
    size_t from = pos_;
    bool ended = false;
    while (pos_ < len_ && !ended) {
      if (buf_[pos_] == '\n') {
        ended = true;
        break;
      }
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

}  // namespace ostrem_platform::json
