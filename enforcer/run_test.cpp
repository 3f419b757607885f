#include "enforcer/run.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "log/verify.hpp"
#include "testing/enforcer_fixture.hpp"

namespace ostrem_enforcer {
namespace {

using ostrem_core::policy::Decision;
using ostrem_core::policy::Mode;
using ostrem_tests::Host;
using ostrem_tests::make_policy;

uint64_t stored_high_water(const Host& host) {
  std::string text = ostrem_tests::read_file(host.data() / "state" / "replay.json");
  auto at = text.find("\"log_hwm\": ");
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + 11));
}

// The records the log holds, by a full walk.
uint64_t logged(const Host& host) {
  auto walk = ostrem_log::verify_log(host.data() / "events.log");
  EXPECT_TRUE(walk) << walk.error().error.one_line();
  return walk ? walk->end.seq : 0;
}

Common common_of(const Host& host) {
  Common common;
  common.data = host.data();
  common.inbox = host.inbox();
  return common;
}

// One spool line per path.
std::string spool_of(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) out += fmt::format("{{\"surface\":\"exec\",\"path\":\"{}\"}}\n", p);
  return out;
}

// `run` in a forked child, under a file-size limit when one is given; the child's exit status:
// 0 when the run failed with an error that `expected` accepts.
int run_in_child(const Common& common, std::optional<rlim_t> file_size_limit,
                 const std::function<bool(const ostrem_platform::Error&)>& expected) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    auto ctx = bootstrap(common);
    if (!ctx) ::_exit(3);
    if (file_size_limit) {
      const struct rlimit lim { *file_size_limit, RLIM_INFINITY };
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(4);
    }
    std::FILE* out = std::fopen("/dev/null", "w");
    auto r = run_requests(*ctx, common, out);
    if (r) ::_exit(5);
    ::_exit(expected(r.error()) ? 0 : 6);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool names(const ostrem_platform::Error& e, std::string_view text) {
  return e.one_line().find(text) != std::string::npos;
}

// A report that cannot be written ends the run after its verdicts were appended: the stored
// high-water count covers every one of them all the same, however the report failed.
TEST(RunReport, AReportThatCannotBeWrittenLeavesTheCountCoveringTheLog) {
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    bool spool_linked;                      // the report directory is a symbolic link
    std::optional<rlim_t> file_size_limit;  // else the report fails at its end, past this
    std::string error;
  };
  std::vector<std::string> one = {"/opt/a"}, short_paths, long_paths;
  for (int i = 0; i < 300; ++i) {
    short_paths.push_back(fmt::format("/opt/tool-{}", i));
    // Long enough that the report's events and candidates pass 1 MiB only together, while the
    // log stays below it.
    long_paths.push_back(fmt::format("/opt/{}/{}", std::string(2500, 'p'), i));
  }
  const Case cases[] = {
      {"linked spool, 1 line", one, true, std::nullopt, "is a symlink; refusing to spool"},
      {"linked spool, 300 lines", short_paths, true, std::nullopt,
       "is a symlink; refusing to spool"},
      {"report full at its end", long_paths, false, (rlim_t{1} << 20) - 1, "write report to"},
  };
  for (const auto& c : cases) {
    Host host;
    host.offer_policy(make_policy(1, Mode::Observe, Decision::Allow, {}));
    if (c.spool_linked) {
      std::filesystem::create_directory(host.dir / "elsewhere");
      std::filesystem::create_symlink(host.dir / "elsewhere", host.inbox() / "spool");
    }
    const Common common = common_of(host);
    // A second run judges the same spool again, after the first one's records.
    for (int round = 1; round <= (c.file_size_limit ? 1 : 2); ++round) {
      ostrem_tests::write_file(host.inbox() / "requests.jsonl", spool_of(c.paths));
      EXPECT_EQ(run_in_child(common, c.file_size_limit,
                             [&](const ostrem_platform::Error& e) { return names(e, c.error); }),
                0)
          << c.name << " round " << round;
      EXPECT_EQ(logged(host), round * c.paths.size()) << c.name << " round " << round;
      EXPECT_EQ(stored_high_water(host), round * c.paths.size()) << c.name << " round " << round;
    }
  }
}

// A flush whose batch fails after a rotation inside it keeps the records flushed before the
// rotation, and the stored count covers them: three records fill a segment under a file-size
// limit, the fourth opens the next one and cannot be written there.
TEST(RunFlush, RecordsFlushedAtARotationBeforeAFailedFlushAreCovered) {
  const std::vector<std::string> paths = {"/s", "/s", "/s"};
  // The lengths of the record lines, learnt from a run without limits.
  auto lengths = [](const std::vector<std::string>& script) {
    Host dry;
    dry.offer_policy(make_policy(1, Mode::Observe, Decision::Allow, {}));
    ostrem_tests::write_file(dry.inbox() / "requests.jsonl", spool_of(script));
    auto ctx = bootstrap(common_of(dry));
    EXPECT_TRUE(ctx) << ctx.error().one_line();
    std::FILE* out = std::tmpfile();
    EXPECT_TRUE(run_requests(*ctx, common_of(dry), out));
    std::fclose(out);
    std::vector<uint64_t> lines;
    for (const auto& line : dry.log_lines()) lines.push_back(line.size() + 1);
    return lines;
  };
  std::vector<std::string> script = paths;
  const uint64_t s = lengths(script)[0];
  script.push_back("/" + std::string(3 * s, 'l'));
  const uint64_t l = lengths(script)[3];
  ASSERT_GT(l, 3 * s);

  Host host;
  host.offer_policy(make_policy(1, Mode::Observe, Decision::Allow, {}));
  {
    auto adopted = bootstrap(common_of(host));  // the policy cached before the limit
    ASSERT_TRUE(adopted) << adopted.error().one_line();
  }
  ostrem_tests::write_file(host.inbox() / "requests.jsonl", spool_of(script));
  Common common = common_of(host);
  common.max_log_bytes = 3 * s + l - 1;
  EXPECT_EQ(run_in_child(common, 3 * s,
                         [](const ostrem_platform::Error& e) { return e.os_code() == EFBIG; }),
            0);
  EXPECT_EQ(logged(host), 3u);
  EXPECT_EQ(stored_high_water(host), 3u);
}

}  // namespace
}  // namespace ostrem_enforcer
