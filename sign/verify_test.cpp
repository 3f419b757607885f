/*
 * Runs both read-only subcommands against real files in scratch directories and compares their
 * complete output or error text. A fixture builds a release that verifies, and each test then
 * spoils one aspect of it: the key, the signing tag, the version, the listing or the files on
 * disk. Because the checks stop at the first failure, several cases plant a second fault further
 * on, so that the reported error also proves the order of the checks. The inspection tests seal
 * documents of each kind and also feed in hostile texts, unknown bodies and oversized input.
 */
#include "sign/verify.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/package.hpp"
#include "core/policy_cbor.hpp"
#include "core/signed.hpp"
#include "platform/hex.hpp"
#include "sign/test_support.hpp"

namespace ostrem_sign {
namespace {

namespace sd = ostrem_core::signed_doc;
using ostrem_core::release::ReleaseDoc;
using test::TempDir;
using test::write;

// One listing line: the digest in hex, two spaces, the name and a line end. The content is passed
// in rather than read, so the listing stays right when a test later alters the file.
std::string sum_line(std::string_view content, std::string_view name) {
  auto d = *ostrem_core::sha256(content);
  return fmt::format("{}  {}\n", ostrem_platform::hex_encode(d), name);
}

// A release directory: two files, their listing, and manifests sealed by key 1.
struct Release {
  // Must stay the first member: the initialiser of the public key's path uses it, and members are
  // initialised in order of declaration.
  TempDir dir;
  std::filesystem::path pub = dir / "signing.pub";
  std::string listing = sum_line("first", "a.tar.gz") + sum_line("second", "b.tar.gz");

  // Leaves a release that verifies as it stands, so a test only has to change what it is about.
  Release() {
    write(dir / "a.tar.gz", "first");
    write(dir / "b.tar.gz", "second");
    std::array<uint8_t, 32> seed;
    seed.fill(1);
    write(pub, test::as_text(SigningKey(seed).public_key()));
    seal("m.ozb", manifest("1.2.3"));
  }
  // Without `sums` the document carries the true listing; an explicit text, even an empty one,
  // replaces it.
  ReleaseDoc manifest(std::optional<std::string> version,
                      std::optional<std::string> sums = {}) const {
    ReleaseDoc doc;
    doc.sums = sums ? *sums : listing;
    doc.version = std::move(version);
    // A negative time shows that the sign survives encoding and printing.
    doc.issued_at = -42;
    return doc;
  }
  // Sealing under a name already in use overwrites that file. The defaults give a valid manifest;
  // another seed yields a wrong signer, another tag a signature over a different message.
  std::filesystem::path seal(std::string_view name, const ReleaseDoc& doc, uint8_t seed = 1,
                             std::string_view tag = sd::kReleaseTag) const {
    write(dir / name, test::seal_bytes(tag, *sd::encode_payload(doc), seed));
    return dir / name;
  }
  // Names no directory, so the files are looked for beside the manifest.
  cli::VerifyRelease cmd(std::string_view manifest = "m.ozb") const {
    cli::VerifyRelease c;
    c.anchor = pub;
    c.input = dir / manifest;
    return c;
  }
};

// Folds success and failure into one string, so a comparison that fails shows the text actually
// returned. Causes are left out and have to be checked separately.
std::string outcome(const ostrem_platform::Result<std::string>& r) {
  return r ? *r : "Error: " + r.error().message();
}

TEST(VerifyRelease, AllFilesMatch) {
  Release r;
  EXPECT_EQ(outcome(verify_release(r.cmd())),
            "release OK: version 1.2.3 issued_at -42, signature valid, 2 file(s) match\n");
  // --dir names where the files are, wherever the manifest is.
  TempDir elsewhere;
  // Only the manifest is copied. Until the directory is given, the listed files are sought next to
  // the copy and the first one cannot be read.
  std::filesystem::copy_file(r.dir / "m.ozb", elsewhere / "m.ozb");
  auto c = r.cmd();
  c.input = elsewhere / "m.ozb";
  EXPECT_TRUE(verify_release(c).error().message().starts_with("read "));
  c.dir = r.dir.path();
  EXPECT_TRUE(verify_release(c));
}

TEST(VerifyRelease, AnchorAndSignature) {
  Release r;
  // Signed correctly, but by key 2 while the anchor holds key 1, so no anchor is found for its key
  // id.
  r.seal("other.ozb", r.manifest("1.2.3"), 2);
  // The right key and a proper release body, but the tag is part of the signed message, so the
  // check under the release tag fails.
  r.seal("policy-tag.ozb", r.manifest("1.2.3"), 1, sd::kPolicyTag);
  ostrem_core::policy::PolicyDoc policy;
  policy.policy_id = "p";
  // A genuine policy from the right key must not pass as a release. It fails on the signature,
  // before its body is read as a manifest.
  write(r.dir / "policy.ozb", test::seal_bytes(sd::kPolicyTag, *sd::encode_payload(policy), 1));
  write(r.dir / "junk.ozb", "not cbor at all");
  // One byte either side of the key's 32: the short file fails the size test, the long one the
  // read cap.
  write(r.dir / "short.pub", std::string(31, 'k'));
  write(r.dir / "long.pub", std::string(33, 'k'));

  struct Case {
    std::string anchor;
    std::string input;
    std::string expected;  // {d} is the directory
  };
  const Case cases[] = {
      {"short.pub", "m.ozb", "Error: {d}/short.pub is not a 32-byte public key"},
      {"long.pub", "m.ozb", "Error: {d}/long.pub is over 32 bytes"},
      {"missing.pub", "m.ozb", "Error: read {d}/missing.pub"},
      {"signing.pub", "missing.ozb", "Error: read {d}/missing.ozb"},
      {"signing.pub", "other.ozb",
       "Error: {d}/other.ozb: signature not valid for this key: no trust anchor for this key id"},
      {"signing.pub", "policy-tag.ozb",
       "Error: {d}/policy-tag.ozb: signature not valid for this key: signature verification "
       "failed"},
      {"signing.pub", "policy.ozb",
       "Error: {d}/policy.ozb: signature not valid for this key: signature verification failed"},
  };
  for (const Case& c : cases) {
    auto cmd = r.cmd(c.input);
    cmd.anchor = r.dir / c.anchor;
    std::string expected = c.expected;
    // Fills in the scratch path, known only at run time. One replacement is enough because each
    // expected text holds the three-character mark once.
    expected.replace(expected.find("{d}"), 3, r.dir.path().string());
    EXPECT_EQ(outcome(verify_release(cmd)), expected);
  }
  // Apart from the table because the end of the message is the decoder's own wording; only the
  // fixed beginning is compared.
  auto junk = verify_release(r.cmd("junk.ozb"));
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().message().starts_with("malformed document: decode: "))
      << junk.error().message();
  EXPECT_TRUE(junk.error().causes().empty());
}

// Numbers decide first, so 2.0.0-rc.1 satisfies 1.2.3. With equal numbers, a release passes and a
// pre-release needs the identical one in the minimum: 1.2.3-rc.2 fails against 1.2.3-rc.1 although
// it looks newer.
TEST(VerifyRelease, MinimumVersion) {
  struct Case {
    std::optional<std::string> manifest;
    std::string minimum;
    bool passes;
  };
  const Case cases[] = {
      {"1.2.3", "1.2.3", true},
      {"1.2.4", "1.2.3", true},
      {"2.0.0-rc.1", "1.2.3", true},
      {"1.10.0", "1.9.9", true},
      {"1.2.2", "1.2.3", false},
      {"1.2.3-rc.1", "1.2.3", false},
      {"1.2.3-rc.1", "1.2.3-rc.1", true},
      {"1.2.3", "1.2.3-rc.1", true},
      {"1.2.3-rc.2", "1.2.3-rc.1", false},
      {"01.2.3", "1.2.3", true},
  };
  for (const Case& c : cases) {
    Release r;
    // Replaces the fixture's own manifest, which r.cmd() names by default.
    r.seal("m.ozb", r.manifest(c.manifest));
    auto cmd = r.cmd();
    cmd.min_version = c.minimum;
    auto v = verify_release(cmd);
    if (c.passes) {
      // The streamed text is evaluated only when the expectation fails, which is the only time v
      // holds an error to read.
      EXPECT_TRUE(v) << *c.manifest << " >= " << c.minimum << ": " << v.error().message();
    } else {
      ASSERT_FALSE(v) << *c.manifest << " >= " << c.minimum;
      EXPECT_EQ(v.error().message(),
                fmt::format("release {} is older than the required minimum", *c.manifest));
    }
  }

  Release r;
  r.seal("none.ozb", r.manifest(std::nullopt));
  r.seal("word.ozb", r.manifest("latest"));
  auto cmd = r.cmd("none.ozb");
  EXPECT_EQ(outcome(verify_release(cmd)),
            "release OK: version <none> issued_at -42, signature valid, 2 file(s) match\n");
  // The lowest minimum there is, so the refusal can only come from the missing version.
  cmd.min_version = "0.0.0";
  EXPECT_EQ(outcome(verify_release(cmd)),
            "Error: signed manifest carries no version; refused under a minimum");
  // The signature is valid and the word would pass without a minimum; it fails because it now has
  // to be parsed for the comparison.
  cmd.input = r.dir / "word.ozb";
  EXPECT_EQ(outcome(verify_release(cmd)),
            "Error: \"latest\" is not a MAJOR.MINOR.PATCH[-PRE] version");
  // A bad minimum fails before anything is read.
  cmd.min_version = "1.2";
  // The anchor does not exist either, so an error about the version shows that the minimum was
  // parsed first.
  cmd.anchor = r.dir / "missing";
  EXPECT_EQ(outcome(verify_release(cmd)),
            "Error: \"1.2\" is not a MAJOR.MINOR.PATCH[-PRE] version");
}

TEST(VerifyRelease, ListingRequireAndFiles) {
  Release r;
  // One bad line spoils the whole listing, although the two lines before it are correct.
  r.seal("bad-line.ozb", r.manifest("1.0.0", r.listing + "oops\n"));
  // Blank lines yield no entries, and a listing without entries is refused with the same message.
  r.seal("empty.ozb", r.manifest("1.0.0", "\n\n"));
  EXPECT_EQ(outcome(verify_release(r.cmd("bad-line.ozb"))), "Error: signed manifest is malformed");
  EXPECT_EQ(outcome(verify_release(r.cmd("empty.ozb"))), "Error: signed manifest is malformed");

  // A required name must be listed; the check comes before any file is hashed.
  std::filesystem::remove(r.dir / "a.tar.gz");
  auto cmd = r.cmd();
  // Names are checked in the order given, so c.tar.gz is reported and d.tar.gz is not. The file
  // just removed goes unmentioned, since no file has been opened yet.
  cmd.require = {"b.tar.gz", "c.tar.gz", "d.tar.gz"};
  EXPECT_EQ(outcome(verify_release(cmd)), "Error: c.tar.gz is not in the signed manifest");

  // Partial download: unrequired names may be absent.
  cmd.require = {"b.tar.gz"};
  // Of the two listed files only b.tar.gz is present and hashed, hence the count of 1 beside one
  // skipped line.
  cmd.ignore_missing = true;
  EXPECT_EQ(outcome(verify_release(cmd)),
            "skipped (not downloaded): a.tar.gz\n"
            "release OK: version 1.2.3 issued_at -42, signature valid, 1 file(s) match\n");
  // ... but a required one may not.
  cmd.require = {"a.tar.gz"};
  auto absent = verify_release(cmd);
  EXPECT_EQ(outcome(absent), fmt::format("Error: read {}", (r.dir / "a.tar.gz").string()));
  // The system's code must survive the added "read" context.
  EXPECT_EQ(absent.error().os_code(), ENOENT);
  // Without the flag every listed file must be there.
  cmd.require = {};
  cmd.ignore_missing = false;
  EXPECT_EQ(outcome(verify_release(cmd)),
            fmt::format("Error: read {}", (r.dir / "a.tar.gz").string()));
}

TEST(VerifyRelease, LinksDirectoriesAndChangedBytes) {
  Release r;
  TempDir real;
  // The link's target has the right bytes, so following it would succeed; only the link itself can
  // cause the failure.
  write(real / "a.tar.gz", "first");
  std::filesystem::rename(r.dir / "a.tar.gz", r.dir / "a.moved");
  ASSERT_EQ(::symlink((real / "a.tar.gz").c_str(), (r.dir / "a.tar.gz").c_str()), 0);
  const std::string a = (r.dir / "a.tar.gz").string();
  // The second round makes a.tar.gz skippable if absent. A link is still an existing entry, so it
  // must be refused and not reported as not downloaded.
  for (bool ignore : {false, true}) {
    auto cmd = r.cmd();
    cmd.ignore_missing = ignore;
    cmd.require = ignore ? std::vector<std::string>{"b.tar.gz"} : std::vector<std::string>{};
    auto linked = verify_release(cmd);
    EXPECT_EQ(outcome(linked), "Error: read " + a);
    // ELOOP is what opening with O_NOFOLLOW gives for a final link.
    EXPECT_EQ(linked.error().os_code(), ELOOP);
  }

  std::filesystem::remove(r.dir / "a.tar.gz");
  // A directory can be opened for reading, so it is the file type test, not the open, that refuses
  // it.
  std::filesystem::create_directory(r.dir / "a.tar.gz");
  auto dir = verify_release(r.cmd());
  EXPECT_EQ(outcome(dir), "Error: read " + a);
  EXPECT_EQ(dir.error().causes(), std::vector<std::string>{"not a regular file"});

  // One changed byte fails that file; files after it are not opened.
  std::filesystem::remove(r.dir / "a.tar.gz");
  // Same length as the original, so nothing but the digest can tell them apart.
  write(r.dir / "a.tar.gz", "firsT");
  // Were b.tar.gz reached, the error would be a failed read; the mismatch on a.tar.gz shows that
  // checking stopped there.
  std::filesystem::remove(r.dir / "b.tar.gz");
  EXPECT_EQ(outcome(verify_release(r.cmd())),
            fmt::format("Error: {} does not match the signed manifest", a));
}

TEST(Inspect, Bodies) {
  Release r;
  ostrem_core::policy::PolicyDoc policy;
  policy.policy_id = "corp";
  policy.version = 9;
  policy.mode = ostrem_core::policy::Mode::Enforce;
  policy.rules.resize(2);
  for (auto& rule : policy.rules) rule.match = ostrem_core::policy::Match::any();
  write(r.dir / "p.ozb", test::seal_bytes(sd::kPolicyTag, *sd::encode_payload(policy), 1));

  ostrem_core::package::PackageDoc update;
  update.package_id = "agent";
  update.version = 4;
  update.agent_version = "2.0.1";
  update.platform = {"macos", "aarch64"};
  update.artifact_bytes = 1;
  write(r.dir / "u.ozb", test::seal_bytes(sd::kUpdateTag, *sd::encode_payload(update), 1));

  // Texts of an unverified bundle reach the terminal with control and format characters
  // replaced.
  policy.policy_id = "evil\x1b]0;owned\x07\n";
  write(r.dir / "p2.ozb", test::seal_bytes(sd::kPolicyTag, *sd::encode_payload(policy), 1));
  update.package_id = "a\xe2\x80\xaegent";  // U+202E
  update.agent_version =
      "1\xc2\x9b"
      "2";  // U+009B
  update.platform = {"mac\tos", "x\r"};
  write(r.dir / "u2.ozb", test::seal_bytes(sd::kUpdateTag, *sd::encode_payload(update), 1));

  // Three lines by count: "x", an empty one and an unfinished "y". None is a proper listing line,
  // so this also shows that inspect does not parse the listing.
  r.seal("r.ozb", r.manifest("3.0.0", "x\r\n\r\ny"));
  // Not a version parse_version would accept, yet it is displayed, with the escape character
  // replaced.
  r.seal("r2.ozb", r.manifest("3.0.0-\x1b[1m", ""));
  r.seal("r0.ozb", r.manifest(std::nullopt, ""));
  // A well-formed envelope whose four-byte payload decodes as none of the three document types. It
  // is sealed by key 2, so its signer line differs from the one `head` builds.
  write(r.dir / "odd.ozb", test::seal_bytes(sd::kPolicyTag, {0xa1, 0x61, 0x7a, 0x01}, 2));

  std::array<uint8_t, 32> seed;
  seed.fill(1);
  std::string id = sd::hex_id(ostrem_core::trust::key_id_of(SigningKey(seed).public_key()));
  // The three lines above the body, with the signer id of key 1, which seals each bundle in the
  // table below.
  auto head = [&](size_t payload) {
    return fmt::format("signer key id: {}\nalgorithm    : 1\npayload bytes: {}\n", id, payload);
  };
  // Measures the payload in the file just written, so the expected size follows the encoding
  // instead of being a fixed number here.
  auto payload_size = [&](std::string_view name) {
    std::string bytes = test::read(r.dir / name);
    return sd::decode_payload<sd::SignedDocument>(
               std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
        ->payload.size();
  };
  struct Case {
    std::string name;
    std::string body;
  };
  const Case cases[] = {
      {"p.ozb", "body: policy corp v9 mode Enforce rules 2\n"},
      {"u.ozb", "body: update agent v4 agent 2.0.1 macos/aarch64\n"},
      {"r.ozb", "body: release manifest version 3.0.0 issued_at -42, 3 line(s)\n"},
      {"r0.ozb", "body: release manifest version <none> issued_at -42, 0 line(s)\n"},
      {"p2.ozb", "body: policy evil\uFFFD]0;owned\uFFFD\uFFFD v9 mode Enforce rules 2\n"},
      {"u2.ozb", "body: update a\uFFFDgent v4 agent 1\uFFFD2 mac\uFFFDos/x\uFFFD\n"},
      {"r2.ozb", "body: release manifest version 3.0.0-\uFFFD[1m issued_at -42, 0 line(s)\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(inspect({r.dir / c.name})), head(payload_size(c.name)) + c.body) << c.name;
  }
  std::string odd = outcome(inspect({r.dir / "odd.ozb"}));
  // Only the ending is compared, because the key id at the top is that of key 2.
  EXPECT_TRUE(odd.ends_with("algorithm    : 1\npayload bytes: 4\nbody: <unrecognized>\n")) << odd;

  write(r.dir / "random.bin", "\x13\x37\xbe\xef random bytes");
  // Unlike an unknown body, an envelope that cannot be decoded is an error.
  auto random = inspect({r.dir / "random.bin"});
  ASSERT_FALSE(random);
  EXPECT_TRUE(random.error().message().starts_with("malformed document: decode: "))
      << random.error().message();

  // One byte over the 4 MiB limit. The error names the size and not the content, so the cap is
  // applied before any decoding.
  write(r.dir / "huge.ozb", std::string(4194305, '\0'));
  EXPECT_EQ(outcome(inspect({r.dir / "huge.ozb"})),
            fmt::format("Error: {} is over 4194304 bytes", (r.dir / "huge.ozb").string()));
}

}  // namespace
}  // namespace ostrem_sign
