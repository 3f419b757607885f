#include "log/line_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/record.hpp"
#include "log/test_support.hpp"
#include "platform/fd.hpp"

namespace ostrem_log {
namespace {

using testing::TempDir;
using testing::write_file;

ostrem_platform::UniqueFd open_read(const std::filesystem::path& p) {
  return ostrem_platform::UniqueFd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
}

// Lines come out whole up to the bound of the call and cut at it, whatever the buffer; the
// buffer is made at the first read and grows only for a line longer than it (doubling, never
// beyond the bound), so a reader of an empty or small file takes 8 KiB (no block large enough
// to be mapped on its own).
TEST(LineReader, GrowsOnlyForALineLongerThanItsBuffer) {
  constexpr size_t kMax = kLineCap + 1;
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> lines;  // as next(kMax) gives them
    size_t capacity;                 // after the last line
  } cases[] = {
      {"empty file", "", {}, LineReader::kBuffer},
      {"short lines", "a\nbc\n", {"a\n", "bc\n"}, LineReader::kBuffer},
      {"unterminated last line", "a\nbc", {"a\n", "bc"}, LineReader::kBuffer},
      {"a line of the buffer's size",
       std::string(LineReader::kBuffer - 1, 'x') + "\nb\n",
       {std::string(LineReader::kBuffer - 1, 'x') + "\n", "b\n"},
       LineReader::kBuffer},
      {"a line one byte longer",
       "a\n" + std::string(LineReader::kBuffer, 'x') + "\nb\n",
       {"a\n", std::string(LineReader::kBuffer, 'x') + "\n", "b\n"},
       2 * LineReader::kBuffer},
      {"a line at the bound",
       std::string(kLineCap, 'x') + "\nb\n",
       {std::string(kLineCap, 'x') + "\n", "b\n"},
       kMax},
      {"a line past the bound",
       std::string(kMax + 5, 'x') + "\nb\n",
       {std::string(kMax, 'x'), std::string(5, 'x') + "\n", "b\n"},
       kMax},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "f", c.bytes);
    auto fd = open_read(dir / "f");
    ASSERT_GE(fd.get(), 0);
    LineReader reader(fd.get());
    EXPECT_EQ(reader.capacity(), 0u) << c.name << ": nothing made before the first read";
    std::vector<std::string> got;
    for (;;) {
      auto line = reader.next(kMax);
      ASSERT_TRUE(line) << c.name;
      if (line->empty()) break;
      got.emplace_back(*line);
    }
    EXPECT_EQ(got, c.lines) << c.name;
    EXPECT_EQ(reader.capacity(), c.capacity) << c.name;
  }
}

// Raw bytes come through the buffer as it is, in pieces of at most the asked size.
TEST(LineReader, BytesThroughTheBufferAsItIs) {
  TempDir dir;
  const std::string bytes(3 * LineReader::kBuffer + 7, 'y');
  write_file(dir / "f", "ab\n" + bytes);
  auto fd = open_read(dir / "f");
  LineReader reader(fd.get());
  auto first = reader.next(kLineCap + 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "ab\n");
  std::string got;
  for (;;) {
    auto piece = reader.next_bytes(size_t{1} << 20);
    ASSERT_TRUE(piece);
    if (piece->empty()) break;
    EXPECT_LE(piece->size(), LineReader::kBuffer);
    got += *piece;
  }
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(reader.capacity(), LineReader::kBuffer);
}

}  // namespace
}  // namespace ostrem_log
