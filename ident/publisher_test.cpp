#include "ident/publisher.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "ident/testing.hpp"
#include "platform/file.hpp"
#include "platform/hex.hpp"

using namespace ostrem_ident;
using namespace ostrem_ident::testing;

namespace {

const char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string hex(const std::array<uint8_t, 32>& d) { return ostrem_platform::hex_encode(d); }

}  // namespace

TEST(Identify, KindFromFirstBytes) {
  struct Case {
    std::string bytes;
    FileKind kind;
  } cases[] = {
      {"MZ", FileKind::Pe},
      {"MZ\x90\x00\x03\x00\x00\x00rest", FileKind::Pe},
      {std::string("\x7F"
                   "ELF",
                   4),
       FileKind::Elf},
      {std::string("\x7F"
                   "EL",
                   3),
       FileKind::Unknown},
      {"\xFE\xED\xFA\xCE", FileKind::MachO},
      {"\xFE\xED\xFA\xCF", FileKind::MachO},
      {"\xCE\xFA\xED\xFE", FileKind::MachO},
      {"\xCF\xFA\xED\xFE\x07\x00\x00\x01", FileKind::MachO},
      {"\xCA\xFE\xBA\xBE", FileKind::MachOFat},
      {"\xCA\xFE\xBA\xBF", FileKind::Unknown},
      {"\xFE\xED\xFA", FileKind::Unknown},
      {"M", FileKind::Unknown},
      {"ZM", FileKind::Unknown},
      {"#!/bin/sh\n", FileKind::Unknown},
      {"", FileKind::Unknown},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(publisher::kind_of(bytes), c.kind) << ostrem_platform::hex_encode(bytes);
    // The same through a file, where only the first 8 bytes are read for the kind.
    write_file(dir / "f", c.bytes);
    auto id = identify(dir / "f", dir / "no-codesign");
    ASSERT_TRUE(id) << id.error().one_line();
    EXPECT_EQ(id->kind, c.kind) << ostrem_platform::hex_encode(bytes);
    EXPECT_EQ(id->size, c.bytes.size());
    EXPECT_FALSE(id->publisher);
    EXPECT_FALSE(id->publisher_verified);
  }
}

TEST(Identify, KindNames) {
  struct Case {
    FileKind kind;
    const char* display;
    const char* serialized;
  } cases[] = {{FileKind::Pe, "Pe", "pe"},
               {FileKind::Elf, "Elf", "elf"},
               {FileKind::MachO, "MachO", "macho"},
               {FileKind::MachOFat, "MachOFat", "macho-fat"},
               {FileKind::Unknown, "Unknown", "unknown"}};
  for (const auto& c : cases) {
    EXPECT_EQ(publisher::display_name(c.kind), c.display);
    EXPECT_EQ(publisher::serialized_name(c.kind), c.serialized);
  }
}

// The kind agrees with the `file` command's verdict on real files of this machine.
TEST(Identify, KindAgreesWithFileCommand) {
  TempDir dir;
  write_file(dir / "pe.exe", minimal_pe(true));
  write_file(dir / "pe32.exe", minimal_pe(false));
  write_file(dir / "text", std::string("plain text\n"));
  write_file(dir / "empty", std::string());
  std::vector<std::string> files = {dir / "pe.exe", dir / "pe32.exe", dir / "text", dir / "empty"};
  for (const char* p : {"/bin/sh", "/usr/bin/env", "/etc/passwd"}) files.push_back(p);
  if (auto libc =
          sh("ls /lib/x86_64-linux-gnu/libc.so.6 /usr/lib/*/libc.so.6 2>/dev/null | head -1");
      !libc.out.empty())
    files.push_back(libc.out.substr(0, libc.out.size() - 1));
  for (const auto& f : files) {
    auto verdict = sh("file -b -L '" + f + "'");
    ASSERT_EQ(verdict.code, 0) << "the file command is needed (tools/setup installs it)";
    FileKind expected = FileKind::Unknown;
    if (verdict.out.starts_with("ELF")) expected = FileKind::Elf;
    if (verdict.out.starts_with("PE32") || verdict.out.starts_with("MS-DOS"))
      expected = FileKind::Pe;
    if (verdict.out.starts_with("Mach-O universal"))
      expected = FileKind::MachOFat;
    else if (verdict.out.starts_with("Mach-O"))
      expected = FileKind::MachO;
    auto id = identify_resolved(f, dir / "no-codesign");
    ASSERT_TRUE(id) << f << ": " << id.error().one_line();
    EXPECT_EQ(id->kind, expected) << f << ": file says " << verdict.out;
  }
}

// SHA-256 and size agree with sha256sum and stat, for a file over 64 KiB and an empty one.
TEST(Identify, DigestAndSizeAgreeWithSha256sumAndStat) {
  TempDir dir;
  std::string big;
  for (size_t i = 0; big.size() < 3 * 65536 + 1234; ++i) big += std::to_string(i * 7919) + ",";
  write_file(dir / "big", big);
  write_file(dir / "exact", std::string(65536, 'x'));
  write_file(dir / "empty", std::string());
  for (std::string f : {dir / "big", dir / "exact", dir / "empty", std::string("/bin/sh")}) {
    auto id = identify_resolved(f, dir / "no-codesign");
    ASSERT_TRUE(id) << f << ": " << id.error().one_line();
    auto sum = sh("sha256sum '" + f + "' | cut -d' ' -f1");
    auto size = sh("stat -L -c %s '" + f + "'");
    EXPECT_EQ(hex(id->sha256) + "\n", sum.out) << f;
    EXPECT_EQ(std::to_string(id->size) + "\n", size.out) << f;
  }
  auto empty = identify(dir / "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(hex(empty->sha256), kEmptySha256);
  EXPECT_EQ(empty->size, 0u);
  EXPECT_EQ(empty->kind, FileKind::Unknown);
}

TEST(Identify, InnerHashesFromStartAndLeavesPositionAtEnd) {
  TempDir dir;
  write_file(dir / "f", std::string("MZ and more bytes"));
  auto fd = ostrem_platform::open_fd(dir / "f", O_RDONLY);
  ASSERT_TRUE(fd);
  ASSERT_EQ(::lseek(fd->get(), 5, SEEK_SET), 5);
  auto id = identify_inner(fd->get(), {17, {}});
  ASSERT_TRUE(id);
  EXPECT_EQ(id->kind, FileKind::Pe);
  EXPECT_EQ(id->size, 17u);
  EXPECT_EQ(id->sha256, *ostrem_core::sha256(std::string_view("MZ and more bytes")));
  EXPECT_EQ(::lseek(fd->get(), 0, SEEK_CUR), 17);
  EXPECT_FALSE(id->publisher);
}

// A file extended right after identification opened it (its owner can watch for the open and
// extend it at once, sparse, for free, before the descriptor's status is taken) is hashed no
// further than the size its path's status gave before the open: the answer comes at once, as
// the error of a file that changed while it was hashed. So is a file put in the path's place
// between its status and the open. A hang guard ends the test program if a read runs on.
TEST(Identify, AFileThatGrowsWhileItIsHashedIsNotReadPastItsOpenedSize) {
  TempDir dir;
  if (!takes_sparse_tib(dir.path())) GTEST_SKIP() << "the file system refuses a sparse 1 TiB file";
  const std::string path = dir / "grows";
  const std::string content =
      "\x7F"
      "ELF and the rest";
  const std::string grown = fmt::format(
      "file changed while it was hashed: it holds more than the {} bytes it had when it was "
      "opened",
      content.size());
  const std::string other =
      "file changed while it was hashed: the file opened is not the one whose status was taken "
      "before";
  auto sparse_tib = [&] { ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 40), 0); };
  auto one_more = [&] { write_file(path, content + "!"); };
  auto put_other = [&] {
    write_file(dir / "other", content);
    ASSERT_EQ(::rename((dir / "other").c_str(), path.c_str()), 0);
  };
  enum class When { StatusTaken, Opened };
  struct Case {
    std::string name;
    When when;
    std::function<void()> change;  // nothing: unchanged
    std::string error;             // empty: identified
  } cases[] = {
      {"sparse to 1 TiB after the open", When::Opened, sparse_tib, grown},
      {"one byte more after the open", When::Opened, one_more, grown},
      {"sparse to 1 TiB before the open", When::StatusTaken, sparse_tib, grown},
      {"another file in its place before the open", When::StatusTaken, put_other, other},
      {"unchanged", When::Opened, {}, ""},
  };
  using Identifier = std::function<ostrem_platform::Result<Identity>(const publisher::Control&)>;
  const std::pair<std::string, Identifier> ways[] = {
      // The caller takes the status and opens the file, as identify does.
      {"inner",
       [&](const publisher::Control& control) {
         struct stat st;
         EXPECT_EQ(::lstat(path.c_str(), &st), 0);
         control.hooks.status_taken();
         auto fd = ostrem_platform::open_fd(path, O_RDONLY);
         EXPECT_TRUE(fd);
         const publisher::Before before{static_cast<uint64_t>(st.st_size),
                                        publisher::FileId{st.st_dev, st.st_ino}};
         return identify_inner(fd->get(), before, control);
       }},
      {"path",
       [&](const publisher::Control& control) {
         return identify(path, dir / "no-codesign", control);
       }},
      {"resolved",
       [&](const publisher::Control& control) {
         return identify_resolved(dir / "./grows", dir / "no-codesign", control);
       }},
  };
  for (const auto& c : cases) {
    for (const auto& [way, identify_with] : ways) {
      write_file(path, content);
      int called = 0;
      auto at = [&](When when) {
        if (when != c.when) return;
        ++called;
        if (c.change) c.change();
      };
      publisher::Control control;
      control.hooks.status_taken = [&] { at(When::StatusTaken); };
      control.hooks.opened = [&](int) { at(When::Opened); };
      ::alarm(60);
      const auto t0 = std::chrono::steady_clock::now();
      auto id = identify_with(control);
      const auto took = std::chrono::steady_clock::now() - t0;
      ::alarm(0);
      EXPECT_EQ(called, 1) << c.name << " " << way;
      EXPECT_LT(took, std::chrono::seconds(1)) << c.name << " " << way;
      if (c.error.empty()) {
        ASSERT_TRUE(id) << way << ": " << id.error().one_line();
        EXPECT_EQ(id->size, content.size());
        EXPECT_EQ(id->kind, FileKind::Elf);
        continue;
      }
      ASSERT_FALSE(id) << c.name << " " << way;
      EXPECT_TRUE(changed_while_hashed(id.error())) << id.error().one_line();
      EXPECT_EQ(id.error().one_line(), c.error) << c.name << " " << way;
    }
  }
  EXPECT_FALSE(changed_while_hashed(ostrem_platform::Error("not a regular file")));
}

// A stop requested while a file is hashed ends the read before the next chunk: a sparse 1 TiB
// file (13 minutes of reading) answers at once with the error of a stopped hash. A stop that
// comes after the last chunk spares identify the publisher's reads; identify_inner is done then.
TEST(Identify, AStopRequestEndsTheHashBeforeTheNextChunk) {
  TempDir dir;
  if (!takes_sparse_tib(dir.path())) GTEST_SKIP() << "the file system refuses a sparse 1 TiB file";
  const std::string path = dir / "big";
  write_file(path, minimal_pe(true));
  ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 40), 0);
  write_file(dir / "small", std::string(3 * 65536, 'x'));
  struct Case {
    std::string name;
    std::string path;
    bool inner;
    uint64_t stop_after;  // bytes hashed when the stop is requested; 0: before the first chunk
    std::optional<uint64_t> hashed;  // the bytes the hash ended at; nothing: stopped
  } cases[] = {
      {"1 TiB, at once", path, false, 0, std::nullopt},
      {"1 TiB, after three chunks", path, false, 3 * 65536, std::nullopt},
      {"1 TiB, after three chunks, inner", path, true, 3 * 65536, std::nullopt},
      {"after the last chunk", dir / "small", false, 3 * 65536, std::nullopt},
      {"after the last chunk, inner", dir / "small", true, 3 * 65536, 3 * 65536},
  };
  for (const auto& c : cases) {
    bool stop = c.stop_after == 0;
    uint64_t chunks = 0, last = 0;
    publisher::Control control;
    control.stop_requested = [&] { return stop; };
    control.hooks.chunk_hashed = [&](uint64_t hashed) {
      ++chunks;
      last = hashed;
      if (hashed >= c.stop_after) stop = true;
    };
    ::alarm(60);
    const auto t0 = std::chrono::steady_clock::now();
    ostrem_platform::Result<Identity> id = ostrem_platform::fail("not run");
    if (c.inner) {
      struct stat st;
      ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
      auto fd = ostrem_platform::open_fd(c.path, O_RDONLY);
      ASSERT_TRUE(fd);
      id = identify_inner(fd->get(), {static_cast<uint64_t>(st.st_size), {}}, control);
    } else {
      id = identify(c.path, dir / "no-codesign", control);
    }
    const auto took = std::chrono::steady_clock::now() - t0;
    ::alarm(0);
    EXPECT_LT(took, std::chrono::seconds(1)) << c.name;
    EXPECT_EQ(chunks, c.stop_after / 65536) << c.name;
    EXPECT_EQ(last, c.stop_after) << c.name;
    if (c.hashed) {
      ASSERT_TRUE(id) << c.name << ": " << id.error().one_line();
      EXPECT_EQ(id->size, *c.hashed);
      continue;
    }
    ASSERT_FALSE(id) << c.name;
    EXPECT_TRUE(hash_stopped(id.error())) << c.name;
    EXPECT_EQ(id.error().one_line(), "hashing stopped on request") << c.name;
    EXPECT_FALSE(changed_while_hashed(id.error())) << c.name;
  }
  EXPECT_FALSE(hash_stopped(ostrem_platform::Error("not a regular file")));
}

// An empty file that grows once it is opened holds more than the nothing it had: the read of
// no bytes still looks for one byte more, as it does past any other size.
TEST(Identify, AnEmptyFileThatGrowsWhileItIsReadChangedWhileHashed) {
  TempDir dir;
  const std::string path = dir / "empty";
  const std::string grown =
      "file changed while it was hashed: it holds more than the 0 bytes it had when it was "
      "opened";
  for (const bool inner : {true, false}) {
    write_file(path, std::string());
    publisher::Control control;
    control.hooks.opened = [&](int) { write_file(path, std::string("\x7F") + "ELF"); };
    ostrem_platform::Result<Identity> id = ostrem_platform::fail("not run");
    if (inner) {
      auto fd = ostrem_platform::open_fd(path, O_RDONLY);
      ASSERT_TRUE(fd);
      id = identify_inner(fd->get(), {0, {}}, control);
    } else {
      id = identify(path, dir / "no-codesign", control);
    }
    ASSERT_FALSE(id) << "inner " << inner;
    EXPECT_TRUE(changed_while_hashed(id.error())) << id.error().one_line();
    EXPECT_EQ(id.error().one_line(), grown);
  }
  // Left empty, it is the empty input.
  write_file(path, std::string());
  auto id = identify(path, dir / "no-codesign");
  ASSERT_TRUE(id) << id.error().one_line();
  EXPECT_EQ(id->size, 0u);
  EXPECT_EQ(hex(id->sha256), kEmptySha256);
}

// Past its time limit, measured on the monotonic clock from the start of the read and looked at
// where the stop request is (before each chunk), hashing ends with the error of a hash that ran
// out of time: a sparse 1 TiB file answers once the limit is past, after the chunks hashed in
// time, or before the PE signer's read that follows the hash. A file hashed within its limit, or
// read without one, is identified whole. The clock here moves 400 ms with each chunk hashed.
TEST(Identify, HashingEndsAtItsTimeLimit) {
  using namespace std::chrono_literals;
  TempDir dir;
  if (!takes_sparse_tib(dir.path())) GTEST_SKIP() << "the file system refuses a sparse 1 TiB file";
  const std::string big = dir / "big";
  write_file(big, minimal_pe(true));
  ASSERT_EQ(::truncate(big.c_str(), off_t{1} << 40), 0);
  const std::string small = dir / "small";
  write_file(small, std::string(3 * 65536, 'x'));
  // The same size as a PE image: its signer read comes after the hash, within the same limit.
  const std::string small_pe = dir / "small-pe";
  Bytes pe = minimal_pe(true);
  pe.resize(3 * 65536);
  write_file(small_pe, pe);
  struct Case {
    std::string name;
    std::string path;
    bool inner;
    std::optional<std::chrono::nanoseconds> limit;
    uint64_t chunks;                 // hashed before the end
    std::optional<uint64_t> hashed;  // the bytes identified; nothing: out of time
  } cases[] = {
      {"1 TiB, 1 s", big, false, 1s, 3, std::nullopt},
      {"1 TiB, 1 s, inner", big, true, 1s, 3, std::nullopt},
      {"1 TiB, just short of 1.2 s", big, false, 1200ms - 1ns, 3, std::nullopt},
      {"1 TiB, 1.2 s", big, false, 1200ms, 4, std::nullopt},
      {"1 TiB, none", big, false, 0ns, 1, std::nullopt},
      {"3 chunks within 0.8 s", small, false, 800ms, 3, 3 * 65536},
      {"3 chunks, just short of 0.8 s", small, false, 800ms - 1ns, 2, std::nullopt},
      {"3 chunks, no limit", small, false, std::nullopt, 3, 3 * 65536},
      {"PE, 3 chunks within 0.8 s, its signer read past it", small_pe, false, 800ms, 3,
       std::nullopt},
      {"PE, 3 chunks, no limit", small_pe, false, std::nullopt, 3, 3 * 65536},
  };
  for (const auto& c : cases) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    uint64_t chunks = 0;
    publisher::Control control;
    control.time_limit = c.limit;
    control.mono_now = [&] { return now; };
    control.hooks.chunk_hashed = [&](uint64_t) {
      ++chunks;
      now += 400ms;
      // Whatever the limit, the 1 TiB file never runs on (a failing build ends here).
      if (chunks > 100) control.stop_requested = [] { return true; };
    };
    ostrem_platform::Result<Identity> id = ostrem_platform::fail("not run");
    if (c.inner) {
      struct stat st;
      ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
      auto fd = ostrem_platform::open_fd(c.path, O_RDONLY);
      ASSERT_TRUE(fd);
      id = identify_inner(fd->get(), {static_cast<uint64_t>(st.st_size), {}}, control);
    } else {
      id = identify(c.path, dir / "no-codesign", control);
    }
    EXPECT_EQ(chunks, c.chunks) << c.name;
    if (c.hashed) {
      ASSERT_TRUE(id) << c.name << ": " << id.error().one_line();
      EXPECT_EQ(id->size, *c.hashed) << c.name;
      continue;
    }
    ASSERT_FALSE(id) << c.name;
    EXPECT_TRUE(hash_timed_out(id.error())) << c.name;
    EXPECT_FALSE(hash_stopped(id.error())) << c.name;
    EXPECT_FALSE(changed_while_hashed(id.error())) << c.name;
    EXPECT_EQ(
        id.error().one_line(),
        fmt::format("hashing ran past its time limit: {} bytes hashed in {} ms", c.chunks * 65536,
                    std::chrono::duration_cast<std::chrono::milliseconds>(*c.limit).count()))
        << c.name;
  }
  EXPECT_FALSE(hash_timed_out(ostrem_platform::Error("hashing stopped on request")));

  // On the real clock: the 1 TiB file answers once its limit is past, resolved path or not.
  for (const bool resolved : {false, true}) {
    publisher::Control control;
    control.time_limit = 200ms;
    ::alarm(60);
    const auto t0 = std::chrono::steady_clock::now();
    auto id = resolved ? identify_resolved(dir / "./big", dir / "no-codesign", control)
                       : identify(big, dir / "no-codesign", control);
    const auto took = std::chrono::steady_clock::now() - t0;
    ::alarm(0);
    ASSERT_FALSE(id);
    EXPECT_TRUE(hash_timed_out(id.error())) << id.error().one_line();
    EXPECT_GE(took, 200ms);
  }
}

TEST(Identify, LinksNulAndNonRegularFiles) {
  TempDir dir;
  write_file(dir / "target", std::string("\x7F"
                                         "ELF and the rest"));
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);

  auto direct = identify(dir / "target");
  ASSERT_TRUE(direct);
  auto refused = identify(dir / "link");
  ASSERT_FALSE(refused) << "a final symbolic link is not followed";
  EXPECT_EQ(refused.error().os_code(), ELOOP);
  auto followed = identify_resolved(dir / "link");
  ASSERT_TRUE(followed) << followed.error().one_line();
  EXPECT_EQ(*followed, *direct);
  EXPECT_EQ(followed->kind, FileKind::Elf);
  // Links and ".." inside the path are resolved as well.
  auto dotted = identify_resolved(dir / "sub/../link");
  ASSERT_TRUE(dotted);
  EXPECT_EQ(*dotted, *direct);

  for (const auto& f : {dir / "sub", dir / "fifo"}) {
    auto r = identify(f);
    ASSERT_FALSE(r) << f;
    EXPECT_EQ(r.error().message(), "not a regular file") << "the FIFO is not waited on";
  }
  auto missing = identify(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), ENOENT);
  missing = identify_resolved(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), ENOENT);

  // With a NUL byte the path would silently name another file ("target").
  const std::string with_nul = dir / std::string("target\0.txt", 11);
  for (auto r : {identify(with_nul), identify_resolved(with_nul)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code(), EINVAL);
  }
}

TEST(Identify, CodesignDisplayTextParsing) {
  struct Case {
    std::string text;
    std::optional<std::string> authority;
    std::optional<std::string> team;
  } cases[] = {
      {"Executable=/bin/x\nAuthority=Developer ID Application: Maker (ABCDE12345)\n"
       "Authority=Developer ID Certification Authority\nTeamIdentifier=ABCDE12345\n",
       "Developer ID Application: Maker (ABCDE12345)", "ABCDE12345"},
      {"TeamIdentifier=not set\n", std::nullopt, std::nullopt},
      {"TeamIdentifier=AAAAAAAAAA\nTeamIdentifier=BBBBBBBBBB\nTeamIdentifier=not set\n",
       std::nullopt, "BBBBBBBBBB"},
      {"TeamIdentifier=\n", std::nullopt, ""},
      {"TeamIdentifier=  not set \r\n", std::nullopt, std::nullopt},
      {"Authority=  \t Spaced Name \xC2\xA0\r\nTeamIdentifier= T1 \r\n", "Spaced Name", "T1"},
      {"Authority=\n", "", std::nullopt},
      {"Authority", std::nullopt, std::nullopt},
      {" Authority=Indented\nauthority=lower\n", std::nullopt, std::nullopt},
      {"Authority=No newline at end", "No newline at end", std::nullopt},
      {"Authority=Caf\xC3\xA9 \xE2\x80\x83", "Caf\xC3\xA9", std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = codesign_identity(c.text);
    EXPECT_EQ(got.authority, c.authority) << c.text;
    EXPECT_EQ(got.team, c.team) << c.text;
  }
}

// A Mach-O file takes its publisher from the code-signing tool: authority, else team.
TEST(Identify, MachOPublisherFromCodesignTool) {
  TempDir dir;
  write_file(dir / "app", std::string("\xCF\xFA\xED\xFE\x07\x00\x00\x01"));
  write_file(dir / "fat", std::string("\xCA\xFE\xBA\xBE\x00\x00\x00\x02"));
  struct Case {
    std::string script;
    std::optional<std::string> publisher;
  } cases[] = {
      {"printf 'Authority=First\\nAuthority=Second\\nTeamIdentifier=ABCDE12345\\n' >&2; exit 1",
       "First"},
      {"printf 'TeamIdentifier=ABCDE12345\\n' >&2", "ABCDE12345"},
      {"printf 'TeamIdentifier=not set\\n' >&2", std::nullopt},
      {"printf 'Authority=\\377\\n' >&2", std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(dir / "codesign", "#!/bin/sh\n" + c.script + "\n", 0755);
    for (const auto& f : {dir / "app", dir / "fat"}) {
      auto id = identify(f, dir / "codesign");
      ASSERT_TRUE(id) << id.error().one_line();
      EXPECT_EQ(id->publisher, c.publisher) << c.script;
      EXPECT_FALSE(id->publisher_verified);
    }
  }
  // No tool at all: identified, without publisher.
  auto id = identify(dir / "app", dir / "missing-codesign");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->kind, FileKind::MachO);
  EXPECT_FALSE(id->publisher);
}
