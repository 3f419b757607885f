// Signed documents against outside tools: cbor2 for the CBOR forms, the openssl command line
// for keys and signatures.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <sstream>

#include "core/signed.hpp"
#include "core/signed_test_util.hpp"
#include "platform/test_python.hpp"

namespace ostrem_core::signed_doc {
namespace {

using namespace test_util;
using ostrem_platform::hex_encode;

// Turns a document into JSON for the Python side. JSON has no byte strings, so hashes travel as
// hex, and an absent `not_after` stays in the object as null.
nlohmann::json describe(const policy::PolicyDoc& p) {
  // Explicit, so that a policy without rules gives `[]`; a default `json` would give null.
  nlohmann::json rules = nlohmann::json::array();
  for (const auto& r : p.rules) {
    nlohmann::json m;
    switch (r.match.kind) {
      case policy::Match::Kind::Hash:
        m = {{"hash", hex_encode(r.match.hash)}};
        break;
      case policy::Match::Kind::Publisher:
        m = {{"publisher", r.match.text}};
        break;
      case policy::Match::Kind::Path:
        m = {{"path", r.match.text}};
        break;
      case policy::Match::Kind::Any:
        m = "any";
        break;
    }
    rules.push_back({{"id", r.id},
                     {"action", policy::serialized_name(r.action)},
                     {"match", m},
                     {"surface", policy::serialized_name(r.surface)},
                     {"priority", r.priority}});
  }
  return {{"type", "policy"},
          {"schema", p.schema},
          {"policy_id", p.policy_id},
          {"version", p.version},
          {"issued_at", p.issued_at},
          {"not_after", p.not_after ? nlohmann::json(*p.not_after) : nlohmann::json()},
          {"mode", policy::serialized_name(p.mode)},
          {"default_decision", policy::serialized_name(p.default_decision)},
          {"rules", rules}};
}

nlohmann::json describe(const package::PackageDoc& d) {
  auto opt = [](std::optional<int64_t> v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  return {{"type", "package"},
          {"schema", d.schema},
          {"package_id", d.package_id},
          {"version", d.version},
          {"agent_version", d.agent_version},
          {"platform", {{"os", d.platform.os}, {"arch", d.platform.arch}}},
          {"artifact_sha256", hex_encode(d.artifact_sha256)},
          {"artifact_bytes", d.artifact_bytes},
          {"min_installed_version", d.min_installed_version},
          {"not_before", opt(d.not_before)},
          {"not_after", opt(d.not_after)}};
}

// `sums` travels as JSON text, so it has to be valid UTF-8: `dump` throws on anything else.
nlohmann::json describe(const release::ReleaseDoc& d) {
  return {{"type", "release"},
          {"schema", d.schema},
          {"sums", d.sums},
          {"version", d.version ? nlohmann::json(*d.version) : nlohmann::json()},
          {"issued_at", d.issued_at ? nlohmann::json(*d.issued_at) : nlohmann::json()}};
}

nlohmann::json describe(const SignedDocument& d) {
  return {{"type", "envelope"},
          {"key_id", hex_encode(d.key_id)},
          {"algo", d.algo},
          {"payload", hex_encode(d.payload)},
          {"signature", hex_encode(d.signature)}};
}

// Our encoder's bytes equal cbor2.dumps of the same fields, in the same order.
TEST(Interop, EncodingsEqualCbor2) {
  if (auto why = ostrem_testing::python_lacks({"cbor2"}); !why.empty()) GTEST_SKIP() << why;
  std::vector<std::pair<nlohmann::json, Bytes>> docs;
  // The document's type picks both the `describe` and the `encode_payload` overload. Both run
  // before the call returns, so a document can be changed and added again afterwards.
  auto add = [&](const auto& doc) {
    docs.emplace_back(describe(doc), encode_payload(doc).value());
  };

  const Signer signer(9);
  // Lengths that need different CBOR heads: up to 23 fits in the first byte, 24 takes one more
  // byte, 300 two and 70000 four.
  for (const Bytes& payload :
       {Bytes{}, Bytes(23, 1), Bytes(24, 2), Bytes(300, 3), Bytes(70000, 4)}) {
    add(signer.seal(kPolicyTag, payload));
  }
  SignedDocument odd;
  // Of these, 23 is the largest integer that takes one byte; 24, 100 and 255 take two, as does
  // `algo` 200.
  odd.key_id = {0, 23, 24, 255, 100, 1, 2, 3};
  odd.algo = 200;
  odd.signature = Bytes(63, 9);
  add(odd);

  package::PackageDoc pkg = sample_package();
  add(pkg);
  pkg.not_before.reset();
  add(pkg);
  pkg.not_after.reset();
  pkg.min_installed_version = 0;
  // Needs a full eight-byte integer, as does 1 << 40 below, which is past 32 bits.
  pkg.version = UINT64_MAX;
  pkg.artifact_bytes = 1ull << 40;
  add(pkg);
  // CBOR stores a negative n as -1 - n, so this lowest value becomes 2^63 - 1 under the negative
  // type, and the -1 further down becomes 0.
  pkg.not_before = INT64_MIN;
  add(pkg);

  release::ReleaseDoc rel = sample_release();
  add(rel);
  rel.version.reset();
  rel.issued_at = -1;
  add(rel);
  rel.issued_at.reset();
  rel.sums = "";
  add(rel);

  add(sample_policy(policy::Mode::Observe));

  TempDir dir;
  std::string input;
  // `dump` escapes line feeds inside strings, so each document is one input line even though
  // `sums` may hold several.
  for (const auto& [json, bytes] : docs) input += json.dump() + "\n";
  write_file(dir / "in.jsonl", input);
  auto out =
      run("/usr/bin/python3 " + python_script("cbor2_forms.py") + " < " + (dir / "in.jsonl"));
  ASSERT_TRUE(out.has_value());
  std::istringstream lines(*out);
  // Output is matched to documents by position, so the script has to print one line per input
  // line, in order.
  for (const auto& [json, bytes] : docs) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(hex(bytes), line) << json.dump().substr(0, 200);
  }
}

// A bundle whose key, signature and CBOR were all made by outside tools is accepted; each
// single flipped bit gives the refusal of acceptance's order of checks.
TEST(Interop, OutsideBundle) {
  if (auto why = ostrem_testing::python_lacks({"cbor2"}); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string py = "/usr/bin/python3 " + python_script("outside_bundle.py");
  const std::string q = " 2>&1";
  // Each step reads files left by earlier ones: the key signs `message.bin`, and the envelope is
  // put together after `sig.bin` exists. `-rawin` hands over the message itself, as Ed25519 takes
  // no digest computed beforehand.
  ASSERT_TRUE(run("openssl genpkey -algorithm ed25519 -out " + (dir / "key.pem") + q));
  ASSERT_TRUE(run("openssl pkey -in " + (dir / "key.pem") + " -pubout -outform DER -out " +
                  (dir / "pub.der") + q));
  ASSERT_TRUE(run(py + " message " + dir.path() + q));
  ASSERT_TRUE(run("openssl pkeyutl -sign -inkey " + (dir / "key.pem") + " -rawin -in " +
                  (dir / "message.bin") + " -out " + (dir / "sig.bin") + q));
  ASSERT_TRUE(run(py + " envelope " + dir.path() + q));

  const Bytes bundle = read_file(dir / "bundle.ozb");
  const Bytes pub = read_file(dir / "pub.raw");
  // Checked first because the copy below has no bound of its own.
  ASSERT_EQ(pub.size(), 32u);
  trust::PublicKey key;
  std::copy(pub.begin(), pub.end(), key.begin());
  TrustAnchors anchors;
  // Empty caps limit neither kind nor mode.
  anchors.push_scoped(key, {});

  // Both steps a received bundle goes through. `Malformed` can come from either: from the
  // envelope, or from the payload after its signature holds.
  auto accept = [&](std::span<const uint8_t> bytes) -> CoreResult<Accepted<policy::PolicyDoc>> {
    auto env = decode_payload<SignedDocument>(bytes);
    if (!env) return std::unexpected(env.error());
    return verify_and_decode_by<policy::PolicyDoc>(*env, anchors);
  };
  auto got = accept(bundle);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->doc.policy_id, "outside");
  EXPECT_EQ(got->doc.version, 7u);
  EXPECT_EQ(got->doc.mode, policy::Mode::Audit);
  ASSERT_EQ(got->doc.rules.size(), 4u);
  EXPECT_EQ(got->doc.rules[2].match, policy::Match::of_path("/tmp/*"));
  EXPECT_EQ(got->doc.rules[2].priority, -1);
  EXPECT_EQ(got->doc.rules[3].match, policy::Match::any());
  // Our encoder writes the same envelope back byte for byte.
  auto env = decode_payload<SignedDocument>(bundle).value();
  EXPECT_EQ(encode_payload(env).value(), bundle);

  auto expected = run(py + " flips " + dir.path());
  ASSERT_TRUE(expected.has_value());
  std::istringstream lines(*expected);
  std::map<std::string, size_t> seen;
  // Bits count from the lowest of each byte: bit 9 is mask 0x02 of byte 1. The script's lines have
  // to follow the same order.
  for (size_t bit = 0; bit < bundle.size() * 8; ++bit) {
    std::string want;
    ASSERT_TRUE(std::getline(lines, want));
    Bytes flipped = bundle;
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    auto r = accept(flipped);
    std::string have = "Accepted";
    if (!r) {
      // Indexed by the numeric value of `kind`, so the order has to match the enum, and a new kind
      // needs a name here.
      static const char* names[] = {"BadSignature", "UnknownKey",     "UnsupportedAlgo",
                                    "Malformed",    "SchemaMismatch", "OutOfScope"};
      have = names[static_cast<int>(r.error().kind)];
    }
    EXPECT_EQ(have, want) << "bit " << bit << " of byte " << bit / 8 << ": "
                          << (r ? "" : r.error().display());
    ++seen[want];
  }
  // Every kind of refusal before decoding occurs somewhere in the bundle.
  for (const char* kind : {"Malformed", "UnsupportedAlgo", "UnknownKey", "BadSignature"}) {
    // Guards against a run in which the expected outcomes lack one of these kinds; `seen[kind]` is
    // 0 for a kind that was not met.
    EXPECT_GT(seen[kind], 0u) << kind;
  }
}

}  // namespace
}  // namespace ostrem_core::signed_doc
