#include "enforcer/eval.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "enforcer/ident_pool.hpp"
#include "ident/testing.hpp"
#include "log/record.hpp"
#include "platform/log.hpp"
#include "platform/spawn.hpp"
#include "proto/records.hpp"
#include "testing/enforcer_fixture.hpp"

namespace ostrem_enforcer {
namespace {

using namespace std::chrono_literals;
using ostrem_core::policy::Decision;
using ostrem_core::policy::Mode;
using ostrem_tests::Host;

// Everything written to a temporary file.
std::string contents(std::FILE* f) {
  std::string out;
  std::rewind(f);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// The daemon's surroundings for one `eval`, put in `ctx`.
void start(const Common& common, std::optional<Ctx>& ctx) {
  auto started = bootstrap(common);
  ASSERT_TRUE(started) << started.error().one_line();
  ctx.emplace(std::move(*started));
}

// The file `eval` identifies, changed around its open by its owner watching for the open:
// extended (sparse, for free) right after the open, before the descriptor's status is taken, or
// before the open, after the path's status was taken, or another file put in its place then.
// The answer comes at once: the file changed while it was hashed, which is warned and leaves
// the verdict without identity (no allow by hash); an unchanged file is judged by its hash.
TEST(Eval, AFileChangedAroundItsOpenIsJudgedAtOnceWithoutIdentity) {
  Host host;
  if (!ostrem_ident::testing::takes_sparse_tib(host.dir.path().string()))
    GTEST_SKIP() << "the file system refuses a sparse 1 TiB file";
  host.offer_policy(ostrem_tests::allow_by_hash_of("binary"));
  const std::string path = (host.dir / "bin").string();
  const std::string grown =
      "file changed while it was hashed: it holds more than the 6 bytes it had when it was "
      "opened";
  const std::string other =
      "file changed while it was hashed: the file opened is not the one whose status was taken "
      "before";
  auto sparse_tib = [&] { ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 40), 0); };
  auto put_other = [&] {
    ostrem_tests::write_file(path + ".other", "binary");
    ASSERT_EQ(::rename((path + ".other").c_str(), path.c_str()), 0);
  };
  enum class When { StatusTaken, Opened, Never };
  struct Case {
    std::string name;
    When when;
    std::function<void()> change;
    std::string error;  // the warning's; empty: identified
  } cases[] = {
      {"extended after the open", When::Opened, sparse_tib, grown},
      {"extended before the open", When::StatusTaken, sparse_tib, grown},
      {"another file before the open", When::StatusTaken, put_other, other},
      {"unchanged", When::Never, {}, ""},
  };
  size_t records = 0;
  for (const auto& c : cases) {
    ostrem_tests::write_file(path, "binary");
    Common common;
    common.data = host.data();
    common.inbox = host.inbox();
    std::optional<Ctx> ctx;
    ASSERT_NO_FATAL_FAILURE(start(common, ctx));
    int calls = 0;
    auto at = [&](When when) {
      if (when != c.when) return;
      ++calls;
      c.change();
    };
    EvalSeams seams;
    seams.image.status_taken = [&] { at(When::StatusTaken); };
    seams.image.opened = [&](int) { at(When::Opened); };
    const cli::Eval args{common, "exec", path, std::nullopt, std::nullopt, false};
    std::FILE* out = std::tmpfile();
    ostrem_platform::log::ScopedCapture capture;
    ::alarm(60);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = eval(*ctx, args, out, seams);
    const auto took = std::chrono::steady_clock::now() - t0;
    ::alarm(0);
    const std::string printed = contents(out);
    std::fclose(out);
    ctx.reset();  // the lock, for the next row
    ASSERT_TRUE(r) << c.name << ": " << r.error().one_line();
    EXPECT_LT(took, 1s) << c.name;
    EXPECT_EQ(calls, c.when == When::Never ? 0 : 1) << c.name;

    auto lines = host.log_lines();
    ASSERT_EQ(lines.size(), ++records) << c.name;
    auto record = ostrem_log::parse_record(lines.back());
    ASSERT_TRUE(record) << record.error().one_line();
    auto event = ostrem_proto::parse_event(record->event);
    ASSERT_TRUE(event) << event.error().one_line();
    auto warned = capture.sink().with_message("identity extraction failed");
    if (c.error.empty()) {
      EXPECT_TRUE(printed.starts_with("identity       : sha256=")) << printed;
      EXPECT_TRUE(printed.ends_with(
          fmt::format("Exec {} -> Allow (enforced=false, reason=AllowRule, rule=known)\n", path)))
          << printed;
      EXPECT_TRUE(event->subject.sha256_hex);
      EXPECT_TRUE(warned.empty());
      continue;
    }
    EXPECT_EQ(printed,
              fmt::format("Exec {} -> Deny (enforced=true, reason=DefaultDeny, rule=-)\n", path))
        << c.name;
    EXPECT_FALSE(event->subject.sha256_hex) << c.name;
    EXPECT_EQ(event->decision, Decision::Deny) << c.name;
    ASSERT_EQ(warned.size(), 1u) << c.name;
    ASSERT_TRUE(warned[0].field("error")) << c.name;
    EXPECT_EQ(*warned[0].field("error"), c.error) << c.name;
  }
}

// A file whose hashing runs past the time limit (a sparse 1 TiB file, the limit shortened to
// 300 ms) is judged once the limit is past, without identity: no identity line, no allow by
// hash, a warning naming the cause, and the record's image unidentified "hash_timeout" (neither
// replaced nor gone). The same file hashed within the limit is judged by its hash.
TEST(Eval, AFileHashedPastTheTimeLimitIsJudgedWithoutIdentityAsAHashTimeout) {
  Host host;
  if (!ostrem_ident::testing::takes_sparse_tib(host.dir.path().string()))
    GTEST_SKIP() << "the file system refuses a sparse 1 TiB file";
  const std::string path = (host.dir / "big").string();
  ostrem_tests::write_file(path, "binary");
  host.offer_policy(ostrem_tests::allow_by_hash_of("binary"));
  Common common;
  common.data = host.data();
  common.inbox = host.inbox();
  const cli::Eval args{common, "exec", path, std::nullopt, std::nullopt, false};
  for (const bool huge : {false, true}) {
    SCOPED_TRACE(huge ? "1 TiB" : "6 bytes");
    if (huge) {
      ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 40), 0);
    }
    std::optional<Ctx> ctx;
    ASSERT_NO_FATAL_FAILURE(start(common, ctx));
    std::FILE* out = std::tmpfile();
    ostrem_platform::log::ScopedCapture capture;
    ::alarm(60);
    const auto t0 = std::chrono::steady_clock::now();
    EvalSeams seams;
    seams.hash_limit = 300ms;
    auto r = eval(*ctx, args, out, seams);
    const auto took = std::chrono::steady_clock::now() - t0;
    ::alarm(0);
    const std::string printed = contents(out);
    std::fclose(out);
    ctx.reset();
    ASSERT_TRUE(r) << r.error().one_line();
    auto lines = host.log_lines();
    auto record = ostrem_log::parse_record(lines.back());
    ASSERT_TRUE(record) << record.error().one_line();
    auto event = ostrem_proto::parse_event(record->event);
    ASSERT_TRUE(event) << event.error().one_line();
    auto warned = capture.sink().with_message(
        "image hashing ran past its time limit; judged without hash or publisher");
    EXPECT_TRUE(capture.sink().with_message("identity extraction failed").empty());
    if (!huge) {
      EXPECT_TRUE(printed.starts_with("identity       : sha256=")) << printed;
      EXPECT_TRUE(event->subject.sha256_hex);
      EXPECT_EQ(event->rule_id, "known");
      EXPECT_FALSE(event->image);
      EXPECT_TRUE(warned.empty());
      continue;
    }
    EXPECT_GE(took, 300ms);
    EXPECT_EQ(printed,
              fmt::format("Exec {} -> Deny (enforced=true, reason=DefaultDeny, rule=-)\n", path));
    EXPECT_FALSE(event->subject.sha256_hex);
    EXPECT_FALSE(event->subject.publisher);
    EXPECT_EQ(event->decision, Decision::Deny);
    ASSERT_TRUE(event->image);
    EXPECT_EQ(event->image->unidentified, "hash_timeout");
    EXPECT_FALSE(event->image->replaced);
    EXPECT_FALSE(event->image->gone);
    EXPECT_FALSE(event->image->mtime_ns);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("path"), path);
    EXPECT_EQ(*warned[0].field("reason"), "hash_timeout");
  }
  EXPECT_EQ(host.log_lines().size(), 2u);
}

// A read that never returns (a hung file system, held here at the open or at the first read
// until the test ends) leaves `eval` its verdict once the time limit is past on its clock (the
// seam moves it past the limit as it reaches the gate): printed without identity and recorded
// unidentified "hash_timeout"; the held worker is not waited for.
TEST(Eval, AReadThatNeverReturnsIsJudgedAtTheTimeLimit) {
  Host host;
  const std::string path = (host.dir / "held").string();
  ostrem_tests::write_file(path, "binary");
  host.offer_policy(ostrem_tests::allow_by_hash_of("binary"));
  Common common;
  common.data = host.data();
  common.inbox = host.inbox();
  const cli::Eval args{common, "exec", path, std::nullopt, std::nullopt, false};
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void wait() {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
    }
    void release() {
      {
        std::lock_guard lock(mu);
        open = true;
      }
      cv.notify_all();
    }
  };
  for (const bool at_open : {true, false}) {
    SCOPED_TRACE(at_open ? "held open" : "held read");
    auto ticks = std::make_shared<std::atomic<int64_t>>(0);
    auto gate = std::make_shared<Gate>();
    auto hold = [ticks, gate] {
      ticks->fetch_add(std::chrono::nanoseconds(kHashTimeLimit + 1s).count());
      gate->wait();
    };
    EvalSeams seams;
    seams.mono_now = [ticks] {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ticks->load()));
    };
    if (at_open)
      seams.image.opening = [hold](const std::string&) { hold(); };
    else
      seams.image.opened = [hold](int) { hold(); };
    std::optional<Ctx> ctx;
    ASSERT_NO_FATAL_FAILURE(start(common, ctx));
    std::FILE* out = std::tmpfile();
    ostrem_platform::log::ScopedCapture capture;
    auto r = eval(*ctx, args, out, seams);
    const std::string printed = contents(out);
    std::fclose(out);
    ctx.reset();
    gate->release();
    ASSERT_TRUE(r) << r.error().one_line();
    EXPECT_EQ(printed,
              fmt::format("Exec {} -> Deny (enforced=true, reason=DefaultDeny, rule=-)\n", path));
    auto lines = host.log_lines();
    auto record = ostrem_log::parse_record(lines.back());
    ASSERT_TRUE(record) << record.error().one_line();
    auto event = ostrem_proto::parse_event(record->event);
    ASSERT_TRUE(event) << event.error().one_line();
    EXPECT_FALSE(event->subject.sha256_hex);
    ASSERT_TRUE(event->image);
    EXPECT_EQ(event->image->unidentified, "hash_timeout");
    EXPECT_EQ(
        capture.sink()
            .with_message("image hashing ran past its time limit; judged without hash or publisher")
            .size(),
        1u);
  }
  // The released workers end; their seams own what they touch.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (ident_pool::tasks_running() != 0 && std::chrono::steady_clock::now() < until)
    ostrem_platform::sleep_for(1ms);
  EXPECT_EQ(ident_pool::tasks_running(), 0u);
}

}  // namespace
}  // namespace ostrem_enforcer
