/*
 * Builds the message that gets signed, finds the anchor that vouches for an envelope, and converts
 * envelopes and policies to and from CBOR. `verify_signature` works on the raw payload bytes, so
 * an envelope with a bad signature is refused before its content is parsed. Envelope reading takes
 * fields in any order and several encodings, whereas writing gives one fixed form. No state is
 * kept between calls.
 */
#include "core/signed.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/cbor_record.hpp"
#include "core/policy_cbor.hpp"
#include "platform/error.hpp"
#include "platform/hex.hpp"

namespace ostrem_core::signed_doc {

// The length byte fixes where the tag ends: tag `ab` with payload `c` gives 2,a,b,c and tag `a`
// with payload `bc` gives 1,a,b,c, which would be equal without it.
Bytes signing_message(std::string_view tag, std::span<const uint8_t> payload) {
  // A tag of 256 bytes would be cut to a length byte of 0.
  OSTREM_CHECK(tag.size() <= 255);
  Bytes out;
  out.reserve(1 + tag.size() + payload.size());
  out.push_back(static_cast<uint8_t>(tag.size()));
  out.insert(out.end(), tag.begin(), tag.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::string hex_id(const KeyId& key_id) { return ostrem_platform::hex_encode(key_id); }

// The result points into `anchors`, so that list has to outlive it and stay unchanged.
CoreResult<const trust::Anchor*> verify_signature(const SignedDocument& envelope,
                                                  const trust::TrustAnchors& anchors,
                                                  std::string_view tag) {
  if (envelope.algo != kAlgoEd25519) {
    return std::unexpected(CoreError::unsupported_algo(envelope.algo));
  }
  auto carries_id = [&](const trust::Anchor& a) { return a.key_id == envelope.key_id; };
  auto first = std::find_if(anchors.begin(), anchors.end(), carries_id);
  if (first == anchors.end()) return std::unexpected(CoreError::unknown_key());
  // Has to come before the 64-byte span below, which would otherwise reach past a shorter vector.
  if (envelope.signature.size() != 64) return std::unexpected(CoreError::bad_signature());

  const Bytes message = signing_message(tag, envelope.payload);
  const std::span<const uint8_t, 64> signature(envelope.signature.data(), 64);
  // Every anchor sharing the key id is tried in order; why one fails does not matter.
  for (auto it = first; it != anchors.end(); ++it) {
    // The id is tested again because anchors with other ids may lie between two that share it.
    if (carries_id(*it) && crypto::ed25519_verifies(it->key, message, signature)) return &*it;
  }
  return std::unexpected(CoreError::bad_signature());
}

CoreError out_of_scope(const trust::Anchor& anchor, std::optional<trust::Capability> kind,
                       std::optional<policy::Mode> mode) {
  std::string in_mode;
  if (mode) in_mode = fmt::format(" in {} mode", policy::display_name(*mode));
  return CoreError::out_of_scope(fmt::format("anchor {} is scoped to {}; refused {}{}",
                                             hex_id(anchor.key_id), anchor.caps.display(),
                                             trust::display_optional(kind), in_mode));
}

}  // namespace ostrem_core::signed_doc

namespace ostrem_core::signed_doc {

namespace {

namespace rec = cbor_record;
namespace cbor = ostrem_platform::cbor;
using ostrem_platform::Result;

// Positions matter: `read_envelope` switches on them, and `kEnvelopeRequired` lists them.
constexpr std::string_view kEnvelopeFields[] = {"key_id", "algo", "payload", "signature"};
constexpr size_t kEnvelopeRequired[] = {0, 1, 2, 3};

Result<SignedDocument> read_envelope(cbor::Reader& r) {
  SignedDocument d;
  auto seen = rec::read_fields(r, kEnvelopeFields, rec::Unknown::Refuse, "map",
                               [&](size_t field) -> Result<void> {
                                 switch (field) {
                                   case 0:
                                     return rec::assign(rec::read_byte_array<8>(r, true), d.key_id);
                                   case 1:
                                     return rec::assign(r.read_int<uint8_t>(), d.algo);
                                   case 2:
                                     return rec::assign(rec::read_bytes_or_array(r), d.payload);
                                   default:
                                     return rec::assign(rec::read_bytes_or_array(r), d.signature);
                                 }
                               });
  if (!seen) return std::unexpected(std::move(seen.error()));
  // Absence can be judged only once the whole map is read, as keys come in any order.
  if (auto ok = rec::require(*seen, kEnvelopeFields, kEnvelopeRequired); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return d;
}

}  // namespace

template <>
CoreResult<SignedDocument> decode_payload<SignedDocument>(std::span<const uint8_t> bytes) {
  return rec::decode_with<SignedDocument>(bytes, read_envelope);
}

template <>
CoreResult<policy::PolicyDoc> decode_payload<policy::PolicyDoc>(std::span<const uint8_t> bytes) {
  return rec::decode_with<policy::PolicyDoc>(bytes, policy::read_policy_cbor);
}

CoreResult<Bytes> encode_payload(const policy::PolicyDoc& doc) {
  return policy::policy_to_cbor(doc);
}

CoreResult<Bytes> encode_payload(const SignedDocument& doc) {
  return rec::encode_with([&](cbor::Writer& w) {
    // Must equal the number of key and value pairs written below, since a definite-length map has
    // no end mark.
    w.map(4);
    w.text("key_id");
    // The id is an array of integers, not a byte string, so its elements above 23 take two bytes
    // each: 24 becomes 18 18.
    w.array(doc.key_id.size());
    for (uint8_t b : doc.key_id) w.uint(b);
    w.text("algo");
    w.uint(doc.algo);
    w.text("payload");
    w.bytes(doc.payload);
    w.text("signature");
    w.bytes(doc.signature);
  });
}

}  // namespace ostrem_core::signed_doc
