#pragma once
// A buffered reader of lines from a descriptor, with a bound on the bytes taken per line.

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/error.hpp"

namespace ostrem_log {

class LineReader {
 public:
  explicit LineReader(int fd, size_t buffer_size = size_t{1} << 20);

  // The next line: bytes up to and including the next line feed, but never more than `max`
  // bytes (then the view does not end in a line feed, and the rest of the line follows in
  // the next call); at end of file the remaining bytes, unterminated; empty when nothing is
  // left. The view stays valid until the next call.
  ostrem_platform::Result<std::string_view> next(size_t max);

  // The next bytes as they come, at most `max` and without looking for line feeds (at least
  // one while any is left); empty when nothing is left. The view stays valid until the next
  // call.
  ostrem_platform::Result<std::string_view> next_bytes(size_t max);

 private:
  int fd_;
  std::unique_ptr<char[]> buf_;  // left uninitialised: only [begin_, end_) is ever read
  size_t cap_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace ostrem_log
