/*
 * Creates temporary data directories, lets outside Python tools seal policies into them or writes
 * their files by hand, and checks what the status code reports. A typical test seals a fixture,
 * reads it with read_policy or collect under a chosen trust, then compares the fields and at times
 * the rendered text or JSON. Digests to compare against come from the sha256sum command, so the
 * code under test doesn't confirm its own hashing. Tests on the Status fixture are skipped without
 * the Python modules; the StatusLog and StatusHelpers tests need no sealing and run regardless.
 */
#include "ctl/status.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "ctl/test_support.hpp"
#include "log/test_support.hpp"
#include "log/writer.hpp"

namespace ostrem_ctl::status {
namespace {

namespace fs = std::filesystem;
using ostrem_log::testing::read_file;
using ostrem_log::testing::TempDir;
using ostrem_log::testing::write_file;

using ostrem_ctl::testing::have_python_tools;
using ostrem_ctl::testing::run;
using ostrem_ctl::testing::seal;

// The first `n` hex digits of sha256sum of a file.
std::string sha256sum(const fs::path& p, size_t n = 64) {
  // The command prints the digest before the file name, so cutting at `n` drops the name. A failed
  // command gives an empty string, which can't equal a real digest, so the comparison fails.
  auto out = run("sha256sum '" + p.string() + "'");
  return out ? out->substr(0, n) : "";
}

class Status : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so bodies may call seal without
  // checking for the tools again.
  void SetUp() override {
    if (!have_python_tools()) GTEST_SKIP() << "needs /usr/bin/python3 with nacl and cbor2";
  }
  TempDir dir_;
  // Must stay declared after dir_: members are initialised in declaration order and this one reads
  // dir_.
  fs::path data_ = dir_.path();
};

// Reads each sealed directory under both trusts. The refusal text, rejection and signer are
// expected to be the same for both; just signature_verified depends on the trust.
TEST_F(Status, SealedOutsideOurCode) {
  struct Case {
    std::string name;
    bool verified;      // under the Host trust
    bool verify_error;  // a refusal text is shown
    // Not the same as verify_error: a bad signature or an unknown key carries a refusal text but
    // doesn't count as rejected, while a scope or bounds violation sets both.
    bool rejected;
    std::string rejection;
  } cases[] = {
      {"verified", true, false, false, ""},
      {"bad_signature", false, true, false, ""},
      {"unknown_key", false, true, false, ""},
      {"out_of_scope", false, true, true, "policy_out_of_scope"},
      {"out_of_bounds", false, true, true, "policy_out_of_bounds"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, so no key or policy of an earlier case can affect the next.
    TempDir d;
    seal(d.path(), c.name);
    for (Trust trust : {Trust::host(), Trust::self_attested()}) {
      const bool self = trust.kind == Trust::Kind::SelfAttested;
      const std::string label = c.name + (self ? " / self-attested" : " / host");
      auto applied = read_policy(d.path(), trust);
      ASSERT_TRUE(applied) << label << ": " << applied.error().one_line();
      // Under the self-attested trust even the good policy must not be reported as verified.
      EXPECT_EQ(applied->signature_verified, c.verified && !self) << label;
      EXPECT_EQ(applied->verify_error.has_value(), c.verify_error) << label;
      EXPECT_EQ(applied->rejection.value_or(""), c.rejection) << label;
      // None, not false: neither of these trusts brings keys of its own to compare. The console
      // trust test below covers the true and false results.
      EXPECT_EQ(applied->anchor_mismatch, std::nullopt) << label;
      EXPECT_EQ(applied->sha256, sha256sum(d.path() / "state/policy.ozb")) << label;
      // A signer is named by the first 16 hex digits of the SHA-256 of its public key file. The
      // unknown_key policy isn't held to a.pub.
      if (c.name != "unknown_key") {
        EXPECT_EQ(applied->signer, sha256sum(d.path() / "trust/a.pub", 16)) << label;
      }

      StatusOut s = collect(d.path(), trust);
      // Stops the test here if there is no policy, since the lines below dereference it.
      ASSERT_TRUE(s.policy) << label;
      EXPECT_TRUE(s.initialized) << label;
      EXPECT_EQ(s.policy->rejected, c.rejected) << label;
      EXPECT_EQ(s.policy->anchors, "host") << label;
      EXPECT_EQ(s.policy->policy_id, "fixture") << label;
      EXPECT_EQ(s.policy->mode, "enforce") << label;
      EXPECT_TRUE(s.policy->default_deny) << label;
      // The out_of_bounds policy is expected to yield no platform; the others point to macOS. With
      // no log in the directory, the overall platform must equal the policy's.
      const std::optional<std::string_view> platform =
          c.name == "out_of_bounds" ? std::nullopt : std::optional<std::string_view>("macos");
      EXPECT_EQ(s.policy->platform, platform) << label;
      EXPECT_EQ(s.platform, platform) << label << ": the policy's guess without a log";
      EXPECT_EQ(s.policy_error, std::nullopt) << label;
      EXPECT_EQ(s.trust_anchors, 1u) << label;
    }
  }
  if (auto applied = read_policy(data_, Trust::host()); !applied) {
    EXPECT_EQ(applied.error().one_line(),
              (data_ / "state/policy.ozb").string() + " not found (or not a real directory)");
  }
}

TEST_F(Status, CorruptPolicyIsAPolicyError) {
  seal(data_, "corrupt");
  StatusOut s = collect(data_, Trust::host());
  EXPECT_FALSE(s.policy);
  ASSERT_TRUE(s.policy_error);
  // Compares just the start of the message: the text after the colon is the decoder's own and may
  // change freely.
  EXPECT_TRUE(
      s.policy_error->starts_with("corrupt " + (data_ / "state/policy.ozb").string() + ": "))
      << *s.policy_error;
  // An unreadable policy still counts as state, so the directory isn't reported as uninitialized.
  EXPECT_TRUE(s.initialized);
  EXPECT_NE(status_text(s).find("policy         UNREADABLE (corrupt "), std::string::npos);
}

TEST_F(Status, ConsoleTrustAndAnchorMismatch) {
  TempDir console;
  seal(console.path(), "verified");  // its trust/ holds key a only
  auto trust = console_trust(console.path() / "trust");
  // Two layers: the outer result says whether the option was usable, the inner optional whether
  // one was given. Hence the double dereference below.
  ASSERT_TRUE(trust && *trust);
  EXPECT_EQ((**trust).kind, Trust::Kind::Console);

  seal(data_, "verified");
  auto same = read_policy(data_, **trust);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->signature_verified);
  // Comparing with false also fails on an empty optional, so this proves the comparison was made
  // and the keys matched.
  EXPECT_EQ(same->anchor_mismatch, false);

  TempDir extra;
  seal(extra.path(), "console_extra_key");
  auto mismatch = read_policy(extra.path(), **trust);
  ASSERT_TRUE(mismatch);
  EXPECT_TRUE(mismatch->signature_verified);
  // Verification and mismatch are independent: the console's key accepts the signature although
  // the host's anchors differ from the console's.
  EXPECT_EQ(mismatch->anchor_mismatch, true);
  EXPECT_EQ(collect(extra.path(), **trust).policy->anchors, "console");

  // The host's own trust/ is empty: nothing on disk verifies, a mismatch.
  fs::remove(data_ / "trust/a.pub");
  EXPECT_EQ(read_policy(data_, **trust)->anchor_mismatch, true);

  // Leaving the option out is a success holding nothing, unlike naming a directory without a
  // usable key.
  EXPECT_EQ(console_trust(std::nullopt).value(), std::nullopt);
  // Relies on a.pub having been removed above, which leaves trust/ as a real but empty directory.
  auto none = console_trust(data_ / "trust");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "--anchors " + (data_ / "trust").string() +
                ": no usable *.pub key (32 raw bytes, in a real directory writable only by its "
                "owner)");
}

TEST_F(Status, SymlinkedStateIsALayoutErrorAndHidesThePolicy) {
  TempDir real;
  seal(real.path(), "verified");
  fs::create_directory(data_ / "trust");
  // The link leads to a properly sealed policy, so its absence from the result shows that the link
  // was refused and not that there was nothing to read.
  fs::create_directory_symlink(real.path() / "state", data_ / "state");
  StatusOut s = collect(data_, Trust::host());
  EXPECT_EQ(s.data_dir_error, "state/ is not a real directory (symlink?); refused");
  EXPECT_FALSE(s.policy);
  EXPECT_FALSE(s.policy_error);

  // Removes the link itself, not the directory it leads to.
  fs::remove(data_ / "state");
  fs::remove(data_ / "trust");
  // A plain file in the directory's place must give the same refusal as a link.
  write_file(data_ / "trust", "x");
  EXPECT_EQ(layout_error(data_), "trust/ is not a real directory (symlink?); refused");
}

TEST_F(Status, EmptyDirectory) {
  StatusOut s = collect(data_, Trust::host());
  EXPECT_FALSE(s.initialized);
  EXPECT_EQ(s.log.integrity, "absent");
  EXPECT_FALSE(s.policy || s.policy_error || s.anti_rollback);
  EXPECT_EQ(status_text(s), "Ostrem status \u2013 " + data_.string() +
                                "\nstate          not initialized (no policy, trust anchors, "
                                "state or log found)\n");
  auto json = to_json(s);
  // Gathers the keys in iteration order, so the comparison pins their order as well as their
  // names. The list isn't alphabetical, so a JSON type that sorts its keys would fail.
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"data_dir", "initialized", "platform", "arch",
                                            "observer", "data_dir_error", "policy", "policy_error",
                                            "trust_anchors", "anchors", "log", "anti_rollback"}));
  // Indexing would itself insert a null for a missing key; the key list above is what proves these
  // fields were written.
  EXPECT_TRUE(json["platform"].is_null() && json["anti_rollback"].is_null());
}

// Every segment gone and the high-water count lost (no state file, a reset one, an unreadable
// one): the base file proves records existed, so the log is truncated, not "no log yet".
TEST(StatusLog, BaseWithEverySegmentGoneIsTruncated) {
  const std::optional<std::string> states[] = {std::nullopt, R"({"log_hwm":0})", "{"};
  for (const auto& state : states) {
    const std::string label = state.value_or("no state file");
    TempDir d;
    // The base file is the sole evidence of a log here: it records a checkpoint at sequence 40,
    // and no events.log is written.
    write_file(ostrem_log::base_path(d.path() / "events.log"),
               ostrem_log::checkpoint_json({40, std::string(64, 'a'), 1700000000}));
    if (state) {
      fs::create_directory(d.path() / "state");
      write_file(d.path() / "state" / "replay.json", *state);
    }
    const StatusOut s = collect(d.path(), Trust::host());
    EXPECT_TRUE(s.initialized) << label;
    EXPECT_FALSE(s.log.present) << label;
    EXPECT_EQ(s.log.integrity, "truncated") << label;
    const std::string text = status_text(s);
    EXPECT_NE(text.find("event log      record count unavailable\n"), std::string::npos)
        << label << "\n"
        << text;
    EXPECT_NE(text.find("log integrity  TRUNCATED \u2013 checkpoint at seq 40 but no record is "
                        "retained after it (truncated)\n"),
              std::string::npos)
        << label << "\n"
        << text;
  }
}

TEST_F(Status, AnchorFilesAreCheckedByMode) {
  seal(data_, "verified");
  const std::string key = read_file(data_ / "trust/a.pub");
  // Sets the mode explicitly after writing, because the umask would otherwise decide it and could
  // strip the group-write bit that loose.pub needs.
  auto put = [&](const std::string& name, const std::string& bytes, mode_t mode) {
    write_file(data_ / "trust" / name, bytes);
    fs::permissions(data_ / "trust" / name, static_cast<fs::perms>(mode));
  };
  // The same key again, limited to updates: one anchor, narrowed.
  put("same.pub", key, 0644);
  put("same.caps", R"({"kinds":["update"]})", 0644);
  // One byte short and one byte long, on either side of the 32 bytes a raw key must have.
  put("short.pub", key.substr(0, 31), 0644);
  put("long.pub", key + "x", 0644);
  put("loose.pub", std::string(32, '\x07'), 0664);  // group-writable: skipped
  // Key length and mode are fine here, so the extra field in the .caps file is the one reason to
  // drop it. The array case likewise has valid JSON of the wrong shape.
  put("badcaps.pub", std::string(32, '\x09'), 0644);
  put("badcaps.caps", R"({"kinds":["update"],"extra":1})", 0644);
  put("array.pub", std::string(32, '\x0a'), 0644);
  put("array.caps", R"([["update"],null])", 0644);
  auto keys = anchor_keys(data_ / "trust");
  // a.pub and same.pub survive as two entries with the same key; scoped_anchors then folds them
  // into one anchor holding the narrower scope.
  ASSERT_EQ(keys.size(), 2u);
  TrustAnchors anchors = scoped_anchors(keys);
  ASSERT_EQ(anchors.size(), 1u);
  EXPECT_EQ(anchors.anchors()[0].caps.kinds,
            (std::vector<ostrem_core::trust::Capability>{ostrem_core::trust::Capability::Update}));
  StatusOut s = collect(data_, Trust::host());
  ASSERT_EQ(s.anchors.size(), 1u);
  EXPECT_EQ(to_json(s.anchors[0]).dump(), R"({"key_id":")" + sha256sum(data_ / "trust/a.pub", 16) +
                                              R"(","scope":{"kinds":["update"]}})");
  // The narrowed anchor may not sign policies any more.
  EXPECT_EQ(s.policy->rejected, true);

  // A directory anyone can write to voids every key in it, whatever the modes of the files.
  fs::permissions(data_ / "trust", static_cast<fs::perms>(0777));
  EXPECT_TRUE(anchor_keys(data_ / "trust").empty());
}

TEST_F(Status, ExpiryAndPendingUpdateArchitecture) {
  seal(data_, "expired");
  StatusOut s = collect(data_, Trust::host());
  ASSERT_TRUE(s.policy);
  EXPECT_TRUE(s.policy->expired);
  // The shown time is Unix time 1700000001, long past, so the result doesn't depend on when the
  // test runs.
  EXPECT_NE(status_text(s).find("valid until    2023-11-14 22:13:21 UTC  EXPIRED\n"),
            std::string::npos)
      << status_text(s);

  TempDir x86, riscv;
  seal(x86.path(), "update_x86_64");
  seal(riscv.path(), "update_riscv64");
  EXPECT_EQ(collect(x86.path(), Trust::host()).arch, "x86_64");
  // An architecture outside the recognised ones is reported as none, not passed through by name.
  EXPECT_EQ(collect(riscv.path(), Trust::host()).arch, std::nullopt);
}

// Starts from an accepted combination and flips one argument at a time, so each of the five flags
// is shown to matter alone. An unknown platform doesn't prevent enforcing, but "windows" does.
TEST(StatusHelpers, EnforcingObserverAndFloors) {
  EXPECT_TRUE(enforcing(true, true, false, true, true, std::nullopt));
  EXPECT_TRUE(enforcing(true, true, false, true, true, "macos"));
  EXPECT_FALSE(enforcing(true, true, false, true, true, "windows"));
  EXPECT_FALSE(enforcing(true, true, true, true, true, "macos"));
  EXPECT_FALSE(enforcing(true, false, false, true, true, "macos"));
  EXPECT_FALSE(enforcing(true, true, false, false, true, "macos"));
  EXPECT_FALSE(enforcing(true, true, false, true, false, "macos"));
  EXPECT_FALSE(enforcing(false, true, false, true, true, "macos"));
  // Only the text after the colon is returned as the cause; a recovery notice or no notice means
  // the observer isn't down.
  EXPECT_EQ(observer_down(std::string("observer_unavailable:gone")), "gone");
  EXPECT_EQ(observer_down(std::string("observer_recovered")), std::nullopt);
  EXPECT_EQ(observer_down(std::nullopt), std::nullopt);
  EXPECT_EQ(opt_floor(3), "v3");
  EXPECT_EQ(opt_floor(std::nullopt), "none");
}

}  // namespace
}  // namespace ostrem_ctl::status
