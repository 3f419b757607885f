/*
 * Runs DirReader against real temporary directories: one test reads a full listing past its end,
 * the other checks the error codes of failed opens. Each test makes its own directory and removes
 * it as its last step, so a fatal assertion on the way leaves it behind.
 */
#include "platform/dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace ostrem_platform {
namespace {

namespace fs = std::filesystem;

// Every entry but "." and "..", with the type the file system reports; then the end, again.
TEST(DirReaderTest, ListsEntriesThenEnds) {
  std::string tmpl = (fs::temp_directory_path() / "dirreader-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the path may be taken from tmpl only after this call.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "file") << "x";
  fs::create_directory(dir / "sub");
  fs::create_symlink("file", dir / "link");

  auto listing = DirReader::open(dir.string());
  ASSERT_TRUE(listing);
  std::map<std::string, unsigned char> seen;
  for (;;) {
    auto e = listing->next();
    ASSERT_TRUE(e);
    if (!*e) break;
    // The name is copied because the view lasts only until the next read.
    seen.emplace(std::string((*e)->name), (*e)->type);
  }
  // Exactly three entries also proves that "." and ".." were left out.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [name, type] : seen) {
    if (type == DT_UNKNOWN) continue;  // a file system that does not say
    // The link is expected as DT_LNK, not as the type of its target, since reading a directory
    // does not follow links.
    const unsigned char want = name == "file" ? DT_REG : name == "sub" ? DT_DIR : DT_LNK;
    EXPECT_EQ(type, want) << name;
  }
  EXPECT_TRUE(seen.contains("file") && seen.contains("sub") && seen.contains("link"));
  // Reading again after the end must give another empty result, not an error.
  auto after = listing->next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  EXPECT_GE(listing->fd(), 0);
  fs::remove_all(dir);
}

// A missing name and a plain file fail differently, and os_code() must keep the two apart.
TEST(DirReaderTest, OpenFailureIsTheSystemError) {
  struct Case {
    std::string path;
    int code;
  };
  std::string tmpl = (fs::temp_directory_path() / "dirreader-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "file") << "x";
  const std::vector<Case> cases = {{(dir / "missing").string(), ENOENT},
                                   {(dir / "file").string(), ENOTDIR}};
  for (const Case& c : cases) {
    auto listing = DirReader::open(c.path);
    ASSERT_FALSE(listing) << c.path;
    EXPECT_EQ(listing.error().os_code(), c.code) << c.path;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ostrem_platform
