// Every `--out` of the administrator's tool (learn, wdac, mkupdate) writes a regular file and
// nothing else: a FIFO without a reader is refused at once instead of waiting for one, in the
// same words as a FIFO with a reader; a directory and a link to a FIFO are refused, and a file
// already there is truncated.
// Each run is bounded, so a command that blocks fails this test instead of hanging the suite.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "platform/fd.hpp"
#include "testing/enforcer_fixture.hpp"
#include "testing/support.hpp"

namespace ostrem_tests {
namespace {

namespace fs = std::filesystem;

struct Command {
  std::string name;
  std::vector<std::string> args;  // before "--out"
  std::string context;            // of a failed write
};

class CtlOut : public ::testing::Test {
 protected:
  void SetUp() override {
    // An audit policy is applied and one start is denied by default: something to learn, and
    // a policy to export.
    host_.offer_policy(
        make_policy(1, policy::Mode::Audit, policy::Decision::Deny,
                    {rule("ls", policy::Decision::Allow, policy::Match::of_path("/usr/bin/ls"))}));
    Output eval = host_.enforcer("eval", {"--surface", "exec", "--path", "/opt/ostrem/out-test"});
    ASSERT_EQ(eval.status, 0) << eval.out << eval.err;
    write_file(dir_ / "agent.pkg", "artifact bytes");
  }

  std::vector<Command> commands() const {
    const std::string data = host_.data().string();
    return {
        {"learn", {"learn", "--data", data}, "write"},
        {"wdac", {"wdac", "--data", data}, "writing"},
        {"mkupdate",
         {"mkupdate", (dir_ / "agent.pkg").string(), "--agent-version", "1.0.0", "--os", "linux",
          "--arch", "x86_64"},
         "write"},
    };
  }

  // The command writing to `out`, ended if it runs past a bound far above its normal time.
  static Output run_out(const Command& c, const fs::path& out) {
    std::vector<std::string> argv = {OSTREM_CTL_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back("--out");
    argv.push_back(out.string());
    RunOptions bounded;
    bounded.timeout = std::chrono::seconds(30);
    return run(argv, bounded);
  }

  Host host_;
  TempDir dir_;
};

TEST_F(CtlOut, ARegularFileIsCreatedOrTruncated) {
  for (const Command& c : commands()) {
    const fs::path fresh = dir_ / (c.name + ".new");
    Output made = run_out(c, fresh);
    EXPECT_EQ(made.status, 0) << c.name << "\n" << made.err;
    EXPECT_EQ(made.out, "") << c.name;
    const std::string written = read_file(fresh);
    EXPECT_NE(written, "") << c.name;

    const fs::path old = dir_ / (c.name + ".old");
    write_file(old, std::string(written.size() + 4096, '#'));
    Output again = run_out(c, old);
    EXPECT_EQ(again.status, 0) << c.name << "\n" << again.err;
    EXPECT_EQ(read_file(old).find('#'), std::string::npos) << c.name;
  }
}

TEST_F(CtlOut, AFifoWithoutReaderFailsAtOnce) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = dir_ / "link-to-fifo";
  fs::create_symlink(fifo, link);
  for (const Command& c : commands()) {
    for (const fs::path& out : {fifo, link}) {
      Output o = run_out(c, out);
      EXPECT_EQ(o.status, 1) << c.name << " " << out;
      EXPECT_EQ(o.out, "") << c.name;
      // The same words as with a reader: the open cannot even attach, and what is named is
      // still no regular file.
      EXPECT_TRUE(o.err.ends_with("Error: " + c.context + " " + out.string() +
                                  "\n\nCaused by:\n    " + out.string() +
                                  " is not a regular file\n"))
          << c.name << "\n"
          << o.err;
    }
  }
}

TEST_F(CtlOut, AnythingButARegularFileIsRefused) {
  const fs::path fifo = dir_ / "read-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader is there: the open succeeds, and the FIFO is still refused.
  ostrem_platform::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(reader.get(), 0);
  const fs::path dir = dir_ / "a-directory";
  fs::create_directories(dir);
  for (const Command& c : commands()) {
    Output to_fifo = run_out(c, fifo);
    EXPECT_EQ(to_fifo.status, 1) << c.name;
    EXPECT_TRUE(to_fifo.err.ends_with("Error: " + c.context + " " + fifo.string() +
                                      "\n\nCaused by:\n    " + fifo.string() +
                                      " is not a regular file\n"))
        << c.name << "\n"
        << to_fifo.err;
    char byte = 0;
    EXPECT_LE(::read(reader.get(), &byte, 1), 0) << c.name << ": something reached the reader";

    Output to_dir = run_out(c, dir);
    EXPECT_EQ(to_dir.status, 1) << c.name;
    EXPECT_TRUE(to_dir.err.ends_with("Error: " + c.context + " " + dir.string() +
                                     "\n\nCaused by:\n    Is a directory (os error 21)\n"))
        << c.name << "\n"
        << to_dir.err;
  }
}

}  // namespace
}  // namespace ostrem_tests
