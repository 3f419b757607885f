#pragma once
// A buffered reader of lines from a descriptor, with a bound on the bytes taken per line.

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/error.hpp"

namespace ostrem_log {

class LineReader {
 public:
  // The buffer a reader starts from: lines that fit it are read through it, and it grows (up to
  // the bound of the call) only for a line that does not.
  static constexpr size_t kBuffer = 8192;

  // Nothing is allocated until the first read; `buffer_size` is the size of the first buffer.
  explicit LineReader(int fd, size_t buffer_size = kBuffer);

  // The next line: bytes up to and including the next line feed, but never more than `max`
  // bytes (then the view does not end in a line feed, and the rest of the line follows in
  // the next call); at end of file the remaining bytes, unterminated; empty when nothing is
  // left. The view stays valid until the next call. The buffer grows, doubling, only while a
  // line longer than it is read, and never beyond `max`.
  ostrem_platform::Result<std::string_view> next(size_t max);

  // The next bytes as they come, at most `max` and without looking for line feeds (at least
  // one while any is left); empty when nothing is left. The view stays valid until the next
  // call.
  ostrem_platform::Result<std::string_view> next_bytes(size_t max);

  // The bytes of buffer held (for tests).
  size_t capacity() const { return buf_ ? cap_ : 0; }

 private:
  // Makes room for at least `want` bytes from begin_ on (moving them to the buffer's start, or
  // into a larger buffer).
  void reserve(size_t want);

  int fd_;
  std::unique_ptr<char[]> buf_;  // left uninitialised: only [begin_, end_) is ever read
  size_t cap_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace ostrem_log
