/*
 * Opens event logs from real files in a temporary directory and checks where the writer would
 * continue, or the exact message of a refusal. records() supplies valid chains, and the OpenLog
 * fixture supplies the options and an opened store. Setting `log_hwm` on that store object is
 * enough for open_log() to see it; the restart test is the one that also persists it and opens the
 * directory a second time.
 */
#include "enforcer/common.hpp"

#include <gtest/gtest.h>

#include "connector/test_support.hpp"
#include "log/record.hpp"

namespace ostrem_enforcer {
namespace {

using ostrem_testing::read_file;
using ostrem_testing::TempDir;
using ostrem_testing::write_file;

// `n` chained records starting at seq `first` after `prev`, as log lines.
std::string records(uint64_t first, uint64_t n, ostrem_log::Hash32* prev) {
  // `prev` goes in and out: it moves on to the hash of each new record, so a second call continues
  // the chain, and its last value is the head that an opened log must report.
  std::string out;
  for (uint64_t s = first; s < first + n; ++s) {
    const std::string event = R"({"ts":)" + std::to_string(s) + "}";
    // The hash and the line must be made from the same seq, previous hash and event text, or the
    // record would contradict its own hash.
    const auto hash = *ostrem_log::chain(*prev, s, event);
    out += ostrem_log::record_line(s, *prev, hash, event);
    *prev = hash;
  }
  return out;
}

// The store is held in an optional because its directory is set in the constructor body first, and
// so that a test can drop it to play a stopped daemon.
class OpenLog : public testing::Test {
 protected:
  OpenLog() {
    options.data = tmp / "data";
    auto s = store::Store::open_inner(options.data, true, std::nullopt);
    OSTREM_CHECK(s.has_value());
    store.emplace(std::move(*s));
  }
  std::filesystem::path log() const { return options.data / "events.log"; }
  std::string truncated(uint64_t hwm, uint64_t holds) const {
    return "event log truncated: high-water count " + std::to_string(hwm) + ", log holds " +
           std::to_string(holds);
  }

  // Declared first and therefore destroyed last, after the store that works inside this directory.
  TempDir tmp;
  Common options;
  std::optional<store::Store> store;
};

TEST_F(OpenLog, AnEmptyLogStartsAtGenesisAndCreatesNothing) {
  auto log_ = options.open_log(*store);
  ASSERT_TRUE(log_) << log_.error().one_line();
  EXPECT_EQ(log_->seq(), 0u);
  EXPECT_EQ(log_->head(), ostrem_log::GENESIS);
  EXPECT_FALSE(std::filesystem::exists(log()));
  // The log is still absent, but the store now claims five records, which turns the same state
  // into a refusal.
  store->state.log_hwm = 5;
  auto refused = options.open_log(*store);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), truncated(5, 0));
}

// Records 0 to 41 make a count of 42. A mark equal to the count passes; one higher is refused.
TEST_F(OpenLog, TheHighWaterCountBoundsTheTail) {
  auto prev = ostrem_log::GENESIS;
  write_file(log(), records(0, 42, &prev));
  store->state.log_hwm = 42;
  auto ok = options.open_log(*store);
  ASSERT_TRUE(ok) << ok.error().one_line();
  EXPECT_EQ(ok->seq(), 42u);
  EXPECT_EQ(ok->head(), prev);
  store->state.log_hwm = 43;
  auto refused = options.open_log(*store);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), truncated(43, 42));
}

TEST_F(OpenLog, ATornTailIsCutOff) {
  auto prev = ostrem_log::GENESIS;
  const std::string whole = records(0, 10, &prev);
  // The eleventh record breaks off inside its `prev` field and has no newline. Comparing the file
  // afterwards shows that the cut is made on disk and not just skipped in memory.
  write_file(log(), whole + R"({"seq":10,"prev":")");
  auto ok = options.open_log(*store);
  ASSERT_TRUE(ok) << ok.error().one_line();
  EXPECT_EQ(ok->seq(), 10u);
  EXPECT_EQ(read_file(log()), whole);
}

TEST_F(OpenLog, AfterARotationTheNewestArchiveHoldsTheTail) {
  auto prev = ostrem_log::GENESIS;
  const std::string old = records(0, 50, &prev);
  const std::string newest = records(50, 50, &prev);
  // In these names the suffix equals the record count at the archive's end: seq 0 to 49 under 50,
  // seq 50 to 99 under 100. Padding to 20 digits makes the order of names match the order of
  // numbers.
  write_file(options.data / "events.log.00000000000000000050", old);
  write_file(options.data / "events.log.00000000000000000100", newest);
  write_file(log(), "");
  store->state.log_hwm = 100;
  auto ok = options.open_log(*store);
  ASSERT_TRUE(ok) << ok.error().one_line();
  EXPECT_EQ(ok->seq(), 100u);
  EXPECT_EQ(ok->head(), prev);
  EXPECT_EQ(read_file(options.data / "events.log.00000000000000000100"), newest);

  // Only the newest archive counts: without a complete record there, the log holds nothing.
  std::filesystem::remove(log());
  write_file(options.data / "events.log.00000000000000000100", "");
  // With the mark still at 100 the empty tail would be refused as truncated. The 50 records of the
  // older archive are not consulted, so the count comes out as 0.
  store->state.log_hwm = 0;
  auto empty = options.open_log(*store);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->seq(), 0u);
}

TEST_F(OpenLog, TailFaults) {
  // Two characters short of the 64 hex digits that a 32-byte hash takes.
  const std::string bad_hash = std::string(62, 'a');
  write_file(log(), R"({"seq":3,"prev":")" + std::string(64, '0') + R"(","hash":")" + bad_hash +
                        R"(","event":{}})" + "\n");
  auto r = options.open_log(*store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "event log tail has a bad hash field");
  // This hash is well formed, so the seq is what stops the opening: one more than the largest
  // 64-bit number would wrap to 0.
  write_file(log(), R"({"seq":18446744073709551615,"prev":")" + std::string(64, '0') +
                        R"(","hash":")" + std::string(64, '1') + R"(","event":{}})" + "\n");
  auto o = options.open_log(*store);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "event log tail seq overflow");
}

TEST_F(OpenLog, ALogShortenedBetweenRunsRefusesTheNextStart) {
  auto log_ = options.open_log(*store);
  ASSERT_TRUE(log_);
  ostrem_proto::EnforcementEvent event;
  event.subject.path = "/usr/bin/true";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(log_->append(event));
  store->state.log_hwm = 3;
  ASSERT_TRUE(store->persist());
  store.reset();
  // Someone removes the last record while the daemon is stopped.
  std::string text = read_file(log());
  // Starting the search at size - 2 steps over the final newline and finds the one that ends the
  // second record. Two whole, correctly chained lines remain, so only the stored count of 3 gives
  // the loss away.
  text.erase(text.rfind('\n', text.size() - 2) + 1);
  write_file(log(), text);
  auto reopened = store::Store::open_inner(options.data, true, std::nullopt);
  ASSERT_TRUE(reopened) << reopened.error().one_line();
  auto refused = options.open_log(*reopened);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), truncated(3, 2));
}

// Either limit alone is enough to create a retention, and the other one then stays unset. A
// rotation size of 0 is kept and not replaced by the default.
TEST_F(OpenLog, Settings) {
  struct Case {
    std::optional<uint64_t> max, days, bytes;
    uint64_t want_max;
    std::optional<ostrem_log::Retention> want_retention;
  };
  const Case cases[] = {
      {{}, {}, {}, 8388608, std::nullopt},
      {0, {}, {}, 0, std::nullopt},
      {{}, 30, {}, 8388608, ostrem_log::Retention{30 * 86400ull, std::nullopt}},
      {{}, 36500, 1, 8388608, ostrem_log::Retention{36500 * 86400ull, 1}},
      {{}, {}, 4096, 8388608, ostrem_log::Retention{std::nullopt, 4096}},
  };
  for (const auto& c : cases) {
    options.max_log_bytes = c.max;
    options.retain_days = c.days;
    options.retain_bytes = c.bytes;
    const LogSettings s = options.log_settings(*store);
    EXPECT_EQ(s.max_bytes, c.want_max);
    EXPECT_EQ(s.retention, c.want_retention);
    EXPECT_FALSE(s.share_gid);
  }
  // The group id is taken from the store; `options.reader_group` stays unset throughout.
  store->reader_gid = 4242;
  EXPECT_EQ(options.log_settings(*store).share_gid, std::optional<gid_t>(4242));
}

}  // namespace
}  // namespace ostrem_enforcer
