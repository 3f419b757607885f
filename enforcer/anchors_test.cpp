#include "enforcer/anchors.hpp"

#include <gtest/gtest.h>

namespace ostrem_enforcer::anchors {
namespace {

TEST(TrustworthyMeta, RefusesWritableOrForeignTrustFiles) {
  struct Case {
    mode_t mode;
    uid_t owner;
    uid_t euid;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {040755, 0, 0, ""},
      {0100644, 0, 501, ""},
      {0100600, 501, 501, ""},
      {040775, 0, 0, "/t is group/world-writable; refusing (trust root must not be tamperable)"},
      {0100602, 0, 0, "/t is group/world-writable; refusing (trust root must not be tamperable)"},
      {040755, 1234, 0, "/t is owned by uid 1234, not root or this process (uid 0); refusing"},
      {040755, 1234, 501, "/t is owned by uid 1234, not root or this process (uid 501); refusing"},
  };
  for (const auto& c : cases) {
    auto r = trustworthy_meta(c.mode, c.owner, "/t", c.euid);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

Databases fake(std::optional<uint32_t> gid, std::vector<Account> accounts) {
  return {[gid](const std::string&) -> ostrem_platform::Result<std::optional<uint32_t>> {
            return gid;
          },
          [accounts] { return accounts; }};
}

TEST(ReaderGroup, OnlyADedicatedGroupIsAccepted) {
  const Account root{"root", 0, 700, {700}};
  const Account svc{"_fwd", 250, 700, {700}};
  const Account svc2{"_fwd2", 260, 700, {700}};
  const Account human{"alice", 501, 700, {700}};
  const Account supp{"bob", 502, 20, {20, 700}};
  const Account other{"carol", 503, 20, {20}};
  struct Case {
    const char* name;
    uint32_t gid;
    std::vector<Account> accounts;
    std::string members;  // "-" when accepted
  };
  const std::vector<Case> cases = {
      {"no members", 700, {root, other}, "-"},
      {"one service account", 700, {svc, other, root}, "-"},
      {"gid 0", 0, {}, ""},
      {"two primary members", 700, {svc2, svc}, "_fwd, _fwd2"},
      {"a human primary member", 700, {human}, "alice"},
      {"a supplementary member", 700, {supp, svc}, "_fwd, bob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = vet_reader_group("fwd", fake(c.gid, c.accounts));
    if (c.members == "-") {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.gid);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "--reader-group fwd: gid " + std::to_string(c.gid) +
                    " is not a dedicated group (members: " + c.members +
                    "); use one such as _ostremfwd; refusing to start");
    }
  }
}

TEST(ReaderGroup, LookupFailures) {
  auto none = vet_reader_group("ghost", fake(std::nullopt, {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "--reader-group ghost: no such group; refusing to start");

  Databases broken{[](const std::string&) -> ostrem_platform::Result<std::optional<uint32_t>> {
                     return std::unexpected(ostrem_platform::Error::os(EIO));
                   },
                   [] { return std::vector<Account>(); }};
  auto failed = vet_reader_group("g", broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "--reader-group g: group lookup failed");
  EXPECT_EQ(failed.error().os_code(), EIO);

  auto nul = vet_reader_group(std::string("a\0b", 3), fake(1, {}));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "group name contains NUL");
}

TEST(ReaderGroup, SystemDatabases) {
  auto none = vet_reader_group("ostrem-no-such-group-here");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "--reader-group ostrem-no-such-group-here: no such group; refusing to start");
  auto root = vet_reader_group("root");
  ASSERT_FALSE(root);
  EXPECT_TRUE(root.error().message().starts_with("--reader-group root: gid 0 is not a dedicated"))
      << root.error().message();
}

}  // namespace
}  // namespace ostrem_enforcer::anchors
