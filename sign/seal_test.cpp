/*
 * Runs the three sealing commands against real files in a temporary directory and checks the
 * bundles, messages and side effects they leave. Sealer supplies a key, an input path and an
 * output path for each scenario; its methods write the document and call the command. Successful
 * bundles are decoded again and their signatures verified through the core library with the public
 * key from the fixture. Refusals are compared by exact message, often with a check that no output
 * appeared, so the order of the checks is pinned as well as their wording.
 */
#include "sign/seal.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/package.hpp"
#include "core/release.hpp"
#include "core/signed.hpp"
#include "core/trust.hpp"
#include "platform/hex.hpp"
#include "sign/test_support.hpp"

namespace ostrem_sign {
namespace {

namespace sd = ostrem_core::signed_doc;
using test::read;
using test::TempDir;
using test::write;

// Passes the policy checks as it stands: the default is deny and the one allow rule is limited to
// a path pattern. Tests that need a policy to reach the key and output steps start from it.
constexpr std::string_view kGoodPolicy = R"({
  "schema": 1, "policy_id": "corp", "version": 7, "issued_at": 1700000000, "not_after": null,
  "mode": "enforce", "default_decision": "deny",
  "rules": [{"id": "tools", "action": "allow", "match": {"path": "/usr/bin/*"}, "surface": "exec"}]
})";

// Braces are doubled because the text is a format string. The rules go inside the array brackets,
// so an empty argument gives an empty list and several rules must bring their own commas.
std::string policy_with(std::string_view schema, std::string_view decision,
                        std::string_view rules) {
  return fmt::format(R"({{"schema": {}, "policy_id": "p", "version": 1, "issued_at": 0,
    "mode": "audit", "default_decision": "{}", "rules": [{}]}})",
                     schema, decision, rules);
}

// The window text is placed directly after the artifact_bytes value, so a non-empty one must begin
// with a comma. The digest is a JSON array of the 32 numbers 0 to 31, not a hex string.
std::string descriptor(std::string_view os, std::string_view arch, uint64_t bytes,
                       std::string_view window = "", int schema = 1) {
  std::string digest = "[";
  for (int i = 0; i < 32; ++i) digest += fmt::format("{}{}", i ? "," : "", i);
  digest += "]";
  return fmt::format(
      R"({{"schema": {}, "package_id": "agent", "version": 5, "agent_version": "1.4.0",
    "platform": {{"os": "{}", "arch": "{}"}}, "artifact_sha256": {}, "artifact_bytes": {}{}}})",
      schema, os, arch, digest, bytes, window);
}

// Member order matters: the paths are built from dir, and the initializer of public_key writes the
// key file at the path held in key, so dir and key must come first. Since out and err are appended
// to, a second call on one Sealer adds to the text of the first.
struct Sealer {
  TempDir dir;
  std::filesystem::path key = dir / "signing.key";
  std::filesystem::path input = dir / "doc.json";
  std::filesystem::path output = dir / "out.ozb";
  std::array<uint8_t, 32> public_key = test::write_key(key, 7);
  std::string out, err;

  ostrem_platform::Result<void> policy(std::string_view text) {
    write(input, text);
    return seal_policy({key, input, output}, {out, err});
  }
  ostrem_platform::Result<void> update(std::string_view text) {
    write(input, text);
    return seal_update({key, input, output}, {out, err});
  }
  ostrem_platform::Result<void> release(std::string_view text, std::string version = "0.0.2",
                                        int64_t now = 1750000000) {
    write(input, text);
    cli::Release r;
    r.key = key;
    r.input = input;
    r.output = output;
    r.version = std::move(version);
    // The clock is replaced by one that returns the given number, which keeps issued_at, and so
    // the bundle bytes, under the test's control.
    return seal_release(r, {out, err}, [now]() -> ostrem_platform::Result<int64_t> { return now; });
  }
  sd::SignedDocument envelope() const {
    std::string bytes = read(output);
    auto d = sd::decode_payload<sd::SignedDocument>(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(d);
    return *d;
  }
};

// Gives success a text of its own, so that a table can hold accepted and refused cases in one
// column. For an error it returns the outermost message; the causes below it are checked
// separately.
std::string message(const ostrem_platform::Result<void>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

TEST(SealPolicy, WritesAVerifiableBundleAndReportsIt) {
  Sealer s;
  auto r = s.policy(kGoodPolicy);
  ASSERT_TRUE(r) << r.error().report();
  const std::string bytes = read(s.output);
  auto id = ostrem_core::trust::key_id_of(s.public_key);
  EXPECT_EQ(s.out, fmt::format("signed -> {} ({} bytes, signer {})\n", s.output.string(),
                               bytes.size(), sd::hex_id(id)));
  EXPECT_EQ(s.err, "");

  auto env = s.envelope();
  EXPECT_EQ(env.key_id, id);
  EXPECT_EQ(env.algo, 1);
  ASSERT_EQ(env.signature.size(), 64u);
  // The signed message is rebuilt from the policy tag and the payload found in the envelope, so
  // this checks what a reader of the bundle would have to work with, not values kept from signing.
  auto msg = sd::signing_message(sd::kPolicyTag, env.payload);
  EXPECT_TRUE(ostrem_core::crypto::verify_ed25519(
      s.public_key, msg, std::span<const uint8_t, 64>(env.signature.data(), 64)));
  auto doc = sd::decode_payload<ostrem_core::policy::PolicyDoc>(env.payload);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->policy_id, "corp");
  EXPECT_EQ(doc->version, 7u);

  // Deterministic: the same key and document give the same bytes.
  ASSERT_TRUE(s.policy(kGoodPolicy));
  // Ed25519 signatures involve no random input and a policy bundle gets no time stamp from the
  // command, so any difference here would come from the encoding.
  EXPECT_EQ(read(s.output), bytes);

  // The output may be the input: the bundle replaces the document.
  write(s.input, kGoodPolicy);
  // This works because the document is fully read and encoded before the output is opened and
  // truncated.
  ASSERT_TRUE(seal_policy({s.key, s.input, s.input}, {s.out, s.err}));
  EXPECT_EQ(read(s.input), bytes);
}

TEST(SealPolicy, RefusalsComeBeforeTheKeyIsRead) {
  // Two faulty rules, which together with schema 2 in the second case make three findings. The
  // expected text also fixes their order: schema first, then the rules as listed.
  const std::string bad_rules =
      R"({"id": "all", "action": "allow", "match": "any", "surface": "exec"},
         {"id": "trav", "action": "deny", "match": {"path": "/a/../b"}, "surface": "both"})";
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {policy_with("1", "allow", ""),
       "refusing to sign: 1 error(s) (ostrem-ctl validate reports the same):\n  - default_decision "
       "is Allow: this is default-PERMIT, the opposite of default-deny. Everything no rule denies "
       "will run."},
      {policy_with("2", "deny", bad_rules),
       "refusing to sign: 3 error(s) (ostrem-ctl validate reports the same):\n"
       "  - schema 2 is not supported (expected 1): every enforcer refuses it at the trust "
       "boundary.\n"
       "  - rule \"all\": allow rule matches Any: this is allow-all and defeats default-deny.\n"
       "  - rule \"trav\": path is not canonical (traversal, doubled separator, trailing "
       "dot/space, "
       "or a Windows alias form): the engine will never match this rule."},
  };
  for (const Case& c : cases) {
    Sealer s;
    std::filesystem::remove(s.key);  // a missing key makes no difference
    auto r = s.policy(c.text);
    ASSERT_FALSE(r);
    // The chain holds a single entry because the findings are joined into one message and no
    // context is added around it.
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.expected});
    EXPECT_FALSE(std::filesystem::exists(s.output));
  }
}

TEST(SealPolicy, ReadAndParseFailures) {
  Sealer s;
  auto missing = seal_policy({s.key, s.dir / "nope.json", s.output}, {s.out, s.err});
  EXPECT_EQ(message(missing), fmt::format("read {}", (s.dir / "nope.json").string()));
  // The system error number must survive the added context, so callers can still tell a missing
  // file from other failures.
  EXPECT_EQ(missing.error().os_code(), ENOENT);

  auto not_utf8 = s.policy("{\"schema\": 1, \"policy_id\": \"\xff\"}");
  // The byte FF can't occur in UTF-8, so this fails while reading, before parsing: the message
  // begins with "read", with the reason as its one cause.
  EXPECT_EQ(message(not_utf8), fmt::format("read {}", s.input.string()));
  EXPECT_EQ(not_utf8.error().causes().size(), 1u);

  // An unfinished object, the wrong top-level type, an unknown field and trailing content each
  // count as parse errors, and the cause must mention a line so the user can find the place.
  for (std::string_view text : {"{", "[]", R"({"schema": 1, "extra": 2})", "{} {}"}) {
    auto r = s.policy(text);
    EXPECT_EQ(message(r), fmt::format("parse {}", s.input.string())) << text;
    ASSERT_EQ(r.error().causes().size(), 1u) << text;
    EXPECT_NE(r.error().causes()[0].find("line"), std::string::npos) << r.error().causes()[0];
  }
  EXPECT_FALSE(std::filesystem::exists(s.output));
}

TEST(SealTail, KeyFileChecks) {
  Sealer s;
  std::filesystem::remove(s.key);
  auto missing = s.policy(kGoodPolicy);
  EXPECT_EQ(message(missing), fmt::format("read key {}", s.key.string()));
  EXPECT_EQ(missing.error().os_code(), ENOENT);

  // An exposed key is used after a warning.
  test::write_key(s.key, 7);
  // Mode 0644 masked with 077 leaves 044, which is enough for the warning although the key is
  // still used.
  ASSERT_EQ(::chmod(s.key.c_str(), 0644), 0);
  ASSERT_TRUE(s.policy(kGoodPolicy));
  EXPECT_EQ(s.err, fmt::format("warning: {} is accessible to other users; chmod 600 it\n",
                               s.key.string()));

  // A key of the wrong size: the warning first, then the refusal.
  for (size_t size : {33u, 31u, 0u}) {
    Sealer t;
    write(t.key, std::string(size, 'k'));
    ASSERT_EQ(::chmod(t.key.c_str(), 0640), 0);
    auto r = t.policy(kGoodPolicy);
    EXPECT_EQ(message(r), fmt::format("signing key must be a 32-byte seed, got {}", size));
    EXPECT_FALSE(t.err.empty());
    EXPECT_FALSE(std::filesystem::exists(t.output));
  }
  // A large key file is read whole for its size.
  Sealer big;
  // The read stops at 33 bytes, so the 100000 in the message can only come from the file's
  // recorded size.
  write(big.key, std::string(100000, 'k'));
  EXPECT_EQ(message(big.policy(kGoodPolicy)), "signing key must be a 32-byte seed, got 100000");
  EXPECT_EQ(big.err, "");

  // A device in place of the key is read no further than a seed and a byte.
  Sealer dev;
  // This device supplies bytes without end and isn't a regular file, so there is no size to
  // report. A read without a limit would hang here.
  dev.key = "/dev/zero";
  EXPECT_EQ(message(dev.policy(kGoodPolicy)),
            "signing key must be a 32-byte seed, got more than 32");

  Sealer w;
  // Opening the output creates a missing file but not a missing directory, so the failure comes
  // from the open and carries ENOENT.
  w.output = w.dir / "no-such-dir" / "out.ozb";
  auto unwritable = w.policy(kGoodPolicy);
  EXPECT_EQ(message(unwritable), fmt::format("write {}", w.output.string()));
  EXPECT_EQ(unwritable.error().os_code(), ENOENT);
}

// The bundle is never written over the key: not by its path, a link to it or another name.
TEST(SealTail, OutputThatIsTheKeyIsRefused) {
  namespace fs = std::filesystem;
  using MakeOutput = fs::path (*)(const fs::path& dir, const fs::path& key);
  // Each entry prepares a different path that leads to the same inode. Comparing path text would
  // catch only the first, which is why the identity of the opened file is what counts.
  const std::pair<std::string_view, MakeOutput> cases[] = {
      {"the key's own path", [](const fs::path&, const fs::path& key) { return key; }},
      {"a symbolic link to the key",
       [](const fs::path& dir, const fs::path& key) {
         fs::create_symlink(key, dir / "link.ozb");
         return dir / "link.ozb";
       }},
      {"a hard link to the key",
       [](const fs::path& dir, const fs::path& key) {
         fs::create_hard_link(key, dir / "hard.ozb");
         return dir / "hard.ozb";
       }},
      {"a path through a linked directory",
       [](const fs::path& dir, const fs::path& key) {
         fs::create_directory_symlink(dir, dir / "via");
         return dir / "via" / key.filename();
       }},
  };
  for (const auto& [name, make_output] : cases) {
    Sealer s;
    const std::string key_bytes = read(s.key);
    s.output = make_output(s.dir.path(), s.key);
    auto r = s.policy(kGoodPolicy);
    EXPECT_EQ(message(r), fmt::format("refusing to write {}: it is the signing key {}",
                                      s.output.string(), s.key.string()))
        << name;
    // Unchanged bytes show that the refusal came before truncation; a check made after it would
    // leave an empty key file.
    EXPECT_EQ(read(s.key), key_bytes) << name;
    EXPECT_EQ(s.out, "") << name;
  }
  // A copy of the key is another file: it is replaced like any output.
  Sealer s;
  // The copy has the same content but its own inode, so same_file() is false and the 32 old bytes
  // are replaced by the bundle.
  std::filesystem::copy_file(s.key, s.output);
  ASSERT_TRUE(s.policy(kGoodPolicy));
  EXPECT_EQ(s.envelope().key_id, ostrem_core::trust::key_id_of(s.public_key));
}

TEST(SealUpdate, DescriptorChecksInOrder) {
  struct Case {
    std::string text;
    std::string expected;  // "<ok>" when signed
  };
  // Several refused texts carry more than one fault, and the expected message shows which check
  // runs first: "Linux" with "sparc" and 0 bytes names the os, and a reversed window with schema 2
  // names the window. The accepted ones cover equal bounds and a lone negative not_after.
  const Case cases[] = {
      {descriptor("macos", "x86_64", 10), "<ok>"},
      {descriptor("linux", "aarch64", 1, R"(, "not_before": 5, "not_after": 5)"), "<ok>"},
      {descriptor("windows", "arm", 1, R"(, "not_after": -5)"), "<ok>"},
      {descriptor("Linux", "x86_64", 10),
       R"(platform.os "Linux" is not one of ["linux", "macos", "windows"])"},
      {descriptor("Linux", "sparc", 0),
       R"(platform.os "Linux" is not one of ["linux", "macos", "windows"])"},
      {descriptor("linux", "sparc", 0),
       R"(platform.arch "sparc" is not one of ["x86_64", "aarch64", "x86", "arm"])"},
      {descriptor("linux", "x86", 0, R"(, "not_before": 10, "not_after": 9)"),
       "artifact_bytes must be non-zero"},
      {descriptor("linux", "x86", 3, R"(, "not_before": 10, "not_after": 9)"),
       "not_before 10 is after not_after 9"},
      {descriptor("linux", "x86", 3, R"(, "not_before": 10, "not_after": 9)", 2),
       "not_before 10 is after not_after 9"},
      {descriptor("linux", "x86", 3, "", 2),
       "document schema 2 is not supported by this build (expected 1)"},
  };
  for (const Case& c : cases) {
    Sealer s;
    auto r = s.update(c.text);
    EXPECT_EQ(message(r), c.expected) << c.text;
    if (r) {
      auto env = s.envelope();
      auto doc = sd::decode_payload<ostrem_core::package::PackageDoc>(env.payload);
      ASSERT_TRUE(doc);
      EXPECT_EQ(doc->package_id, "agent");
      auto msg = sd::signing_message(sd::kUpdateTag, env.payload);
      EXPECT_TRUE(ostrem_core::crypto::verify_ed25519(
          s.public_key, msg, std::span<const uint8_t, 64>(env.signature.data(), 64)));
    } else {
      // These refusals are single messages without causes, unlike read and parse errors, which
      // wrap a reason.
      EXPECT_TRUE(r.error().causes().empty());
      EXPECT_FALSE(std::filesystem::exists(s.output));
    }
  }
  Sealer s;
  EXPECT_EQ(message(s.update(R"({"schema": 1})")), fmt::format("parse {}", s.input.string()));
}

// A well-formed line of 77 bytes: 64 hex digits, two spaces, a 10-character name and the newline.
// The size cases and the bad UTF-8 index are computed from its length.
const std::string kLine = std::string(64, 'a') + "  app.tar.gz\n";

TEST(SealRelease, ListingChecks) {
  struct Case {
    std::string listing;
    std::string expected;  // "<ok>", or the message with {} for the input path
  };
  // Upper-case digits, the " *" marker, CRLF endings and blank lines are accepted. Padding with
  // newlines reaches the cap exactly, then passes it by one byte. The last text would fail as a
  // listing too, so its message shows that UTF-8 is checked first.
  const Case cases[] = {
      {kLine, "<ok>"},
      {std::string(64, 'B') + " *app.bin\r\n\n" + kLine, "<ok>"},
      {kLine + std::string(1048576 - kLine.size(), '\n'), "<ok>"},
      {kLine + std::string(1048577 - kLine.size(), '\n'), "{} is over 1048576 bytes"},
      {std::string(64, 'a') + "  dir/app.tar.gz\n",
       "{} is not a sha256sum listing of bare file names"},
      {"\n\n\r\n", "{} is not a sha256sum listing of bare file names"},
      {"", "{} is not a sha256sum listing of bare file names"},
      {kLine + "not a line\n", "{} is not a sha256sum listing of bare file names"},
      {kLine + "\xe2\x82", "{} is not UTF-8"},
  };
  for (const Case& c : cases) {
    Sealer s;
    auto r = s.release(c.listing);
    std::string expected =
        c.expected == "<ok>" ? c.expected : fmt::format(fmt::runtime(c.expected), s.input.string());
    EXPECT_EQ(message(r), expected) << c.listing.substr(0, 80);
  }
  Sealer s;
  auto bad = s.release(kLine + "\xe2\x82");
  ASSERT_EQ(bad.error().causes().size(), 1u);
  // The two stray bytes start at index 77, right after the line. E2 needs two continuation bytes
  // and only one follows, so the sequence is incomplete, not invalid.
  EXPECT_EQ(bad.error().causes()[0],
            fmt::format("incomplete utf-8 byte sequence from index {}", kLine.size()));
}

TEST(SealRelease, ManifestContent) {
  Sealer s;
  const std::string listing = std::string(64, 'C') + " *x\r\n";
  ASSERT_TRUE(s.release(listing, "01.2.3-rc.1", 1234));
  auto env = s.envelope();
  auto doc = sd::decode_payload<ostrem_core::release::ReleaseDoc>(env.payload);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->schema, 1);
  EXPECT_EQ(doc->sums, listing);           // as read, not normalised
  EXPECT_EQ(doc->version, "01.2.3-rc.1");  // as passed, not rewritten
  EXPECT_EQ(doc->issued_at, 1234);
  auto msg = sd::signing_message(sd::kReleaseTag, env.payload);
  EXPECT_TRUE(ostrem_core::crypto::verify_ed25519(
      s.public_key, msg, std::span<const uint8_t, 64>(env.signature.data(), 64)));

  // The time stamp is part of what is signed.
  const std::string first = read(s.output);
  // Only the clock moves, from 1234 to 1235, so the difference must come from issued_at.
  ASSERT_TRUE(s.release(listing, "01.2.3-rc.1", 1235));
  EXPECT_NE(read(s.output), first);

  Sealer d;
  ASSERT_TRUE(d.release(kLine));
  EXPECT_EQ(sd::decode_payload<ostrem_core::release::ReleaseDoc>(d.envelope().payload)->version,
            "0.0.2");
}

TEST(SealRelease, VersionAndClockFailures) {
  Sealer s;
  cli::Release r;
  r.key = s.key;
  // The input doesn't exist, yet the version error is expected: the version is checked before the
  // file is opened.
  r.input = s.dir / "missing";
  r.output = s.output;
  r.version = "1.2";
  auto bad_version = seal_release(r, {s.out, s.err});
  EXPECT_EQ(message(bad_version), "\"1.2\" is not a MAJOR.MINOR.PATCH[-PRE] version");

  write(s.input, kLine);
  r.input = s.input;
  r.version = "1.2.3";
  // Version and listing are both valid now, which leaves the failing clock as the one cause of
  // refusal.
  auto clock = seal_release(r, {s.out, s.err}, []() -> ostrem_platform::Result<int64_t> {
    return ostrem_platform::fail(
        ostrem_platform::Error("behind").context("system clock is before 1970"));
  });
  EXPECT_EQ(message(clock), "system clock is before 1970");
  EXPECT_FALSE(std::filesystem::exists(s.output));
}

TEST(Utf8Error, PositionsAndLengths) {
  struct Case {
    std::string bytes;
    std::optional<std::string> error;
  };
  // The invalid cases count the bytes that fitted before the fault: F0 9F 98 followed by "x" gives
  // 3, while C0, which can't start a sequence, gives 1. ED A0 80 also gives 1, since A0 is past
  // the limit of 9F after ED.
  const Case cases[] = {
      {"plain \xc3\xa9 \xf0\x9f\x98\x80", std::nullopt},
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"a\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"a\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 1"},
      {"\xe2", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_error(c.bytes), c.error) << c.bytes;
}

}  // namespace
}  // namespace ostrem_sign
