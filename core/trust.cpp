#include "core/trust.hpp"

#include <algorithm>

#include <fmt/format.h>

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
  const auto digest = crypto::sha256(std::span<const uint8_t>(key));
  KeyId id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

namespace {

bool contains(const std::vector<Capability>& list, Capability c) {
  return std::find(list.begin(), list.end(), c) != list.end();
}

}  // namespace

bool AnchorCaps::permits(std::optional<Capability> kind, std::optional<Mode> mode) const {
  const bool kind_ok = !kinds || (kind && contains(*kinds, *kind));
  const bool mode_ok = !mode || !max_mode || *mode <= *max_mode;
  return kind_ok && mode_ok;
}

bool AnchorCaps::covers(const AnchorCaps& other) const {
  bool kinds_ok = !kinds;
  if (kinds && other.kinds) {
    kinds_ok = std::all_of(other.kinds->begin(), other.kinds->end(),
                           [&](Capability c) { return contains(*kinds, c); });
  }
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

void TrustAnchors::push_scoped(const PublicKey& key, AnchorCaps caps) {
  insert(Anchor{key, key_id_of(key), std::move(caps)});
}

void TrustAnchors::insert(Anchor anchor) {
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
    std::erase_if(*caps.kinds, [&](Capability c) { return !contains(*add.kinds, c); });
  }
  if (!caps.max_mode || (add.max_mode && *add.max_mode < *caps.max_mode)) {
    caps.max_mode = add.max_mode;
  }
}

}  // namespace ostrem_core::trust
