/*
 * Pins down the shared helpers at their boundaries: which version texts parse, where a capped read
 * starts to fail, which mode bits count as exposed, and what a converted core error shows. Error
 * texts are compared in full, and the cause lists are checked too, since callers print or wrap
 * these errors as they are. The tests that touch the disk work in a scratch directory of their
 * own, so they share no state and can run in any order.
 */
#include "sign/shared.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "sign/test_support.hpp"

namespace ostrem_sign {
namespace {

// Only the first hyphen splits off the pre-release, so "1.2.3-alpha-2" keeps "alpha-2" whole.
// Leading zeros vanish in the numbers: "01.002.3" equals 1.2.3. The last row holds the largest
// value 64 bits can carry.
TEST(ParseVersion, Accepts) {
  struct Case {
    std::string_view text;
    Version v;
  };
  const Case cases[] = {
      {"1.2.3", {1, 2, 3, std::nullopt}},
      {"0.0.0-rc.1", {0, 0, 0, "rc.1"}},
      {"1.2.3-alpha-2", {1, 2, 3, "alpha-2"}},
      {"01.002.3", {1, 2, 3, std::nullopt}},
      {"18446744073709551615.0.0-A.b-9", {UINT64_MAX, 0, 0, "A.b-9"}},
  };
  for (const Case& c : cases) {
    auto v = parse_version(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*v, c.v) << c.text;
  }
}

// 18446744073709551616 is one more than 64 bits hold, so it must be refused rather than wrap to 0.
// " 1.2.3" shows that nothing is trimmed.
TEST(ParseVersion, RefusesWithTheWholeInputQuoted) {
  for (std::string_view text :
       {"1.2", "1.2.3.4", "1.2.x", "1..3", "1.2.3-", "1.2.3-rc_1", "1.2.3+build", "1.2.3-rc+1",
        "18446744073709551616.0.0", "", "-rc", " 1.2.3", "1.2.-3", "+1.2.3"}) {
    auto v = parse_version(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().message(),
              fmt::format("\"{}\" is not a MAJOR.MINOR.PATCH[-PRE] version", text));
    EXPECT_TRUE(v.error().causes().empty());
  }
  // Kept out of the loop because the quoted form escapes the newline, so the message is not simply
  // the input between quotes.
  EXPECT_EQ(parse_version("1.2\n").error().message(),
            "\"1.2\\n\" is not a MAJOR.MINOR.PATCH[-PRE] version");
}

TEST(ReadCapped, CapIsInclusive) {
  test::TempDir dir;
  auto at_cap = dir / "at";
  auto over = dir / "over";
  test::write(at_cap, std::string(32, 'a'));
  test::write(over, std::string(33, 'a'));

  // 32 bytes pass and 33 fail; the read goes one byte past the cap to tell the two apart.
  auto ok = read_capped(at_cap, 32);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 32u);

  auto big = read_capped(over, 32);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), fmt::format("{} is over 32 bytes", over.string()));
  EXPECT_TRUE(big.error().causes().empty());

  auto missing = read_capped(dir / "missing", 32);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), fmt::format("read {}", (dir / "missing").string()));
  ASSERT_EQ(missing.error().causes().size(), 1u);
  EXPECT_EQ(missing.error().os_code(), ENOENT);

  // A stream without end is read only up to the cap.
  auto zero = read_capped("/dev/zero", 1024);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "/dev/zero is over 1024 bytes");

  // Links are followed.
  ASSERT_EQ(::symlink(at_cap.c_str(), (dir / "link").c_str()), 0);
  EXPECT_TRUE(read_capped(dir / "link", 32));
}

// The result is mode & mask being non-zero: 0640 & 0077 leaves 0040, so it is exposed, while 0755
// & 0022 leaves nothing.
TEST(KeyExposed, ModeBitsAgainstMask) {
  test::TempDir dir;
  auto f = dir / "f";
  test::write(f, "x");
  struct Case {
    mode_t mode;
    mode_t mask;
    bool exposed;
  };
  for (const Case& c : {Case{0600, 0077, false}, Case{0640, 0077, true}, Case{0604, 0077, true},
                        Case{0755, 0022, false}, Case{0775, 0022, true}, Case{0757, 0022, true},
                        Case{0700, 0022, false}}) {
    // chmod is not subject to the umask, so the file has exactly the mode of the row.
    ASSERT_EQ(::chmod(f.c_str(), c.mode), 0);
    EXPECT_EQ(key_exposed(f, c.mask), c.exposed) << std::oct << c.mode << " " << c.mask;
  }
  EXPECT_FALSE(key_exposed(dir / "missing", 0777));
  ASSERT_EQ(::chmod(f.c_str(), 0666), 0);
  ASSERT_EQ(::symlink(f.c_str(), (dir / "link").c_str()), 0);
  EXPECT_TRUE(key_exposed(dir / "link", 0077));  // the target's mode, not the link's
}

TEST(ToAnyhow, DisplayTextWithoutCause) {
  auto e = to_anyhow(ostrem_core::CoreError::malformed("decode: x"));
  // A chain of one entry proves that the message carries no cause beneath it.
  EXPECT_EQ(e.chain(), std::vector<std::string>{"malformed document: decode: x"});
}

}  // namespace
}  // namespace ostrem_sign
