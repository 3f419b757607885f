#include "core/package.hpp"

#include <gtest/gtest.h>

namespace ostrem_core::package {
namespace {

using K = UpdateReject::Kind;

PackageDoc descriptor() {
  PackageDoc d;
  d.package_id = "ostrem-agent";
  d.version = 7;
  d.agent_version = "0.0.2";
  d.platform = {"macos", "x86_64"};
  d.artifact_sha256 = crypto::sha256(std::string_view("artifact"));
  d.artifact_bytes = 8;
  d.min_installed_version = 5;
  d.not_before = 1000;
  d.not_after = 2000;
  return d;
}

TEST(Package, CheckStageableOrder) {
  const Platform mac{"macos", "x86_64"};
  const auto right = crypto::sha256(std::string_view("artifact"));
  const auto wrong = crypto::sha256(std::string_view("artifacT"));
  struct Case {
    const char* what;
    Platform running;
    uint64_t size;
    std::optional<crypto::Digest32> digest;
    uint64_t installed;
    int64_t now;
    std::optional<UpdateReject> want;
  };
  const Case cases[] = {
      {"stageable", mac, 8, right, 5, 1500, std::nullopt},
      {"linux descriptor on mac, wrong artifact first reports platform", {"linux", "x86_64"}, 7,
       wrong, 0, 0, UpdateReject::of(K::WrongPlatform)},
      {"arch differs", {"macos", "aarch64"}, 8, right, 5, 1500, UpdateReject::of(K::WrongPlatform)},
      {"os compared byte for byte", {"MacOS", "x86_64"}, 8, right, 5, 1500,
       UpdateReject::of(K::WrongPlatform)},
      {"one byte short, not hashed", mac, 7, std::nullopt, 5, 1500,
       UpdateReject::of(K::ArtifactMismatch)},
      {"one changed byte", mac, 8, wrong, 5, 1500, UpdateReject::of(K::ArtifactMismatch)},
      {"right size, digest not given", mac, 8, std::nullopt, 5, 1500,
       UpdateReject::of(K::ArtifactMismatch)},
      {"below minimum", mac, 8, right, 3, 1500, UpdateReject::below_minimum(5, 3)},
      {"below minimum before window checks", mac, 8, right, 3, 5000,
       UpdateReject::below_minimum(5, 3)},
      {"at not_before", mac, 8, right, 5, 1000, std::nullopt},
      {"before not_before", mac, 8, right, 5, 999, UpdateReject::of(K::NotYetValid)},
      {"at not_after", mac, 8, right, 5, 2000, std::nullopt},
      {"after not_after", mac, 8, right, 5, 2001, UpdateReject::of(K::Expired)},
  };
  const PackageDoc d = descriptor();
  for (const auto& c : cases) {
    auto r = d.check_stageable(c.running, c.size, c.digest, c.installed, c.now);
    if (c.want) {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), *c.want) << c.what;
    } else {
      EXPECT_TRUE(r.has_value()) << c.what;
    }
  }
  PackageDoc open = d;
  open.min_installed_version = 0;
  open.not_before.reset();
  open.not_after.reset();
  EXPECT_TRUE(open.check_stageable(mac, 8, right, 0, INT64_MIN).has_value());
  EXPECT_TRUE(open.check_stageable(mac, 8, right, 0, INT64_MAX).has_value());
}

TEST(Package, RejectTexts) {
  EXPECT_EQ(UpdateReject::of(K::WrongPlatform).display(), "package is for a different platform");
  EXPECT_EQ(UpdateReject::of(K::ArtifactMismatch).display(),
            "on-disk artifact does not match the signed hash/size");
  EXPECT_EQ(UpdateReject::below_minimum(5, 3).display(),
            "installed v3 is below the package's minimum v5 for this upgrade");
  EXPECT_EQ(UpdateReject::of(K::NotYetValid).display(), "package is not yet valid");
  EXPECT_EQ(UpdateReject::of(K::Expired).display(), "package validity window has passed");
}

}  // namespace
}  // namespace ostrem_core::package
