/*
 * Runs refresh against a real store and inbox in a temporary directory and checks what is in
 * force, what was logged and which floors the store holds. The make_ helpers build documents,
 * sealed_bytes signs them, the offer methods place them in the inbox, and run performs one refresh
 * with a fresh log capture. Offers, cached files and floors outlast a run, so within one test the
 * order of steps matters and later ones build on the state earlier ones left. reopen stands for a
 * restart: what a test reads after it must have reached the disk.
 */
#include "enforcer/apply.hpp"

#include <gtest/gtest.h>

#include "connector/test_support.hpp"
#include "core/signed.hpp"
#include "core/signed_test_util.hpp"
#include "platform/log.hpp"
#include "platform/test_python.hpp"

namespace ostrem_enforcer::apply {
namespace {

namespace log = ostrem_platform::log;
namespace sd = ostrem_core::signed_doc;
using ostrem_core::policy::Mode;
using ostrem_core::trust::Capability;
using sd::test_util::Signer;
using store::Store;
using ostrem_testing::read_file;
using ostrem_testing::TempDir;

constexpr int64_t kNow = 1750000000;

PolicyDoc make_policy(uint64_t version, Mode mode = Mode::Observe,
                      std::optional<int64_t> not_after = std::nullopt, std::string id = "p") {
  PolicyDoc p = sd::test_util::sample_policy(mode);
  p.policy_id = std::move(id);
  p.version = version;
  p.not_after = not_after;
  return p;
}

PackageDoc make_update(uint64_t version, std::string os = "macos") {
  PackageDoc d = sd::test_util::sample_package();
  d.version = version;
  d.platform.os = std::move(os);
  return d;
}

// The document is encoded first and signed under the tag of its type, and the resulting envelope
// is then encoded in turn; that outer encoding is what the inbox file holds.
template <typename Doc>
std::string sealed_bytes(const Signer& signer, const Doc& doc) {
  auto payload = sd::encode_payload(doc);
  OSTREM_CHECK(payload.has_value());
  const auto tag = sd::Schema<Doc>::tag;
  auto bytes = sd::encode_payload(signer.seal(tag, *payload));
  OSTREM_CHECK(bytes.has_value());
  return std::string(bytes->begin(), bytes->end());
}

// A data directory, an inbox and three signers: `wide` may sign anything, `policy_only` only
// policies, `audit_only` policies up to audit mode.
class Reconcile : public testing::Test {
 public:
  // Empty caps set no limit, so `wide` covers the other two anchors. policy_only limits the
  // capability and audit_only the mode, so neither covers the other. `stranger` gets no anchor,
  // which makes its bundles fail verification although they are properly signed.
  Reconcile() : wide(1), policy_only(2), audit_only(3), stranger(4) {
    anchors.push_scoped(wide.key, {});
    anchors.push_scoped(policy_only.key, {std::vector{Capability::Policy}, std::nullopt});
    anchors.push_scoped(audit_only.key, {std::nullopt, Mode::Audit});
    std::filesystem::create_directories(inbox());
    reopen();
  }

  std::filesystem::path data() const { return tmp / "data"; }
  std::filesystem::path inbox() const { return tmp / "inbox"; }
  std::filesystem::path cached(std::string_view file) const { return data() / "state" / file; }

  // The old store is destroyed before the same directory is opened again, so values held only in
  // memory are lost. A failed ASSERT_TRUE returns from this function only, not from the test that
  // called it.
  void reopen() {
    store.reset();
    auto s = Store::open_inner(data(), true, std::nullopt);
    ASSERT_TRUE(s) << s.error().one_line();
    store.emplace(std::move(*s));
  }

  void offer(std::string_view file, const std::string& bytes) {
    ostrem_testing::write_file(inbox() / file, bytes);
  }
  void offer_policy(const Signer& s, const PolicyDoc& p) { offer("policy.ozb", sealed_bytes(s, p)); }
  void offer_update(const Signer& s, const PackageDoc& d) { offer("update.ozb", sealed_bytes(s, d)); }

  // A new capture each time limits notes() and only_event() to the latest run. The offer file is
  // not consumed, so a second call sees the same offer unless the test replaces or removes it.
  InForce run(int64_t now = kNow) {
    capture.emplace();
    return refresh(ostrem_connector::LocalConnector(inbox()), anchors, *store, now);
  }

  // Warnings and errors of the last run (with INFO when `with_info`), as "LEVEL message".
  std::vector<std::string> notes(bool with_info = false) {
    std::vector<std::string> out;
    for (const auto& e : capture->sink().events()) {
      if (e.level == log::Level::Info && !with_info) continue;
      if (e.level < log::Level::Info) continue;
      out.push_back(std::string(log::level_name(e.level)) + " " + e.message);
    }
    return out;
  }
  // Counts events of every level, without the filter of notes(). The event is copied into `last`
  // because the list is local here; the reference shows that event until the next call overwrites
  // it.
  const log::Captured& only_event() {
    auto events = capture->sink().events();
    OSTREM_CHECK(events.size() == 1);
    last = events[0];
    return last;
  }

  // Members are destroyed in reverse order, so the directory, declared first, outlives the store
  // opened inside it.
  TempDir tmp;
  ostrem_core::trust::TrustAnchors anchors;
  Signer wide, policy_only, audit_only, stranger;
  std::optional<Store> store;
  std::optional<log::ScopedCapture> capture;
  log::Captured last;
};

// The time floor is stored even when no bundle exists; reading it after reopen() proves that it
// was written to disk.
TEST_F(Reconcile, FirstStartWithNothingOfferedRaisesOnlyTheTimeFloor) {
  InForce f = run();
  EXPECT_FALSE(f.policy);
  EXPECT_FALSE(f.index);
  EXPECT_FALSE(f.update);
  EXPECT_FALSE(f.policy_rejected);
  EXPECT_EQ(f.now, kNow);
  EXPECT_FALSE(f.expired);
  EXPECT_TRUE(notes(true).empty());
  reopen();
  EXPECT_EQ(store->state.time_floor, kNow);
}

TEST_F(Reconcile, FirstAdoptionCachesTheBundleAndRaisesTheSignerFloor) {
  offer_policy(wide, make_policy(3));
  InForce f = run();
  ASSERT_TRUE(f.policy);
  EXPECT_EQ(f.policy->version, 3u);
  // Judged through the index built at adoption.
  ASSERT_TRUE(f.index);
  ostrem_core::engine::EvalSubject subject;
  subject.path = "/bin/x";
  EXPECT_EQ(f.index->evaluate(subject).mode, f.policy->mode);
  EXPECT_EQ(notes(true), std::vector<std::string>{"INFO policy applied"});
  EXPECT_EQ(*only_event().field("version"), "3");
  // The cache holds refresh's own encoding of the envelope, so equality shows that re-encoding
  // changes nothing. The same-version check depends on this when the bundle is offered again.
  EXPECT_EQ(read_file(cached("policy.ozb")), read_file(inbox() / "policy.ozb"));
  EXPECT_EQ(ostrem_testing::mode_of(cached("policy.ozb")), 0600u);
  EXPECT_EQ(store->state.signers.at(Store::signer_key(DocKind::Policy, wide.key)), 3u);
  EXPECT_EQ(store->floor(DocKind::Policy), 3u);

  // The same bundle offered again at the next refresh (and the next start) is silent.
  InForce again = run();
  ASSERT_TRUE(again.policy);
  EXPECT_EQ(again.policy->version, 3u);
  EXPECT_TRUE(notes(true).empty());
  reopen();
  EXPECT_EQ(run().policy->version, 3u);
  EXPECT_TRUE(notes(true).empty());
}

// The steps share one store and one inbox and must run in this order: version 5 from the first
// step is what the next five are measured against.
TEST_F(Reconcile, TheDecisionTable) {
  struct Step {
    const char* name;
    std::function<void(Reconcile&)> offer;
    uint64_t in_force;                   // policy version in force afterwards
    std::vector<std::string> notes;      // warnings and errors, in order
    std::vector<std::pair<std::string, std::string>> fields;  // of the single warning
  };
  // Version 4 falls below the floor of 5. The changed version 5 meets that floor but differs in
  // bytes. Version 9 from audit_only stops at the scope check before versions count, and the
  // stranger's fails verification. An empty file already fails in the fetch, hence the different
  // message.
  const std::vector<Step> steps = {
      {"adopt v5", [](Reconcile& r) { r.offer_policy(r.wide, make_policy(5)); }, 5, {}, {}},
      {"rollback", [](Reconcile& r) { r.offer_policy(r.wide, make_policy(4)); }, 5,
       {"WARN policy rollback refused; keeping cache"}, {{"have", "5"}, {"offered", "4"}}},
      {"same version, changed content",
       [](Reconcile& r) { r.offer_policy(r.wide, make_policy(5, Mode::Observe, {}, "other")); }, 5,
       {"WARN refused same-version policy with changed content; keeping cache (possible "
        "tampering)"},
       {{"version", "5"}}},
      {"narrower signer at a higher version",
       [](Reconcile& r) { r.offer_policy(r.audit_only, make_policy(9, Mode::Audit)); }, 5,
       {"WARN policy signed by a narrower-scoped key may not supersede the one in force; keeping "
        "cache"},
       {{"version", "9"}}},
      {"unknown signer",
       [](Reconcile& r) { r.offer_policy(r.stranger, make_policy(9)); }, 5,
       {"WARN rejecting bundle; keeping cache"},
       {{"error", "no trust anchor for this key id"}}},
      {"not an envelope", [](Reconcile& r) { r.offer("policy.ozb", ""); }, 5,
       {"WARN bundle fetch failed; keeping cache"}, {}},
      {"newer version", [](Reconcile& r) { r.offer_policy(r.wide, make_policy(6)); }, 6, {}, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.offer(*this);
    InForce f = run();
    ASSERT_TRUE(f.policy);
    EXPECT_EQ(f.policy->version, step.in_force);
    EXPECT_EQ(notes(), step.notes);
    if (!step.fields.empty()) {
      const auto& e = only_event();
      for (const auto& [name, value] : step.fields) {
        ASSERT_NE(e.field(name), nullptr) << name;
        EXPECT_EQ(*e.field(name), value) << name;
      }
    }
  }
  // This floor takes in signers of any scope, so a 9 recorded for a refused offer would show up
  // here.
  EXPECT_EQ(store->floor(DocKind::Policy), 6u);
}

TEST_F(Reconcile, AStrictlyWiderSignerMaySupersedeAtALowerVersion) {
  offer_policy(policy_only, make_policy(5));
  ASSERT_EQ(run().policy->version, 5u);
  // Under the wide scope the floor of 5 is not counted, as policy_only is strictly narrower, and
  // neither is the cached version, as the scopes are not equal. The floor is therefore 0 and
  // version 1 passes.
  offer_policy(wide, make_policy(1));
  InForce f = run();
  ASSERT_TRUE(f.policy);
  EXPECT_EQ(f.policy->version, 1u);
  EXPECT_EQ(notes(true), std::vector<std::string>{"INFO policy applied"});
  // The narrower signer's floor still binds its own scope.
  offer_policy(policy_only, make_policy(4));
  // Version 4 is refused by the scope comparison, which comes before the offer's floor is looked
  // up.
  EXPECT_EQ(run().policy->version, 1u);
  EXPECT_EQ(notes(), std::vector<std::string>{
                         "WARN policy signed by a narrower-scoped key may not supersede the one "
                         "in force; keeping cache"});
}

// The same-version refusal holds only between equal scopes: a strictly wider signer's policy at
// the version in force, with other content, is adopted.
TEST_F(Reconcile, AStrictlyWiderSignerMaySupersedeAtTheSameVersion) {
  offer_policy(policy_only, make_policy(5));
  ASSERT_EQ(run().policy->version, 5u);
  // Another policy_id makes the bytes differ while the version stays 5, so the id, not the
  // version, shows which policy won.
  offer_policy(wide, make_policy(5, Mode::Observe, {}, "wider"));
  InForce f = run();
  ASSERT_TRUE(f.policy);
  EXPECT_EQ(f.policy->version, 5u);
  EXPECT_EQ(f.policy->policy_id, "wider");
  EXPECT_EQ(notes(true), std::vector<std::string>{"INFO policy applied"});
}

TEST_F(Reconcile, ACachedCopyBelowItsFloorIsDiscardedButKeptOnDisk) {
  offer_policy(wide, make_policy(3));
  ASSERT_EQ(run().policy->version, 3u);
  // Without this the version 3 offer would be refused against the floor of 7 as well and add a
  // second warning.
  std::filesystem::remove(inbox() / "policy.ozb");
  store->state.signers[Store::signer_key(DocKind::Policy, wide.key)] = 7;
  InForce f = run();
  EXPECT_FALSE(f.policy);
  EXPECT_FALSE(f.policy_rejected);
  EXPECT_EQ(notes(), std::vector<std::string>{"WARN cached policy below anti-rollback floor; "
                                              "discarding (tamper/partial-restore)"});
  EXPECT_EQ(*only_event().field("have"), "7");
  EXPECT_EQ(*last.field("cached"), "3");
  EXPECT_TRUE(std::filesystem::exists(cached("policy.ozb")));
}

TEST_F(Reconcile, ACachedPolicyThatFailsVerificationIsReported) {
  offer_policy(stranger, make_policy(3));
  std::filesystem::copy_file(inbox() / "policy.ozb", cached("policy.ozb"));
  std::filesystem::remove(inbox() / "policy.ozb");
  InForce f = run();
  EXPECT_FALSE(f.policy);
  ASSERT_TRUE(f.policy_rejected);
  EXPECT_EQ(*f.policy_rejected, "no trust anchor for this key id");
  EXPECT_EQ(notes(), std::vector<std::string>{
                         "ERROR cached policy rejected: no trust anchor for this key id; host is "
                         "NOT enforcing (no policy in force) - re-sign the policy within this "
                         "build's bounds (`ostrem-ctl validate`)"});
  // An acceptable offer puts a policy in force and the rejection is no longer reported.
  offer_policy(wide, make_policy(1));
  // The stranger's copy is still cached and is refused again in this run, but the refusal text is
  // passed on only when no policy is in force. No floor exists yet, so version 1 is enough.
  InForce g = run();
  ASSERT_TRUE(g.policy);
  EXPECT_FALSE(g.policy_rejected);
}

TEST_F(Reconcile, LinksInPlaceOfBundlesAreNotFollowed) {
  offer_policy(wide, make_policy(3));
  ASSERT_TRUE(run().policy);
  // A cached copy replaced by a link counts as absent, silently.
  std::filesystem::rename(cached("policy.ozb"), tmp / "elsewhere.ozb");
  std::filesystem::create_symlink(tmp / "elsewhere.ozb", cached("policy.ozb"));
  // With the offer out of the inbox, the cached copy is the only possible source. The link's
  // target is a valid bundle, so an empty result must come from the link itself.
  std::filesystem::rename(inbox() / "policy.ozb", tmp / "offer.ozb");
  InForce f = run();
  EXPECT_FALSE(f.policy);
  EXPECT_TRUE(notes(true).empty());
  // An offered link is a fetch failure.
  std::filesystem::create_symlink(tmp / "offer.ozb", inbox() / "policy.ozb");
  EXPECT_FALSE(run().policy);
  EXPECT_EQ(notes(), std::vector<std::string>{"WARN bundle fetch failed; keeping cache"});
  EXPECT_EQ(*only_event().field("error"),
            "open " + (inbox() / "policy.ozb").string() +
                ": Too many levels of symbolic links (os error 40)");
}

TEST_F(Reconcile, ExpiryIsJudgedAgainstTheEffectiveTime) {
  // not_after equals the clock of the first run, and the check asks for a strictly later time, so
  // the policy expires only at kNow + 1.
  offer_policy(wide, make_policy(1, Mode::Enforce, kNow));
  InForce at = run(kNow);
  ASSERT_TRUE(at.policy);
  EXPECT_FALSE(at.expired);
  InForce after = run(kNow + 1);
  ASSERT_TRUE(after.policy);
  EXPECT_TRUE(after.expired);
  EXPECT_EQ(notes(), std::vector<std::string>{"WARN active policy is past its validity window; "
                                              "still enforcing \u2013 renew/re-sign"});
  // The clock set back below the time floor: the floor is the time, and it is not rewritten.
  const auto file = data() / "state" / "replay.json";
  // The repeated offer also leads to set_floor with the same version 1, so the comparison shows
  // that neither floor changes the file.
  const std::string before = read_file(file);
  InForce back = run(kNow - 1000);
  EXPECT_EQ(back.now, kNow + 1);
  EXPECT_TRUE(back.expired);
  EXPECT_EQ(read_file(file), before);
}

TEST_F(Reconcile, UpdatesForAnotherPlatformAreIgnored) {
  offer_update(wide, make_update(2));
  InForce f = run();
  ASSERT_TRUE(f.update);
  EXPECT_EQ(f.update->version, 2u);
  EXPECT_EQ(notes(true), std::vector<std::string>{"INFO agent-update applied"});
  EXPECT_EQ(store->floor(DocKind::Package), 2u);

  // Correctly signed and newer than 2, yet dropped by the platform check, which comes before the
  // versions are compared.
  offer_update(wide, make_update(3, "linux"));
  InForce g = run();
  ASSERT_TRUE(g.update);
  EXPECT_EQ(g.update->version, 2u);
  EXPECT_EQ(notes(), std::vector<std::string>{"WARN agent-update is not for this host; ignoring"});
  EXPECT_TRUE(only_event().fields.empty());

  // A policy-only signer cannot sign updates.
  offer_update(policy_only, make_update(4));
  EXPECT_EQ(run().update->version, 2u);
  EXPECT_EQ(notes(), std::vector<std::string>{"WARN rejecting bundle; keeping cache"});
}

TEST_F(Reconcile, AFailedCacheWriteEnforcesInMemoryWithoutRaisingTheFloor) {
  offer_policy(wide, make_policy(3));
  ASSERT_TRUE(run().policy);
  // A directory in place of the cached file makes the replacement fail.
  std::filesystem::remove(cached("policy.ozb"));
  // The directory also leaves no usable cached copy, so version 8 is judged against the floor of 3
  // alone.
  std::filesystem::create_directory(cached("policy.ozb"));
  offer_policy(wide, make_policy(8));
  InForce f = run();
  ASSERT_TRUE(f.policy);
  EXPECT_EQ(f.policy->version, 8u);
  EXPECT_EQ(notes(), std::vector<std::string>{"ERROR could not cache last-known-good; enforcing "
                                              "in memory, on-disk cache is stale"});
  // A floor of 8 without a version 8 file would make a later start discard an older cached copy,
  // so it stays at 3.
  EXPECT_EQ(store->floor(DocKind::Policy), 3u);
}

TEST_F(Reconcile, LegacyFloorsMoveOntoTheCachedSigner) {
  offer_policy(wide, make_policy(3));
  ASSERT_TRUE(run().policy);
  // This old floor lies below the signer's own 3: moving it must keep the higher of the two, not
  // overwrite 3 with 2.
  store->state.unattributed["policy"] = 2;
  InForce f = run();
  ASSERT_TRUE(f.policy);
  EXPECT_TRUE(store->state.unattributed.empty());
  EXPECT_EQ(store->state.signers.at(Store::signer_key(DocKind::Policy, wide.key)), 3u);
}

TEST_F(Reconcile, FloorForIgnoresUntrustedAndStrictlyNarrowerSigners) {
  store->state.unattributed["policy"] = 1;
  store->state.signers[Store::signer_key(DocKind::Policy, policy_only.key)] = 10;
  store->state.signers[Store::signer_key(DocKind::Policy, stranger.key)] = 50;
  // 62 digits decode to 31 bytes, one short of a key, so this entry is skipped although its prefix
  // fits.
  store->state.signers["policy:" + std::string(62, 'a')] = 60;
  // policy_only is strictly narrower than a scope without limits, and the stranger has no anchor,
  // so just the unattributed 1 is left.
  EXPECT_EQ(floor_for(*store, anchors, DocKind::Policy, {}), 1u);  // wider scope
  EXPECT_EQ(floor_for(*store, anchors, DocKind::Policy,
                      {std::vector{Capability::Policy}, std::nullopt}),
            10u);  // equal scope
  EXPECT_EQ(floor_for(*store, anchors, DocKind::Policy, {std::nullopt, Mode::Audit}),
            10u);  // incomparable scope
  EXPECT_EQ(store->floor(DocKind::Policy), 50u);  // every signer counts here
}

// Bundles sealed outside our code (PyNaCl and cbor2) are adopted, and our re-encoding of the
// envelope is byte for byte what the outside writer produced.
TEST_F(Reconcile, BundlesMadeOutsideAreAdopted) {
  if (auto why = ostrem_testing::python_lacks({"cbor2", "nacl"}); !why.empty()) GTEST_SKIP() << why;
  const std::string script = std::string(OSTREM_SOURCE_DIR) + "/enforcer/testdata/make_bundle.py";
  const std::string seed(64, '7');
  auto make = [&](const std::string& args) {
    auto out = sd::test_util::run("/usr/bin/python3 " + script + " " + args);
    OSTREM_CHECK(out.has_value());
    // The script's output starts with the public key as 64 hex digits, which becomes the anchor
    // below; whatever follows is cut off.
    return out->substr(0, 64);
  };
  const std::string key_hex = make("policy " + seed + " 4 " + (inbox() / "policy.ozb").string());
  make("update " + seed + " 2 " + (inbox() / "update.ozb").string());
  auto key = ostrem_platform::hex_decode_array<32>(key_hex);
  ASSERT_TRUE(key);
  anchors.push_scoped(*key, {});
  InForce f = run();
  ASSERT_TRUE(f.policy);
  EXPECT_EQ(f.policy->version, 4u);
  EXPECT_EQ(f.policy->policy_id, "py-policy");
  ASSERT_TRUE(f.update);
  EXPECT_EQ(f.update->agent_version, "9.9.9");
  EXPECT_EQ(read_file(cached("policy.ozb")), read_file(inbox() / "policy.ozb"));
  EXPECT_EQ(read_file(cached("update.ozb")), read_file(inbox() / "update.ozb"));

  // Outside-made rollback and foreign-platform offers are refused as ours are.
  make("policy " + seed + " 3 " + (inbox() / "policy.ozb").string());
  make("update " + seed + " 5 " + (inbox() / "update.ozb").string() + " --os windows");
  InForce g = run();
  EXPECT_EQ(g.policy->version, 4u);
  EXPECT_EQ(g.update->version, 2u);
  EXPECT_EQ(notes(), (std::vector<std::string>{"WARN policy rollback refused; keeping cache",
                                               "WARN agent-update is not for this host; ignoring"}));
}

}  // namespace
}  // namespace ostrem_enforcer::apply
