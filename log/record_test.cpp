/*
 * Pins down the log's on-disk format byte by byte: how a record's hash is chained, how records and
 * checkpoints are written and read back, and how the files around the active log are named, listed
 * and loaded. Expected values are mostly spelled out or rebuilt from sha256 and plain string
 * pieces, so a change of layout shows up here even when writer and reader change together. The
 * last test runs canonical_record, parse_record_tree and parse_record over the same lines and
 * requires them to agree. Tests that create files work in a TempDir of their own.
 */
#include "log/record.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "log/record_view.hpp"
#include "log/test_support.hpp"

namespace ostrem_log {
namespace {

using testing::TempDir;
using testing::write_file;

// Each hash takes the one before it as input, so another value here would change the hash of
// record 0 and, through it, of the whole chain.
TEST(Chain, GenesisIsTheDomainSeparatedConstant) {
  EXPECT_EQ(GENESIS, *ostrem_core::sha256(std::string_view("ostrem event log: genesis v1")));
}

TEST(Chain, HashCoversPrevSeqLittleEndianAndEventBytes) {
  const std::string e = R"({"ts":1})";
  // The hashed bytes are the 32 raw bytes of the previous hash, the seq as eight bytes, then the
  // event text, with no separator. Seq 0 is eight zero bytes in either byte order, so this first
  // case cannot tell the order.
  std::string first(GENESIS.begin(), GENESIS.end());
  first += std::string(8, '\0') + e;
  EXPECT_EQ(*chain(GENESIS, 0, e), *ostrem_core::sha256(first));

  Hash32 prev{};
  prev.fill(0x11);
  std::string at256(prev.begin(), prev.end());
  // 256 is 0x100, so in little-endian order the 1 stands in the second byte; big-endian order
  // would put it in the seventh. The length 8 must be given because the literal begins with a zero
  // byte, where a plain C string would end.
  at256 += std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8) + e;
  EXPECT_EQ(*chain(prev, 256, e), *ostrem_core::sha256(at256));
}

TEST(Chain, RecordLineLayout) {
  Hash32 h{};
  h.fill(0xAB);
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  // Fixes the member order, lower-case hex, the absence of spaces and the closing newline.
  EXPECT_EQ(record_line(5, GENESIS, h, "{}"), "{\"seq\":5,\"prev\":\"" + hex_lower(GENESIS) +
                                                  "\",\"hash\":\"" + ab + "\",\"event\":{}}\n");
}

TEST(Hex32, Table) {
  const std::string lower = hex_lower(GENESIS);
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(hex32(upper), GENESIS);
  ASSERT_EQ(hex32(lower), GENESIS);

  // The digits are decoded first and counted afterwards: 63 digits fail as an odd number, while 62
  // decode well into 31 bytes and fail only on the length, without the "bad hex" context. The "zz"
  // case is 64 characters long, so only the digits themselves can be at fault.
  struct Case {
    std::string text;
    std::vector<std::string> chain;
  } cases[] = {
      {lower.substr(0, 63), {"bad hex", "Odd number of digits"}},
      {lower.substr(0, 62), {"expected 32 bytes"}},
      {"zz" + lower.substr(0, 62), {"bad hex", "Invalid character 'z' at position 0"}},
      {"", {"expected 32 bytes"}},
  };
  for (const auto& c : cases) {
    auto r = hex32(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().chain(), c.chain) << c.text;
  }
}

TEST(Checkpoint, JsonFormsAndStart) {
  Checkpoint c{4096, hex_lower(GENESIS), 1700000000};
  EXPECT_EQ(checkpoint_json(c),
            "{\"seq\":4096,\"head\":\"" + hex_lower(GENESIS) + "\",\"pruned_at\":1700000000}");
  EXPECT_EQ(checkpoint_event_json(c), "{\"checkpoint\":" + checkpoint_json(c) + "}");
  EXPECT_EQ(parse_checkpoint(checkpoint_json(c)), c);
  EXPECT_EQ(parse_checkpoint_event(checkpoint_event_json(c)), c);
  // A checkpoint at 4096 means the chain resumes with record 4096, whose previous hash is the
  // stored head. With no checkpoint it starts at record 0 from GENESIS.
  EXPECT_EQ(c.start(), (ChainState{GENESIS, 4096}));
  EXPECT_EQ(chain_start(std::nullopt), (ChainState{GENESIS, 0}));

  Checkpoint upper = c;
  for (char& ch : upper.head) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_NE(upper, c);  // head compared byte for byte
  // start() decodes the head into bytes, so the case of its digits no longer matters, unlike in
  // the comparison of the checkpoints themselves.
  EXPECT_EQ(upper.start(), c.start());

  // A head that is not hex can still be held in a Checkpoint; it fails only when start() decodes
  // it, with "checkpoint head" as the outer message and the hex error as its cause.
  Checkpoint bad{1, "xyz", 0};
  auto s = bad.start();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "checkpoint head");
  EXPECT_EQ(s.error().causes().front(), "bad hex");

  // The array form is read too; strictness otherwise.
  EXPECT_EQ(parse_checkpoint("[4096,\"" + c.head + "\",1700000000]"), c);
  // Only the start of each message is compared, so what the parser adds after it is left open.
  struct Bad {
    std::string text;
    std::string starts_with;
  } bad_cases[] = {
      {R"({"seq":1,"head":"a","pruned_at":2,"x":1})", "unknown field `x`"},
      {R"({"seq":1,"head":"a"})", "missing field `pruned_at`"},
      {R"({"seq":1,"seq":1,"head":"a","pruned_at":2})", "duplicate field `seq`"},
      {R"({"seq":-1,"head":"a","pruned_at":2})", "invalid value: integer `-1`"},
  };
  for (const auto& b : bad_cases) {
    auto r = parse_checkpoint(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_TRUE(r.error().message().starts_with(b.starts_with)) << r.error().message();
  }
  // The outer object is as strict as the inner one: a second member beside "checkpoint" is
  // refused.
  EXPECT_FALSE(parse_checkpoint_event(R"({"checkpoint":)" + checkpoint_json(c) + R"(,"x":1})"));
}

TEST(RecordRead, StrictAndRawEvent) {
  const std::string prev = hex_lower(GENESIS);
  // The event must come back as the exact bytes between its braces, inner spaces included and
  // outer ones dropped. The hash covers those bytes, so an event parsed and written again would no
  // longer match it.
  auto r = parse_record(R"({"seq":3,"prev":")" + prev + R"(","hash":")" + prev +
                        R"(","event": { "a" : [1, 2] } })");
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(r->seq, 3u);
  EXPECT_EQ(r->event, R"({ "a" : [1, 2] })");

  // The array form is read by position. "p" and "h" pass as prev and hash, so parse_record does
  // not check that they are hex.
  r = parse_record(R"([3,"p","h",{"x":1}])");
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(r->event, R"({"x":1})");

  struct Bad {
    std::string text;
    std::string starts_with;
  } bad[] = {
      {R"({"seq":3,"prev":"p","hash":"h","event":{},"more":1})",
       "unknown field `more`, expected one of `seq`, `prev`, `hash`, `event`"},
      {R"({"seq":3,"seq":3,"prev":"p","hash":"h","event":{}})", "duplicate field `seq`"},
      {R"({"seq":3,"prev":"p","event":{}})", "missing field `hash`"},
      {R"({"seq":3,"prev":"p","hash":"h","event":{}} {})", "trailing characters"},
  };
  for (const auto& b : bad) {
    auto e = parse_record(b.text);
    ASSERT_FALSE(e) << b.text;
    EXPECT_TRUE(e.error().message().starts_with(b.starts_with)) << e.error().message();
  }
}

TEST(Files, Names) {
  namespace fs = std::filesystem;
  // The last extension gives way to .base.json, and a name without one simply gains it. Archive
  // numbers are padded to 20 digits, the width of the largest uint64_t, so names of padded
  // archives sort in numeric order.
  EXPECT_EQ(base_path("data/events.log"), fs::path("data/events.base.json"));
  EXPECT_EQ(base_path("log"), fs::path("log.base.json"));
  EXPECT_EQ(temp_base_path("data/events.log"), fs::path("data/events.base.json.tmp"));
  EXPECT_EQ(archive_path("data/events.log", 4096), fs::path("data/events.log.00000000000000004096"));
  EXPECT_EQ(archive_path("events.log", 7), fs::path("events.log.00000000000000000007"));
  EXPECT_EQ(log_dir("events.log"), fs::path("."));
  // The byte 0xff never occurs in UTF-8, so no archive name can be built from this path.
  auto bad = archive_path("data/bad\xff", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "active log path has no UTF-8 file name");
}

TEST(Files, ArchivesListsRegularNumberedFilesOnly) {
  namespace fs = std::filesystem;
  // Bad suffixes are a sign, a trailing letter, no digits at all, and twenty nines, which exceed a
  // uint64_t. The directory, link and FIFO made below have good numbers, so only their file type
  // keeps them out.
  TempDir dir;
  const fs::path active = dir / "events.log";
  for (const char* name : {"events.log.00000000000000000100", "events.log.7", "events.log.",
                           "events.log.+7", "events.log.7a", "events.log.base",
                           "events.log.99999999999999999999", "events.log", "other.log.5"})
    write_file(dir / name, "");
  fs::create_directory(dir / "events.log.9");
  fs::create_symlink(dir / "events.log.7", dir / "events.log.8");
  ::mkfifo((dir / "events.log.11").c_str(), 0600);
  auto a = archives(active);
  ASSERT_TRUE(a) << a.error().one_line();
  // Unpadded numbers count too, and the order is numeric: 7 comes before 100, although by name the
  // padded 100 would sort first.
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0], (Archive{7, dir / "events.log.7"}));
  EXPECT_EQ((*a)[1], (Archive{100, dir / "events.log.00000000000000000100"}));

  // A missing directory means no archives, not an error.
  auto none = archives(dir / "missing" / "events.log");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Files, LoadBase) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path active = dir / "events.log";
  const fs::path base = dir / "events.base.json";
  const Checkpoint c{100, hex_lower(GENESIS), 5};

  // A missing base file is a success holding an empty optional, which callers must tell apart from
  // a failure.
  auto absent = load_base(active);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  std::string exact = checkpoint_json(c);
  // Padded with spaces to exactly 4096 bytes, the largest size that is read. One more space, in
  // the first case below, makes the file refused.
  exact.resize(4096, ' ');
  write_file(base, exact);
  auto read = load_base(active);
  ASSERT_TRUE(read) << read.error().one_line();
  EXPECT_EQ(*read, c);

  // What is not a regular file of fitting size is "not a checkpoint file", even a link to a valid
  // one. Text that does not parse is "corrupt". The last case parses, but its head "00" is one
  // byte instead of 32, so it fails on the head.
  struct Case {
    std::function<void()> make;
    std::string message;
  } cases[] = {
      {[&] { write_file(base, exact + " "); }, base.string() + " is not a checkpoint file (tampered)"},
      {[&] {
         write_file(dir / "real.json", checkpoint_json(c));
         fs::create_symlink(dir / "real.json", base);
       },
       base.string() + " is not a checkpoint file (tampered)"},
      {[&] { fs::create_directory(base); }, base.string() + " is not a checkpoint file (tampered)"},
      {[&] { write_file(base, R"({"seq":1,"head":"00","pruned_at":1,"x":2})"); },
       base.string() + " is corrupt (tampered)"},
      {[&] { write_file(base, R"({"seq":1,"head":"00"})"); },
       base.string() + " is corrupt (tampered)"},
      {[&] { write_file(base, R"({"seq":1,"head":"00","pruned_at":1})"); }, "checkpoint head"},
  };
  for (auto& k : cases) {
    // Each case needs the name free, since a link or directory cannot be created over an existing
    // file. For a link, only the link itself is removed.
    fs::remove_all(base);
    k.make();
    auto r = load_base(active);
    ASSERT_FALSE(r) << k.message;
    EXPECT_EQ(r.error().message(), k.message);
  }
}

}  // namespace
}  // namespace ostrem_log

namespace ostrem_log {
namespace {

// The fast reading of writer-form lines agrees with the strict reader on every line it takes,
// and leaves every other line to it.
TEST(RecordRead, CanonicalFastPathAgreesWithTheStrictReader) {
  const std::string h = hex_lower(GENESIS);
  // The text up to and including the 7 is eight characters long, so pre.substr(7 + 1) starts at
  // the comma after the number, and the cases below can put another seq in front of it. The values
  // 18446744073709551615 and 18446744073709551616 are the largest uint64_t and one more.
  const std::string pre = "{\"seq\":7,\"prev\":\"" + h + "\",\"hash\":\"" + h + "\",\"event\":";
  // In the nesting cases the record, the event object and the outer array make three levels. With
  // 125 inner arrays that is 128, which the fast path takes; with 126 it is 129, which it leaves
  // to the strict reader.
  struct Case {
    std::string line;
    bool fast;  // taken by the fast path
  } cases[] = {
      {pre + R"({"ts":1,"a":[1,-2,3.5e3,true,false,null,"\u00e9\n"]}})", true},
      {pre + R"({"x":{}} )" + "}\r\n", true},
      {pre + "{} }", true},
      {pre + "[1,2]}", true},  // a record; the verifier refuses the event form itself
      {pre + "\"s\"}", true},
      {"{\"seq\":18446744073709551615" + pre.substr(7 + 1) + "{}}", true},
      {"{\"seq\":18446744073709551616" + pre.substr(7 + 1) + "{}}", false},
      {"{\"seq\":07" + pre.substr(7 + 1) + "{}}", false},
      {"{\"seq\":-7" + pre.substr(7 + 1) + "{}}", false},
      {"{\"seq\":7.0" + pre.substr(7 + 1) + "{}}", false},
      {pre + " {}}", false},
      {pre + "{}", false},
      {pre + "{}}}", false},
      {pre + "{},\"x\":1}", false},
      {pre + "{\"a\":\"\\udc00\"}}", false},
      {pre + "{\"a\":\"\\ud800\"}}", false},
      {pre + std::string("{\"a\":\"x\0y\"}}", 11), false},
      {pre + "{\"a\":1e999}}", false},
      {pre + "{\"a\":[" + std::string(125, '[') + std::string(125, ']') + "]}}", true},
      {pre + "{\"a\":[" + std::string(126, '[') + std::string(126, ']') + "]}}", false},
      {"{\"seq\":7,\"prev\":\"" + h.substr(1) + "g\",\"hash\":\"" + h + "\",\"event\":{}}", false},
      {"{\"seq\":7, \"prev\":\"" + h + "\",\"hash\":\"" + h + "\",\"event\":{}}", false},
      {"{\"prev\":\"" + h + "\",\"seq\":7,\"hash\":\"" + h + "\",\"event\":{}}", false},
  };
  for (const auto& c : cases) {
    auto fast = canonical_record(c.line);
    auto tree = parse_record_tree(c.line);
    // The message skips the part the lines share and shows the end of the hash and the event. Each
    // line must be at least 150 characters long, or substr throws.
    EXPECT_EQ(fast.has_value(), c.fast) << c.line.substr(150);
    // Taking a line obliges the fast path to give the same four fields as the tree. Declining one
    // says nothing about whether it is a record.
    if (fast) {
      ASSERT_TRUE(tree) << c.line.substr(150) << ": " << tree.error().one_line();
      EXPECT_EQ(fast->seq, tree->seq);
      EXPECT_EQ(fast->prev, tree->prev);
      EXPECT_EQ(fast->hash, tree->hash);
      EXPECT_EQ(fast->event, tree->event);
    }
    // Whichever path answers, parse_record must give the strict reader's verdict and values.
    auto either = parse_record(c.line);
    EXPECT_EQ(either.has_value(), tree.has_value()) << c.line.substr(150);
    if (either && tree) {
      EXPECT_EQ(*either, *tree);
    }
  }
}

}  // namespace
}  // namespace ostrem_log
