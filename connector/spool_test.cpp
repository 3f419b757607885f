/*
 * Runs the report spool against real temporary directories: naming, whole and piecewise writing,
 * the sweep of leftover temporary files, and links or plain files standing where the spool
 * directory or a temporary file belongs. The tests that touch the disk build their own inbox, so
 * REPORT_SEQ is the state they share, and expected numbers are taken relative to it. Outcomes are
 * judged from directory listings, modes and file contents as well as from returned results, so a
 * call that reports failure yet leaves something behind is caught too.
 */
#include "connector/spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "connector/test_support.hpp"

namespace ostrem_connector {
namespace {

using ostrem_testing::mode_of;
using ostrem_testing::read_file;
using ostrem_testing::TempDir;

// Sorted because the directory iterator gives no fixed order and the callers compare whole
// listings. Names starting with a dot are included, which is what lets a count or an empty listing
// prove that no temporary file is left. A directory that does not exist throws.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ReportName, HostPartFollowsTheHostIdRule) {
  struct Case {
    std::string host;
    std::string want;
  };
  // In the second case trimming leaves "my host/1", then the inner space and the slash are
  // dropped, giving "myhost1". "///" is not empty but nothing of it is kept, so it gets the same
  // fallback as the empty host. 70 letters are cut to 64.
  const Case cases[] = {
      {"web-01.example_a", "report-web-01.example_a-7-99-3.json"},
      {"  my host/1\n", "report-myhost1-7-99-3.json"},
      {"", "report-host-7-99-3.json"},
      {"///", "report-host-7-99-3.json"},
      {std::string(70, 'h'), "report-" + std::string(64, 'h') + "-7-99-3.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(report_name(c.host, 7, 99, 3), c.want) << c.host;
  // Ten times the largest 64-bit value no longer fits 64 bits, so a name that narrowed the
  // nanoseconds would show different digits. The time of -5 puts its sign right after the
  // separator, hence the double hyphen.
  const unsigned __int128 big = static_cast<unsigned __int128>(UINT64_MAX) * 10;
  EXPECT_EQ(report_name("h", -5, big, 0), "report-h--5-184467440737095516150-0.json");
}

TEST(SpoolBytes, WritesPrivateDirectoryAndConsecutiveNames) {
  TempDir inbox;
  const auto spool = inbox / "spool";
  // Read without advancing it, before either write: earlier tests in the same process may have
  // moved the counter, so no absolute number can be expected. The first report takes this value
  // and the second the next one.
  const uint64_t first = REPORT_SEQ.load();
  auto a = spool_bytes(spool, "h1", 100, "{\"a\": 1}");
  ASSERT_TRUE(a) << a.error().one_line();
  // Same host and same time on purpose: the names still have to differ, by their last number.
  auto b = spool_bytes(spool, "h1", 100, "{}");
  ASSERT_TRUE(b) << b.error().one_line();
  EXPECT_EQ(mode_of(spool), 0700u);
  // The wall-clock part in the middle cannot be predicted, so just the start and the end of the
  // name are compared.
  EXPECT_TRUE(a->starts_with("report-h1-100-"));
  EXPECT_TRUE(a->ends_with("-" + std::to_string(first) + ".json"));
  EXPECT_TRUE(b->ends_with("-" + std::to_string(first + 1) + ".json"));
  EXPECT_EQ(read_file(spool / *a), "{\"a\": 1}");
  EXPECT_EQ(mode_of(spool / *a), 0600u);
  EXPECT_EQ(names_in(spool).size(), 2u);  // no temporary file left
}

TEST(SpoolBytes, SwappingSpoolForALinkWritesNothingOutsideTheInbox) {
  TempDir inbox, outside;
  const auto spool = inbox / "spool";
  ASSERT_TRUE(spool_bytes(spool, "h", 1, "first"));
  ::chmod(outside.path().c_str(), 0755);

  // Between two writes the inbox's spool/ becomes a link to a directory outside it.
  std::filesystem::rename(spool, inbox / "moved");
  std::filesystem::create_directory_symlink(outside.path(), spool);
  // This call opens the directory by its path again, so it meets the link; the first call's
  // descriptor plays no part.
  auto r = spool_bytes(spool, "h", 1, "second");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), spool.string() + " is a symlink; refusing to spool through it");
  EXPECT_TRUE(names_in(outside.path()).empty());
  // Opening a spool directory sets its mode to 0700. The outside directory was put at 0755
  // beforehand so that a mode change made through the link would be visible here.
  EXPECT_EQ(mode_of(outside.path()), 0755u);  // no mode change through the link
  // The first report alone: the refused one did not land in the moved directory either.
  EXPECT_EQ(names_in(inbox / "moved").size(), 1u);
}

TEST(SpoolBytes, ADirectoryOpenedBeforeASwapKeepsWritingWhereItWasOpened) {
  TempDir inbox, outside;
  const auto spool = inbox / "spool";
  // The descriptor stands for the directory itself, not its path, so it stays with it through the
  // rename below.
  auto fd = open_spool_dir(spool);
  ASSERT_TRUE(fd) << fd.error().one_line();
  std::filesystem::rename(spool, inbox / "moved");
  std::filesystem::create_directory_symlink(outside.path(), spool);
  // By now the path `spool` names the link. It is passed for error texts alone; the file goes
  // where the descriptor points, into "moved".
  ASSERT_TRUE(write_report_at(fd->get(), spool, "report-x.json", "late"));
  EXPECT_TRUE(names_in(outside.path()).empty());
  EXPECT_EQ(read_file(inbox / "moved" / "report-x.json"), "late");
}

TEST(ReportWriter, PiecesBecomeOneFileAndAnUnfinishedReportLeavesNothing) {
  TempDir inbox;
  const auto spool = inbox / "spool";
  {
    // The inner scope ends the writer's life before the next listing, so its destructor has run
    // after a finished report as well.
    auto w = ReportWriter::open(spool, "h1", 100);
    ASSERT_TRUE(w) << w.error().one_line();
    ASSERT_TRUE(w->write("{\"a\": "));
    ASSERT_TRUE(w->write(std::string(3u << 20, 'x')));  // past the write buffer
    ASSERT_TRUE(w->write("}"));
    // Taken before finish(): the single entry is the temporary file, which the rename then
    // replaces, so the count stays at one while the name changes.
    EXPECT_EQ(names_in(spool).size(), 1u);  // only the temporary file so far
    auto name = w->finish();
    ASSERT_TRUE(name) << name.error().one_line();
    EXPECT_TRUE(name->starts_with("report-h1-100-"));
    EXPECT_EQ(names_in(spool), std::vector<std::string>{*name});
    EXPECT_EQ(read_file(spool / *name), "{\"a\": " + std::string(3u << 20, 'x') + "}");
    EXPECT_EQ(mode_of(spool / *name), 0600u);
  }
  // Holds the one finished report, which dropping the second writer must not touch.
  const auto before = names_in(spool);
  {
    auto w = ReportWriter::open(spool, "h1", 100);
    ASSERT_TRUE(w);
    // 2 MiB, enough to have data in play when the writer is dropped without finish() at the
    // closing brace.
    ASSERT_TRUE(w->write(std::string(2u << 20, 'y')));
  }
  EXPECT_EQ(names_in(spool), before);  // dropped unfinished: the temporary file is gone
}

// Only the temporary files of reports are leftovers: names of the writer's own pattern that
// are regular files; finished reports, other files, links and directories stay.
TEST(UnfinishedReports, OnlyTemporaryReportFilesAreRemoved) {
  struct Case {
    std::string name;
    bool temporary;
  };
  // The third host contains hyphens itself, so a name cannot be judged by simply cutting it at its
  // first hyphens. The second case yields ".report-host--7-0-12.json.tmp", where the doubled
  // hyphen is a separator and a minus sign.
  const Case cases[] = {
      {"." + report_name("h1", 100, 5, 0) + ".tmp", true},
      {"." + report_name("", -7, 0, 12) + ".tmp", true},  // "host", a time before the epoch
      {"." + report_name("a-b.c_d", 1, 2, 3) + ".tmp", true},
      {report_name("h1", 100, 5, 0), false},  // a finished report
      {".report-h1-100-5.json.tmp", false},   // a number short
      {".report--100-5-0.json.tmp", false},   // no host
      {".report-h1-100-5-x.json.tmp", false},
      {".report-h/1-100-5-0.json.tmp", false},
      {".report-h1-100-5-0.json.tmp.1", false},
      {"report-h1-100-5-0.json.tmp", false},
      {".other-h1-100-5-0.json.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_temporary_report_name(c.name), c.temporary) << c.name;

  TempDir inbox, outside;
  const auto spool = inbox / "spool";
  // The spool does not exist yet: an absent directory is a success with nothing removed, not an
  // error.
  auto none = remove_unfinished_reports(spool);
  ASSERT_TRUE(none) << none.error().one_line();
  EXPECT_EQ(*none, 0u);

  std::filesystem::create_directories(spool);
  // The name with a slash cannot be a single file, so 10 of the 11 cases are created.
  for (const auto& c : cases)
    if (c.name.find('/') == std::string::npos) ostrem_testing::write_file(spool / c.name, "x");
  // Both names fit the temporary pattern, so it is their file type alone that must keep the link
  // and the directory from being removed.
  const std::string linked = "." + report_name("h2", 1, 1, 1) + ".tmp";
  const std::string dir_named = "." + report_name("h3", 1, 1, 1) + ".tmp";
  ostrem_testing::write_file(outside / "target", "kept");
  std::filesystem::create_symlink(outside / "target", spool / linked);
  std::filesystem::create_directory(spool / dir_named);

  auto removed = remove_unfinished_reports(spool);
  ASSERT_TRUE(removed) << removed.error().one_line();
  // The three cases marked temporary. Seven other files plus the link and the directory remain,
  // nine entries in all.
  EXPECT_EQ(*removed, 3u);
  std::vector<std::string> left;
  for (const auto& c : cases)
    if (!c.temporary && c.name.find('/') == std::string::npos) left.push_back(c.name);
  left.push_back(linked);
  left.push_back(dir_named);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(names_in(spool), left);
  EXPECT_EQ(read_file(outside / "target"), "kept");
}

// A spool directory that is a symbolic link is left alone, and the sweep says so: not the
// errno of the no-follow open. A file in its place keeps the system's word.
TEST(UnfinishedReports, ALinkInPlaceOfTheSpoolIsNotFollowed) {
  TempDir inbox, outside;
  const auto spool = inbox / "spool";
  // A name the sweep would remove, so its survival shows that the link was not followed.
  const std::string leftover = "." + report_name("h1", 1, 1, 1) + ".tmp";
  ostrem_testing::write_file(outside / leftover, "kept");
  std::filesystem::create_directory_symlink(outside.path(), spool);
  auto linked = remove_unfinished_reports(spool);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().one_line(), spool.string() + " is a symbolic link; it was not followed");
  EXPECT_EQ(read_file(outside / leftover), "kept");

  std::filesystem::remove(spool);
  // The target does not exist this time: the answer must depend on the link itself, not on what it
  // leads to.
  std::filesystem::create_symlink(outside / "nothing", spool);
  auto dangling = remove_unfinished_reports(spool);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().one_line(),
            spool.string() + " is a symbolic link; it was not followed");

  std::filesystem::remove(spool);
  // A plain file is not a link, so the error keeps the system's own text, here the Linux code 20.
  ostrem_testing::write_file(spool, "x");
  auto file = remove_unfinished_reports(spool);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().one_line(), "read " + spool.string() + ": Not a directory (os error 20)");
}

TEST(SpoolBytes, FailuresCarryTheDirectoryContextAndLeaveNoTemporaryFile) {
  TempDir inbox, outside;
  const auto spool = inbox / "spool";
  auto fd = open_spool_dir(spool);
  ASSERT_TRUE(fd);
  // A planted temporary name (here a link pointing outside) is never followed or reused.
  std::filesystem::create_symlink(outside / "planted", spool / ".report-y.json.tmp");
  // Exclusive creation fails on a name that already exists, even when it is a link leading
  // nowhere.
  auto r = write_report_at(fd->get(), spool, "report-y.json", "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write report to " + spool.string());
  EXPECT_FALSE(std::filesystem::exists(outside / "planted"));
  // The planted link is gone as well: the clean-up after a failure removes the temporary name
  // itself, not what it points to.
  EXPECT_TRUE(names_in(spool).empty());

  ostrem_testing::write_file(inbox / "file", "x");
  // The parent is a plain file, so creating the directory fails before anything is opened.
  auto c = open_spool_dir(inbox / "file" / "spool");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "create " + (inbox / "file" / "spool").string());
}

}  // namespace
}  // namespace ostrem_connector
