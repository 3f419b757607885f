/*
 * Checks the replay reader at two levels: single lines go straight to parse_replay_line, whole
 * files through ReplayBackend::observe. The Replay fixture writes its inputs into a fresh
 * temporary directory, collects delivered records in seen_ and captures log events, so a test can
 * compare both what came out and what was warned about. Neither collection is cleared within a
 * test, so a second replay adds to the first.
 */
#include "enforcer/backend/replay.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/file.hpp"
#include "platform/log.hpp"

namespace ostrem_enforcer::backend {
namespace {

namespace fs = std::filesystem;
namespace log = ostrem_platform::log;

class Replay : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ostrem-replay-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(std::string_view content, const std::string& name = "replay.jsonl") {
    fs::path p = dir_ / name;
    auto fd = ostrem_platform::open_fd(p.string(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_TRUE(fd);
    EXPECT_TRUE(ostrem_platform::write_all(fd->get(), content));
    return p;
  }

  // Replays `path`, stopping after `stop_after` records when given.
  Result<void> replay(const fs::path& path, std::optional<size_t> stop_after = std::nullopt) {
    ReplayBackend backend(path);
    // Without a limit the sink always returns false and the file is read to its end. The limit
    // counts everything in seen_, including records of an earlier replay in the same test.
    ExecSink sink = [&](ObservedExec e) {
      seen_.push_back(std::move(e));
      return stop_after && seen_.size() >= *stop_after;
    };
    return backend.observe(sink);
  }

  // (line, message) of each warning, and its `error` field when it has one.
  std::vector<std::pair<std::string, std::string>> warnings() {
    std::vector<std::pair<std::string, std::string>> out;
    // Every captured event must be a warning of the replay target, so a stray message from
    // elsewhere fails the test as well.
    for (const auto& e : capture_.sink().events()) {
      EXPECT_EQ(e.level, log::Level::Warn);
      EXPECT_EQ(e.target, "ostrem_enforcer::backend");
      out.emplace_back(*e.field("line"), e.message);
    }
    return out;
  }

  fs::path dir_;
  std::vector<ObservedExec> seen_;
  log::ScopedCapture capture_;
};

// The defaults of 0 are what a parsed line is expected to hold when it leaves out `ppid`, `ts` or
// `created`.
ObservedExec exec(uint32_t pid, std::string path, uint32_t ppid = 0, int64_t ts = 0,
                  int64_t created = 0) {
  ObservedExec e;
  e.pid = pid;
  e.ppid = ppid;
  e.image_path = std::move(path);
  e.ts = ts;
  e.created = created;
  e.detail = None{};
  return e;
}

TEST(ReplayLine, ObjectAndArrayForms) {
  struct Case {
    std::string line;
    std::optional<ObservedExec> expected;
  };
  // The integer ranges are probed at their edges: pid 4294967295 fits 32 unsigned bits, 4294967296
  // and -1 do not; ts 9223372036854775808 is one past the signed 64-bit maximum. 1.0 and 1e3 are
  // refused although their values are whole.
  const Case cases[] = {
      {R"({"pid":1,"image_path":"/bin/ls"})", exec(1, "/bin/ls")},
      {R"([1,"/bin/ls"])", exec(1, "/bin/ls")},
      {R"({"created":-5,"ts":1700000000,"ppid":7,"image_path":"/x","pid":4294967295})",
       exec(4294967295u, "/x", 7, 1700000000, -5)},
      {R"([2,"/y",3,-4,9223372036854775807])", exec(2, "/y", 3, -4, 9223372036854775807)},
      {R"([2,"/y",3])", exec(2, "/y", 3)},
      {R"({"pid":1,"image_path":"/bin/ls","extra":[1,{"a":null}],"more":null})", exec(1, "/bin/ls")},
      {R"({"pid":1,"image_path":"\u00e9\/"})", exec(1, "\xc3\xa9/")},
      {R"([1])", std::nullopt},
      {R"([1,"/y",3,4,5,6])", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"pid":1,"pid":2,"image_path":"/x"})", std::nullopt},
      {R"({"pid":1})", std::nullopt},
      {R"({"image_path":"/x"})", std::nullopt},
      {R"({"pid":-1,"image_path":"/x"})", std::nullopt},
      {R"({"pid":1.0,"image_path":"/x"})", std::nullopt},
      {R"({"pid":4294967296,"image_path":"/x"})", std::nullopt},
      {R"({"pid":1,"image_path":null})", std::nullopt},
      {R"({"pid":1,"image_path":"/x","ppid":null})", std::nullopt},
      {R"({"pid":1,"image_path":"/x","ts":null})", std::nullopt},
      {R"({"pid":1,"image_path":"/x","created":1e3})", std::nullopt},
      {R"({"pid":1,"image_path":"/x","ts":9223372036854775808})", std::nullopt},
      {R"({"pid":1,"image_path":5})", std::nullopt},
      {R"({"pid":1,"image_path":"/x"} 1)", std::nullopt},
      {R"({"pid":1,"image_path":"/x"}{})", std::nullopt},
      {R"({"pid":1,"image_path":"\ud800"})", std::nullopt},
      {R"("text")", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_replay_line(c.line);
    if (c.expected) {
      ASSERT_TRUE(r) << c.line << ": " << r.error().one_line();
      EXPECT_EQ(*r, *c.expected) << c.line;
    } else {
      EXPECT_FALSE(r) << c.line;
    }
  }
  // The reader's message names the key and its position.
  auto dup = parse_replay_line(R"({"pid":1,"pid":2,"image_path":"/x"})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().one_line().find("duplicate field `pid`"), std::string::npos);
  EXPECT_NE(dup.error().one_line().find("line 1 column"), std::string::npos);
  auto missing = parse_replay_line(R"({"pid":1})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().one_line().find("missing field `image_path`"), std::string::npos);
}

TEST_F(Replay, RecordsInOrderWithWarningsForBadLines) {
  std::string content =
      "{\"pid\":1,\"image_path\":\"/bin/ls\"}\n"
      "\n"
      " \t \n"
      "[2,\"/bin/cat\",1,100,5]\n"
      "{\"pid\":1,\"pid\":2,\"image_path\":\"/x\"}\n"
      "/bin/\xff\xfe\n"
      "not json\n"
      "\xc2\xa0 [3,\"/usr/bin/true\"] \xe3\x80\x80\r\n"
      "[4,\"/last\"]";  // no final line feed
  ASSERT_TRUE(replay(write(content)));
  EXPECT_EQ(seen_, (std::vector<ObservedExec>{exec(1, "/bin/ls"), exec(2, "/bin/cat", 1, 100, 5),
                                              exec(3, "/usr/bin/true"), exec(4, "/last")}));
  using W = std::pair<std::string, std::string>;
  EXPECT_EQ(warnings(), (std::vector<W>{{"5", "skipping malformed replay line"},
                                        {"6", "skipping non-UTF-8 replay line"},
                                        {"7", "skipping malformed replay line"}}));
  auto malformed = capture_.sink().with_message("skipping malformed replay line");
  EXPECT_NE(malformed[0].field("error")->find("duplicate field `pid`"), std::string::npos);
  // Bad UTF-8 is caught before the parser runs, so there is no parser error to attach.
  EXPECT_EQ(capture_.sink().with_message("skipping non-UTF-8 replay line")[0].field("error"),
            nullptr);
}

TEST_F(Replay, LineLengthLimit) {
  // A line of n bytes counting its line feed.
  auto line = [](size_t n, uint32_t pid) {
    std::string head = fmt::format(R"({{"pid":{},"image_path":"/)", pid);
    std::string tail = "\"}\n";
    // With a one-digit pid the head is 24 bytes and the tail 3, so n = 65536 takes 65509 fillers.
    // An n below 27 would wrap around.
    return head + std::string(n - head.size() - tail.size(), 'a') + tail;
  };
  // The long lines are, in order: exactly at the limit; one over, with the line feed as the last
  // byte read; far over, where the rest must be skipped; and 65537 bytes with no line feed before
  // the end of the file. The short records in between show that reading resumes at the right byte.
  std::string content = line(65536, 1) + line(65537, 2) + "[3,\"/three\"]\n" +
                        std::string(200000, 'x') + "\n" + "[5,\"/five\"]\n" + line(65538, 6).substr(0, 65537);
  ASSERT_TRUE(replay(write(content)));
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[0].pid, 1u);
  // The leading slash plus 65509 fillers.
  EXPECT_EQ(seen_[0].image_path.size(), 65510u);
  EXPECT_EQ(seen_[1], exec(3, "/three"));
  EXPECT_EQ(seen_[2], exec(5, "/five"));
  using W = std::pair<std::string, std::string>;
  EXPECT_EQ(warnings(), (std::vector<W>{{"2", "skipping oversized replay line"},
                                        {"4", "skipping oversized replay line"},
                                        {"6", "skipping oversized replay line"}}));
}

TEST_F(Replay, SinkStopsTheReplay) {
  // The third record makes the sink return true, so the broken fourth line is never parsed and
  // cannot warn.
  ASSERT_TRUE(replay(write("[1,\"/a\"]\n[2,\"/b\"]\n[3,\"/c\"]\nbroken\n[5,\"/e\"]\n"), 3));
  EXPECT_EQ(seen_.size(), 3u);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(Replay, EmptyFileAndFileErrors) {
  // An empty file is a successful replay of nothing, unlike an absent one.
  ASSERT_TRUE(replay(write("")));
  EXPECT_TRUE(seen_.empty());

  auto absent = dir_ / "absent.jsonl";
  auto r = replay(absent);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "replay file " + absent.string() + " not found");

  fs::create_directory(dir_ / "dir");
  r = replay(dir_ / "dir");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), (dir_ / "dir").string() + " is not a regular file");

  // The link's target is a valid replay, so the failure comes from the link itself; seen_ staying
  // empty confirms that no record was delivered through it.
  auto target = write("[1,\"/a\"]\n", "target.jsonl");
  fs::create_symlink(target, dir_ / "link.jsonl");
  r = replay(dir_ / "link.jsonl");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + (dir_ / "link.jsonl").string());
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(ReplayBackend("x").name(), "replay");
}

}  // namespace
}  // namespace ostrem_enforcer::backend
