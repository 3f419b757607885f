/*
 * Helpers around judging that parse a surface or a 32-byte hash from text, build the evidence for
 * an image left unidentified, and turn a verdict into the event that reports it.
 */
#include "enforcer/judge.hpp"

#include <string>

#include "enforcer/log.hpp"
#include "platform/hex.hpp"
#include "platform/text.hpp"

namespace ostrem_enforcer {

using ostrem_core::policy::Surface;
using ostrem_platform::Error;
using ostrem_platform::fail;

// Case is folded first, so "EXEC" gives Surface::Exec; the error quotes the lowercased text, not
// the input.
ostrem_platform::Result<Surface> parse_surface(std::string_view text) {
  const std::string lower = ostrem_platform::ascii_lower(text);
  if (lower == "exec") return Surface::Exec;
  if (lower == "write") return Surface::Write;
  return fail("unknown surface '{}' (expected exec|write)", lower);
}

// The loop's fixed 32 indexes rely on the size check before it: 62 hex digits decode to 31 bytes
// and are refused.
ostrem_platform::Result<std::array<uint8_t, 32>> decode_hash(std::string_view text) {
  auto bytes = ostrem_platform::hex_decode(text);
  if (!bytes) return fail(Error(bytes.error()).context("hash must be hex"));
  if (bytes->size() != 32) return fail("hash must be 32 bytes (64 hex chars)");
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 32; ++i) out[i] = (*bytes)[i];
  return out;
}

// Each call logs a warning; log and evidence carry the same HASH_TIMEOUT reason, so they can be
// matched.
ostrem_proto::ImageEvidence hash_timeout_evidence(const std::string& path) {
  log::warn(log::kTarget, "image hashing ran past its time limit; judged without hash or publisher",
            {{"path", path}, {"reason", std::string(HASH_TIMEOUT)}});
  return unidentified_evidence(HASH_TIMEOUT);
}

// Copies the cause, so the view need not outlive the call; the other fields keep their defaults.
ostrem_proto::ImageEvidence unidentified_evidence(std::string_view cause) {
  ostrem_proto::ImageEvidence image;
  image.unidentified = std::string(cause);
  return image;
}

// `enforced` is false whatever the decision. The caller must pass the version of the policy that
// gave the verdict, as nothing here compares them.
ostrem_proto::EnforcementEvent verdict_event(int64_t ts, Surface surface,
                                             ostrem_proto::SubjectRef subject,
                                             const ostrem_core::engine::Verdict& verdict,
                                             uint64_t policy_version) {
  ostrem_proto::EnforcementEvent event;
  event.ts = ts;
  event.surface = surface;
  event.subject = std::move(subject);
  event.decision = verdict.decision;
  event.enforced = false;
  event.reason = verdict.reason;
  event.rule_id = verdict.rule_id;
  event.mode = verdict.mode;
  event.policy_version = policy_version;
  return event;
}

}  // namespace ostrem_enforcer
