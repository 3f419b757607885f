#include "enforcer/verify_log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "enforcer/store.hpp"
#include "log/writer.hpp"

namespace ostrem_enforcer {
namespace {

namespace fs = std::filesystem;

ostrem_proto::EnforcementEvent event(int64_t ts) {
  ostrem_proto::EnforcementEvent e;
  e.ts = ts;
  e.subject.path = "/usr/bin/true";
  e.reason = ostrem_core::engine::Reason::DefaultAllow;
  return e;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class VerifyLog : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrem-verify-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    data_ = tmpl;
    set_high_water(0);
  }
  void TearDown() override { fs::remove_all(data_); }

  fs::path active() const { return data_ / "events.log"; }

  ostrem_log::EventLog writer(uint64_t max_bytes = 8388608,
                              std::optional<ostrem_log::Retention> retention = std::nullopt) {
    auto last = ostrem_log::read_last_record(active(), true);
    EXPECT_TRUE(last);
    ostrem_log::Hash32 head = ostrem_log::GENESIS;
    uint64_t seq = 0;
    if (last && *last) {
      head = *ostrem_log::hex32((**last).hash);
      seq = (**last).seq + 1;
    }
    return ostrem_log::EventLog(active(), head, seq, max_bytes, retention, std::nullopt);
  }

  void append(uint64_t n, uint64_t max_bytes = 8388608,
              std::optional<ostrem_log::Retention> retention = std::nullopt) {
    auto log = writer(max_bytes, retention);
    for (uint64_t i = 0; i < n; ++i) ASSERT_TRUE(log.append(event(1700000000)));
  }

  void set_high_water(uint64_t n) {
    auto store = store::Store::open_inner(data_, true, std::nullopt);
    ASSERT_TRUE(store) << store.error().one_line();
    store->state.log_hwm = n;
    ASSERT_TRUE(store->persist());
  }

  std::string outcome(const std::function<void()>& during = {}) {
    auto r = check_log(data_, during);
    return r ? log_ok_line(*r) : "Error: " + r.error().one_line();
  }

  fs::path data_;
};

TEST_F(VerifyLog, IntactShortAndTamperedLogs) {
  set_high_water(0);
  EXPECT_EQ(outcome(), "event log OK: 0 records, chain intact, high-water count 0");
  append(3);
  set_high_water(3);
  EXPECT_EQ(outcome(), "event log OK: 3 records, chain intact, high-water count 3");
  set_high_water(2);
  EXPECT_EQ(outcome(), "event log OK: 3 records, chain intact, high-water count 2");
  set_high_water(4);
  EXPECT_EQ(outcome(), "Error: event log verified 3 records but high-water count is 4: truncated");

  set_high_water(3);
  std::string text = slurp(active());
  std::string altered = text;
  altered.replace(altered.find("/usr/bin/true"), 13, "/usr/bin/evil");
  std::ofstream(active(), std::ios::trunc) << altered;
  std::string tampered = outcome();
  EXPECT_NE(tampered.find("hash mismatch at seq 0"), std::string::npos) << tampered;

  // The last record removed whole: the chain holds, the count does not.
  std::ofstream(active(), std::ios::trunc) << text.substr(0, text.rfind('\n', text.size() - 2) + 1);
  EXPECT_EQ(outcome(), "Error: event log verified 2 records but high-water count is 3: truncated");
}

// A data directory that is not there is an error naming it, and nothing is created; one that
// is there but holds no log yet is the intact, empty log.
TEST_F(VerifyLog, ADataDirectoryThatIsNotThereIsAnErrorNamingIt) {
  const fs::path missing = data_ / "nosuch", file = data_ / "plain";
  std::ofstream(file) << "x";
  struct Case {
    fs::path data;
    std::string outcome;
  } cases[] = {
      {missing, "Error: data dir " + missing.string() + " does not exist"},
      {missing / "deeper", "Error: data dir " + (missing / "deeper").string() + " does not exist"},
      {file / "data", "Error: data dir " + (file / "data").string() + " does not exist"},
      {file, "Error: data dir " + file.string() + " is not a directory"},
      {data_ / "empty", "event log OK: 0 records, chain intact, high-water count 0"},
  };
  fs::create_directory(data_ / "empty");
  for (const auto& c : cases) {
    auto r = check_log(c.data);
    EXPECT_EQ(r ? log_ok_line(*r) : "Error: " + r.error().one_line(), c.outcome) << c.data;
  }
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(slurp(file), "x");
  EXPECT_TRUE(fs::is_empty(data_ / "empty"));
}

TEST_F(VerifyLog, PrunedLogCountsThePrunedRecords) {
  // Small segments under a byte budget: rotations seal archives and retention prunes the oldest.
  append(30, 600, ostrem_log::Retention{std::nullopt, 1500});
  set_high_water(30);
  ASSERT_TRUE(fs::exists(data_ / "events.base.json"));
  auto r = check_log(data_);
  ASSERT_TRUE(r) << r.error().one_line();
  ASSERT_TRUE(r->base);
  EXPECT_GT(r->records, 30u);  // checkpoint records are in the chain too
  EXPECT_GT(r->base->seq, 0u);
  EXPECT_EQ(log_ok_line(*r),
            fmt::format("event log OK: {} records ({} pruned at {}, checkpoint attested in the "
                        "chain), chain intact, high-water count 30",
                        r->records, r->base->seq, r->base->pruned_at));
}

TEST_F(VerifyLog, ALinkInPlaceOfTheActiveFileIsLeftOut) {
  append(2);
  fs::rename(active(), data_ / "elsewhere.log");
  fs::create_symlink(data_ / "elsewhere.log", active());
  set_high_water(0);
  EXPECT_EQ(outcome(), "event log OK: 0 records, chain intact, high-water count 0");
}

// The walk reads the files as they were listed: a rotation after the listing (the listed
// active file sealed into an archive, a new one begun) neither fails nor repeats it. The listed
// active file may take a record more before it is sealed, which the walk then reads too.
TEST_F(VerifyLog, RotationDuringTheWalkDoesNotDisturbIt) {
  append(5, 700);
  set_high_water(5);
  int walks = 0;
  auto rotate_once = [&] {
    if (walks++ == 0) append(10, 700);  // seals the listed active file into an archive
  };
  std::string result = outcome(rotate_once);
  EXPECT_EQ(walks, 1);
  EXPECT_TRUE(result == "event log OK: 5 records, chain intact, high-water count 5" ||
              result == "event log OK: 6 records, chain intact, high-water count 5")
      << result;
  EXPECT_EQ(outcome(), "event log OK: 15 records, chain intact, high-water count 5");

  // Nor does a prune: the listed archives are removed under a new base before the walk opens
  // them, so that listing is stale (an archive is opened only as the walk reaches it) and the
  // log is walked once more over a fresh listing, which finds it intact from its new base.
  walks = 0;
  auto prune_once = [&] {
    if (walks++ == 0) append(4, 700, ostrem_log::Retention{std::nullopt, 1500});
  };
  result = outcome(prune_once);
  EXPECT_EQ(walks, 2);
  EXPECT_TRUE(result.starts_with("event log OK: ") &&
              result.find(" pruned at ") != std::string::npos)
      << result;
  ASSERT_TRUE(fs::exists(data_ / "events.base.json"));
  EXPECT_TRUE(outcome().starts_with("event log OK: ")) << outcome();
}

TEST_F(VerifyLog, DamageFoundTwiceIsReported) {
  append(4);
  set_high_water(4);
  std::string text = slurp(active());
  text.replace(text.find("/usr/bin/true"), 13, "/usr/bin/evil");
  std::ofstream(active(), std::ios::trunc) << text;
  int walks = 0;
  std::string unchanged = outcome([&] { ++walks; });
  EXPECT_EQ(walks, 1) << "an unchanged listing is not walked again";
  EXPECT_NE(unchanged.find("hash mismatch"), std::string::npos);
  walks = 0;
  std::string growing = outcome([&] {
    if (walks++ == 0) append(1);
  });
  EXPECT_EQ(walks, 2);
  EXPECT_NE(growing.find("hash mismatch"), std::string::npos) << growing;
}

}  // namespace
}  // namespace ostrem_enforcer
