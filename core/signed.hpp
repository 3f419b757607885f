#pragma once
// The sealed envelope of every signed document, its CBOR codec, the domain-separated signing
// message, and acceptance: turning an envelope into a document one trust anchor vouches for.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/package.hpp"
#include "core/policy.hpp"
#include "core/release.hpp"
#include "core/trust.hpp"

namespace ostrem_core::signed_doc {

using Bytes = std::vector<uint8_t>;
using crypto::KeyId;

// The envelope. Only the payload is signed; key_id merely selects the anchors to try.
struct SignedDocument {
  KeyId key_id{};
  uint8_t algo = 1;  // 1 = Ed25519, the only value acceptance takes
  Bytes payload;     // CBOR of the inner document, exactly as signed
  Bytes signature;   // 64 bytes when well formed; any length decodes

  bool operator==(const SignedDocument&) const = default;
};

inline constexpr uint8_t kAlgoEd25519 = 1;
inline constexpr std::string_view kPolicyTag = "ostrem:policy:v1";
inline constexpr std::string_view kUpdateTag = "ostrem:update:v1";
inline constexpr std::string_view kReleaseTag = "ostrem:release:v1";

// Limits of every decode: map keys go through a scratch buffer of this size, and maps and
// arrays nest at most this deep (the outermost item is level 1).
inline constexpr size_t kKeyScratchBytes = 4096;
inline constexpr size_t kMaxNesting = 32;

// The bytes signed for `payload` under `tag`: one length byte, the tag, the payload.
Bytes signing_message(std::string_view tag, std::span<const uint8_t> payload);

// 16 lower-case hex digits, two per byte in order.
std::string hex_id(const KeyId& key_id);

// Decodes the leading CBOR item of `bytes` as T (SignedDocument, PolicyDoc, PackageDoc or
// ReleaseDoc); bytes after it are not examined. Failure: Malformed "decode: {reason}".
template <typename T>
CoreResult<T> decode_payload(std::span<const uint8_t> bytes);

template <>
CoreResult<SignedDocument> decode_payload<SignedDocument>(std::span<const uint8_t> bytes);
template <>
CoreResult<policy::PolicyDoc> decode_payload<policy::PolicyDoc>(std::span<const uint8_t> bytes);
template <>
CoreResult<package::PackageDoc> decode_payload<package::PackageDoc>(std::span<const uint8_t> bytes);
template <>
CoreResult<release::ReleaseDoc> decode_payload<release::ReleaseDoc>(std::span<const uint8_t> bytes);

// The deterministic CBOR form: definite lengths, shortest heads, fields in declared order.
// Failure (never expected in memory): Malformed "encode: {reason}".
CoreResult<Bytes> encode_payload(const SignedDocument& doc);
CoreResult<Bytes> encode_payload(const policy::PolicyDoc& doc);
CoreResult<Bytes> encode_payload(const package::PackageDoc& doc);
CoreResult<Bytes> encode_payload(const release::ReleaseDoc& doc);

// What each signed document type supplies to acceptance: its domain tag, its capability kind
// (none for release manifests), the mode compared with an anchor's max_mode, its schema
// number and its validation.
template <typename T>
struct Schema;

template <>
struct Schema<policy::PolicyDoc> {
  static constexpr std::string_view tag = kPolicyTag;
  static constexpr std::optional<trust::Capability> kind = trust::Capability::Policy;
  static std::optional<policy::Mode> mode(const policy::PolicyDoc& d) { return d.mode; }
  static uint16_t schema(const policy::PolicyDoc& d) { return d.schema; }
  static CoreResult<void> validate(const policy::PolicyDoc& d) { return d.validate(); }
};

template <>
struct Schema<package::PackageDoc> {
  static constexpr std::string_view tag = kUpdateTag;
  static constexpr std::optional<trust::Capability> kind = trust::Capability::Update;
  static std::optional<policy::Mode> mode(const package::PackageDoc&) { return std::nullopt; }
  static uint16_t schema(const package::PackageDoc& d) { return d.schema; }
  static CoreResult<void> validate(const package::PackageDoc& d) { return d.validate(); }
};

template <>
struct Schema<release::ReleaseDoc> {
  static constexpr std::string_view tag = kReleaseTag;
  static constexpr std::optional<trust::Capability> kind = std::nullopt;
  static std::optional<policy::Mode> mode(const release::ReleaseDoc&) { return std::nullopt; }
  static uint16_t schema(const release::ReleaseDoc& d) { return d.schema; }
  static CoreResult<void> validate(const release::ReleaseDoc& d) { return d.validate(); }
};

// An accepted document and the anchor that vouched for it.
template <typename T>
struct Accepted {
  T doc;
  const trust::Anchor* anchor;  // never null: an entry of the list passed to acceptance
};

// The signature half of acceptance: algorithm, an anchor carrying the key id, the signature
// length, then the anchors with that key id in list order until one verifies the signing
// message of `tag`. Returns the vouching anchor.
CoreResult<const trust::Anchor*> verify_signature(const SignedDocument& envelope,
                                                  const trust::TrustAnchors& anchors,
                                                  std::string_view tag);

// OutOfScope "anchor {hex id} is scoped to {caps}; refused {kind}[ in {Mode} mode]".
CoreError out_of_scope(const trust::Anchor& anchor, std::optional<trust::Capability> kind,
                       std::optional<policy::Mode> mode);

// Acceptance: the signature is checked first (verify_signature), and only then the payload
// decoded as T, its schema required to be 1, T's validation run and the vouching anchor's
// scope asked about T's kind and mode. Pure: no clock, no file, no state.
template <typename T>
CoreResult<Accepted<T>> verify_and_decode_by(const SignedDocument& envelope,
                                             const trust::TrustAnchors& anchors) {
  using S = Schema<T>;
  auto anchor = verify_signature(envelope, anchors, S::tag);
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  auto doc = decode_payload<T>(envelope.payload);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (S::schema(*doc) != 1) return std::unexpected(CoreError::schema_mismatch(1, S::schema(*doc)));
  if (auto valid = S::validate(*doc); !valid) return std::unexpected(std::move(valid.error()));
  const auto mode = S::mode(*doc);
  if (!(*anchor)->caps.permits(S::kind, mode)) {
    return std::unexpected(out_of_scope(**anchor, S::kind, mode));
  }
  return Accepted<T>{std::move(*doc), *anchor};
}

}  // namespace ostrem_core::signed_doc
