/*
 * Hands out views into one heap buffer that is filled by read calls, so no line is copied on its
 * way to the caller. The bytes read but not yet returned lie in [begin_, end_): both readers
 * consume from the front by advancing begin_ and refill behind end_, so line reads and raw reads
 * can be mixed on one descriptor. Once eof_ is set, neither reads the descriptor again.
 */
#include "log/line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ostrem_log {

using ostrem_platform::Error;
using ostrem_platform::fail;
using ostrem_platform::Result;

// At least one byte: a read into an empty buffer would return 0 and pass for end of file.
LineReader::LineReader(int fd, size_t buffer_size)
    : fd_(fd), cap_(std::max<size_t>(buffer_size, 1)) {}

void LineReader::reserve(size_t want) {
  const size_t avail = end_ - begin_;
  if (!buf_) {
    buf_ = std::make_unique_for_overwrite<char[]>(cap_);
  } else if (want > cap_) {
    auto bigger = std::make_unique_for_overwrite<char[]>(want);
    std::memcpy(bigger.get(), buf_.get() + begin_, avail);
    buf_ = std::move(bigger);
    cap_ = want;
    begin_ = 0;
    end_ = avail;
  } else if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, avail);
    begin_ = 0;
    end_ = avail;
  }
}

Result<std::string_view> LineReader::next(size_t max) {
  size_t scanned = 0;  // bytes after begin_ already known to hold no line feed
  for (;;) {
    const size_t avail = end_ - begin_;
    const size_t limit = std::min(avail, max);
    if (limit > scanned) {
      const char* p = buf_.get() + begin_;
      const void* lf = std::memchr(p + scanned, '\n', limit - scanned);
      if (lf != nullptr) {
        size_t len = static_cast<size_t>(static_cast<const char*>(lf) - p) + 1;
        begin_ += len;
        return std::string_view(p, len);
      }
      // Counted from begin_, so it still holds after reserve moves the bytes, and a long line is
      // searched once rather than again after every read.
      scanned = limit;
    }
    if (avail >= max || (eof_ && avail > 0)) {
      std::string_view out(buf_.get() + begin_, limit);
      begin_ += limit;
      return out;
    }
    if (eof_) return std::string_view();
    // With a full buffer of 8192 and a max of 262145 the sizes go 16384, 32768 and so on to
    // 262144, then 262145.
    if (!buf_ || end_ == cap_) {
      // No room after the bytes held: the buffer is made, or they move to its start, or (a line
      // as long as the buffer, still without its end) it doubles, up to the line's bound.
      reserve(avail < cap_ ? cap_ : std::min(std::max(cap_ * 2, avail + 1), max));
    }
    ssize_t n = ::read(fd_, buf_.get() + end_, cap_ - end_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) eof_ = true;
    end_ += static_cast<size_t>(n);
  }
}

Result<std::string_view> LineReader::next_bytes(size_t max) {
  while (begin_ == end_ && !eof_) {
    if (!buf_) reserve(cap_);
    // Nothing unread is left here, so the whole buffer can be refilled without moving bytes.
    begin_ = end_ = 0;
    ssize_t n = ::read(fd_, buf_.get(), cap_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) eof_ = true;
    end_ = static_cast<size_t>(n);
  }
  const size_t len = std::min(end_ - begin_, max);
  std::string_view out(buf_ ? buf_.get() + begin_ : nullptr, len);
  begin_ += len;
  return out;
}

}  // namespace ostrem_log
