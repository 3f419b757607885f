#pragma once
// Bundle reconciliation: which signed policy and agent-update descriptor are in force, chosen
// between the copy cached in state/ and the copy offered in the inbox under the rollback
// floors kept per kind and signer and under a time floor that never moves back.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/bundle.hpp"
#include "core/engine.hpp"
#include "core/package.hpp"
#include "core/policy.hpp"
#include "core/replay.hpp"
#include "core/trust.hpp"
#include "enforcer/store.hpp"

namespace ostrem_enforcer::apply {

using ostrem_core::package::PackageDoc;
using ostrem_core::policy::PolicyDoc;
using ostrem_core::replay::DocKind;
using ostrem_core::trust::AnchorCaps;
using ostrem_core::trust::TrustAnchors;

// A verified signed document as the reconciliation holds it.
template <typename Doc>
struct Sealed {
  Doc doc;
  // The envelope bytes: as read for a cached copy, re-encoded for an offer.
  std::vector<uint8_t> bytes;
  // A copy of the anchor that vouched for it (its scope, key id and key).
  ostrem_core::trust::Anchor signer;
};

// The state in force after a refresh.
struct InForce {
  std::optional<PolicyDoc> policy;
  // The index `policy` is judged through, built once when it is put in force; present exactly
  // when `policy` is.
  std::shared_ptr<const ostrem_core::engine::PolicyIndex> index;
  // The verified agent-update descriptor for this host.
  std::optional<PackageDoc> update;
  // Set only when no policy is in force and the cached policy failed decoding or
  // verification: the refusal's display text.
  std::optional<std::string> policy_rejected;
  // The effective time of the refresh (the wall clock, raised to the time floor).
  int64_t now = 0;
  // The policy in force is past its not_after (and still enforced).
  bool expired = false;
};

// The rollback floor of `kind` as a signer with scope `scope` sees it: the legacy floor and
// the floors of every still-trusted signer except those strictly narrower than `scope`.
uint64_t floor_for(const store::Store& store, const TrustAnchors& anchors, DocKind kind,
                   const AnchorCaps& scope);

// Re-verifies the cached bundles and weighs the inbox's offers against them, policy first,
// then the agent update. Never fails: every failure is logged and absorbed, and a bundle that
// cannot be fetched, verified or accepted never replaces what is in force. Adoption caches
// the re-encoded envelope in state/ and raises its signer's floor.
InForce refresh(const ostrem_connector::Connector& source, const TrustAnchors& anchors,
                store::Store& store, int64_t now);

}  // namespace ostrem_enforcer::apply
