#include "log/line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ostrem_log {

using ostrem_platform::Error;
using ostrem_platform::fail;
using ostrem_platform::Result;

LineReader::LineReader(int fd, size_t buffer_size)
    : fd_(fd), buf_(std::make_unique_for_overwrite<char[]>(buffer_size)), cap_(buffer_size) {}

Result<std::string_view> LineReader::next(size_t max) {
  if (cap_ < max) {
    auto bigger = std::make_unique_for_overwrite<char[]>(max);
    std::memcpy(bigger.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    buf_ = std::move(bigger);
    cap_ = max;
  }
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
      scanned = limit;
    }
    if (avail >= max || (eof_ && avail > 0)) {
      size_t len = std::min(avail, max);
      std::string_view out(buf_.get() + begin_, len);
      begin_ += len;
      return out;
    }
    if (eof_) return std::string_view();
    if (end_ == cap_) {
      std::memmove(buf_.get(), buf_.get() + begin_, avail);
      begin_ = 0;
      end_ = avail;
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
  std::string_view out(buf_.get() + begin_, len);
  begin_ += len;
  return out;
}

}  // namespace ostrem_log
