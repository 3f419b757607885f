#pragma once
// `eval`: judges one operation given on the command line against the policy in force, prints
// the verdict and appends it to the event log.

#include <chrono>
#include <cstdio>
#include <functional>

#include "enforcer/anchors.hpp"
#include "enforcer/cli.hpp"
#include "enforcer/common.hpp"
#include "enforcer/judge.hpp"
#include "ident/publisher.hpp"
#include "platform/error.hpp"
#include "proto/records.hpp"

namespace ostrem_enforcer {

// "no active policy provisioned", or "cached policy rejected: {}; re-sign it within this
// build's bounds (`ostrem-ctl validate`)" when start-up refused the cached policy.
ostrem_platform::Error no_policy(const Ctx& ctx);

// The subject of a verdict: the path, the SHA-256 as hexadecimal text and the publisher.
ostrem_proto::SubjectRef subject(std::string path, std::optional<std::string> sha256_hex,
                                 std::optional<std::string> publisher);

// Test seams of `eval`; the defaults are the real ones.
struct EvalSeams {
  // Handed to the identification of the path, on an identification worker (also after `eval`
  // returned, until its read ends).
  ostrem_ident::publisher::Hooks image;
  // The longest the judging waits for the identification of the path's file: the operation is
  // then judged without identity and recorded with its image unidentified HASH_TIMEOUT, and the
  // read goes on in its worker.
  std::chrono::nanoseconds hash_limit = kHashTimeLimit;
  std::function<std::chrono::steady_clock::time_point()> mono_now = [] {
    return std::chrono::steady_clock::now();
  };
};

// Runs `eval` on the state in force; prints to `out`.
ostrem_platform::Result<void> eval(Ctx& ctx, const cli::Eval& args, std::FILE* out = stdout,
                                   const EvalSeams& seams = {});

}  // namespace ostrem_enforcer
