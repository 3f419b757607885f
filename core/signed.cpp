#include "core/signed.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/hex.hpp"

namespace ostrem_core::signed_doc {

Bytes signing_message(std::string_view tag, std::span<const uint8_t> payload) {
  OSTREM_CHECK(tag.size() <= 255);
  Bytes out;
  out.reserve(1 + tag.size() + payload.size());
  out.push_back(static_cast<uint8_t>(tag.size()));
  out.insert(out.end(), tag.begin(), tag.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::string hex_id(const KeyId& key_id) { return ostrem_platform::hex_encode(key_id); }

CoreResult<const trust::Anchor*> verify_signature(const SignedDocument& envelope,
                                                  const trust::TrustAnchors& anchors,
                                                  std::string_view tag) {
  if (envelope.algo != kAlgoEd25519) {
    return std::unexpected(CoreError::unsupported_algo(envelope.algo));
  }
  auto carries_id = [&](const trust::Anchor& a) { return a.key_id == envelope.key_id; };
  auto first = std::find_if(anchors.begin(), anchors.end(), carries_id);
  if (first == anchors.end()) return std::unexpected(CoreError::unknown_key());
  if (envelope.signature.size() != 64) return std::unexpected(CoreError::bad_signature());

  const Bytes message = signing_message(tag, envelope.payload);
  const std::span<const uint8_t, 64> signature(envelope.signature.data(), 64);
  // Every anchor sharing the key id is tried in order; why one fails does not matter.
  for (auto it = first; it != anchors.end(); ++it) {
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
