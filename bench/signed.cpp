// Acceptance of a sealed policy next to the bare signature check it is built on, for policies
// of 20 and 200 rules (the argument).
//
//   Acceptance/TypicalPolicy   verify_and_decode_by of a policy bundle
//   BareVerify/TypicalPolicy   crypto_sign_verify_detached of the same signing message
//   Acceptance/BadSignature    a bundle with a bad signature and a garbage payload of the same
//                              size: refused after the signature check, the payload unread
//   DecodeEnvelope/Typical     decode_payload of the bundle's envelope bytes alone
//   DecodePolicy/Typical       decode_payload of the policy payload alone (what acceptance
//                              does beyond the signature check)
//
// The ratio Acceptance/TypicalPolicy : BareVerify/TypicalPolicy is what acceptance adds.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <string>

#include "core/signed.hpp"

namespace {

using namespace ostrem_core;
using signed_doc::Bytes;
using signed_doc::SignedDocument;

// The signature, message, envelope and bad document all derive from one encoded payload, so the
// benchmarks of one size work on the same policy and their times can be compared.
struct Fixture {
  std::array<uint8_t, 32> pk{};
  std::array<uint8_t, 64> sk{};
  trust::TrustAnchors anchors;
  SignedDocument good;
  SignedDocument bad;
  Bytes message;
  Bytes envelope_bytes;

  explicit Fixture(int rules) {
    if (sodium_init() < 0) std::abort();
    std::array<uint8_t, 32> seed{};
    seed.fill(42);
    // The fixed seed gives the same key pair in each run, and Ed25519 signing is deterministic, so
    // runs verify the same bytes.
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    anchors.push_scoped(pk, {});

    policy::PolicyDoc p;
    p.policy_id = "corp-baseline";
    p.version = 12;
    p.issued_at = 1700000000;
    p.mode = policy::Mode::Enforce;
    p.default_decision = policy::Decision::Deny;
    for (int i = 0; i < rules; ++i) {
      policy::Rule r;
      r.id = "rule-" + std::to_string(i);
      // 7 and 3 share no factor, so denials spread over the three kinds of match: rule 0 denies a
      // hash, rule 7 a publisher, rule 14 a path. With 20 rules that makes 3 denials.
      r.action = i % 7 == 0 ? policy::Decision::Deny : policy::Decision::Allow;
      switch (i % 3) {
        case 0: {
          std::array<uint8_t, 32> h{};
          // The largest index is 199, so the cast loses nothing and each hash rule gets a distinct
          // digest.
          h.fill(static_cast<uint8_t>(i));
          r.match = policy::Match::of_hash(h);
          break;
        }
        case 1:
          r.match =
              policy::Match::of_publisher("Developer ID Application: Vendor " + std::to_string(i));
          break;
        default:
          r.match = policy::Match::of_path("/Applications/App" + std::to_string(i) + ".app/**");
      }
      p.rules.push_back(std::move(r));
    }
    const Bytes payload = signed_doc::encode_payload(p).value();
    message = signed_doc::signing_message(signed_doc::kPolicyTag, payload);
    good.key_id = trust::key_id_of(pk);
    good.payload = payload;
    // crypto_sign_detached writes 64 bytes through a bare pointer, so the buffer must have its
    // size first.
    good.signature.resize(64);
    crypto_sign_detached(good.signature.data(), nullptr, message.data(), message.size(), sk.data());
    envelope_bytes = signed_doc::encode_payload(good).value();

    bad = good;
    bad.payload.assign(payload.size(), 0xff);
    // XOR flips one bit, so the byte surely differs. The key id stays that of the anchor, which
    // leaves the signature as the ground for refusal.
    bad.signature[10] ^= 0x40;
  }
};

const Fixture& fixture(int rules) {
  // The first call builds both sizes, before its caller's timed loop starts; later calls return
  // references to the same objects, which live until exit.
  static const Fixture small(20), large(200);
  return rules <= 20 ? small : large;
}

void BM_Acceptance_TypicalPolicy(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = signed_doc::verify_and_decode_by<policy::PolicyDoc>(f.good, f.anchors);
    if (!r) state.SkipWithError("refused");
    benchmark::DoNotOptimize(r);
  }
  state.counters["payload_bytes"] = static_cast<double>(f.good.payload.size());
}
BENCHMARK(BM_Acceptance_TypicalPolicy)->Arg(20)->Arg(200);

void BM_BareVerify_TypicalPolicy(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The message is ready-made, so building it and finding the key stay out of this time.
    int r = crypto_sign_verify_detached(f.good.signature.data(), f.message.data(), f.message.size(),
                                        f.pk.data());
    if (r != 0) state.SkipWithError("refused");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BareVerify_TypicalPolicy)->Arg(20)->Arg(200);

void BM_Acceptance_BadSignature(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = signed_doc::verify_and_decode_by<policy::PolicyDoc>(f.bad, f.anchors);
    // The value is tested first because error() is for a failed result. The kind is tested too, so
    // a refusal on other grounds, such as the garbage payload, doesn't pass as this case.
    if (r || r.error().kind != CoreError::Kind::BadSignature) state.SkipWithError("not refused");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Acceptance_BadSignature)->Arg(20)->Arg(200);

void BM_DecodeEnvelope_Typical(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = signed_doc::decode_payload<SignedDocument>(f.envelope_bytes);
    benchmark::DoNotOptimize(r);
  }
  // Iterations times size lets the library report bytes per second, which puts the 20 and 200 rule
  // runs on one scale.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.envelope_bytes.size()));
}
BENCHMARK(BM_DecodeEnvelope_Typical)->Arg(20)->Arg(200);

void BM_DecodePolicy_Typical(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = signed_doc::decode_payload<policy::PolicyDoc>(f.good.payload);
    if (!r) state.SkipWithError("refused");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.good.payload.size()));
}
BENCHMARK(BM_DecodePolicy_Typical)->Arg(20)->Arg(200);

}  // namespace

// Defines main, so it stands outside the unnamed namespace.
BENCHMARK_MAIN();
