// `run`: the request spool judged into verdicts and one report batch.

#include <gtest/gtest.h>

#include "proto/records.hpp"
#include "testing/enforcer_fixture.hpp"

namespace ostrem_tests {
namespace {

using policy::Decision;
using policy::Match;
using policy::Mode;

// Collects the paths in a directory whose file name starts with `prefix`. A directory that cannot
// be opened gives an empty list, because the error goes to `ec` instead of being thrown. The
// iterator promises no order, so the callers check the count before they take the first element.
std::vector<std::filesystem::path> entries(const std::filesystem::path& dir, std::string_view prefix) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  return out;
}

TEST(EnforcerRun, NoSpoolNothingToProcess) {
  Host host;
  Output o = host.enforcer("run");
  EXPECT_EQ(o.status, 0) << o.err;
  // The leading newline in the expected text pins the message to a line of its own after whatever
  // `run` printed before it.
  EXPECT_TRUE(o.out.ends_with("\nno request spool at " + (host.inbox() / "requests.jsonl").string() +
                              " \u2013 nothing to process\n"))
      << o.out;
  // With no request there is no verdict, and the log file is not created just to stay empty.
  EXPECT_FALSE(std::filesystem::exists(host.data() / "events.log"));
  // A dangling link counts as no spool.
  std::filesystem::create_symlink(host.dir / "nowhere", host.inbox() / "requests.jsonl");
  EXPECT_NE(host.enforcer("run").out.find("no request spool"), std::string::npos);
}

// Follows one spool through a whole run: judged lines become log records, events of one report
// batch and rule candidates, while the bad lines are reported and skipped without failing the run.
TEST(EnforcerRun, SpoolWithMalformedLinesIsJudgedReportedAndMarked) {
  Host host;
  host.offer_policy(make_policy(4, Mode::Audit, Decision::Deny,
                                {rule("tools", Decision::Allow, Match::of_path("/opt/*"))}));
  // The blanks, one of them inside the name, and the newline are dropped: the report's file name
  // and its `host_id` below both expect "web01".
  write_file(host.dir / "host_id", " web 01\n");
  std::filesystem::rename(host.dir / "host_id", host.data() / "host_id");
  const std::string upper(64, 'A');
  write_file(host.inbox() / "requests.jsonl",
             "{\"surface\":\"EXEC\",\"path\":\"/opt/a\",\"sha256_hex\":\"" + upper + "\"}\n"
             "\n"
             "{\"surface\":\"both\",\"path\":\"/opt/b\"}\r\n"
             "not json\n"
             "[\"write\",\"/opt/a\",\"" + upper + "\"]\n"
             "{\"surface\":\"exec\",\"path\":\"/opt/../x\",\"publisher\":\"Acme\"}");
  RunOptions options;
  // The skip messages have level WARN and are looked for in standard output, so the filter must
  // let that level through.
  options.env["OSTREM_LOG"] = "warn";
  Output o = host.enforcer("run", {}, options);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("policy         : pol v4 mode=Audit default=Deny rules=1\n"), std::string::npos);
  // Under Audit nothing counts as blocked, even with a default of Deny; the Enforce test below
  // counts its denies.
  EXPECT_TRUE(o.out.ends_with("\nprocessed 3 requests; 0 would block/blocked; report spooled\n")) << o.out;
  // Line numbers start at 1 and include the blank line: the unknown surface is the third physical
  // line but only the second with content.
  EXPECT_NE(o.out.find(" WARN skipping malformed spool line line=3 error=unknown surface 'both' (expected exec|write)"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find(" WARN skipping malformed spool line line=4 error=parse spool line"), std::string::npos);

  // A finished spool no longer stands under its own name, so a later run does not judge the same
  // requests again.
  EXPECT_FALSE(std::filesystem::exists(host.inbox() / "requests.jsonl"));
  EXPECT_EQ(entries(host.inbox(), "requests.jsonl.done-").size(), 1u);
  auto reports = entries(host.inbox() / "spool", "report-web01-");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].filename().string().ends_with("-0.json")) << reports[0];
  auto batch = ostrem_proto::parse_report_batch(read_file(reports[0]));
  ASSERT_TRUE(batch) << batch.error().one_line();
  EXPECT_EQ(batch->host_id, "web01");
  EXPECT_EQ(batch->agent_version, "0.0.2");
  EXPECT_EQ(batch->active_policy_version, 4u);
  ASSERT_EQ(batch->events.size(), 3u);
  EXPECT_EQ(batch->events[0].subject.sha256_hex, upper);  // as given, case kept
  EXPECT_EQ(batch->events[0].reason, ostrem_core::engine::Reason::AllowRule);
  EXPECT_EQ(batch->events[2].reason, ostrem_core::engine::Reason::NonCanonicalPath);
  // Same path and hash on two surfaces: one candidate, counted twice, first surface kept.
  ASSERT_EQ(batch->candidates.size(), 2u);
  for (const auto& c : batch->candidates) {
    if (c.subject.path == "/opt/a") {
      EXPECT_EQ(c.count, 2u);
      EXPECT_EQ(c.surface, policy::Surface::Exec);
    }
  }
  EXPECT_EQ(host.log_lines().size(), 3u);
  // The stored count has to agree with the number of log records, since `verify-log` compares the
  // two. The skipped lines add to neither.
  EXPECT_NE(read_file(host.data() / "state" / "replay.json").find("\"log_hwm\": 3"), std::string::npos);
}

// Neither path matches a rule, so both fall to the default Deny and count as blocks. The batch
// then carries no candidates, unlike the Audit run above, which gathered two.
TEST(EnforcerRun, EnforceModeCountsBlocksAndLearnsNothing) {
  Host host;
  host.offer_policy(make_policy(2, Mode::Enforce, Decision::Deny, {}));
  write_file(host.inbox() / "requests.jsonl",
             "{\"surface\":\"exec\",\"path\":\"/a\"}\n{\"surface\":\"exec\",\"path\":\"/b\"}\n");
  Output o = host.enforcer("run");
  EXPECT_TRUE(o.out.ends_with("processed 2 requests; 2 would block/blocked; report spooled\n")) << o.out;
  // No `host_id` file was written for this host, and the report name carries "standalone" in its
  // place.
  auto reports = entries(host.inbox() / "spool", "report-standalone-");
  ASSERT_EQ(reports.size(), 1u);
  auto batch = ostrem_proto::parse_report_batch(read_file(reports[0]));
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->candidates.empty());
}

TEST(EnforcerRun, RefusedSpoolsAndReportDirectories) {
  Host host;
  // The spool has to exist for this refusal: without one, a run that has no policy ends with
  // status 0. What the line says does not matter here.
  write_file(host.inbox() / "requests.jsonl", "{}\n");
  Output no_policy = host.enforcer("run");
  EXPECT_EQ(no_policy.status, 1);
  EXPECT_EQ(no_policy.err, "Error: request spool present but no active policy\n");

  host.offer_policy(make_policy(1, Mode::Observe, Decision::Allow, {}));
  // The byte 0xff cannot occur in UTF-8. Such a file is refused as a whole, whereas a line of
  // valid text that does not parse is skipped with a warning.
  write_file(host.inbox() / "requests.jsonl", "\xff\n");
  EXPECT_EQ(host.enforcer("run").err,
            "Error: " + (host.inbox() / "requests.jsonl").string() + " is not valid UTF-8\n");

  // A report directory that is a link stops the run after the verdicts; the spool stays.
  write_file(host.inbox() / "requests.jsonl", "{\"surface\":\"exec\",\"path\":\"/a\"}\n");
  // The link gets a real directory as its target, so the refusal is due to the link itself and not
  // to a missing directory.
  std::filesystem::create_directory(host.dir / "elsewhere");
  std::filesystem::create_symlink(host.dir / "elsewhere", host.inbox() / "spool");
  RunOptions warnings;
  warnings.env["OSTREM_LOG"] = "warn";
  Output linked = host.enforcer("run", {}, warnings);
  EXPECT_EQ(linked.status, 1);
  EXPECT_NE(linked.err.find("is a symlink; refusing to spool through it"), std::string::npos) << linked.err;
  // The leftover sweep before it leaves the link alone and says so.
  EXPECT_NE(linked.out.find(" WARN could not remove unfinished reports of earlier runs error=" +
                            (host.inbox() / "spool").string() +
                            " is a symbolic link; it was not followed\n"),
            std::string::npos)
      << linked.out;
  EXPECT_TRUE(std::filesystem::exists(host.inbox() / "requests.jsonl"));
  // The verdict reaches the log before the report is attempted, so it survives the failure. A
  // count of exactly one also shows that the two refusals above logged nothing.
  EXPECT_EQ(host.log_lines().size(), 1u);
  // The stored high-water count covers the verdict the report could not take.
  EXPECT_NE(read_file(host.data() / "state" / "replay.json").find("\"log_hwm\": 1"),
            std::string::npos);
}

// A run killed while it streamed its report left the temporary file behind; the next run,
// holding the lock, removes such leftovers (only regular files of the report writer's own
// temporary names, no link followed) and says how many.
TEST(EnforcerRun, LeftoversOfKilledRunsAreRemovedFirst) {
  Host host;
  host.offer_policy(make_policy(1, Mode::Observe, Decision::Allow, {}));
  const auto spool = host.inbox() / "spool";
  std::filesystem::create_directories(spool);
  // Both names have the full temporary form: a leading dot, "report", the host name, three numbers
  // and ".json.tmp".
  const std::vector<std::string> leftovers = {
      ".report-web01-1700000000-1700000000123456789-0.json.tmp",
      ".report-standalone-5-6-7.json.tmp"};
  // Each name misses part of that form: the first has no leading dot and no ".tmp", the second has
  // neither numbers nor ".json", and the third does not begin with ".report-".
  const std::vector<std::string> kept = {"report-web01-1700000000-1-0.json", ".report-notes.tmp",
                                         "notes.json.tmp"};
  for (const auto& name : leftovers) write_file(spool / name, std::string(4096, '{'));
  for (const auto& name : kept) write_file(spool / name, "kept");
  write_file(host.dir / "outside", "kept");
  // The name fits the temporary form, so being a link is the one thing that keeps this entry from
  // removal.
  const std::string linked = ".report-web01-1-2-3.json.tmp";
  std::filesystem::create_symlink(host.dir / "outside", spool / linked);

  RunOptions options;
  options.env["OSTREM_LOG"] = "info";
  // There is no request spool here, so the sweep is shown to happen even when the run has nothing
  // to judge.
  Output o = host.enforcer("run", {}, options);
  EXPECT_EQ(o.status, 0) << o.err;
  // The count is 2 because the link is neither removed nor counted.
  EXPECT_NE(
      o.out.find(" INFO removed unfinished reports of earlier runs count=2 dir=" + spool.string()),
      std::string::npos)
      << o.out;
  for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(spool / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(read_file(spool / name), "kept") << name;
  // `is_symlink` looks at the link itself, where `exists` would follow it to the target. The
  // target's content is checked separately on the next line.
  EXPECT_TRUE(std::filesystem::is_symlink(spool / linked));
  EXPECT_EQ(read_file(host.dir / "outside"), "kept");

  // Nothing left: nothing said.
  Output again = host.enforcer("run", {}, options);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.find("removed unfinished reports"), std::string::npos) << again.out;
}

}  // namespace
}  // namespace ostrem_tests
