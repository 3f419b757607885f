#pragma once
// `watch`: observes process starts, judges each against the policy in force and appends every
// verdict to the event log. Observe-only: nothing is blocked.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/bundle.hpp"
#include "core/crypto.hpp"
#include "core/engine.hpp"
#include "core/policy.hpp"
#include "core/trust.hpp"
#include "enforcer/anchors.hpp"
#include "enforcer/backend/backend.hpp"
#include "enforcer/backend/eslogger.hpp"
#include "enforcer/cli.hpp"
#include "enforcer/common.hpp"
#include "enforcer/ident_pool.hpp"
#include "enforcer/identities.hpp"
#include "enforcer/judge.hpp"
#include "ident/publisher.hpp"
#include "log/writer.hpp"
#include "platform/error.hpp"
#include "proto/records.hpp"

namespace ostrem_enforcer::watch {

using Clock = std::chrono::steady_clock;

// Cap of an offered bundle read for the inbox fingerprint.
inline constexpr uint64_t kBundleCap = ostrem_connector::INBOX_CAP;
// The high-water count is persisted when an append brings the log to a multiple of this.
inline constexpr uint64_t kPersistEvery = 256;
// Most records appended with one flush.
inline constexpr size_t kMaxBatch = 256;

// Re-reads the inbox at most once per interval and runs the bundle refresh when the offered
// files changed; used only by the sink.
class Reloader {
 public:
  Reloader(std::filesystem::path inbox, ostrem_core::trust::TrustAnchors anchors,
           Clock::time_point now, std::chrono::nanoseconds interval = std::chrono::seconds(1));

  // Polls when `now` has reached the next poll time; replaces `policy` and its `index` when a
  // refresh after a change of the offered files yields one. Returns whether the inbox was read.
  bool poll(Clock::time_point now, store::Store& store,
            std::optional<ostrem_core::policy::PolicyDoc>& policy,
            std::shared_ptr<const ostrem_core::engine::PolicyIndex>& index,
            const std::function<int64_t()>& wall_seconds);

 private:
  struct Entry {
    bool present = false;
    ostrem_core::crypto::Digest32 sha256{};
    bool operator==(const Entry&) const = default;
  };
  // None when a bundle could not be hashed (the digest found no memory).
  std::optional<std::vector<Entry>> fingerprint() const;

  std::filesystem::path inbox_;
  ostrem_core::trust::TrustAnchors anchors_;
  std::vector<Entry> fingerprint_;
  std::chrono::nanoseconds interval_;
  Clock::time_point next_poll_;
};

using identities::Classified;
using identities::classify_identity;

// Test seams; the defaults are the real ones.
struct Seams {
  // The live backend's settings (logger program, timings, stop flag).
  backend::EsloggerOptions live;
  // Replaces the backend choice when set (called with the replay path, if any).
  std::function<std::unique_ptr<backend::EnforcementBackend>()> backend;
  const std::atomic<bool>* stop = &backend::STOP;
  // The monotonic clock of the inbox polls and of every wait for an image's identification.
  std::function<Clock::time_point()> mono_now = [] { return Clock::now(); };
  // The longest the judging waits for one image's identification.
  std::chrono::nanoseconds hash_limit = kHashTimeLimit;
  // The longest a live start waits for it while starts wait in the logger's queue.
  std::chrono::nanoseconds queued_wait = identities::kQueuedWait;
  // The identification pool's workers and its cap of threads.
  size_t pool_workers = ident_pool::kWorkers;
  size_t pool_thread_cap = ident_pool::kThreadCap;
  // Images remembered within the run (0: none, every start's image read again).
  size_t remembered = identities::kRememberedImages;
  std::function<int64_t()> wall_seconds;
  std::chrono::nanoseconds poll_interval = std::chrono::seconds(1);
  // Told the count the log holds after each flush, once its records are acknowledged.
  std::function<void(uint64_t)> acknowledged;
  // Most records appended with one flush (1: a flush per record, for comparisons).
  size_t max_batch = kMaxBatch;
  // Handed to the identification of every image (the seams of identification); called on the
  // identification workers, also after `watch` returned, until their reads end.
  ostrem_ident::publisher::Hooks image;
};

// Runs `watch` on the state in force; prints the start and summary lines to `out`.
ostrem_platform::Result<void> watch(Ctx& ctx, const cli::Watch& args, const Seams& seams = {},
                                    std::FILE* out = stdout);

}  // namespace ostrem_enforcer::watch
