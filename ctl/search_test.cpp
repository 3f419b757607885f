// The event listing and search: paging, budgets, filters and the search line.

#include "ctl/search.hpp"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/test_support.hpp"

namespace ostrem_ctl::search {
namespace {

namespace fs = std::filesystem;
using ostrem_log::testing::ChainBuilder;
using ostrem_log::testing::TempDir;
using ostrem_proto::Decision;
using ostrem_proto::EnforcementEvent;

// The event of record `seq`: denies on even seqs (enforced when divisible by 4), allows on odd.
EnforcementEvent event_for(uint64_t seq) {
  EnforcementEvent e;
  // A fixed offset ties ts to seq, so ts 1003 is record 3.
  e.ts = 1000 + static_cast<int64_t>(seq);
  // The shared prefix lets the text "/opt/app/" match every record built here, while the number
  // keeps each path distinct.
  e.subject.path = "/opt/app/p" + std::to_string(seq);
  e.subject.sha256_hex = std::string(64, 'a');
  e.decision = seq % 2 == 0 ? Decision::Deny : Decision::Allow;
  e.enforced = seq % 4 == 0;
  e.reason = seq % 2 == 0 ? ostrem_proto::Reason::DefaultDeny : ostrem_proto::Reason::AllowRule;
  // Denied records leave the rule id absent, which exercises omitted JSON members and empty slots
  // in the search line.
  if (seq % 2 == 1) e.rule_id = "r" + std::to_string(seq);
  e.mode = ostrem_proto::Mode::Enforce;
  e.policy_version = 3;
  return e;
}

// A log of segments holding the given numbers of records (the last one is the active file).
void make_log(const fs::path& dir, const std::vector<uint64_t>& counts,
              const std::function<EnforcementEvent(uint64_t)>& make = event_for) {
  // One chain runs through all segments, so seqs continue from one file to the next.
  ChainBuilder chain;
  const fs::path active = dir / "events.log";
  for (size_t i = 0; i < counts.size(); ++i) {
    std::string text;
    for (uint64_t k = 0; k < counts[i]; ++k) text += chain.next(make(chain.state().seq));
    const bool last = i + 1 == counts.size();
    // By now the chain state holds the seq of the next record, and that names the archive. Counts
    // {5, 5, 3} give archives 5 and 10 and an active file holding 10 to 12.
    const fs::path p = last ? active : *ostrem_log::archive_path(active, chain.state().seq);
    ostrem_log::testing::write_file(p, text);
  }
}

std::vector<uint64_t> seqs(const std::vector<LoggedEvent>& events) {
  std::vector<uint64_t> out;
  for (const auto& e : events) out.push_back(e.seq);
  return out;
}

TEST(Search, RecentEventsListsTheNewestOldestFirst) {
  TempDir dir;
  // A limit above the record count returns everything; a smaller one cuts from the old end.
  make_log(dir.path(), {100});
  auto all = recent_events(dir.path(), 150);
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front().seq, 0u);
  EXPECT_EQ(all.back().seq, 99u);
  EXPECT_THAT(seqs(recent_events(dir.path(), 10)),
              ::testing::ElementsAre(90, 91, 92, 93, 94, 95, 96, 97, 98, 99));

  TempDir split;
  // The active file holds 10 and 11 only, so a limit of 4 has to take 8 and 9 from the end of the
  // archive before it.
  make_log(split.path(), {5, 5, 2});
  EXPECT_THAT(seqs(recent_events(split.path(), 4)), ::testing::ElementsAre(8, 9, 10, 11));
  EXPECT_EQ(recent_events(split.path(), 1000).size(), 12u);

  // A directory with no log at all gives an empty list, not an error.
  TempDir empty;
  EXPECT_TRUE(recent_events(empty.path(), 10).empty());
}

// Empty archives hold no event: the listing and the search pass over them unopened as the
// directory is read, so beside hundreds of them (newer than the archives holding events, more
// than the first window of the ordered visit holds) both find every event in one reading.
TEST(Search, EmptyArchivesArePassedOverInOneReading) {
  TempDir dir;
  make_log(dir.path(), {5, 5, 3});  // archives 5 and 10, then the active file
  // Adds 200 empty archives, numbered 11 to 210.
  for (uint64_t n = 11; n < 211; ++n)
    ostrem_log::testing::write_file(*ostrem_log::archive_path(dir.path() / "events.log", n), "");
  std::vector<uint64_t> all;
  for (uint64_t n = 0; n < 13; ++n) all.push_back(n);

  // The counter is cumulative, so each check compares it with a value taken just before the call.
  uint64_t before = ostrem_log::testing::directory_reads();
  EXPECT_EQ(seqs(recent_events(dir.path(), 150)), all);
  EXPECT_EQ(ostrem_log::testing::directory_reads() - before, 1u) << "recent events";

  Filter f;
  f.text = "/opt/app/";
  before = ostrem_log::testing::directory_reads();
  const Search s = search_events(dir.path(), f, 150);
  EXPECT_EQ(ostrem_log::testing::directory_reads() - before, 1u) << "search";
  EXPECT_EQ(seqs(s.events), all);
  EXPECT_TRUE(s.complete);
  EXPECT_EQ(s.scanned, 13u);
}

TEST(Search, LoggedEventJsonPutsSeqFirstAndOmitsAbsentMembers) {
  // Record 2 is a deny that is not enforced and has no rule id or image, so those two members must
  // be missing from the text.
  LoggedEvent e{7, event_for(2)};
  EXPECT_EQ(to_json(e).dump(),
            "{\"seq\":7,\"ts\":1002,\"surface\":\"exec\",\"subject\":{\"path\":\"/opt/app/p2\","
            "\"sha256_hex\":\"" +
                std::string(64, 'a') +
                "\"},\"decision\":\"deny\",\"enforced\":false,\"reason\":\"default_deny\","
                "\"mode\":\"enforce\",\"policy_version\":3}");
  // Unlike an event's absent members, an unset next_before is written as null.
  Search s;
  s.scanned = 3;
  EXPECT_EQ(
      to_json(s).dump(),
      "{\"scanned\":3,\"truncated\":false,\"complete\":false,\"next_before\":null,\"events\":[]}");
}

// One combination of log layout, byte window and page limit for the paging test.
struct PagingCase {
  std::vector<uint64_t> segments;
  uint64_t window;
  size_t limit;
  bool denies_only;  // a field filter (matches even seqs) instead of a text matching all
};

// Paging back with `before` = `next_before` reaches every matching record exactly once, each
// page making progress, whatever the segment sizes, the limit and the byte window.
TEST(Search, PagingReachesEveryRecordOnce) {
  const uint64_t line = 420;  // about one record line
  std::vector<PagingCase> cases;
  // The layouts cover a single file, equal segments, a small active file, and a large archive
  // between two small segments. With two windows, two limits and two filters this makes 32 cases.
  for (auto segs : std::vector<std::vector<uint64_t>>{{40}, {10, 10, 10}, {25, 3}, {3, 30, 1}}) {
    // Three lines' worth of bytes forces searches to stop inside a segment; a thousand lines'
    // worth exceeds these logs, so only the limit splits the pages.
    for (uint64_t window : {3 * line, 1000 * line}) {
      for (size_t limit : {size_t{1}, size_t{4}}) {
        for (bool denies : {false, true}) cases.push_back({segs, window, limit, denies});
      }
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "segments " << ::testing::PrintToString(c.segments) << " window " << c.window
                 << " limit " << c.limit << " denies " << c.denies_only);
    TempDir dir;
    make_log(dir.path(), c.segments);
    uint64_t total = 0;
    for (auto n : c.segments) total += n;
    Filter f;
    if (c.denies_only) {
      f.decision = Decision::Deny;
    } else {
      f.text = "/opt/app/";
    }
    std::vector<uint64_t> got;
    std::optional<uint64_t> before;
    bool complete = false;
    // The page cap keeps a paging fault from looping forever: running out of pages leaves
    // `complete` false and fails the check after the loop.
    for (int page = 0; page < 200; ++page) {
      f.before = before;
      Search s = search_events(dir.path(), f, c.limit, c.window);
      ASSERT_LE(s.events.size(), c.limit);
      // Each page is oldest first but pages go back in time, so reading each in reverse makes the
      // joined list strictly descending.
      for (auto it = s.events.rbegin(); it != s.events.rend(); ++it) got.push_back(it->seq);
      // An absent next_before is the end of paging, and that last reply must also call itself
      // complete.
      if (!s.next_before) {
        complete = s.complete;
        break;
      }
      // The bound must fall strictly, or the same page would be asked for again.
      ASSERT_TRUE(!before || *s.next_before < *before) << "page " << page << " made no progress";
      before = s.next_before;
    }
    EXPECT_TRUE(complete);
    std::vector<uint64_t> want;
    // Testing before decrementing lets the unsigned counter go from total - 1 down to 0 without
    // wrapping.
    for (uint64_t k = total; k-- > 0;) {
      if (!c.denies_only || k % 2 == 0) want.push_back(k);
    }
    EXPECT_EQ(got, want);
  }
}

TEST(Search, BigSegmentIsSearchedOnlyInItsWindow) {
  TempDir dir;
  // The archive holds 0 to 199 and the active file only 200. After that one record, the rest of
  // the 4000 bytes goes to the end of the archive, where reading starts part way in.
  make_log(dir.path(), {200, 1});
  Filter f;
  f.decision = Decision::Deny;
  f.enforced = true;
  Search s = search_events(dir.path(), f, 100, 4000);
  EXPECT_FALSE(s.complete);
  // The limit of 100 is far above what the window can hold, so the search is incomplete without
  // being truncated.
  EXPECT_FALSE(s.truncated);
  // Asserted rather than expected, because the lines below dereference it.
  ASSERT_TRUE(s.next_before);
  ASSERT_GT(s.scanned, 1u);
  // The smallest seq scanned: the window held the records down to it.
  EXPECT_LT(*s.next_before, 200u);
  EXPECT_GT(*s.next_before, 150u);
  for (const auto& e : s.events) EXPECT_GE(e.seq, *s.next_before);
}

TEST(Search, BeforeSkipsNewerArchivesAndAfterStops) {
  TempDir dir;
  // Archives 10, 20 and 30 hold ten records each, and the active file holds 30 to 39.
  make_log(dir.path(), {10, 10, 10, 10});
  Filter f;
  f.text = "/opt/app/";
  f.before = 20;
  Search s = search_events(dir.path(), f, 1000);
  EXPECT_TRUE(s.complete);
  EXPECT_EQ(s.events.size(), 20u);
  EXPECT_EQ(s.events.back().seq, 19u);
  // The archives from 20 on are skipped by their first record, and the active file ends before
  // its first record at or after 20: only older records are read.
  EXPECT_EQ(s.scanned, 20u);

  Filter a;
  a.text = "/opt/app/";
  // The active file and the archive with 20 to 29 are read. Records 20 to 25 are scanned but
  // rejected, and having met the bound the search is complete without opening the two oldest
  // archives.
  a.after = 25;
  Search t = search_events(dir.path(), a, 1000);
  EXPECT_TRUE(t.complete);
  EXPECT_FALSE(t.next_before);
  EXPECT_EQ(t.events.front().seq, 26u);
  EXPECT_EQ(t.scanned, 20u);  // the segment holding 25 is the last read
}

TEST(Search, LimitTruncatesToTheNewest) {
  TempDir dir;
  // The eight denies are the even seqs 0 to 14. A limit of 5 drops 0, 2 and 4, and next_before 6
  // lets the next page find them.
  make_log(dir.path(), {16});
  Filter f;
  f.decision = Decision::Deny;
  Search s = search_events(dir.path(), f, 5);
  EXPECT_TRUE(s.truncated);
  EXPECT_THAT(seqs(s.events), ::testing::ElementsAre(6, 8, 10, 12, 14));
  EXPECT_EQ(s.next_before, 6u);
}

TEST(Search, TextFilterAndObserverNotices) {
  TempDir dir;
  make_log(dir.path(), {8}, [](uint64_t seq) {
    EnforcementEvent e = event_for(seq);
    // Record 7 becomes an observer notice whose decision is Deny, so the checks below can show
    // that neither a deny filter nor the word "block" picks it up.
    if (seq == 7) {
      e.subject.path = "<observer>eslogger";
      e.subject.sha256_hex.reset();
      e.image = ostrem_proto::ImageEvidence{};
      e.image->unidentified = "observer_gap:lost=3";
      e.decision = Decision::Deny;
      e.rule_id.reset();
    }
    // Record 5 gets a file id and keeps its hash, so it must match both the FileId and the Hashed
    // filter.
    if (seq == 5) {
      e.image = ostrem_proto::ImageEvidence{};
      e.image->file_id = "FID-1";
    }
    return e;
  });
  auto find = [&](Filter f) { return seqs(search_events(dir.path(), f, 100).events); };
  Filter text;
  // A substring of both "blocked" and "would block", so it finds enforced and unenforced denies;
  // the next two texts tell them apart.
  text.text = "block";
  EXPECT_THAT(find(text), ::testing::ElementsAre(0, 2, 4, 6));
  text.text = "blocked";
  EXPECT_THAT(find(text), ::testing::ElementsAre(0, 4));
  text.text = "would block";
  EXPECT_THAT(find(text), ::testing::ElementsAre(2, 6));
  text.text = "observer";
  EXPECT_THAT(find(text), ::testing::ElementsAre(7));
  Filter deny;
  deny.decision = Decision::Deny;
  // Record 7 is missing although its decision is Deny, because a field filter rejects observer
  // notices.
  EXPECT_THAT(find(deny), ::testing::ElementsAre(0, 2, 4, 6));
  Filter fid;
  fid.image = ImageFilter::FileId;
  EXPECT_THAT(find(fid), ::testing::ElementsAre(5));
  Filter hashed;
  hashed.image = ImageFilter::Hashed;
  EXPECT_THAT(find(hashed), ::testing::ElementsAre(0, 1, 2, 3, 4, 5, 6));
  Filter since;
  // Both ts bounds are inclusive: 1003 and 1004 select exactly records 3 and 4.
  since.since = 1003;
  since.until = 1004;
  EXPECT_THAT(find(since), ::testing::ElementsAre(3, 4));
  Filter spaced;
  // The stored reason is "default_deny"; the match comes from the copy with spaces.
  spaced.text = "default deny";
  EXPECT_THAT(find(spaced), ::testing::ElementsAre(0, 2, 4, 6));
}

TEST(Search, OverLongLineIsSkippedWithItsRemainder) {
  TempDir dir;
  ChainBuilder chain;
  std::string text = chain.next(event_for(0));
  EnforcementEvent big = event_for(1);
  // A 300 KiB path makes record 1 too long for the line reader. It must be neither counted as
  // scanned nor matched, and its remainder must not disturb record 2.
  big.subject.path = "/opt/app/" + std::string(300 * 1024, 'x');
  text += chain.next(big);
  text += chain.next(event_for(2));
  ostrem_log::testing::write_file(dir / "events.log", text);
  Filter f;
  f.text = "/opt/app/";
  Search s = search_events(dir.path(), f, 100);
  EXPECT_EQ(s.scanned, 2u);
  EXPECT_THAT(seqs(s.events), ::testing::ElementsAre(0, 2));
}

TEST(Search, SearchLineHoldsFifteenValues) {
  EnforcementEvent e = event_for(2);
  // A Windows path with a non-ASCII capital must appear twice, once with each separator, and be
  // lower-cased in both places.
  e.subject.path = "C:\\Program Files\\\u00c9DIT.exe";
  e.subject.publisher = "ACME";
  // The double space after "exec" is the absent rule id, the one after "acme" the absent file id,
  // and the three spaces before "seq" are the empty image word and cause.
  EXPECT_EQ(search_line(42, e),
            "c:\\program files\\\u00e9dit.exe c:/program files/\u00e9dit.exe exec  default_deny "
            "default deny " +
                std::string(64, 'a') + " acme  enforce would block   seq 42 v3");
  // Full Unicode lower-casing, beyond ASCII and Latin-1.
  EXPECT_EQ(lower("\u0130STANBUL \u0391\u0392\u0393 \u0414"),
            "i\u0307stanbul \u03b1\u03b2\u03b3 \u0434");
}

TEST(Search, FilterRendersEveryField) {
  Filter a, b;
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.render(), b.render());
  b.text = "x";
  EXPECT_NE(a.render(), b.render());
  // The same number in different bounds must render differently, and a seq bound alone is not a
  // field filter.
  Filter c;
  c.before = 5;
  Filter d;
  d.after = 5;
  EXPECT_NE(c.render(), d.render());
  EXPECT_FALSE(c.has_field_filter());
  d.image = ImageFilter::Gone;
  EXPECT_TRUE(d.has_field_filter());
  EXPECT_EQ(parse_image_filter("hash_saturated"), ImageFilter::HashSaturated);
  // Names are matched with their case, so a capitalised word is refused.
  EXPECT_FALSE(parse_image_filter("Gone"));
}

}  // namespace
}  // namespace ostrem_ctl::search
