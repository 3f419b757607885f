/*
 * Checks start-up trust from the smallest rule to the whole sequence: mode and owner verdicts,
 * reader-group vetting, anchor loading, and bootstrap with its refusals and first reconciliation.
 * The group tests replace the account databases with lambdas, apart from one that asks the real
 * system. The loading and start-up tests build real files in temporary directories, with Host
 * supplying a data directory, an empty trust directory and a fixed clock. Most refusals are
 * compared with their full text, so rewording a message in the enforcer means changing it here
 * too.
 */
#include "enforcer/anchors.hpp"

#include <sys/stat.h>

#include <cctype>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "connector/test_support.hpp"
#include "core/signed_test_util.hpp"
#include "platform/hex.hpp"
#include "platform/log.hpp"

namespace ostrem_enforcer::anchors {
namespace {

// Runs the verdict on bare numbers, which allows foreign owners to be tried without the right to
// change a file's owner.
TEST(TrustworthyMeta, RefusesWritableOrForeignTrustFiles) {
  struct Case {
    mode_t mode;
    uid_t owner;
    uid_t euid;
    std::string error;  // empty: accepted
  };
  // The modes carry file type bits as stat reports them, 040000 for a directory and 0100000 for a
  // regular file, to show that these do not disturb the mask. 0775 fails on the group bit and 0602
  // on the bit for others. The last two rows keep the owner and change the process uid, which must
  // appear in the message.
  const Case cases[] = {
      {040755, 0, 0, ""},
      {0100644, 0, 501, ""},
      {0100600, 501, 501, ""},
      {040775, 0, 0, "/t is group/world-writable; refusing (trust root must not be tamperable)"},
      {0100602, 0, 0, "/t is group/world-writable; refusing (trust root must not be tamperable)"},
      {040755, 1234, 0, "/t is owned by uid 1234, not root or this process (uid 0); refusing"},
      {040755, 1234, 501, "/t is owned by uid 1234, not root or this process (uid 501); refusing"},
  };
  for (const auto& c : cases) {
    auto r = trustworthy_meta(c.mode, c.owner, "/t", c.euid);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Answers with the same gid whatever name is asked for, and nullopt plays the absent group. Both
// lambdas hold copies, so the result outlives the arguments.
Databases fake(std::optional<uint32_t> gid, std::vector<Account> accounts) {
  return {[gid](const std::string&) -> ostrem_platform::Result<std::optional<uint32_t>> {
            return gid;
          },
          [accounts] { return accounts; }};
}

// Varies one reason for refusal at a time around group 700.
TEST(ReaderGroup, OnlyADedicatedGroupIsAccepted) {
  // Has 700 as its primary group and would count as a member if uid 0 were not left out.
  const Account root{"root", 0, 700, {700}};
  const Account svc{"_fwd", 250, 700, {700}};
  const Account svc2{"_fwd2", 260, 700, {700}};
  // Differs from the service accounts by a uid of 501, which is over the limit of 500 and enough
  // to refuse it as the sole member.
  const Account human{"alice", 501, 700, {700}};
  // Belongs to 700 through the group list alone, its primary group being 20.
  const Account supp{"bob", 502, 20, {20, 700}};
  // Has no tie to 700, so its uid of 503 must not matter.
  const Account other{"carol", 503, 20, {20}};
  struct Case {
    const char* name;
    uint32_t gid;
    std::vector<Account> accounts;
    std::string members;  // "-" when accepted
  };
  // Gid 0 comes with no accounts, so the number alone causes the refusal and the member list is
  // empty. The last rows give accounts out of order to pin the message: names are sorted, and
  // primary members come before supplementary ones, as in "_fwd, bob".
  const std::vector<Case> cases = {
      {"no members", 700, {root, other}, "-"},
      {"one service account", 700, {svc, other, root}, "-"},
      {"gid 0", 0, {}, ""},
      {"two primary members", 700, {svc2, svc}, "_fwd, _fwd2"},
      {"a human primary member", 700, {human}, "alice"},
      {"a supplementary member", 700, {supp, svc}, "_fwd, bob"},
  };
  for (const auto& c : cases) {
    // Puts the row's name into a failure report, since the assertions are shared by all rows.
    SCOPED_TRACE(c.name);
    auto r = vet_reader_group("fwd", fake(c.gid, c.accounts));
    if (c.members == "-") {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.gid);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "--reader-group fwd: gid " + std::to_string(c.gid) +
                    " is not a dedicated group (members: " + c.members +
                    "); use one such as _ostremfwd; refusing to start");
    }
  }
}

// Separates the three ways a name can fail before membership is looked at: unknown, lookup error
// and unusable text.
TEST(ReaderGroup, LookupFailures) {
  auto none = vet_reader_group("ghost", fake(std::nullopt, {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "--reader-group ghost: no such group; refusing to start");

  // Makes the lookup itself fail, as opposed to finding nothing.
  Databases broken{[](const std::string&) -> ostrem_platform::Result<std::optional<uint32_t>> {
                     return std::unexpected(ostrem_platform::Error::os(EIO));
                   },
                   [] { return std::vector<Account>(); }};
  auto failed = vet_reader_group("g", broken);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "--reader-group g: group lookup failed");
  // The added context must replace the outer text without losing the system error code beneath it.
  EXPECT_EQ(failed.error().os_code(), EIO);

  // The explicit length of 3 keeps the bytes after the NUL. Gid 1 without members would be
  // accepted, so the refusal can come only from the check of the name.
  auto nul = vet_reader_group(std::string("a\0b", 3), fake(1, {}));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "group name contains NUL");
}

// Goes through the real databases by way of the default argument, so it holds only what is true on
// an ordinary host.
TEST(ReaderGroup, SystemDatabases) {
  auto none = vet_reader_group("ostrem-no-such-group-here");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "--reader-group ostrem-no-such-group-here: no such group; refusing to start");
  auto root = vet_reader_group("root");
  ASSERT_FALSE(root);
  // Compares the beginning alone because the members listed after it depend on the machine.
  EXPECT_TRUE(root.error().message().starts_with("--reader-group root: gid 0 is not a dedicated"))
      << root.error().message();
}

}  // namespace
}  // namespace ostrem_enforcer::anchors

// ---- trust-anchor loading and start-up

namespace ostrem_enforcer {
namespace {

namespace log = ostrem_platform::log;
namespace sd = ostrem_core::signed_doc;
using ostrem_testing::TempDir;
using ostrem_testing::write_file;
using sd::test_util::Signer;

// Gives the raw key in the form a "*.pub" file stores it, not as hexadecimal.
std::string key_bytes(const Signer& s) { return std::string(s.key.begin(), s.key.end()); }

// A data directory with a trust directory holding `count` keys (seeds 1..count).
struct Host {
  TempDir tmp;
  Common options;
  Environment env;

  // The trust directory gets an explicit 0755, because a loose umask could leave it group-writable
  // and make each start fail for the wrong reason. The inbox is named but not created.
  Host() {
    options.data = tmp / "data";
    options.inbox = tmp / "inbox";
    std::filesystem::create_directories(trust());
    ::chmod(trust().c_str(), 0755);
    // Environment reads the real OSTREM_ANCHORS by default, and a value set on the developer's
    // machine would supply anchors that the tests expect to be absent.
    env.anchors_var.reset();
    // A fixed time lets a later test compare the reconciliation's clock exactly.
    env.now = [] { return int64_t{1750000000}; };
  }
  std::filesystem::path trust() const { return tmp / "data" / "trust"; }
  // Sets the mode with chmod after writing, since the umask could otherwise strip the group write
  // bit that a case such as 0664 relies on.
  void add_key(const std::string& name, uint8_t seed, mode_t mode = 0644) {
    write_file(trust() / name, key_bytes(Signer(seed)));
    ::chmod((trust() / name).c_str(), mode);
  }
};

// Reduces a start to one string: "started" on success, otherwise the outermost message without its
// causes.
std::string refusal(const Host& h) {
  auto ctx = bootstrap(h.options, h.env);
  return ctx ? std::string("started") : ctx.error().message();
}

// Puts two good keys among many bad ones to show that a faulty file costs its own key and nothing
// else.
TEST(AnchorsLoad, KeyFilesAndCapabilities) {
  Host h;
  h.add_key("a.pub", 1);
  // The inner dot checks that its capabilities are looked up as "b.x.caps".
  h.add_key("b.x.pub", 2);
  write_file(h.trust() / "b.x.caps", R"({"kinds": ["policy"], "max_mode": "audit"})");
  h.add_key(".pub", 3);         // no extension: ignored
  h.add_key("c.PUB", 4);        // not "pub": ignored
  h.add_key("short.pub", 5);
  // Replaces the valid key just written, so the length is what is wrong: 31 bytes here and 33
  // below, one to either side of 32.
  write_file(h.trust() / "short.pub", std::string(31, 'x'));
  h.add_key("long.pub", 6);
  write_file(h.trust() / "long.pub", std::string(33, 'x'));
  h.add_key("gw.pub", 7, 0664);
  // The target is a good key that loads under its own name, so the link itself is what gets
  // refused.
  std::filesystem::create_symlink(h.trust() / "a.pub", h.trust() / "link.pub");
  // Stands for names that match but are not regular files; it must be reported, not waited on for
  // data.
  ASSERT_EQ(::mkfifo((h.trust() / "fifo.pub").c_str(), 0644), 0);
  h.add_key("badcaps.pub", 8);
  // A plain string where a list is expected fails to parse, and the valid key beside it must be
  // dropped, not loaded without limits.
  write_file(h.trust() / "badcaps.caps", R"({"kinds": "policy"})");
  h.add_key("bigcaps.pub", 9);
  // Two braces and 4095 spaces make 4097 bytes, one over the limit, in what is otherwise valid
  // JSON.
  write_file(h.trust() / "bigcaps.caps", "{}" + std::string(4095, ' '));
  h.add_key("gwcaps.pub", 10);
  // The content is acceptable and the key file is sound, so the mode of 0666 set next is the sole
  // reason for refusal.
  write_file(h.trust() / "gwcaps.caps", "{}");
  ::chmod((h.trust() / "gwcaps.caps").c_str(), 0666);

  log::ScopedCapture capture;
  // Passing the real uid makes the files just created count as the process's own, whoever runs the
  // test.
  auto anchors = anchors::load(h.trust(), std::nullopt, ::geteuid());
  ASSERT_TRUE(anchors) << anchors.error().one_line();
  ASSERT_EQ(anchors->size(), 2u);
  // Keyed by file name because the directory lists its entries in no fixed order. Comparing the
  // whole map also proves that ".pub" and "c.PUB" are ignored without a warning.
  std::map<std::string, std::string> skipped;
  for (const auto& e : capture.sink().with_message("skipping anchor"))
    skipped[std::filesystem::path(*e.field("path")).filename().string()] = *e.field("error");
  const auto t = h.trust().string();
  EXPECT_EQ(skipped, (std::map<std::string, std::string>{
                         {"short.pub", "public key must be 32 bytes, got 31"},
                         {"long.pub", "public key must be 32 bytes, got 33"},
                         {"gw.pub", t + "/gw.pub is group/world-writable; refusing (trust root "
                                        "must not be tamperable)"},
                         {"link.pub", "open " + t + "/link.pub"},
                         {"fifo.pub", t + "/fifo.pub is not a regular file"},
                         {"badcaps.pub", "parse " + t + "/badcaps.caps"},
                         {"bigcaps.pub", t + "/bigcaps.caps is over 4096 bytes"},
                         {"gwcaps.pub", t + "/gwcaps.caps is group/world-writable; refusing "
                                            "(trust root must not be tamperable)"},
                     }));
  auto scoped = capture.sink().with_message("scoped anchor");
  ASSERT_EQ(scoped.size(), 1u);
  EXPECT_EQ(*scoped[0].field("caps"), "AnchorCaps { kinds: Some([Policy]), max_mode: Some(Audit) }");
  // Anchors arrive in listing order, so they are told apart by key and not by position.
  for (const auto& a : *anchors) {
    if (a.key == Signer(2).key) {
      EXPECT_TRUE(a.caps.kinds);
    } else {
      EXPECT_EQ(a.key, Signer(1).key);
      EXPECT_EQ(a.caps, ostrem_core::trust::AnchorCaps{});
    }
  }
}

TEST(AnchorsLoad, AtMostThirtyTwoAnchors) {
  Host h;
  // Forty seeds exceed the cap by eight. Which 32 are kept depends on the listing order, so the
  // number is checked and not the keys.
  for (int i = 1; i <= 40; ++i) h.add_key(fmt::format("k{}.pub", i), static_cast<uint8_t>(i));
  h.add_key("dup.pub", 1);  // a duplicate merges and does not count twice
  log::ScopedCapture capture;
  // Seed 99 is outside 1 to 40, so this key would be a new anchor; with the set already full it
  // must be turned away.
  auto anchors = anchors::load(h.trust(), ostrem_platform::hex_encode(Signer(99).key), 1000);
  ASSERT_TRUE(anchors);
  EXPECT_EQ(anchors->size(), 32u);
  auto cap = capture.sink().with_message("anchor cap reached; ignoring the rest");
  ASSERT_EQ(cap.size(), 2u);  // once for the directory, once for the environment
  EXPECT_EQ(*cap[0].field("max"), "32");
}

// The trust directory does not exist here, so anything loaded came from the variable.
TEST(AnchorsLoad, EnvironmentEntries) {
  TempDir tmp;
  const std::string good = ostrem_platform::hex_encode(Signer(5).key);
  // Capital digits must decode to the same key as the small ones hex_encode gives.
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  {
    log::ScopedCapture capture;
    // Covers surrounding spaces, an empty piece, a malformed piece and a trailing comma in one
    // value. One anchor and one warning must result, as blank pieces are passed over silently.
    auto a = anchors::load(tmp / "none", "  " + upper + " ,, zz ,", 1000);
    ASSERT_TRUE(a) << a.error().one_line();
    ASSERT_EQ(a->size(), 1u);
    EXPECT_EQ(a->anchors()[0].key, Signer(5).key);
    EXPECT_EQ(capture.sink().with_message("skipping malformed OSTREM_ANCHORS entry").size(), 1u);
  }
  {
    // A root daemon ignores the variable, even empty, with one warning.
    log::ScopedCapture capture;
    auto a = anchors::load(tmp / "none", good, 0);
    // The key was valid, so failing with no anchors shows that it was really left out and not
    // merely warned about.
    ASSERT_FALSE(a);
    EXPECT_EQ(capture.sink()
                  .with_message("ignoring OSTREM_ANCHORS: refused for a root daemon (use the trust "
                                "dir)")
                  .size(),
              1u);
  }
  {
    // Text that is not valid UTF-8 is set aside as a whole before it is split, which leaves no
    // anchor.
    auto a = anchors::load(tmp / "none", std::string("\xff") + good, 1000);  // not UTF-8
    ASSERT_FALSE(a);
  }
}

// A trust directory that is there but is no directory, or cannot be reached, is skipped as a
// missing one is; the refusal keeps its text and names the cause.
TEST(Bootstrap, NoAnchorsNamesWhyTheTrustDirectoryWasSkipped) {
  // Returns what lies beneath the outer message, which refusal leaves out.
  auto causes = [](const Host& h) {
    auto ctx = bootstrap(h.options, h.env);
    return ctx ? std::vector<std::string>{"started"} : ctx.error().causes();
  };
  // The trust directory is given in all three cases, so the data directory is never blamed and the
  // outer text stays that of the anchors.
  Host h;
  write_file(h.tmp / "file", "x");
  h.options.trust_dir = h.tmp / "file";
  EXPECT_EQ(refusal(h), "no trust anchors (embed BUILTIN_ANCHORS, place *.pub in " +
                            (h.tmp / "file").string() + ", or set OSTREM_ANCHORS)");
  EXPECT_EQ(causes(h), std::vector<std::string>{(h.tmp / "file").string() + " is not a directory"});
  // Going through a file gives ENOTDIR and not ENOENT, so this path is not treated as merely
  // missing and the stat error is kept.
  h.options.trust_dir = h.tmp / "file" / "trust";  // a data directory that is a file
  EXPECT_EQ(causes(h), (std::vector<std::string>{"stat " + (h.tmp / "file" / "trust").string(),
                                                 "Not a directory (os error 20)"}));
  h.options.trust_dir = h.tmp / "missing";
  EXPECT_EQ(causes(h), std::vector<std::string>{}) << "a missing directory needs no cause";
}

// Without anchors, a data directory that is not there (or not a directory) is said first: the
// likelier mistake is the --data path. The anchors' line stays, as the cause, and alone for a
// data directory that is there, or when the trust directory was given.
TEST(Bootstrap, NoAnchorsSaysFirstThatTheDataDirectoryIsNotThere) {
  Host h;
  write_file(h.tmp / "file", "x");
  // Builds the anchors' message for a given path, which appears in the chain either first or as a
  // cause.
  auto anchors_line = [](const std::filesystem::path& trust) {
    return "no trust anchors (embed BUILTIN_ANCHORS, place *.pub in " + trust.string() +
           ", or set OSTREM_ANCHORS)";
  };
  // With "nosuch" the trust path gives ENOENT and adds no cause, so the chain has two entries.
  // With "file" it gives ENOTDIR, and the stat error and its system text bring it to four. The
  // last row repeats the missing data directory with a trust directory given, where it must go
  // unmentioned.
  struct Case {
    std::filesystem::path data;
    std::optional<std::filesystem::path> trust_dir;
    std::vector<std::string> chain;  // the message first, then every cause
  } cases[] = {
      {h.tmp / "nosuch",
       std::nullopt,
       {"data dir " + (h.tmp / "nosuch").string() + " does not exist",
        anchors_line(h.tmp / "nosuch" / "trust")}},
      {h.tmp / "file",
       std::nullopt,
       {"data dir " + (h.tmp / "file").string() + " is not a directory",
        anchors_line(h.tmp / "file" / "trust"), "stat " + (h.tmp / "file" / "trust").string(),
        "Not a directory (os error 20)"}},
      {h.tmp / "data", std::nullopt, {anchors_line(h.trust())}},
      {h.tmp / "nosuch", h.tmp / "given", {anchors_line(h.tmp / "given")}},
  };
  for (const auto& c : cases) {
    h.options.data = c.data;
    h.options.trust_dir = c.trust_dir;
    auto ctx = bootstrap(h.options, h.env);
    ASSERT_FALSE(ctx) << c.data;
    EXPECT_EQ(ctx.error().chain(), c.chain) << c.data;
  }
  // A refused start must not create the mistyped paths, or the next attempt would report something
  // else.
  EXPECT_FALSE(std::filesystem::exists(h.tmp / "nosuch"));
  EXPECT_FALSE(std::filesystem::exists(h.tmp / "given"));
}

TEST(Bootstrap, RefusalsBeforeTheStore) {
  {
    // An empty trust directory gets the same message as a missing one, with the path following the
    // option when it is given.
    Host h;
    EXPECT_EQ(refusal(h), "no trust anchors (embed BUILTIN_ANCHORS, place *.pub in " +
                              h.trust().string() + ", or set OSTREM_ANCHORS)");
    h.options.trust_dir = h.tmp / "given";
    EXPECT_EQ(refusal(h), "no trust anchors (embed BUILTIN_ANCHORS, place *.pub in " +
                              (h.tmp / "given").string() + ", or set OSTREM_ANCHORS)");
  }
  {
    // A valid key inside does not help: the directory's own mode is judged before its entries are
    // read.
    Host h;
    h.add_key("a.pub", 1);
    ::chmod(h.trust().c_str(), 0775);
    EXPECT_EQ(refusal(h), h.trust().string() + " is group/world-writable; refusing (trust root "
                                               "must not be tamperable)");
  }
  // Giving a directory to another user normally takes root, so the case is left out for other
  // users.
  if (::geteuid() == 0) {
    Host h;
    h.add_key("a.pub", 1);
    ASSERT_EQ(::chown(h.trust().c_str(), 1234, 0), 0);
    EXPECT_EQ(refusal(h), h.trust().string() +
                              " is owned by uid 1234, not root or this process (uid 0); refusing");
  }
  {
    // The target and its key would both be accepted, which leaves the link as the one thing to
    // refuse.
    Host h;
    std::filesystem::create_directories(h.tmp / "real");
    ::chmod((h.tmp / "real").c_str(), 0755);
    write_file(h.tmp / "real" / "a.pub", key_bytes(Signer(1)));
    h.options.trust_dir = h.tmp / "link";
    std::filesystem::create_directory_symlink(h.tmp / "real", h.tmp / "link");
    EXPECT_EQ(refusal(h), (h.tmp / "link").string() + " is a symlink; refusing");
    // A link to nothing is skipped silently: then there are no anchors.
    std::filesystem::remove(h.tmp / "link");
    std::filesystem::create_directory_symlink(h.tmp / "nothing", h.tmp / "link");
    EXPECT_TRUE(refusal(h).starts_with("no trust anchors")) << refusal(h);
  }
  {
    // Needs a valid key because anchors are loaded first and their absence would hide the group's
    // refusal.
    Host h;
    h.add_key("a.pub", 1);
    h.options.reader_group = "ghost";
    h.env.databases = {
        [](const std::string&) -> ostrem_platform::Result<std::optional<uint32_t>> {
          return std::nullopt;
        },
        [] { return std::vector<anchors::Account>(); }};
    EXPECT_EQ(refusal(h), "--reader-group ghost: no such group; refusing to start");
    // The group now exists, but uid 501 is its primary member, which leads to the second kind of
    // refusal.
    h.env.databases.group_id =
        [](const std::string&) -> ostrem_platform::Result<std::optional<uint32_t>> { return 700; };
    h.env.databases.accounts = [] {
      return std::vector<anchors::Account>{{"alice", 501, 700, {700}}};
    };
    h.options.reader_group = "staff";
    EXPECT_EQ(refusal(h), "--reader-group staff: gid 700 is not a dedicated group (members: "
                          "alice); use one such as _ostremfwd; refusing to start");
    EXPECT_FALSE(std::filesystem::exists(h.tmp / "data" / "state"));  // nothing written yet
  }
}

// Anchors are in order in these cases, so the start gets as far as the store, which must refuse
// state it cannot vouch for.
TEST(Bootstrap, RefusalsOfTheStore) {
  const std::string missing_tail =
      " is missing but sealed caches or the event log exist; refusing to start (fail-closed) - "
      "the rollback and log-truncation floors cannot be rebuilt, investigate tampering";
  {
    // A policy file with no replay.json beside it means earlier state was lost, so the store may
    // not begin afresh.
    Host h;
    h.add_key("a.pub", 1);
    std::filesystem::create_directories(h.tmp / "data" / "state");
    write_file(h.tmp / "data" / "state" / "policy.ozb", "x");
    EXPECT_EQ(refusal(h), "state file " + (h.tmp / "data" / "state" / "replay.json").string() +
                              missing_tail);
  }
  {
    Host h;
    h.add_key("a.pub", 1);
    // Even an empty event log is evidence of an earlier run; here the state directory does not
    // exist at all.
    write_file(h.tmp / "data" / "events.log", "");
    EXPECT_EQ(refusal(h), "state file " + (h.tmp / "data" / "state" / "replay.json").string() +
                              missing_tail);
  }
  {
    Host h;
    h.add_key("a.pub", 1);
    std::filesystem::create_directories(h.tmp / "data" / "state");
    // Cut-off JSON must be reported as corrupt and not treated like an absent file.
    write_file(h.tmp / "data" / "state" / "replay.json", "{");
    const std::string r = refusal(h);
    // The text in the brackets comes from the parse failure, so the comparison stops before it.
    EXPECT_TRUE(r.starts_with("state file " + (h.tmp / "data" / "state" / "replay.json").string() +
                              " is corrupt (")) << r;
  }
}

TEST(Bootstrap, ASecondProcessIsRefusedWhileTheFirstHoldsTheLock) {
  Host h;
  h.add_key("a.pub", 1);
  // Must stay alive to the end of the test, because the store inside it holds the lock the child
  // runs into.
  auto first = bootstrap(h.options, h.env);
  ASSERT_TRUE(first) << first.error().one_line();
  EXPECT_FALSE(first->egresses);
  EXPECT_EQ(first->connector.dir, h.options.inbox);
  EXPECT_EQ(first->in_force.now, 1750000000);
  const std::string want = (h.tmp / "data" / "state" / "lock").string() +
                           " is held by another ostrem-enforcer process; refusing a second "
                           "writer (for a read-only view use `ostrem-ctl status --data <dir>`)";
  // The refusal is about another process, hence the child. It reports through its exit status, 0
  // for the expected message, since an assertion failing there would not reach this process.
  EXPECT_EQ(ostrem_testing::in_child([&] { return refusal(h) == want ? 0 : 1; }), 0);
}

// Follows one signed policy from the inbox through the first reconciliation to the store.
TEST(Bootstrap, AdoptsTheOfferWaitingInTheInbox) {
  Host h;
  h.add_key("a.pub", 1);
  // Host only sets the path, so the directory has to be made before an offer can be placed in it.
  std::filesystem::create_directories(h.options.inbox);
  auto policy = sd::test_util::sample_policy(ostrem_core::policy::Mode::Audit);
  // Without an end date the result does not hang on how the fixed clock compares with the sample.
  policy.not_after.reset();
  auto payload = sd::encode_payload(policy);
  ASSERT_TRUE(payload);
  // Seed 1 is the one behind a.pub, so the signature matches a loaded anchor. The policy is
  // encoded first, then sealed, and the sealed form is encoded again for the file.
  auto bytes = sd::encode_payload(Signer(1).seal(sd::kPolicyTag, *payload));
  ASSERT_TRUE(bytes);
  write_file(h.options.inbox / "policy.ozb", std::string(bytes->begin(), bytes->end()));
  auto ctx = bootstrap(h.options, h.env);
  ASSERT_TRUE(ctx) << ctx.error().one_line();
  ASSERT_TRUE(ctx->in_force.policy);
  EXPECT_EQ(ctx->in_force.policy->version, policy.version);
  // Adoption must also raise the stored floor to this version, which is what a later rollback
  // would be measured against.
  EXPECT_EQ(ctx->store.floor(ostrem_core::replay::DocKind::Policy), policy.version);
}

}  // namespace
}  // namespace ostrem_enforcer
