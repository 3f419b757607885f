/*
 * Checks the envelope codec, the layout of the signing message and the way acceptance reaches its
 * verdict. The envelope tests need no keys: they compare bytes, documents and error texts. The
 * acceptance tests encode a document, seal it with a `Signer` under a domain tag, and pass it to
 * `verify_and_decode_by` with a list of anchors. Several of their cases break two rules at once,
 * so the error that comes back shows which check runs first.
 */
#include "core/signed.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sodium.h>

#include <fmt/format.h>

#include <initializer_list>
#include <string>

#include "core/signed_test_util.hpp"
#include "platform/hex.hpp"

namespace ostrem_core::signed_doc {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Kind = CoreError::Kind;
using namespace test_util;

// ---- envelope form

TEST(Envelope, ExactBytes) {
  SignedDocument d;
  // The values 17 and 18 (hex) straddle the largest integer held in one byte: 17 stays as it is,
  // 18 becomes 18 18 and ff becomes 18 ff.
  d.key_id = {0x00, 0x17, 0x18, 0xff, 0x01, 0x02, 0x03, 0x04};
  d.algo = 1;
  d.payload = {};
  d.signature = Bytes(64, 0xab);
  // a4 opens a map of four pairs, 88 an array of eight, and 66 a text of six bytes. 40 is the
  // empty payload; 58 40 opens a byte string whose length, 64, follows in its own byte.
  Bytes want = {0xa4, 0x66, 'k',  'e',  'y',  '_',  'i',  'd',  0x88, 0x00, 0x17, 0x18,
                0x18, 0x18, 0xff, 0x01, 0x02, 0x03, 0x04, 0x64, 'a',  'l',  'g',  'o',
                0x01, 0x67, 'p',  'a',  'y',  'l',  'o',  'a',  'd',  0x40, 0x69, 's',
                'i',  'g',  'n',  'a',  't',  'u',  'r',  'e',  0x58, 0x40};
  want.insert(want.end(), 64, 0xab);
  auto got = encode_payload(d);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(hex(*got), hex(want));

  auto back = decode_payload<SignedDocument>(*got);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, d);
  EXPECT_EQ(encode_payload(*back).value(), *got);
}

TEST(Envelope, Reader) {
  const Bytes kid = cbor_array_of({1, 2, 3, 4, 5, 6, 7, 200});
  const Bytes algo = cbor_uint(1), payload = cbor_bytes({9, 9}), sig = cbor_bytes(Bytes(64, 7));
  SignedDocument base;
  base.key_id = {1, 2, 3, 4, 5, 6, 7, 200};
  base.algo = 1;
  base.payload = {9, 9};
  base.signature = Bytes(64, 7);
  auto with = [&](auto f) {
    SignedDocument d = base;
    f(d);
    return d;
  };
  const std::string unknown =
      "unknown field `extra`, expected one of `key_id`, `algo`, `payload`, `signature`";
  struct Case {
    const char* what;
    Bytes input;
    std::optional<SignedDocument> want;
    std::string error;  // a substring of the display text when refused
  };
  // The lenient row gives the same envelope in other encodings: c2 41 01 is a bignum of value 1,
  // d8 2a is a tag that is skipped, and 5f to ff is a byte string in two chunks of one 09 each.
  // Its key id has nine bytes, of which the ninth, 99, is dropped, whereas seven are refused. The
  // duplicate row also lacks `payload` and `signature`, yet reports the duplicate, as missing
  // fields are looked for last. The key of 4097 bytes is one more than `kKeyScratchBytes`.
  const Case cases[] = {
      {"written form",
       cbor_map({{"key_id", kid}, {"algo", algo}, {"payload", payload}, {"signature", sig}}), base,
       ""},
      {"other key order",
       cbor_map({{"signature", sig}, {"payload", payload}, {"algo", algo}, {"key_id", kid}}), base,
       ""},
      {"trailing bytes ignored",
       cat({cbor_map({{"key_id", kid}, {"algo", algo}, {"payload", payload}, {"signature", sig}}),
            Bytes{0xff, 0x00, 0x13}}),
       base, ""},
      {"algo 2 and a 63-byte signature decode",
       cbor_map({{"key_id", kid},
                 {"algo", cbor_uint(2)},
                 {"payload", payload},
                 {"signature", cbor_bytes(Bytes(63, 7))}}),
       with([](SignedDocument& d) {
         // A decoded envelope may still be unacceptable: algorithm and signature length are judged
         // by `verify_signature`, not here.
         d.algo = 2;
         d.signature = Bytes(63, 7);
       }),
       ""},
      {"lenient forms: indefinite map, byte-string key, tags, bignum, bytes key id, arrays",
       cat({{0xbf},
            cbor_bytes({'k', 'e', 'y', '_', 'i', 'd'}),
            cbor_bytes({1, 2, 3, 4, 5, 6, 7, 200, 99}),
            cbor_text("algo"),
            {0xc2, 0x41, 0x01},
            cbor_text("payload"),
            {0xd8, 0x2a, 0x5f, 0x41, 0x09, 0x41, 0x09, 0xff},
            cbor_text("signature"),
            cbor_array_of(Bytes(64, 7)),
            {0xff}}),
       base, ""},
      {"empty payload",
       cbor_map({{"key_id", kid}, {"algo", algo}, {"payload", cbor_bytes({})}, {"signature", sig}}),
       with([](SignedDocument& d) { d.payload.clear(); }), ""},
      {"not a map", cbor_array_of({1}), std::nullopt, "invalid type: sequence, expected map"},
      {"fifth key",
       cbor_map({{"key_id", kid},
                 {"algo", algo},
                 {"payload", payload},
                 {"signature", sig},
                 {"extra", cbor_uint(1)}}),
       std::nullopt, unknown},
      {"keys are case-sensitive", cbor_map({{"Algo", algo}}), std::nullopt, "unknown field `Algo`"},
      {"duplicate", cbor_map({{"algo", algo}, {"key_id", kid}, {"algo", algo}}), std::nullopt,
       "duplicate field `algo`"},
      {"missing signature", cbor_map({{"key_id", kid}, {"algo", algo}, {"payload", payload}}),
       std::nullopt, "missing field `signature`"},
      {"missing algo and signature", cbor_map({{"key_id", kid}, {"payload", payload}}),
       std::nullopt, "missing field `algo`"},
      {"key id of 7", cbor_map({{"key_id", cbor_array_of({1, 2, 3, 4, 5, 6, 7})}}), std::nullopt,
       "invalid length 7, expected an array of length 8"},
      {"key id bytes of 7", cbor_map({{"key_id", cbor_bytes({1, 2, 3, 4, 5, 6, 7})}}), std::nullopt,
       "invalid length 7, expected an array of length 8"},
      {"key id element 256", cbor_map({{"key_id", cat({{0x88, 1, 2, 3, 4, 5, 6, 7, 0x19, 1, 0}})}}),
       std::nullopt, "u8"},
      {"algo 256", cbor_map({{"algo", cbor_uint(256)}}), std::nullopt, "u8"},
      {"key that is no string", cat({{0xa1, 0x01, 0x01}}), std::nullopt, "invalid type"},
      {"key longer than the scratch", cbor_map({{std::string(4097, 'k'), cbor_uint(1)}}),
       std::nullopt, "invalid type"},
      {"input ends inside the map", Bytes{0xa4, 0x66, 'k', 'e'}, std::nullopt, "decode: "},
      {"empty input", Bytes{}, std::nullopt, "decode: "},
  };
  for (const auto& c : cases) {
    auto got = decode_payload<SignedDocument>(c.input);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().display();
      EXPECT_EQ(*got, *c.want) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().kind, Kind::Malformed) << c.what;
      EXPECT_THAT(got.error().text, StartsWith("decode: ")) << c.what;
      EXPECT_THAT(got.error().text, HasSubstr(c.error)) << c.what;
      EXPECT_THAT(got.error().display(), StartsWith("malformed document: decode: "));
    }
  }
}

TEST(Envelope, SigningMessageAndTags) {
  const Bytes payload = {1, 2, 3};
  const Bytes m = signing_message(kReleaseTag, payload);
  // 1 length byte + 17 of tag + 3 of payload = 21, so the tag ends at index 18.
  ASSERT_EQ(m.size(), 21u);
  EXPECT_EQ(m[0], 0x11);
  EXPECT_EQ(std::string(m.begin() + 1, m.begin() + 18), "ostrem:release:v1");
  EXPECT_EQ(Bytes(m.begin() + 18, m.end()), payload);
  // Both tags are 16 bytes long, so their length bytes agree and only the tag text keeps a policy
  // signature from serving as an update signature.
  EXPECT_EQ(signing_message(kPolicyTag, {})[0], 0x10);
  EXPECT_EQ(signing_message(kUpdateTag, {})[0], 0x10);
}

// ---- acceptance

class Acceptance : public ::testing::Test {
 protected:
  // Mallory's key and id are in no anchor list here, so they serve for the unknown-key and
  // wrong-signer cases.
  Signer alice{1}, bob{2}, mallory{3};
  policy::PolicyDoc policy = sample_policy(policy::Mode::Enforce);

  SignedDocument sealed_policy(const Signer& s, const policy::PolicyDoc& p) {
    return s.seal(kPolicyTag, encode_payload(p).value());
  }
};

TEST_F(Acceptance, OrderOfChecks) {
  using policy::Mode;
  using trust::AnchorCaps;
  using trust::Capability;
  TrustAnchors only_alice;
  only_alice.push_scoped(alice.key, {});

  const SignedDocument good = sealed_policy(alice, policy);
  // Changes the envelope after sealing. The signature covers the tag and payload only, so editing
  // `algo` or `key_id` leaves it valid and the refusal comes from the edited field.
  auto changed = [&](auto f) {
    SignedDocument d = good;
    f(d);
    return d;
  };
  // Bob's key listed under Alice's key id in front of Alice: tried first, then Alice vouches.
  TrustAnchors shared_id;
  // If acceptance stopped at the first anchor with the id, this entry would turn a valid envelope
  // into a bad signature. Bob's scope differs from Alice's, so the result also shows whose scope
  // was asked.
  shared_id.insert({bob.key, alice.id, {std::vector<Capability>{Capability::Update}, {}}});
  shared_id.insert({alice.key, alice.id, {{}, Mode::Audit}});
  // The only anchor with the key id has key bytes that are no point.
  TrustAnchors bad_point;
  trust::PublicKey no_point{};
  no_point[0] = 2;
  bad_point.insert({no_point, alice.id, {}});

  policy::PolicyDoc schema2 = policy;
  schema2.schema = 2;
  policy::PolicyDoc too_many = policy;
  too_many.rules.assign(policy::kMaxRules + 1, {"r", policy::Decision::Deny, policy::Match::any(),
                                                policy::Surface::Exec, 0});

  // Excludes policies, so the schema and rule-count rows that use it break the scope rule too;
  // their errors show that scope is asked last.
  TrustAnchors update_only;
  update_only.push_scoped(alice.key, {std::vector<Capability>{Capability::Update}, {}});
  const std::string scope_text = fmt::format(
      "anchor {} is scoped to AnchorCaps {{ kinds: Some([Update]), max_mode: None }}; "
      "refused Some(Policy) in Enforce mode",
      hex_id(alice.id));

  struct Case {
    const char* what;
    SignedDocument envelope;
    const TrustAnchors* anchors;
    std::optional<CoreError> want;
  };
  // Rows with two defects expect the error of the earlier check: an unsupported algorithm beats an
  // unknown key id or a short signature, and an unknown key id beats a short signature. A `want`
  // without a value means accepted, except in the row singled out in the loop.
  const Case cases[] = {
      {"accepted", good, &only_alice, std::nullopt},
      {"algo 0 with an unknown key id", changed([&](auto& d) {
         d.algo = 0;
         d.key_id = mallory.id;
       }),
       &only_alice, CoreError::unsupported_algo(0)},
      {"algo 2 with a short signature", changed([](auto& d) {
         d.algo = 2;
         d.signature.pop_back();
       }),
       &only_alice, CoreError::unsupported_algo(2)},
      {"unknown key id with a 63-byte signature", changed([&](auto& d) {
         d.key_id = mallory.id;
         d.signature.pop_back();
       }),
       &only_alice, CoreError::unknown_key()},
      {"known key id with a 63-byte signature", changed([](auto& d) { d.signature.pop_back(); }),
       &only_alice, CoreError::bad_signature()},
      {"65-byte signature", changed([](auto& d) { d.signature.push_back(0); }), &only_alice,
       CoreError::bad_signature()},
      {"signed by another key under this key id",
       changed([&](auto& d) { d.signature = mallory.seal(kPolicyTag, d.payload).signature; }),
       &only_alice, CoreError::bad_signature()},
      {"policy signed under the update tag", alice.seal(kUpdateTag, good.payload), &only_alice,
       CoreError::bad_signature()},
      {"anchor key is no point", good, &bad_point, CoreError::bad_signature()},
      {"garbage payload with a bad signature is never decoded", changed([](auto& d) {
         // ff ff is no CBOR document; decoding first would give `Malformed` here instead.
         d.payload = {0xff, 0xff};
       }),
       &only_alice, CoreError::bad_signature()},
      {"signed payload that is not CBOR", alice.seal(kPolicyTag, {0xff, 0x00}), &only_alice,
       std::nullopt /* checked below */},
      {"schema 2", sealed_policy(alice, schema2), &update_only, CoreError::schema_mismatch(1, 2)},
      {"bounds before scope", sealed_policy(alice, too_many), &update_only,
       CoreError::malformed("policy has 100001 rules (max 100000)")},
      {"out of scope kind", good, &update_only, CoreError::out_of_scope(scope_text)},
  };
  for (const auto& c : cases) {
    auto got = verify_and_decode_by<policy::PolicyDoc>(c.envelope, *c.anchors);
    // The full text depends on the CBOR reader, so only the kind and the prefix are compared.
    if (std::string_view(c.what) == "signed payload that is not CBOR") {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, Kind::Malformed);
      EXPECT_THAT(got.error().text, StartsWith("decode: "));
      continue;
    }
    if (!c.want) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().display();
      EXPECT_EQ(got->doc, policy);
      // Compares addresses: the result has to be the entry of the caller's list, not a copy of it.
      EXPECT_EQ(got->anchor, &c.anchors->anchors()[0]);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error(), *c.want) << c.what << ": " << got.error().display();
  }
  EXPECT_EQ(CoreError::unsupported_algo(0).display(), "unsupported signature algorithm 0");
  EXPECT_EQ(CoreError::schema_mismatch(1, 2).display(), "schema mismatch: expected 1, got 2");

  // Two anchors share the key id: the second holds the key and its scope decides.
  auto shared = verify_and_decode_by<policy::PolicyDoc>(good, shared_id);
  // Bob's key fails on the signature, Alice's verifies, and her Audit limit then refuses the
  // Enforce policy. The text shows her caps, not Bob's.
  ASSERT_FALSE(shared.has_value());
  EXPECT_EQ(shared.error().kind, Kind::OutOfScope);
  EXPECT_THAT(shared.error().text,
              HasSubstr("AnchorCaps { kinds: None, max_mode: Some(Audit) }; refused Some(Policy) "
                        "in Enforce mode"));
  policy::PolicyDoc audit = policy;
  audit.mode = policy::Mode::Audit;
  auto ok = verify_and_decode_by<policy::PolicyDoc>(sealed_policy(alice, audit), shared_id);
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(ok->anchor, &shared_id.anchors()[1]);
}

TEST_F(Acceptance, ModeLimits) {
  using policy::Mode;
  TrustAnchors audit_cap;
  audit_cap.push_scoped(alice.key, {{}, Mode::Audit});
  for (Mode m : {Mode::Observe, Mode::Audit, Mode::Enforce}) {
    auto got =
        verify_and_decode_by<policy::PolicyDoc>(sealed_policy(alice, sample_policy(m)), audit_cap);
    // Modes are ordered Observe, Audit, Enforce, and the cap itself is allowed, so only the last
    // is refused.
    EXPECT_EQ(got.has_value(), m != Mode::Enforce);
    if (!got) {
      EXPECT_THAT(got.error().text, ::testing::EndsWith(" in Enforce mode"));
    }
  }
}

TEST_F(Acceptance, UpdateAndReleaseScopes) {
  using policy::Mode;
  using trust::Capability;
  const Bytes update = encode_payload(sample_package()).value();
  const Bytes manifest = encode_payload(sample_release()).value();
  struct Case {
    const char* what;
    trust::AnchorCaps caps;
    bool update_ok, release_ok;
  };
  // A release has no capability kind, so a list of kinds excludes it even when it names both
  // `Policy` and `Update`; only an anchor without such a list can vouch for one. A mode limit
  // plays no part for documents without a mode, hence `Observe` alone refuses neither document.
  const Case cases[] = {
      {"unrestricted", {}, true, true},
      {"observe only: updates have no mode", {{}, Mode::Observe}, true, true},
      {"updates only", {std::vector<Capability>{Capability::Update}, Mode::Observe}, true, false},
      {"every listed kind",
       {std::vector<Capability>{Capability::Policy, Capability::Update}, {}},
       true,
       false},
      {"policies only", {std::vector<Capability>{Capability::Policy}, {}}, false, false},
  };
  for (const auto& c : cases) {
    TrustAnchors anchors;
    anchors.push_scoped(alice.key, c.caps);
    // One signer seals both documents; the tag has to match the document type, or the envelope
    // would fail as a bad signature before scope is asked.
    auto u = verify_and_decode_by<package::PackageDoc>(alice.seal(kUpdateTag, update), anchors);
    EXPECT_EQ(u.has_value(), c.update_ok) << c.what;
    if (u) {
      EXPECT_EQ(u->doc, sample_package());
    }
    if (!u) {
      EXPECT_THAT(u.error().text, HasSubstr("refused Some(Update)")) << c.what;
    }
    auto r = verify_and_decode_by<release::ReleaseDoc>(alice.seal(kReleaseTag, manifest), anchors);
    EXPECT_EQ(r.has_value(), c.release_ok) << c.what;
    if (r) {
      EXPECT_EQ(r->doc, sample_release());
    }
    if (!r) {
      EXPECT_THAT(r.error().text, ::testing::EndsWith("refused None")) << c.what;
      EXPECT_EQ(r.error().kind, Kind::OutOfScope);
    }
  }
}

}  // namespace
}  // namespace ostrem_core::signed_doc
