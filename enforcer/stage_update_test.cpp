/*
 * Runs stage_update against a real file in a fresh temporary directory. The fixture writes a small
 * artifact and a descriptor that agrees with it in platform, size and hash, so a test starts from
 * input that passes and bends a copy of the descriptor, the file or the arguments. Refusals are
 * compared as text, which pins both the wording and which check answers first. One test changes
 * the file from inside the status_taken callback, after its size was taken and before the first
 * read.
 */
#include "enforcer/stage_update.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/crypto.hpp"
#include "ident/testing.hpp"

namespace ostrem_enforcer {
namespace {

using ostrem_core::package::PackageDoc;

class StageUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrem-stage-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array. A
    // fatal failure here keeps the test body from running.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    artifact_ = dir_ / "agent.pkg";
    // The temporary stream closes at the end of the statement, so the bytes are on file before a
    // test opens it.
    std::ofstream(artifact_) << content_;
    doc_.package_id = "agent";
    doc_.version = 4;
    doc_.agent_version = "0.0.3";
    doc_.platform = {"macos", "x86_64"};
    // Hash and size both come from content_, 20 bytes long; changing that text keeps the
    // descriptor in step.
    doc_.artifact_sha256 = *ostrem_core::crypto::sha256(content_);
    doc_.artifact_bytes = content_.size();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Gives an empty string when the artifact is accepted, so one comparison covers both outcomes.
  std::string refusal(const PackageDoc& doc, uint64_t installed = 0, int64_t now = 1000) {
    auto r = stage_update(doc, artifact_, installed, now);
    return r ? "" : r.error().one_line();
  }

  std::string content_ = "the new agent binary";
  std::filesystem::path dir_;
  std::filesystem::path artifact_;
  PackageDoc doc_;
};

TEST_F(StageUpdate, MatchingArtifactIsStageable) {
  auto r = stage_update(doc_, artifact_, 0, 1000);
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(*r,
            "STAGEABLE: agent v4 (agent 0.0.3) for macos/x86_64 - artifact matches the signed "
            "descriptor\napplying the artifact (binary swap) is the packaging layer's deliberate, "
            "reversible step; this command only verifies.\n");
}

TEST_F(StageUpdate, EachRejectReasonInOrder) {
  PackageDoc caps = doc_;
  // Platform names are compared with case: "MacOS" is not "macos".
  caps.platform.os = "MacOS";
  EXPECT_EQ(refusal(caps), "NOT stageable: package is for a different platform");
  PackageDoc arm = doc_;
  arm.platform.arch = "arm64";
  arm.artifact_bytes = 1;  // platform is tested before the artifact
  EXPECT_EQ(refusal(arm), "NOT stageable: package is for a different platform");

  PackageDoc longer = doc_;
  // Signed for 21 bytes with 20 on disk: the sizes differ at once, so the file is not hashed and
  // the check gets no digest.
  longer.artifact_bytes = content_.size() + 1;
  EXPECT_EQ(refusal(longer), "NOT stageable: on-disk artifact does not match the signed hash/size");
  PackageDoc other_hash = doc_;
  // One flipped bit leaves the size equal, so here the file is read and the digest alone decides.
  other_hash.artifact_sha256[0] ^= 1;
  EXPECT_EQ(refusal(other_hash),
            "NOT stageable: on-disk artifact does not match the signed hash/size");

  PackageDoc minimum = doc_;
  // The minimum is inclusive: installed version 2 is refused and 3 passes.
  minimum.min_installed_version = 3;
  EXPECT_EQ(refusal(minimum, 2),
            "NOT stageable: installed v2 is below the package's minimum v3 for this upgrade");
  EXPECT_EQ(refusal(minimum, 3), "");
  minimum.min_installed_version = 0;
  EXPECT_EQ(refusal(minimum, 0), "");

  PackageDoc window = doc_;
  // Both ends of the window are inclusive: 1000 and 2000 pass, 999 and 2001 do not.
  window.not_before = 1000;
  window.not_after = 2000;
  EXPECT_EQ(refusal(window, 0, 999), "NOT stageable: package is not yet valid");
  EXPECT_EQ(refusal(window, 0, 1000), "");
  EXPECT_EQ(refusal(window, 0, 2000), "");
  EXPECT_EQ(refusal(window, 0, 2001), "NOT stageable: package validity window has passed");
}

// An artifact that changes right after it is opened (its owner extends it at once, sparse, for
// free) is read no further than the signed size and one byte more, and does not match. A hang
// guard ends the test program if a read runs on.
TEST_F(StageUpdate, AnArtifactThatGrowsWhileItIsReadDoesNotMatch) {
  if (!ostrem_ident::testing::takes_sparse_tib(dir_.string()))
    GTEST_SKIP() << "the file system refuses a sparse 1 TiB file";
  const std::string mismatch =
      "NOT stageable: on-disk artifact does not match the signed hash/size";
  struct Case {
    std::string name;
    off_t length;  // the artifact's length right after it was opened
    std::string outcome;
  } cases[] = {
      {"extended sparse to 1 TiB", off_t{1} << 40, mismatch},
      {"one byte more", static_cast<off_t>(content_.size() + 1), mismatch},
      {"cut short", static_cast<off_t>(content_.size() - 1), mismatch},
      {"unchanged", static_cast<off_t>(content_.size()), ""},
  };
  for (const auto& c : cases) {
    // Puts the 20 original bytes back, since the previous case left the file at another length.
    std::ofstream(artifact_, std::ios::trunc) << content_;
    int calls = 0;
    ::alarm(60);
    auto r = stage_update(doc_, artifact_, 0, 1000, [&](int) {
      // The count proves the callback ran exactly once; without it a case could pass with its file
      // never changed.
      ++calls;
      // Changes the file behind the descriptor already open. The size taken earlier still equals
      // the signed 20, so only the bytes read tell the cases apart: 21 for both longer files, 19
      // for the short one, 20 for the unchanged one.
      ASSERT_EQ(::truncate(artifact_.c_str(), c.length), 0);
    });
    ::alarm(0);
    EXPECT_EQ(calls, 1) << c.name;
    EXPECT_EQ(r ? "" : r.error().one_line(), c.outcome) << c.name;
  }
}

TEST_F(StageUpdate, ArtifactMustBeAnExistingRegularFile) {
  // The missing descriptor is reported before the artifact is opened, so the valid file makes no
  // difference.
  EXPECT_EQ(stage_update(std::nullopt, artifact_, 0, 0).error().one_line(),
            "no verified agent-update descriptor is pending (offer a signed update.ozb first)");
  auto missing = dir_ / "missing.pkg";
  EXPECT_EQ(stage_update(doc_, missing, 0, 0).error().one_line(), missing.string() + " not found");
  auto link = dir_ / "link.pkg";
  std::filesystem::create_symlink(artifact_, link);
  // The link points to a matching artifact and is still refused, at the open itself.
  auto linked = stage_update(doc_, link, 0, 1000);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "open " + link.string());
  auto dir = stage_update(doc_, dir_, 0, 1000);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), dir_.string() + " is not a regular file");
}

}  // namespace
}  // namespace ostrem_enforcer
