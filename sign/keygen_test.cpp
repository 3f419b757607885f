/*
 * Runs keygen on real temporary directories and inspects what it leaves on disk: file contents,
 * modes and the printed report. The refusal tests also check that nothing was written or changed,
 * because keygen must judge the directory before it creates a key. Error checks cover the message
 * and, where the system refused, its error code, which together show the step that failed.
 */
#include "sign/keygen.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "core/crypto.hpp"
#include "platform/hex.hpp"
#include "sign/test_support.hpp"

namespace ostrem_sign {
namespace {

using test::mode_of;
using test::read;
using test::TempDir;

// Derives the public key from the seed with libsodium directly, not through SigningKey, so the two
// files are checked against the library itself.
std::string derive_public(const std::string& seed) {
  EXPECT_EQ(sodium_init() >= 0, true);
  unsigned char pk[32], sk[64];
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
  return std::string(reinterpret_cast<char*>(pk), 32);
}

TEST(Keygen, NewNestedDirectoryGetsBothKeys) {
  TempDir tmp;
  auto out = tmp / "a" / "b";
  auto printed = keygen(out);
  ASSERT_TRUE(printed) << printed.error().report();

  // keygen sets this mode with chmod after creating the directory, so the umask of the test run
  // has no influence.
  EXPECT_EQ(mode_of(out), 0700u);
  auto key = read(out / "signing.key");
  auto pub = read(out / "signing.pub");
  ASSERT_EQ(key.size(), 32u);
  ASSERT_EQ(pub.size(), 32u);
  EXPECT_EQ(mode_of(out / "signing.key"), 0600u);
  EXPECT_EQ(derive_public(key), pub);

  // The key id is the first 8 bytes of the SHA-256 digest of the public key, printed as 16 hex
  // digits.
  auto digest = *ostrem_core::sha256(pub);
  std::string id = ostrem_platform::hex_encode(std::span<const uint8_t>(digest.data(), 8));
  std::string hex_pub = ostrem_platform::hex_encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pub.data()), pub.size()));
  EXPECT_EQ(*printed,
            fmt::format("key id : {}\npublic : {}\nprivate: {} (protect this file)\n\n"
                        "Bake the public key into enforcer trust anchors; keep the private "
                        "key offline.\n",
                        id, hex_pub, (out / "signing.key").string()));

  // Two runs never draw the same seed.
  auto again = tmp / "c";
  ASSERT_TRUE(keygen(again));
  EXPECT_NE(read(again / "signing.key"), key);
}

TEST(Keygen, DirectoryModes) {
  struct Case {
    mode_t mode;
    bool refused;
  };
  // Refusal depends on the write bits for group and others, 022. For 0755 none is set; 0775 has
  // 020 and 0757 has 002. The sticky bit in 01777 does not excuse a directory that everyone can
  // write.
  for (const Case& c : {Case{0755, false}, Case{0700, false}, Case{0775, true}, Case{0757, true},
                        Case{0777, true}, Case{01777, true}}) {
    TempDir tmp;
    auto out = tmp / "keys";
    ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
    // mkdir filters its mode through the umask, so chmod is needed to get the exact bits.
    ASSERT_EQ(::chmod(out.c_str(), c.mode), 0);
    auto r = keygen(out);
    EXPECT_EQ(mode_of(out), c.mode) << std::oct << c.mode;  // never changed
    if (c.refused) {
      ASSERT_FALSE(r) << std::oct << c.mode;
      EXPECT_EQ(r.error().chain(),
                std::vector<std::string>{fmt::format(
                    "{} is writable by other users; a key there could be swapped", out.string())});
      EXPECT_TRUE(std::filesystem::is_empty(out));
    } else {
      ASSERT_TRUE(r) << std::oct << c.mode << r.error().report();
      EXPECT_TRUE(std::filesystem::exists(out / "signing.key"));
    }
  }
}

TEST(Keygen, NeverOverwritesAKeyFile) {
  TempDir tmp;
  auto out = tmp / "k";
  ASSERT_TRUE(keygen(out));
  const std::string key = read(out / "signing.key");
  const std::string pub = read(out / "signing.pub");

  auto second = keygen(out);
  ASSERT_FALSE(second);
  // The public file is created first, so it is the one named in the error, and keygen returns
  // before it reaches the private key.
  EXPECT_EQ(second.error().message(), fmt::format("create {}", (out / "signing.pub").string()));
  EXPECT_EQ(second.error().os_code(), EEXIST);
  EXPECT_EQ(read(out / "signing.key"), key);
  EXPECT_EQ(read(out / "signing.pub"), pub);

  // Only the private key there: the public half is written, then the private key is refused.
  std::filesystem::remove(out / "signing.pub");
  // Now signing.pub can be created and the exclusive open fails on signing.key instead, which is
  // why the error names the other file.
  auto third = keygen(out);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), fmt::format("create {}", (out / "signing.key").string()));
  EXPECT_EQ(third.error().os_code(), EEXIST);
  EXPECT_EQ(read(out / "signing.key"), key);
  EXPECT_EQ(read(out / "signing.pub").size(), 32u);

  // A dangling link in the public key's place counts as an existing name.
  TempDir other;
  // An exclusive create does not follow a link in the last path component, so the open fails and
  // the link's target must not appear.
  ASSERT_EQ(::symlink((other / "nowhere").c_str(), (other / "signing.pub").c_str()), 0);
  auto dangling = keygen(other.path());
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().os_code(), EEXIST);
  EXPECT_FALSE(std::filesystem::exists(other / "nowhere"));
}

TEST(Keygen, OutNamingAFileOrUncreatable) {
  TempDir tmp;
  auto file = tmp / "file";
  test::write(file, "x");
  // The fixed mode keeps the file from being refused as writable by others, so the run gets as far
  // as opening a key below it.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  auto r = keygen(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("create {}", (file / "signing.pub").string()));
  EXPECT_EQ(r.error().os_code(), ENOTDIR);

  // Here stat fails because a parent is a regular file, so keygen tries to create the directory
  // and reports that failure with the system error as its one cause.
  auto below = keygen(file / "sub");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().message(), fmt::format("create {}", (file / "sub").string()));
  EXPECT_EQ(below.error().causes().size(), 1u);
}

TEST(Keygen, DirectoryOwnedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  TempDir tmp;
  auto theirs = tmp / "theirs";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  auto link = tmp / "link";
  // Ownership is read through the link, so pointing to another user's directory gives the same
  // refusal as naming it.
  ASSERT_EQ(::symlink(theirs.c_str(), link.c_str()), 0);

  struct Case {
    std::filesystem::path out;
    uid_t euid;
    bool refused;
  };
  // The owner is 65534, so user 1000 is refused, and so is root, which gets no exemption. The
  // accepted case must stay last: it leaves keys in the directory, and the refused ones expect it
  // empty.
  for (const Case& c : {Case{theirs, 1000, true}, Case{link, 1000, true}, Case{theirs, 0, true},
                        Case{theirs, 65534, false}}) {
    auto r = keygen(c.out, c.euid);
    if (c.refused) {
      ASSERT_FALSE(r) << c.out << " " << c.euid;
      EXPECT_EQ(r.error().chain(),
                std::vector<std::string>{fmt::format(
                    "{} is owned by another user; a key there could be swapped", c.out.string())});
      EXPECT_TRUE(std::filesystem::is_empty(theirs));
    } else {
      EXPECT_TRUE(r) << r.error().report();
    }
  }
  // A directory owned by root is accepted for any user.
  auto roots = tmp / "roots";
  ASSERT_EQ(::mkdir(roots.c_str(), 0755), 0);
  // The id passed in only takes part in the ownership check; the process still runs as root and
  // can write there.
  EXPECT_TRUE(keygen(roots, 1000));
}

}  // namespace
}  // namespace ostrem_sign
