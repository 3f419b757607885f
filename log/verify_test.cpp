#include "log/verify.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "log/test_support.hpp"
#include "log/writer.hpp"

namespace ostrem_log {
namespace {

namespace fs = std::filesystem;
using testing::append_file;
using testing::ChainBuilder;
using testing::event_at;
using testing::event_of_line_length;
using testing::hold_all_descriptors_but_one;
using testing::hold_every_descriptor;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    out.push_back(text.substr(start, lf - start + 1));
    start = lf + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

std::string walk_error(const fs::path& active) {
  auto r = verify_log(active);
  if (r) return "ok";
  return r.error().error.message();
}

// A log of nine records written by the writer: archives 3 and 6, records 6..8 active.
class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const size_t len = testing::line_length(0, event_at(0));
    EventLog log(active_, GENESIS, 0, 3 * len + 10, std::nullopt, std::nullopt);
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(log.append(event_at(i)));
    auto a = archives(active_);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->size(), 2u);
    ASSERT_EQ((*a)[0].n, 3u);
    ASSERT_EQ((*a)[1].n, 6u);
    ASSERT_EQ(walk_error(active_), "ok");
  }
  fs::path arch(uint64_t n) { return *archive_path(active_, n); }
  void edit(const fs::path& p, const std::function<void(std::vector<std::string>&)>& f) {
    auto lines = split_lines(read_file(p));
    f(lines);
    write_file(p, join(lines));
  }

  TempDir dir_;
  fs::path active_ = dir_ / "events.log";
};

TEST_F(VerifyTest, TamperTable) {
  const std::string a = active_.string(), a3 = arch(3).string(), a6 = arch(6).string();
  auto flip = [](std::string& line, const std::string& after) {
    size_t at = line.find(after) + after.size();
    line[at] = line[at] == '0' ? '1' : '0';
  };
  struct Case {
    std::string name;
    std::function<void()> tamper;
    std::string message;
  } cases[] = {
      {"byte in event",
       [&] { edit(arch(3), [](auto& l) { l[1][l[1].find("\"ts\":1") + 5] = '9'; }); },
       "hash mismatch at seq 1 in " + a3 + " (record altered)"},
      {"byte in prev", [&] { edit(arch(6), [&](auto& l) { flip(l[0], "\"prev\":\""); }); },
       "broken prev-link at seq 3 in " + a6},
      {"byte in hash", [&] { edit(active_, [&](auto& l) { flip(l[2], "\"hash\":\""); }); },
       "hash mismatch at seq 8 in " + a + " (record altered)"},
      {"line removed", [&] { edit(arch(6), [](auto& l) { l.erase(l.begin() + 1); }); },
       "sequence gap in " + a6 + " at line 2: expected 4, got 5"},
      {"line duplicated", [&] { edit(active_, [](auto& l) { l.insert(l.begin() + 1, l[1]); }); },
       "sequence gap in " + a + " at line 3: expected 8, got 7"},
      {"lines swapped", [&] { edit(arch(3), [](auto& l) { std::swap(l[1], l[2]); }); },
       "sequence gap in " + a3 + " at line 2: expected 1, got 2"},
      {"archive removed", [&] { fs::remove(arch(3)); },
       "sequence gap in " + a6 +
           ": expected seq 0, segment starts at 3 (records removed without a checkpoint)"},
      {"archive truncated mid-line", [&] { fs::resize_file(arch(6), fs::file_size(arch(6)) - 10); },
       a6 + " record 3 is unterminated (corrupt)"},
      {"blank line counted",
       [&] {
         edit(arch(6), [&](auto& l) {
           l.insert(l.begin() + 1, " \t\n");
           l[2].insert(0, "x");
         });
       },
       a6 + " line 3"},
      {"over-cap line", [&] { edit(active_, [](auto& l) { l[1] = std::string(262145, ' '); }); },
       a + " record 2 exceeds the 262144-byte cap"},
  };
  const std::string pristine3 = read_file(arch(3)), pristine6 = read_file(arch(6)),
                    pristine_active = read_file(active_);
  for (auto& c : cases) {
    write_file(arch(3), pristine3);
    write_file(arch(6), pristine6);
    write_file(active_, pristine_active);
    c.tamper();
    EXPECT_EQ(walk_error(active_), c.message) << c.name;
  }
}

TEST_F(VerifyTest, MissingRecordsIsItsOwnKind) {
  fs::remove(arch(3));
  auto r = verify_log(active_);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().missing);
  EXPECT_EQ(*r.error().missing, (MissingRecords{arch(6), 0, 3}));

  auto other = verify_segment(arch(6), {GENESIS, 7}, false, std::nullopt);
  ASSERT_FALSE(other);
  EXPECT_FALSE(other.error().missing);
  EXPECT_EQ(other.error().error.message(),
            "sequence gap in " + arch(6).string() + " at line 1: expected 7, got 3");
}

TEST_F(VerifyTest, TornTailToleratedOnlyInTheActiveSegment) {
  append_file(active_, "{\"seq\":9,\"pr");
  auto walk = verify_log(active_);
  ASSERT_TRUE(walk) << walk.error().error.one_line();
  EXPECT_TRUE(walk->torn);
  EXPECT_EQ(walk->records, 9u);
  EXPECT_EQ(walk->end.seq, 9u);

  append_file(arch(6), "{\"seq\":9,\"pr");
  EXPECT_EQ(walk_error(active_), arch(6).string() + " record 4 is unterminated (corrupt)");
}

TEST_F(VerifyTest, WhiteSpaceLinesAreSkippedAndUpperCaseHexVerifies) {
  auto lines = split_lines(read_file(arch(3)));
  for (const char* key : {"\"prev\":\"", "\"hash\":\""}) {
    size_t at = lines[0].find(key) + 8;
    for (size_t i = at; i < at + 64; ++i)
      lines[0][i] = static_cast<char>(std::toupper(static_cast<unsigned char>(lines[0][i])));
  }
  lines.insert(lines.begin() + 1, "\xC2\xA0 \xE3\x80\x80\r\n");
  lines.insert(lines.begin() + 1, "\n");
  write_file(arch(3), join(lines));
  EXPECT_EQ(walk_error(active_), "ok");
}

TEST(VerifySegment, CapAndFormEdges) {
  TempDir dir;
  const fs::path seg = dir / "events.log";
  const std::string p = seg.string();
  // A line of exactly 262144 bytes, its line feed included, is read.
  ChainBuilder b;
  auto e = event_of_line_length(0, 262144);
  write_file(seg, b.next(ostrem_proto::to_compact_json(e)));
  ASSERT_EQ(fs::file_size(seg), 262144u);
  auto end = verify_segment(seg, {GENESIS, 0}, false, std::nullopt);
  ASSERT_TRUE(end) << end.error().error.one_line();
  EXPECT_EQ(end->records, 1u);
  EXPECT_EQ(end->head, b.state().head);

  struct Case {
    std::string name;
    std::string content;
    ChainState start;
    std::string message;
  };
  ChainBuilder c;
  const std::string array_event = c.next("[1,2]");
  ChainBuilder from7({GENESIS, 7});
  ChainBuilder from10({GENESIS, 10});
  ChainBuilder from5({GENESIS, 5});
  const std::string r7 = from7.next(event_at(7));
  Case cases[] = {
      {"over cap", b.next(ostrem_proto::to_compact_json(event_of_line_length(1, 262145))),
       b.state(), p + " record 1 exceeds the 262144-byte cap"},
      {"event array", array_event, {GENESIS, 0}, p + " line 1: malformed event"},
      {"starts late",
       from10.next(event_at(10)),
       {GENESIS, 7},
       "sequence gap in " + p +
           ": expected seq 7, segment starts at 10 (records removed without a checkpoint)"},
      {"late inside",
       r7 + from7.next(event_at(8)).replace(7, 1, "9"),
       {GENESIS, 7},
       "sequence gap in " + p + " at line 2: expected 8, got 9"},
      {"starts early",
       from5.next(event_at(5)),
       {GENESIS, 7},
       "sequence gap in " + p + " at line 1: expected 7, got 5"},
      {"not utf-8",
       r7 + "{\"seq\":8,\"x\":\"\xE2\x82\"}\n",
       {GENESIS, 7},
       p + " record 2: not UTF-8"},
      {"not a record", r7 + "{\"seq\":8}\n", {GENESIS, 7}, p + " line 2"},
      // An encoded surrogate inside an otherwise sound record (right seq, link and hash).
      {"surrogate",
       r7 + ChainBuilder(from7.state()).next("{\"p\":\"/x\xED\xA0\x80\"}"),
       {GENESIS, 7},
       p + " record 2: not UTF-8"},
  };
  for (const auto& k : cases) {
    write_file(seg, k.content);
    auto r = verify_segment(seg, k.start, false, std::nullopt);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().error.message(), k.message) << k.name;
    EXPECT_EQ(r.error().missing.has_value(), k.name == "starts late") << k.name;
  }

  write_file(seg, r7 + "{\"seq\":8,\"x\":\"\xE2\x82\"}\n");
  auto bad = verify_segment(seg, {GENESIS, 7}, false, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().error.causes(),
            std::vector<std::string>{"invalid utf-8 sequence of 2 bytes from index 14"});
  write_file(seg, r7 + "{\"seq\":8,\"x\":\"\xE2(\"}\n");
  bad = verify_segment(seg, {GENESIS, 7}, false, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().error.causes(),
            std::vector<std::string>{"invalid utf-8 sequence of 1 bytes from index 14"});

  // A missing segment is an empty one.
  auto missing = verify_segment(dir / "gone", {GENESIS, 3}, false, std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (SegmentEnd{GENESIS, 3, 0, false, false}));
}

// A listing reads the files it listed: the active file is held from the listing on, so a
// writer that seals it into an archive changes nothing of what a walk of the listing reads;
// archives are opened only as the walk reaches them, and one pruned or replaced since the
// listing fails the walk as over a stale listing (never as records missing), so that the
// settled walk lists again.
TEST_F(VerifyTest, AListingReadsTheFilesItListed) {
  auto listed = open_listing(active_);
  ASSERT_TRUE(listed) << listed.error().one_line();
  EXPECT_EQ(listed->segments, *segments(active_));
  ASSERT_EQ(listed->segments.size(), 3u);
  EXPECT_FALSE(listed->base);
  EXPECT_TRUE(listed->same_as(*open_listing(active_)));
  EXPECT_EQ(listed->segment(0).active_fd, nullptr) << "an archive is not held open";
  EXPECT_EQ(listed->segment(1).active_fd, nullptr);
  ASSERT_NE(listed->segment(2).active_fd, nullptr);
  EXPECT_TRUE(listed->segment(2).active_fd->valid());
  EXPECT_EQ(listed->segment(0).path(), arch(3));
  EXPECT_EQ(listed->segment(2).path(), active_);

  auto walked = verify_log(active_);
  ASSERT_TRUE(walked);
  auto walk_listed = [&](const LogListing& l) -> std::expected<ChainState, SegmentError> {
    auto start = chain_start(l.base);
    if (!start) return std::unexpected(std::move(start.error()));
    ChainState at = *start;
    for (size_t i = 0; i < l.segments.size(); ++i) {
      auto end = verify_segment(l.segment(i), at, l.base);
      if (!end) return std::unexpected(std::move(end.error()));
      at = {end->head, end->next_seq};
    }
    return at;
  };

  // A rotation: the listed active file is sealed and a new one begun.
  const size_t len = testing::line_length(0, event_at(0));
  {
    EventLog writer(active_, walked->end.head, walked->end.seq, 3 * len + 10, std::nullopt,
                    std::nullopt);
    for (int i = 9; i < 11; ++i) ASSERT_TRUE(writer.append(event_at(i)));
  }
  auto rotated = open_listing(active_);
  ASSERT_TRUE(rotated);
  EXPECT_FALSE(rotated->segments.back().same_file(listed->segments.back()));
  for (int round = 0; round < 2; ++round) {  // each walk reads every file from its start
    auto at = walk_listed(*listed);
    ASSERT_TRUE(at) << at.error().error.one_line();
    EXPECT_EQ(*at, walked->end) << round;
  }

  // A prune: the listed archives are gone.
  auto before_prune = verify_log(active_);
  ASSERT_TRUE(before_prune);
  {
    EventLog writer(active_, before_prune->end.head, before_prune->end.seq, 3 * len + 10,
                    Retention{std::nullopt, 4 * len}, std::nullopt);
    for (int i = 11; i < 20; ++i) ASSERT_TRUE(writer.append(event_at(i)));
  }
  ASSERT_FALSE(fs::exists(arch(3)));
  ASSERT_FALSE(fs::exists(arch(6)));
  auto now = open_listing(active_);
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->base);
  EXPECT_FALSE(listed->same_as(*now));
  auto stale = walk_listed(*listed);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().error.one_line(), arch(3).string() + " changed since the log was listed");
  EXPECT_FALSE(stale.error().missing);
  EXPECT_FALSE(stale.error().unreadable);

  // The same paths opened only now, without the listing's check: records are missing.
  ChainState at{GENESIS, 0};
  bool missing = false;
  for (const auto& s : listed->segments) {
    auto end = verify_segment(s.path(active_), at, s.active, std::nullopt);
    if (!end) {
      missing = end.error().missing.has_value();
      break;
    }
    at = {end->head, end->next_seq};
  }
  EXPECT_TRUE(missing);

  // An archive replaced by a copy of itself (another inode) is not the listed file either.
  const fs::path kept = now->segments.front().path(active_);
  ASSERT_FALSE(now->segments.front().active);
  const fs::path copy = kept.string() + ".copy";  // made while the listed file still exists
  write_file(copy, read_file(kept));
  fs::rename(copy, kept);
  auto replaced = walk_listed(*now);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().error.one_line(), kept.string() + " changed since the log was listed");

  // The log, listed now, verifies from its base.
  auto pruned = verify_log(active_);
  ASSERT_TRUE(pruned) << pruned.error().error.one_line();
  EXPECT_EQ(pruned->base, now->base);
}

// A walk asked to keep its digest gives the SHA-256 of the complete lines it covered. A walk
// resumed from its end reads those bytes again and goes on from there only when they digest the
// same, ending as a walk of the whole file does; else it fails as `rewritten`: a byte changed
// before the resume point, or the file now shorter than it.
TEST_F(VerifyTest, AResumedWalkDigestsTheBytesBeforeItsResumePoint) {
  // The active file's walk from where the chain reaches it, over a fresh listing.
  auto walk_active = [&](const Resume& resume) -> std::expected<SegmentEnd, SegmentError> {
    auto listing = open_listing(active_);
    if (!listing) return std::unexpected(SegmentError(listing.error()));
    ChainState at{GENESIS, 0};
    for (size_t i = 0; i + 1 < listing->segments.size(); ++i) {
      auto end = verify_segment(listing->segment(i), at, std::nullopt);
      if (!end) return end;
      at = {end->head, end->next_seq};
    }
    return verify_segment(listing->segment(listing->segments.size() - 1), at, std::nullopt, resume);
  };
  append_file(active_, "{\"seq\":9,\"pr");  // a record being written: not digested
  auto first = walk_active(Resume{.keep_digest = true});
  ASSERT_TRUE(first) << first.error().error.message();
  ASSERT_TRUE(first->digest);
  const std::string text = read_file(active_);
  ASSERT_EQ(first->offset, text.size() - 12);
  EXPECT_EQ(*first->digest, *ostrem_core::sha256(std::string_view(text).substr(0, first->offset)));

  fs::resize_file(active_, first->offset);
  EventLog log(active_, first->head, 9, 1 << 20, std::nullopt, std::nullopt);
  ASSERT_TRUE(log.append(event_at(9)));
  const Resume from{.offset = first->offset,
                    .lines = first->lines,
                    .digest = *first->digest,
                    .at = {first->head, first->next_seq},
                    .records = first->records,
                    .attested = first->attested,
                    .keep_digest = true};
  auto resumed = walk_active(from);
  auto whole = walk_active(Resume{.keep_digest = true});
  ASSERT_TRUE(resumed && whole);
  EXPECT_EQ(*resumed, *whole);
  EXPECT_EQ(resumed->records, 4u);
  EXPECT_EQ(resumed->next_seq, 10u);
  Resume plain = from;
  plain.keep_digest = false;
  auto undigested = walk_active(plain);
  ASSERT_TRUE(undigested);
  EXPECT_EQ(undigested->digest, std::nullopt);
  EXPECT_EQ(undigested->offset, whole->offset);

  // The same length, one byte changed before the resume point.
  const std::string grown = read_file(active_);
  edit(active_, [](auto& l) { l[0][l[0].find("\"ts\":") + 6] = '7'; });
  auto changed = walk_active(from);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().rewritten);
  // Shorter than the resume point.
  write_file(active_, grown);
  ASSERT_TRUE(walk_active(from));
  fs::resize_file(active_, first->offset - 1);
  auto shorter = walk_active(from);
  ASSERT_FALSE(shorter);
  EXPECT_TRUE(shorter.error().rewritten);
}

// Out of descriptors, a walk fails as unreadable, which says nothing of the log's integrity:
// whether the walk's own listing is what fails, or only the opening of an archive of a listing
// taken before the descriptors ran out.
TEST_F(VerifyTest, AnArchiveThatCannotBeOpenedForWantOfDescriptorsIsUnreadable) {
  struct Case {
    std::string name;
    // In the forked child: the error of the walk, or nothing when it could not be set up.
    std::function<std::optional<SegmentError>()> walk;
    std::string message;  // the outermost message of the error
  } cases[] = {
      {"the walk lists the log",
       [&]() -> std::optional<SegmentError> {
         if (hold_all_descriptors_but_one().empty()) return std::nullopt;
         auto walk = verify_log(active_);
         if (walk) return SegmentError(Error("walked"));
         return std::move(walk.error());
       },
       "read dir " + dir_.path().string()},
      {"the listing was taken before",
       [&]() -> std::optional<SegmentError> {
         auto listing = open_listing(active_);
         if (!listing || listing->segments.size() != 3) return std::nullopt;
         if (hold_every_descriptor().empty()) return std::nullopt;
         auto walked = verify_segment(listing->segment(0), {GENESIS, 0}, std::nullopt);
         if (walked) return SegmentError(Error("walked"));
         return std::move(walked.error());
       },
       "open " + arch(3).string()},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto error = c.walk();
      if (!error) ::_exit(3);
      // The outermost message goes back to the parent.
      const std::string& message = error->error.message();
      if (::write(fds[1], message.data(), message.size()) != static_cast<ssize_t>(message.size()))
        ::_exit(4);
      ::_exit(error->unreadable && !error->missing && error->error.os_code() == EMFILE ? 0 : 5);
    }
    ::close(fds[1]);
    std::string message;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) message.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.name << ": " << message;
    EXPECT_EQ(message, c.message) << c.name;
  }
  EXPECT_EQ(walk_error(active_), "ok");
}

// A fault over a listing that stays the same is reported after one walk; a listing that keeps
// failing is reported without a walk.
TEST_F(VerifyTest, WalkSettledReportsWhatStays) {
  int walks = 0;
  auto r = walk_settled(
      active_, [&](const LogListing&) -> std::expected<void, SegmentError> {
        ++walks;
        return std::unexpected(Error("damaged"));
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(walks, 1) << "an unchanged listing is not walked again";
  EXPECT_EQ(r.error().error.one_line(), "damaged");

  write_file(base_path(active_), "{");
  walks = 0;
  r = walk_settled(active_, [&](const LogListing&) -> std::expected<void, SegmentError> {
    ++walks;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(walks, 0);
  EXPECT_NE(r.error().error.one_line().find("is corrupt (tampered)"), std::string::npos)
      << r.error().error.one_line();
}

// A pruned log: the base at 4 is attested by the checkpoint record the prune wrote.
class BaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ChainBuilder b;
    std::string old;
    for (int i = 0; i < 4; ++i) old += b.next(event_at(i));
    write_file(*archive_path(active_, 4), old);
    cp_ = Checkpoint{4, hex_lower(b.state().head), 1700000000};
    std::string now = b.next(event_at(4));
    now += b.next(checkpoint_event_json(cp_));
    now += b.next(event_at(6));
    write_file(active_, now);
    write_file(base_path(active_), checkpoint_json(cp_));
    fs::remove(*archive_path(active_, 4));
  }
  TempDir dir_;
  fs::path active_ = dir_ / "events.log";
  Checkpoint cp_;
};

TEST_F(BaseTest, AttestedBaseVerifies) {
  auto walk = verify_log(active_);
  ASSERT_TRUE(walk) << walk.error().error.one_line();
  EXPECT_EQ(walk->base, cp_);
  EXPECT_EQ(walk->records, 3u);
  EXPECT_EQ(walk->end.seq, 7u);
}

TEST_F(BaseTest, ForgedAndTruncated) {
  Checkpoint forged = cp_;
  forged.pruned_at += 1;
  write_file(base_path(active_), checkpoint_json(forged));
  EXPECT_EQ(
      walk_error(active_),
      "checkpoint at seq 4 is not attested by a checkpoint record in the chain (forged base)");

  // Same seq and head in upper case: not equal byte for byte, so not attested.
  Checkpoint upper = cp_;
  for (char& c : upper.head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write_file(base_path(active_), checkpoint_json(upper));
  EXPECT_EQ(
      walk_error(active_),
      "checkpoint at seq 4 is not attested by a checkpoint record in the chain (forged base)");

  write_file(base_path(active_), checkpoint_json(cp_));
  fs::remove(active_);
  EXPECT_EQ(walk_error(active_),
            "checkpoint at seq 4 but no record is retained after it (truncated)");
}

TEST_F(BaseTest, CheckBaseDirectly) {
  EXPECT_TRUE(check_base(std::nullopt, 0, false));
  EXPECT_TRUE(check_base(cp_, 1, true));
  EXPECT_FALSE(check_base(cp_, 0, true));
  EXPECT_FALSE(check_base(cp_, 5, false));
}

TEST(Segments, ListingWithAFloor) {
  TempDir dir;
  const fs::path active = dir / "events.log";
  for (uint64_t n : {50, 100, 200}) write_file(*archive_path(active, n), "");
  write_file(active, "");
  write_file(base_path(active), checkpoint_json({100, hex_lower(GENESIS), 1}));
  auto s = segments(active);
  ASSERT_TRUE(s) << s.error().one_line();
  ASSERT_EQ(s->size(), 2u);
  EXPECT_EQ((*s)[0].path(active), *archive_path(active, 200));
  EXPECT_EQ((*s)[0].n, 200u);
  EXPECT_FALSE((*s)[0].active);
  EXPECT_EQ((*s)[1].path(active), active);
  EXPECT_TRUE((*s)[1].active);
  EXPECT_NE((*s)[1].ino, 0u);
  EXPECT_TRUE((*s)[1].mtime());

  auto again = segments(active);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *s);  // unchanged files list equal
  append_file(active, "x");
  again = segments(active);
  ASSERT_TRUE(again);
  EXPECT_NE((*again)[1], (*s)[1]);

  auto all = segment_paths(active);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<fs::path>{*archive_path(active, 50), *archive_path(active, 100),
                                         *archive_path(active, 200), active}));

  // An active file that is a link is not listed.
  fs::remove(active);
  fs::create_symlink(*archive_path(active, 50), active);
  all = segment_paths(active);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
  s = segments(active);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 1u);
}

// The listings that hold no list: the same segments as segment_paths and segments, in chain
// order or its reverse across several windows of the directory (archives sharing a number by
// name), above a floor, and stopped where the visitor says.
TEST(SegmentVisits, SameAsTheListsInAnyNumber) {
  TempDir dir;
  const fs::path active = dir.path() / "events.log";
  // More archives than the first window holds (64), written out of order; each holds a byte
  // (the listing leaves out empty ones).
  for (uint64_t n = 700; n >= 1; --n) write_file(*archive_path(active, n * 3), "\n");
  write_file(dir.path() / "events.log.000000000000000000042", "\n");  // 42 again, other name
  write_file(dir.path() / "events.log.x", "");                        // not an archive
  write_file(active, "");

  auto all = segment_paths(active);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 702u);
  struct Case {
    uint64_t floor;
    From from;
  };
  std::vector<fs::path> all_in_order;  // every segment in chain order
  for (const Case c : {Case{0, From::Oldest}, Case{0, From::Newest}, Case{1500, From::Oldest},
                       Case{1500, From::Newest}}) {
    std::vector<fs::path> want;
    for (const fs::path& p : *all) {
      const std::string name = p.filename().string();
      const uint64_t n = p == active ? UINT64_MAX : std::stoull(name.substr(name.rfind('.') + 1));
      if (n > c.floor) want.push_back(p);
    }
    // Archives sharing a number go by name (the one of 21 digits first).
    if (c.floor == 0) {
      auto a = std::find(want.begin(), want.end(), dir.path() / "events.log.000000000000000000042");
      auto b = std::find(want.begin(), want.end(), *archive_path(active, 42));
      ASSERT_TRUE(a != want.end() && b != want.end());
      if (a > b) std::iter_swap(a, b);
    }
    if (c.from == From::Newest) std::reverse(want.begin(), want.end());
    if (c.floor == 0 && c.from == From::Oldest) all_in_order = want;
    std::vector<fs::path> got;
    // With the real bound on the keys, and with one that makes many windows.
    for (const size_t keys : {kOrderedKeys, size_t{100}}) {
      got.clear();
      ASSERT_TRUE(visit_in_order(
          active, c.floor, c.from,
          [&](const fs::path& p) {
            got.push_back(p);
            return true;
          },
          Empty::Visit, keys));
      EXPECT_EQ(got, want) << c.floor
                           << (c.from == From::Newest ? " newest first" : " oldest first")
                           << ", windows of " << keys;
    }
    got.clear();
    ASSERT_TRUE(visit_in_order(active, c.floor, c.from, [&](const fs::path& p) {
      got.push_back(p);
      return got.size() < 100;
    }));
    want.resize(100);
    EXPECT_EQ(got, want) << "stopped after 100";
  }

  auto listed = segments(active);
  ASSERT_TRUE(listed);
  // In chain order, archives sharing a number by name (the one of 21 digits first).
  std::vector<fs::path> listed_paths;
  for (const SegmentInfo& s : *listed) listed_paths.push_back(s.path(active));
  EXPECT_EQ(listed_paths, all_in_order);
  std::vector<SegmentInfo> visited;
  ASSERT_TRUE(visit_segments(active, 0, [&](const SegmentEntry& e) {
    EXPECT_EQ(e.info().path(active).native(), e.path);
    visited.push_back(e.info());
  }));
  auto by_path = [&](const SegmentInfo& a, const SegmentInfo& b) {
    return a.path(active) < b.path(active);
  };
  std::sort(visited.begin(), visited.end(), by_path);
  std::vector<SegmentInfo> want = *listed;
  std::sort(want.begin(), want.end(), by_path);
  EXPECT_EQ(visited, want);

  std::vector<uint64_t> numbers;
  ASSERT_TRUE(visit_archives(active, [&](const ArchiveEntry& a) {
    numbers.push_back(a.n);
    return true;
  }));
  auto sealed = archives(active);
  ASSERT_TRUE(sealed);
  std::sort(numbers.begin(), numbers.end());
  ASSERT_EQ(numbers.size(), sealed->size());
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], (*sealed)[i].n);
}

// Readers of records pass over empty archives: only those holding bytes are visited (the
// active file always), in order, across windows.
TEST(SegmentVisits, EmptyArchivesPassedOverWhenAsked) {
  TempDir dir;
  const fs::path active = dir.path() / "events.log";
  for (uint64_t n = 1; n <= 300; ++n)
    write_file(*archive_path(active, n), n == 5 || n == 150 || n == 299 ? "x\n" : "");
  write_file(active, "");
  const std::vector<fs::path> held = {*archive_path(active, 5), *archive_path(active, 150),
                                      *archive_path(active, 299), active};
  for (From from : {From::Oldest, From::Newest}) {
    std::vector<fs::path> got;
    size_t all = 0;
    const uint64_t reads = testing::directory_reads();
    ASSERT_TRUE(visit_in_order(
        active, 0, from,
        [&](const fs::path& p) {
          got.push_back(p);
          return true;
        },
        Empty::Skip));
    // Empty archives take no place in a window: the three others fit the first.
    EXPECT_EQ(testing::directory_reads() - reads, 1u);
    ASSERT_TRUE(visit_in_order(active, 0, from, [&](const fs::path&) { return ++all > 0; }));
    std::vector<fs::path> want = held;
    if (from == From::Newest) std::reverse(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(all, 301u) << "every archive without the option";
  }
}

// An ordered visit reads the directory once for its first window (64 archives) and once for
// each window of `keys` archives after it: at most twice while the archives fit the first window
// and the bound (a window that comes out full is followed by one more reading, which may find
// nothing left). A visitor that stops within the first window costs one reading.
TEST(SegmentVisits, DirectoryReadOncePerWindow) {
  struct Case {
    uint64_t archives;
    size_t keys;
    size_t stop_after;  // 0: visit all
    uint64_t readings;
  } cases[] = {
      {0, kOrderedKeys, 0, 1},
      {50, kOrderedKeys, 0, 1},
      {63, kOrderedKeys, 0, 1},
      {64, kOrderedKeys, 0, 2},
      {65, kOrderedKeys, 0, 2},
      {600, kOrderedKeys, 0, 2},
      {600, kOrderedKeys, 10, 1},
      {600, kOrderedKeys, 70, 2},
      {163, 100, 0, 2},
      {164, 100, 0, 3},
      {600, 100, 0, 2 + 536 / 100},
      {600, 100, 200, 3},
      {600, 10, 0, 1 + 600 / 10},
      {600, 1, 0, 601},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path active = dir.path() / "events.log";
    for (uint64_t n = 1; n <= c.archives; ++n) write_file(*archive_path(active, n), "x\n");
    write_file(active, "");
    for (From from : {From::Oldest, From::Newest}) {
      const std::string name =
          fmt::format("{} archives, windows of {}, {}, stop after {}", c.archives, c.keys,
                      from == From::Oldest ? "oldest first" : "newest first", c.stop_after);
      std::vector<uint64_t> got;  // archive numbers, the active file as 0
      const uint64_t reads = testing::directory_reads();
      ASSERT_TRUE(visit_in_order(
          active, 0, from,
          [&](const fs::path& p) {
            const std::string f = p.filename().string();
            got.push_back(p == active ? 0 : std::stoull(f.substr(f.rfind('.') + 1)));
            return c.stop_after == 0 || got.size() < c.stop_after;
          },
          Empty::Visit, c.keys))
          << name;
      EXPECT_EQ(testing::directory_reads() - reads, c.readings) << name;
      std::vector<uint64_t> want;
      for (uint64_t n = 1; n <= c.archives; ++n) want.push_back(n);
      if (from == From::Oldest) {
        want.push_back(0);
      } else {
        want.insert(want.begin(), 0);
        std::reverse(want.begin() + 1, want.end());
      }
      if (c.stop_after != 0 && want.size() > c.stop_after) want.resize(c.stop_after);
      EXPECT_EQ(got, want) << name;
    }
  }
}

// The listing leaves out archives of no bytes, which hold no record, but for the first of them
// when it comes before every other archive (it keeps the place of the chain's first segment).
TEST(Segments, ArchivesOfNoBytesLeftOutButAFirstOne) {
  struct Case {
    std::string name;
    std::vector<std::pair<uint64_t, std::string>> archives;  // number, bytes
    std::vector<uint64_t> listed;                            // numbers, the active file as 0
  } cases[] = {
      {"only empty ones", {{3, ""}, {1, ""}, {2, ""}}, {1, 0}},
      {"an empty one first", {{1, ""}, {2, "x\n"}, {3, ""}, {4, "x\n"}}, {1, 2, 4, 0}},
      {"a full one first", {{1, "x\n"}, {2, ""}, {3, ""}, {4, "x\n"}}, {1, 4, 0}},
      {"none empty", {{1, "x\n"}, {2, "x\n"}}, {1, 2, 0}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path active = dir.path() / "events.log";
    for (const auto& [n, bytes] : c.archives) write_file(*archive_path(active, n), bytes);
    write_file(active, "");
    auto listed = segments(active);
    ASSERT_TRUE(listed) << c.name;
    std::vector<uint64_t> got;
    for (const SegmentInfo& s : *listed) got.push_back(s.active ? 0 : s.n);
    EXPECT_EQ(got, c.listed) << c.name;
    auto opened = open_listing(active);
    ASSERT_TRUE(opened) << c.name;
    EXPECT_EQ(opened->segments, *listed) << c.name;
  }
}

// A walk over a listing with an archive of no bytes at its start neither opens that archive nor
// changes what the walk finds: records missing at the start of the first segment that holds
// any still read as missing after an earlier segment (not at the log's start).
TEST(Segments, ArchiveOfNoBytesIsNotOpenedByAWalk) {
  TempDir dir;
  const fs::path active = dir.path() / "events.log";
  ChainBuilder b;
  (void)b.next(event_at(0));
  const std::string l1 = b.next(event_at(1));
  write_file(*archive_path(active, 1), "");
  write_file(*archive_path(active, 2), l1);  // record 0 missing
  write_file(active, "");
  auto listed = open_listing(active);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->segments.size(), 3u);
  // The empty archive is replaced by another file (made while it still exists, so of another
  // inode): a walk that opened it would find it changed since the listing.
  write_file(dir / "other", "");
  fs::rename(dir / "other", *archive_path(active, 1));
  auto first = verify_segment(listed->segment(0), ChainState{GENESIS, 0}, std::nullopt);
  ASSERT_TRUE(first) << first.error().error.one_line();
  EXPECT_EQ(*first, (SegmentEnd{GENESIS, 0, 0, false, false}));
  auto second =
      verify_segment(listed->segment(1), ChainState{first->head, first->next_seq}, std::nullopt);
  ASSERT_FALSE(second);
  ASSERT_TRUE(second.error().missing);
  EXPECT_EQ(second.error().missing->found, 1u);
}

// A census (the console's stamp reads the directory so) is taken up by the listing and the
// ordered visits passing over empty archives right after it: they find what a reading of their
// own would, without reading the directory; a directory whose entries changed since, or a
// census that was stopped, is read again.
TEST(Census, TakenUpByTheReadersRightAfterIt) {
  TempDir dir;
  const fs::path active = dir.path() / "events.log";
  ChainBuilder b;
  std::string pruned;
  for (int i = 0; i < 3; ++i) pruned += b.next(event_at(i));
  const Checkpoint base{3, hex_lower(b.state().head), 1};
  write_file(*archive_path(active, 3), pruned);  // a leftover at the floor
  write_file(base_path(active), checkpoint_json(base));
  for (uint64_t n : {5, 6, 9, 20}) write_file(*archive_path(active, n), "");
  for (uint64_t n : {7, 12}) write_file(*archive_path(active, n), "x\n");
  write_file(active, "");
  auto fresh = segments(active);
  ASSERT_TRUE(fresh);
  auto visited = [&](From from, uint64_t floor) {
    std::vector<fs::path> got;
    EXPECT_TRUE(visit_in_order(
        active, floor, from,
        [&](const fs::path& p) {
          got.push_back(p);
          return true;
        },
        Empty::Skip));
    return got;
  };
  const auto oldest = visited(From::Oldest, 0), newest = visited(From::Newest, 0),
             above = visited(From::Oldest, 3);

  // A census stopped part way keeps nothing.
  ASSERT_TRUE(take_census(active, [](const ArchiveEntry&, const struct stat*) { return false; }));
  uint64_t reads = testing::directory_reads();
  EXPECT_EQ(*segments(active), *fresh);
  EXPECT_EQ(testing::directory_reads(), reads + 1);

  size_t seen = 0;
  ASSERT_TRUE(take_census(active, [&](const ArchiveEntry&, const struct stat* st) {
    EXPECT_NE(st, nullptr);
    ++seen;
    return true;
  }));
  EXPECT_EQ(seen, 7u);
  reads = testing::directory_reads();
  EXPECT_EQ(*segments(active), *fresh);
  auto listed = open_listing(active);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->segments, *fresh);
  EXPECT_EQ(visited(From::Oldest, 0), oldest);
  EXPECT_EQ(visited(From::Newest, 0), newest);
  EXPECT_EQ(visited(From::Oldest, 3), above);
  EXPECT_EQ(testing::directory_reads(), reads) << "all taken from the census";

  // An archive more: the directory's entries changed, so it is read again.
  write_file(*archive_path(active, 15), "x\n");
  auto grown = segments(active);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->size(), fresh->size() + 1);
  EXPECT_GT(testing::directory_reads(), reads);
}

TEST(CheckpointIn, Lines) {
  const Checkpoint c{4096, hex_lower(GENESIS), 7};
  ChainBuilder b;
  const std::string cp_line = b.next(checkpoint_event_json(c));
  const std::string ev_line = b.next(event_at(1));
  EXPECT_EQ(checkpoint_in("   " + cp_line), c);
  EXPECT_EQ(checkpoint_in(cp_line + " \r\n"), c);
  EXPECT_EQ(checkpoint_in(ev_line), std::nullopt);
  EXPECT_EQ(checkpoint_in(R"({"extra":1,"event":{"checkpoint":)" + checkpoint_json(c) + "}}"), c);
  EXPECT_EQ(checkpoint_in(R"({"event":{"checkpoint":)" + checkpoint_json(c) + R"(,"x":1}})"),
            std::nullopt);
  EXPECT_EQ(checkpoint_in(R"({"other":{}})"), std::nullopt);
  EXPECT_EQ(checkpoint_in("not json"), std::nullopt);
  EXPECT_EQ(checkpoint_in(""), std::nullopt);
}

}  // namespace
}  // namespace ostrem_log
