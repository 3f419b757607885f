/*
 * Chooses, for the policy and then the agent update, between the cached copy, the offered copy and
 * nothing. refresh fixes the effective time, makes one run_pass per document type and builds the
 * result from what comes back. run_pass must settle the cached copy before it looks at the offer,
 * because the rule an offer has to meet depends on the version and signer scope already in force.
 * Both checks take their minimum version from floor_for, which reads the same store state that
 * run_pass updates.
 */
#include "enforcer/apply.hpp"

#include <span>

#include "core/signed.hpp"
#include "platform/hex.hpp"
#include "platform/log.hpp"

namespace ostrem_enforcer::apply {

namespace log = ostrem_platform::log;
namespace signed_doc = ostrem_core::signed_doc;
using ostrem_core::replay::display_name;
using ostrem_core::replay::serialized_name;

namespace {

constexpr std::string_view kTarget = "ostrem_enforcer::apply";

const ostrem_core::package::Platform kHostPlatform{"macos", "x86_64"};

// covers(a, b): scope b lies within scope a.
bool covers(const AnchorCaps& a, const AnchorCaps& b) { return a.covers(b); }

template <typename Doc>
struct Pass;

template <>
struct Pass<PolicyDoc> {
  static constexpr DocKind kind = DocKind::Policy;
  static constexpr std::string_view file = "policy.ozb";
  static constexpr std::string_view name = "policy";
  static bool for_this_host(const PolicyDoc&) { return true; }
};

template <>
struct Pass<PackageDoc> {
  static constexpr DocKind kind = DocKind::Package;
  static constexpr std::string_view file = "update.ozb";
  static constexpr std::string_view name = "agent-update";
  static bool for_this_host(const PackageDoc& d) { return d.platform == kHostPlatform; }
};

std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One pass of the reconciliation for document type Doc: the copy in force afterwards.
// `rejected` receives the cached copy's refusal text.
template <typename Doc>
std::optional<Sealed<Doc>> run_pass(const ostrem_connector::Connector& source,
                                    const TrustAnchors& anchors, store::Store& store,
                                    std::optional<std::string>* rejected) {
  using P = Pass<Doc>;
  const DocKind kind = P::kind;

  // The cached copy.
  std::optional<Sealed<Doc>> cached;
  // A missing file leaves `cached` empty with no log entry and no refusal text, which keeps it
  // apart from a copy that fails verification.
  if (auto bytes = store.read_state_file(std::string(P::file))) {
    auto env = signed_doc::decode_payload<signed_doc::SignedDocument>(as_bytes(*bytes));
    auto accepted = env ? signed_doc::verify_and_decode_by<Doc>(*env, anchors)
                        : std::unexpected(env.error());
    if (!accepted) {
      if (rejected) *rejected = accepted.error().display();
    } else {
      cached = Sealed<Doc>{std::move(accepted->doc), {bytes->begin(), bytes->end()},
                           *accepted->anchor};
    }
  }
  if (cached) {
    // An unattributed floor binds a signer of any scope in floor_for. Moved onto the cached copy's
    // signer, it stops binding a strictly wider one, so this has to come before the floor lookups.
    if (auto r = store.attribute_legacy_floor(kind, cached->signer.key); !r)
      log::error(kTarget, "could not persist rollback floor", {{"error", r.error().one_line()}});
    if (!P::for_this_host(cached->doc)) {
      cached.reset();
    } else {
      const uint64_t floor = floor_for(store, anchors, kind, cached->signer.caps);
      // A copy exactly at its floor stays: that is the normal state after adoption, when both are,
      // say, 3. With a floor of 7, version 3 is dropped, its file stays on disk, and the offer is
      // judged as if nothing were cached.
      if (cached->doc.version < floor) {
        log::warn(kTarget,
                  fmt::format("cached {} below anti-rollback floor; discarding "
                              "(tamper/partial-restore)",
                              P::name),
                  {{"have", floor}, {"cached", cached->doc.version}});
        cached.reset();
      }
    }
  }

  // The offer.
  auto fetched = source.fetch_bundle(kind);
  if (!fetched) {
    log::warn(kTarget, "bundle fetch failed; keeping cache",
              {{"error", fetched.error().one_line()}});
    return cached;
  }
  if (!*fetched) return cached;
  auto accepted = signed_doc::verify_and_decode_by<Doc>(**fetched, anchors);
  if (!accepted) {
    log::warn(kTarget, "rejecting bundle; keeping cache", {{"error", accepted.error().display()}});
    return cached;
  }
  auto encoded = signed_doc::encode_payload(**fetched);
  if (!encoded) {
    log::warn(kTarget, "re-encode for cache failed; keeping cache",
              {{"error", encoded.error().display()}});
    return cached;
  }
  Sealed<Doc> offered{std::move(accepted->doc), std::move(*encoded), *accepted->anchor};
  if (!P::for_this_host(offered.doc)) {
    log::warn(kTarget, fmt::format("{} is not for this host; ignoring", P::name));
    return cached;
  }

  // The decision.
  const uint64_t version = offered.doc.version;
  auto refuse_rollback = [&](uint64_t floor) {
    log::warn(kTarget, fmt::format("{} rollback refused; keeping cache", P::name),
              {{"have", floor}, {"offered", version}});
    return cached;
  };
  // With nothing in force no scopes are compared, but floors still bind: a wide signer's floor of
  // 7 holds back a narrower signer's version 6, while version 7 passes.
  if (!cached) {
    const uint64_t floor = floor_for(store, anchors, kind, offered.signer.caps);
    if (version < floor) return refuse_rollback(floor);
  } else {
    const AnchorCaps& o = offered.signer.caps;
    const AnchorCaps& c = cached->signer.caps;
    // This also turns away scopes where neither covers the other, and it runs before the versions
    // are compared, so a higher version does not help.
    if (!covers(o, c)) {
      log::warn(kTarget,
                fmt::format("{} signed by a narrower-scoped key may not supersede the one in "
                            "force; keeping cache",
                            P::name),
                {{"version", version}});
      return cached;
    }
    // Equal means equal scope, not the same key: two keys that cover each other are held to the
    // same version order.
    const bool equal = covers(c, o);
    uint64_t floor = floor_for(store, anchors, kind, o);
    // Covers a stored floor that lags behind the cached file, as after a set_floor that failed. A
    // strictly wider signer skips this and, if no floor stands against it, may replace version 5
    // with version 1.
    if (equal) floor = std::max(floor, cached->doc.version);
    if (version < floor) return refuse_rollback(floor);
    if (equal && version == cached->doc.version) {
      if (offered.bytes != cached->bytes) {
        log::warn(kTarget,
                  fmt::format("refused same-version {} with changed content; keeping cache "
                              "(possible tampering)",
                              P::name),
                  {{"version", version}});
        return cached;
      }
      // Sets the floor again for an unchanged bundle, in case an earlier attempt to store it
      // failed; the rest of adoption is skipped, so no message says it was applied.
      if (auto r = store.set_floor(kind, offered.signer.key, version); !r)
        log::error(kTarget, "could not persist rollback floor", {{"error", r.error().one_line()}});
      return cached;
    }
  }

  // Adoption.
  const std::string_view bytes(reinterpret_cast<const char*>(offered.bytes.data()),
                               offered.bytes.size());
  // The file goes first and the floor follows only if the write succeeded. Were the floor raised
  // to 8 while version 3 stayed on disk, the next start would discard its cached copy. A failure
  // of either step is only logged, and the offer is in force anyway.
  if (auto w = store.write_atomic(std::string(P::file), bytes); !w) {
    log::error(kTarget,
               "could not cache last-known-good; enforcing in memory, on-disk cache is stale",
               {{"kind", display_name(kind)}, {"error", w.error().one_line()}});
  } else if (auto f = store.set_floor(kind, offered.signer.key, version); !f) {
    log::error(kTarget, "could not persist rollback floor; the cached version still bounds it",
               {{"kind", display_name(kind)}, {"error", f.error().one_line()}});
  }
  log::info(kTarget, fmt::format("{} applied", P::name), {{"version", version}});
  return offered;
}

}  // namespace

uint64_t floor_for(const store::Store& store, const TrustAnchors& anchors, DocKind kind,
                   const AnchorCaps& scope) {
  const std::string name(serialized_name(kind));
  uint64_t r = 0;
  if (auto it = store.state.unattributed.find(name); it != store.state.unattributed.end())
    r = it->second;
  const std::string prefix = name + ":";
  for (const auto& [key, version] : store.state.signers) {
    if (!key.starts_with(prefix)) continue;
    auto bytes = ostrem_platform::hex_decode(std::string_view(key).substr(prefix.size()));
    // std::equal below reads as many bytes as the anchor key has, so the length must be settled
    // first; 62 hex digits give 31 bytes and are skipped.
    if (!bytes || bytes->size() != 32) continue;
    const ostrem_core::trust::Anchor* anchor = nullptr;
    for (const auto& a : anchors) {
      if (std::equal(a.key.begin(), a.key.end(), bytes->begin())) {
        anchor = &a;
        break;
      }
    }
    if (!anchor) continue;
    // A signer strictly narrower than the scope does not bind it.
    const bool counts = !covers(scope, anchor->caps) || covers(anchor->caps, scope);
    // When neither scope covers the other, the first test is true and the floor counts. Equal
    // scopes count through the second.
    if (counts) r = std::max(r, version);
  }
  return r;
}

InForce refresh(const ostrem_connector::Connector& source, const TrustAnchors& anchors,
                store::Store& store, int64_t now) {
  InForce out;
  out.now = store.effective_now(now);
  std::optional<std::string> rejected;
  auto policy = run_pass<PolicyDoc>(source, anchors, store, &rejected);
  auto update = run_pass<PackageDoc>(source, anchors, store, nullptr);
  if (policy) {
    out.policy = std::move(policy->doc);
    out.index = std::make_shared<const ostrem_core::engine::PolicyIndex>(*out.policy);
  }
  if (update) out.update = std::move(update->doc);
  // The cached policy may have been refused while an offer took its place; the refusal is reported
  // only when no policy came out.
  if (!out.policy && rejected) {
    out.policy_rejected = rejected;
    log::error(kTarget, fmt::format("cached policy rejected: {}; host is NOT enforcing (no policy "
                                    "in force) - re-sign the policy within this build's bounds "
                                    "(`ostrem-ctl validate`)",
                                    *rejected));
  }
  // Strictly later: at now == not_after the policy is still within its window. A policy without
  // not_after does not expire.
  if (out.policy && out.policy->not_after && out.now > *out.policy->not_after) {
    out.expired = true;
    log::warn(kTarget, "active policy is past its validity window; still enforcing \u2013 "
                       "renew/re-sign");
  }
  return out;
}

}  // namespace ostrem_enforcer::apply
