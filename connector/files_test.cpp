/*
 * Pins down the contract of the file readers on a real file system: a missing path is an empty
 * result, anything but a regular file is an error, and the byte cap is exact. The error cases
 * compare the message, and several also the system code, because callers see both. One case needs
 * root and is skipped without it.
 */
#include "connector/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <gtest/gtest.h>

#include "connector/test_support.hpp"

namespace ostrem_connector {
namespace {

using ostrem_testing::TempDir;
using ostrem_testing::write_file;

TEST(OpenRegular, MissingFileOrDirectoryIsNothing) {
  TempDir dir;
  for (auto p : {dir / "absent", dir / "no-dir" / "absent"}) {
    auto r = open_regular(p);
    ASSERT_TRUE(r) << r.error().one_line();
    EXPECT_FALSE(r->has_value());
    auto b = read_regular_capped(p, 10);
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->has_value());
  }
}

TEST(OpenRegular, RefusesEverythingButARegularFile) {
  TempDir dir;
  write_file(dir / "target", "hello");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  // Following this link would give ENOENT and look like a missing file; ELOOP shows that it was
  // not followed.
  std::filesystem::create_symlink(dir / "absent", dir / "dangling");
  std::filesystem::create_directory(dir / "sub");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::string message;
    int os_code;
  };
  // A refused open carries the system error under its message, making a chain of two. The
  // directory and the FIFO open without error and are refused by type afterwards, so they have
  // code 0 and a chain of one.
  const Case cases[] = {
      {"link", "open " + (dir / "link").string(), ELOOP},
      {"dangling", "open " + (dir / "dangling").string(), ELOOP},
      {"sub", (dir / "sub").string() + " is not a regular file", 0},
      // The non-blocking open returns at once for a FIFO with no writer.
      {"fifo", (dir / "fifo").string() + " is not a regular file", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_regular(dir / c.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().os_code(), c.os_code);
    EXPECT_EQ(r.error().chain().size(), c.os_code ? 2u : 1u);
    auto b = read_regular_capped(dir / c.name, 100);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), c.message);
  }
  auto ok = read_regular_capped(dir / "target", 100);
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(**ok, "hello");
}

TEST(OpenRegular, PermissionDeniedIsAnOpenError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  // The directory stays searchable for other users while the file is readable by its owner alone,
  // so the EACCES comes from the file itself.
  write_file(dir / "secret", "x");
  ::chmod((dir / "secret").c_str(), 0600);
  ::chmod(dir.path().c_str(), 0755);
  const auto path = dir / "secret";
  // The user change happens in a child, so this process keeps its root rights. Results 10 to 13
  // tell which step failed, and 0 is the pass.
  int status = ostrem_testing::in_child([&] {
    if (!ostrem_testing::become_nobody()) return 10;
    auto r = open_regular(path);
    if (r) return 11;
    if (r.error().message() != "open " + path.string()) return 12;
    return r.error().os_code() == EACCES ? 0 : 13;
  });
  EXPECT_EQ(status, 0);
}

TEST(ReadRegularCapped, CapEdges) {
  TempDir dir;
  struct Case {
    size_t size;
    uint64_t cap;
    bool ok;
  };
  // The edges are an empty file under a zero cap, a size equal to the cap, and one byte over. The
  // large sizes need several passes of the reader's 65536-byte buffer.
  const Case cases[] = {{0, 0, true}, {1, 0, false}, {100, 100, true}, {101, 100, false},
                        {200000, 131072, false}, {131072, 131072, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, cap " << c.cap);
    const auto p = dir / "f";
    write_file(p, std::string(c.size, 'a'));
    auto r = read_regular_capped(p, c.cap);
    if (c.ok) {
      ASSERT_TRUE(r && *r);
      EXPECT_EQ((*r)->size(), c.size);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                p.string() + " is over the " + std::to_string(c.cap) + "-byte cap");
    }
  }
}

TEST(ReadRegularCapped, StopsAfterCapPlusOneBytes) {
  TempDir dir;
  const auto p = dir / "big";
  write_file(p, std::string(1 << 20, 'z'));
  auto fd = open_regular(p);
  ASSERT_TRUE(fd && *fd);
  auto r = read_capped((*fd)->get(), p, 4096);
  ASSERT_FALSE(r);
  // The file offset shows how much was consumed: 4096 + 1 bytes of the 1048576 in the file.
  EXPECT_EQ(::lseek((*fd)->get(), 0, SEEK_CUR), 4097);
}

TEST(ReadRegularCapped, ReadsThroughAnOpenDirectory) {
  TempDir dir;
  write_file(dir / "a", "abc");
  std::filesystem::create_symlink(dir / "a", dir / "l");
  int dfd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dfd, 0);
  auto a = open_regular_at(dfd, "a", dir / "a");
  ASSERT_TRUE(a && *a);
  // Going through a directory descriptor must not weaken the link refusal, even though the target
  // is a regular file in the same directory.
  auto l = open_regular_at(dfd, "l", dir / "l");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "open " + (dir / "l").string());
  auto n = open_regular_at(dfd, "none", dir / "none");
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->has_value());
  ::close(dfd);
}

}  // namespace
}  // namespace ostrem_connector
