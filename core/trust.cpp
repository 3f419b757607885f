/*
 * Decides which documents a trusted key may sign and reads such scopes from JSON. An AnchorCaps
 * has two independent limits, kinds and mode, and an absent limit means no restriction, so absent
 * and empty must stay distinct throughout. caps_from_json produces a scope, push_scoped pairs it
 * with a key and its derived id, and insert either appends the anchor or narrows the one already
 * there. Adding a key again can therefore shrink its scope but not widen it.
 */
#include "core/trust.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <sodium.h>

#include "core/policy_json.hpp"
#include "platform/json.hpp"

namespace ostrem_core::trust {

std::string_view serialized_name(Capability c) {
  return c == Capability::Policy ? "policy" : "update";
}

std::string_view display_name(Capability c) {
  return c == Capability::Policy ? "Policy" : "Update";
}

std::optional<Capability> parse_capability(std::string_view s) {
  if (s == "policy") return Capability::Policy;
  if (s == "update") return Capability::Update;
  return std::nullopt;
}

std::string display_optional(std::optional<Capability> c) {
  if (!c) return "None";
  return fmt::format("Some({})", display_name(*c));
}

KeyId key_id_of(std::span<const uint8_t, 32> key) {
  // Every anchor set is built through here, and building one cannot fail: libsodium's SHA-256
  // keeps its state on the stack, so unlike OpenSSL's it never runs out of memory.
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
  (void)crypto_hash_sha256(digest.data(), key.data(), key.size());
  KeyId id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

namespace {

bool contains(const std::vector<Capability>& list, Capability c) {
  return std::find(list.begin(), list.end(), c) != list.end();
}

}  // namespace

// Both limits must pass. A document without a kind passes only if kinds is absent: even a list of
// both capabilities refuses it. A document without a mode passes any mode limit.
bool AnchorCaps::permits(std::optional<Capability> kind, std::optional<Mode> mode) const {
  const bool kind_ok = !kinds || (kind && contains(*kinds, *kind));
  const bool mode_ok = !mode || !max_mode || *mode <= *max_mode;
  return kind_ok && mode_ok;
}

// When this scope lists kinds, the other must list them too, since an absent list there means
// every kind. An empty list in the other scope is covered by any list, because it allows nothing.
bool AnchorCaps::covers(const AnchorCaps& other) const {
  bool kinds_ok = !kinds;
  if (kinds && other.kinds) {
    kinds_ok = std::all_of(other.kinds->begin(), other.kinds->end(),
                           [&](Capability c) { return contains(*kinds, c); });
  }
  // A limit here needs an equal or lower limit in the other: Audit covers Observe, but not Enforce
  // or an absent limit.
  const bool mode_ok = !max_mode || (other.max_mode && *other.max_mode <= *max_mode);
  return kinds_ok && mode_ok;
}

std::string AnchorCaps::display() const {
  std::string k = "None";
  if (kinds) {
    std::string list;
    for (Capability c : *kinds) {
      if (!list.empty()) list += ", ";
      list += display_name(c);
    }
    k = fmt::format("Some([{}])", list);
  }
  return fmt::format("AnchorCaps {{ kinds: {}, max_mode: {} }}", k,
                     policy::display_optional(max_mode));
}

namespace {

namespace json = ostrem_platform::json;
using ostrem_platform::Result;

// The order must match the enumerators of Capability, because read_kinds casts the index found
// here straight to that type.
constexpr std::string_view kCapabilityNames[] = {"policy", "update"};
// The position is the field index passed to the callback in caps_from_json and also the place in
// the positional array form.
constexpr json::Field kCapsFields[] = {{"kinds", false}, {"max_mode", false}};

Result<std::optional<std::vector<Capability>>> read_kinds(json::Node n) {
  // Null gives an absent list, meaning every kind, whereas an empty array goes on to give a
  // present, empty list that allows none.
  if (n.is_null()) return std::optional<std::vector<Capability>>();
  if (!n.is_array()) return std::unexpected(json::invalid_type(n, "a sequence"));
  std::vector<Capability> kinds;
  for (json::Node e : n.children()) {
    auto idx = json::read_unit_variant(e, kCapabilityNames);
    if (!idx) return std::unexpected(std::move(idx.error()));
    kinds.push_back(static_cast<Capability>(*idx));
  }
  return std::optional<std::vector<Capability>>(std::move(kinds));
}

}  // namespace

Result<AnchorCaps> caps_from_json(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  AnchorCaps caps;
  const json::RecordSpec spec{"struct AnchorCaps", kCapsFields, json::Unknown::Refuse, 0};
  auto read = json::read_record(doc->root(), spec, [&](size_t field, json::Node v) -> Result<void> {
    if (field == 0) {
      auto kinds = read_kinds(v);
      if (!kinds) return std::unexpected(std::move(kinds.error()));
      caps.kinds = std::move(*kinds);
      return {};
    }
    // Leaves max_mode absent, so null means the same as leaving the member out.
    if (v.is_null()) return {};
    auto mode = policy::mode_from_json(v);
    if (!mode) return std::unexpected(std::move(mode.error()));
    caps.max_mode = *mode;
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return caps;
}

void TrustAnchors::push_scoped(const PublicKey& key, AnchorCaps caps) {
  insert(Anchor{key, key_id_of(key), std::move(caps)});
}

void TrustAnchors::insert(Anchor anchor) {
  // Compares whole keys, not key ids: an id is only an 8-byte prefix of a digest, and different
  // keys may share it.
  auto it = std::find_if(anchors_.begin(), anchors_.end(),
                         [&](const Anchor& a) { return a.key == anchor.key; });
  if (it == anchors_.end()) {
    anchors_.push_back(std::move(anchor));
    return;
  }
  AnchorCaps& caps = it->caps;
  const AnchorCaps& add = anchor.caps;
  if (!caps.kinds) {
    caps.kinds = add.kinds;
  } else if (add.kinds) {
    // Filters in place, so the existing order and repeats survive: [Policy, Policy, Update]
    // narrowed by [Policy] becomes [Policy, Policy].
    std::erase_if(*caps.kinds, [&](Capability c) { return !contains(*add.kinds, c); });
  }
  // Without a limit so far, the added one is taken even if it is absent too; otherwise it replaces
  // the current one only when it is strictly lower.
  if (!caps.max_mode || (add.max_mode && *add.max_mode < *caps.max_mode)) {
    caps.max_mode = add.max_mode;
  }
}

}  // namespace ostrem_core::trust
