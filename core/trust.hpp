#pragma once
// Trust anchors: the public keys a program accepts signed documents from, each with the scope
// of documents it may sign.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "core/policy.hpp"
#include "platform/error.hpp"

namespace ostrem_core::trust {

using crypto::KeyId;
using crypto::PublicKey;
using policy::Mode;

// A document kind an anchor may sign. Release manifests have none.
enum class Capability : uint8_t { Policy, Update };

// "policy" or "update".
std::string_view serialized_name(Capability c);
// "Policy" or "Update".
std::string_view display_name(Capability c);
// Exact lower-case names only.
std::optional<Capability> parse_capability(std::string_view s);
// "None" or "Some(Policy)".
std::string display_optional(std::optional<Capability> c);

// The first 8 bytes of the SHA-256 of the key.
KeyId key_id_of(std::span<const uint8_t, 32> key);

// What an anchor may sign. Both fields absent is the unrestricted scope.
struct AnchorCaps {
  // Absent: every kind. Present: only these (in the order read, repeats kept); empty: none.
  std::optional<std::vector<Capability>> kinds;
  // Absent: no limit. Present: policies above this mode are out of scope.
  std::optional<Mode> max_mode;

  // Whether a document of `kind` (absent for a release manifest) in `mode` (absent for
  // documents without one) lies within this scope.
  bool permits(std::optional<Capability> kind, std::optional<Mode> mode) const;
  // Whether `other` lies within this scope.
  bool covers(const AnchorCaps& other) const;
  // "AnchorCaps { kinds: Some([Update]), max_mode: None }".
  std::string display() const;

  bool operator==(const AnchorCaps&) const = default;
};

struct Anchor {
  PublicKey key{};
  KeyId key_id{};  // always key_id_of(key)
  AnchorCaps caps;

  bool operator==(const Anchor&) const = default;
};

// Reads the capability object administrators write for an anchor: one JSON object with the
// optional members "kinds" (null or an array of "policy"/"update") and "max_mode" (null or
// "observe"/"audit"/"enforce"), or the positional array of those two values. Unknown and
// repeated members are refused; errors end " at line L column C".
ostrem_platform::Result<AnchorCaps> caps_from_json(std::string_view text);

// Ordered anchor list: acceptance tries anchors in insertion order. No two entries hold the
// same key; two entries may share a key id.
class TrustAnchors {
 public:
  // Adds `key` with the scope `caps` through insert.
  void push_scoped(const PublicKey& key, AnchorCaps caps);
  // Appends the anchor, or narrows the scope of the entry holding the same key to the
  // intersection of both scopes (the entry keeps its place).
  void insert(Anchor anchor);

  const std::vector<Anchor>& anchors() const { return anchors_; }
  std::vector<Anchor>::const_iterator begin() const { return anchors_.begin(); }
  std::vector<Anchor>::const_iterator end() const { return anchors_.end(); }
  size_t size() const { return anchors_.size(); }
  bool empty() const { return anchors_.empty(); }

 private:
  std::vector<Anchor> anchors_;
};

}  // namespace ostrem_core::trust
