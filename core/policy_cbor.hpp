#pragma once
// The CBOR payload of a policy: the form that is signed.

#include <cstdint>
#include <span>
#include <vector>

#include "core/policy.hpp"
#include "platform/cbor.hpp"
#include "platform/error.hpp"

namespace ostrem_core::policy {

// Writes the payload: a map of the eight fields in field order, definite lengths, shortest
// heads, null for an absent not_after, hashes as 32-byte byte strings, "any" as a bare text.
// Fails (Malformed, "encode: ...") only on text that is not valid UTF-8.
CoreResult<std::vector<uint8_t>> policy_to_cbor(const PolicyDoc& doc);
// Appends the payload's items to `w`.
void write_policy_cbor(ostrem_platform::cbor::Writer& w, const PolicyDoc& doc);

// Reads one policy item at the reader's position (the leading item only: nothing after it is
// examined) under the reader's limits. Accepts any well-formed encoding: indefinite lengths
// for the maps, the rule list and text values, keys as text or byte strings, tags, bignums
// that fit. Errors are the reader's bare description (the payload decoder adds "decode: ").
// Checks neither schema nor bounds.
ostrem_platform::Result<PolicyDoc> read_policy_cbor(ostrem_platform::cbor::Reader& r);
// Same over bytes, with the default limits (scratch 4096, nesting 32).
ostrem_platform::Result<PolicyDoc> policy_from_cbor(std::span<const uint8_t> bytes);

// One enumeration value: a definite text (or byte) string naming it.
ostrem_platform::Result<Surface> read_surface_cbor(ostrem_platform::cbor::Reader& r);
ostrem_platform::Result<Decision> read_decision_cbor(ostrem_platform::cbor::Reader& r);
ostrem_platform::Result<Mode> read_mode_cbor(ostrem_platform::cbor::Reader& r);

}  // namespace ostrem_core::policy
