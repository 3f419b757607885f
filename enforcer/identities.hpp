#pragma once
// The identification of observed images for the judging of `watch`: every file-system call on a
// worker of the identification pool, the judging waiting for it by the waiting rule, one read
// shared by the starts of one image, and the identities of images remembered within the run.
// Identification itself (ident/) keeps no state: the memory lives here, with the run.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/crypto.hpp"
#include "enforcer/backend/backend.hpp"
#include "enforcer/ident_pool.hpp"
#include "enforcer/judge.hpp"
#include "ident/publisher.hpp"
#include "platform/error.hpp"
#include "proto/records.hpp"

namespace ostrem_enforcer::identities {

using Clock = std::chrono::steady_clock;

// (B) The longest a live start waits for its image's identification while other starts wait in
// the logger's queue: the queue of 4096 fills at 200 starts a second in 20 s and at 4,000 a
// second in one, so a quarter of a second per wait leaves room for several such waits at rates
// far above a busy machine's, while a program of a few hundred MB is still hashed within it.
inline constexpr std::chrono::milliseconds kQueuedWait{250};
// The longest the judging waits without looking at the clock, the queue and the stop request.
inline constexpr std::chrono::milliseconds kWaitLook{50};
// Images remembered within a run, the least recently used forgotten first.
inline constexpr size_t kRememberedImages = 4096;
// Least time between two warnings of starts judged without a free worker.
inline constexpr std::chrono::seconds kSaturatedWarnEvery{1};

// What identification gives the judgement and the record.
struct Classified {
  std::optional<ostrem_core::crypto::Digest32> sha256;
  std::optional<std::string> publisher;
  bool publisher_verified = false;
  std::optional<ostrem_proto::ImageEvidence> image;
  // A stop request cut identification short: nothing is known, and the start is not judged.
  bool stopped = false;
};

// A file as the judging tells images apart: device, inode, size and change time. A live start's
// comes from the status its event reported, a replayed one's from the path's status.
struct ImageKey {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t size = 0;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;
  bool operator==(const ImageKey&) const = default;
};
struct ImageKeyHash {
  size_t operator()(const ImageKey& k) const;
};

// What a run remembers of one image.
struct Remembered {
  // None: its read ran past the time limit, and the image stays unidentified.
  std::optional<ostrem_core::crypto::Digest32> sha256;
  // Replayed starts: the publisher the identification found.
  std::optional<std::string> publisher;
  // Live starts: the modification time logged with the image, and the identity of the opened
  // file that a publisher verification checks.
  std::optional<int64_t> mtime_ns;
  std::optional<backend::FileIdentity> file;
};

// At most `capacity` remembered images (0: none), the least recently used forgotten first.
class RememberedImages {
 public:
  explicit RememberedImages(size_t capacity) : capacity_(capacity) {}
  // What is remembered of `key`, which becomes the most recently used; null when nothing.
  const Remembered* find(const ImageKey& key);
  void remember(const ImageKey& key, Remembered what);
  size_t size() const { return index_.size(); }

 private:
  using Entries = std::list<std::pair<ImageKey, Remembered>>;
  size_t capacity_;
  Entries entries_;  // the most recently used first
  std::unordered_map<ImageKey, Entries::iterator, ImageKeyHash> index_;
};

// What one read of an image found, before the judging makes evidence of it.
struct ReadOutcome {
  enum class Kind { Identified, Replaced, Gone, Unreadable, TimedOut, Stopped };
  Kind kind = Kind::Unreadable;
  ostrem_ident::Identity identity;              // Identified
  std::optional<int64_t> mtime_ns;              // live: the opened file's
  std::optional<backend::FileIdentity> file;    // live, Identified: the opened file's
  std::optional<ostrem_platform::Error> error;  // Unreadable
  // Identified, and the file read is the one its status named when the read began.
  bool rememberable = false;
};

// The control of a read on a worker: it stops once `cancelled` is raised and runs until
// `deadline` on the clock `mono_now`, with the seams `hooks`. All of it is owned by the read.
ostrem_ident::publisher::Control read_control(std::shared_ptr<const std::atomic<bool>> cancelled,
                                              std::function<Clock::time_point()> mono_now,
                                              ostrem_ident::publisher::Hooks hooks,
                                              Clock::time_point deadline);

// Reads a live start's image `path` without following a final link and without blocking, no
// further than the size its event reported (nothing without a status), and matches the opened
// file with that status; the publisher comes from `facts` (a code-signing tool run perhaps).
ReadOutcome read_live(const std::string& path, const backend::Facts& facts,
                      const ostrem_ident::publisher::Control& control);

// Reads a replayed start's image `path` whose status `before` (lstat) the caller took.
ReadOutcome read_replayed(const std::string& path, const struct stat& before,
                          const std::string& codesign_program,
                          const ostrem_ident::publisher::Control& control);

// The evidence of an outcome for the judged path `judged`, with its warnings.
Classified classify_outcome(const ReadOutcome& outcome, const std::string& judged, bool live);

// Identifies the image of a process start whose judged path is `judged` on the calling thread,
// without pool or memory: the path's status then read_replayed (replayed starts), or read_live.
Classified classify_identity(const backend::ObservedExec& obs, const std::string& judged,
                             const ostrem_ident::publisher::Control& control = {});

struct Options {
  ident_pool::PoolOptions pool;
  // (b) The whole identification of one start.
  std::chrono::nanoseconds hash_limit = kHashTimeLimit;
  // (c) See kQueuedWait; used only when `queued` is set.
  std::chrono::nanoseconds queued_wait = kQueuedWait;
  // Whether starts wait in the live backend's queue; empty for a replay.
  std::function<bool()> queued;
  size_t remembered = kRememberedImages;
  // The monotonic clock of every wait and read age.
  std::function<Clock::time_point()> mono_now = [] { return Clock::now(); };
  // Looked at by the judging thread only, while it waits.
  const std::atomic<bool>* stop = nullptr;
  std::chrono::nanoseconds look = kWaitLook;
  // Handed to every identification, on the workers.
  ostrem_ident::publisher::Hooks hooks;
  std::string codesign_program = std::string(ostrem_ident::publisher::CODESIGN_PROGRAM);
};

// The identification of one run's images; used by the judging thread only.
class Identities {
 public:
  explicit Identities(Options options);
  ~Identities();
  Identities(const Identities&) = delete;
  Identities& operator=(const Identities&) = delete;

  // Identifies the image of one process start whose judged path is `judged`.
  Classified classify(const backend::ObservedExec& obs, const std::string& judged);

  const RememberedImages& remembered() const { return memory_; }
  size_t pool_threads() const { return pool_.threads(); }

 private:
  using ReadSlot = ident_pool::Slot<ReadOutcome>;
  enum class Submitted { Running, Saturated, Stopped };

  Clock::time_point now() const { return options_.mono_now(); }
  ident_pool::WaitRule rule(Clock::time_point wait_began, bool live) const;
  // Runs `work` on a worker, the read counted from `began`; a replay waits for a worker within
  // the time limit.
  template <typename T>
  std::pair<Submitted, std::shared_ptr<ident_pool::Slot<T>>> submit(
      Clock::time_point began, bool wait_for_worker,
      std::function<T(const ostrem_ident::publisher::Control&)> work);
  // Settles the reads in flight that ended or ran past the time limit into the memory.
  void sweep();
  void settle(const ImageKey& key, const ReadSlot& slot);
  void forget_in_flight(const ImageKey& key, const ReadSlot& slot);
  bool late(const ident_pool::SlotBase& slot) const;
  Classified saturated(const std::string& judged);
  Classified live(const backend::ObservedExec& obs, const backend::Facts& facts,
                  const std::string& judged, Clock::time_point wait_began);
  Classified replayed(const backend::ObservedExec& obs, const std::string& judged,
                      Clock::time_point wait_began);
  // The publisher of a live start whose image was identified by a read of another start (or
  // remembered): from its facts, or a code-signing tool run on a worker.
  std::optional<backend::Facts::Publisher> publisher_of(const backend::ObservedExec& obs,
                                                        const backend::Facts& facts,
                                                        const backend::FileIdentity& file,
                                                        Clock::time_point wait_began,
                                                        bool& stopped);

  Options options_;
  ident_pool::Pool pool_;
  RememberedImages memory_;
  // A read in flight and when the judging first waited for it: the queued wait of a start that
  // shares the read counts from there, so an image exec'd again and again while its read
  // outlasts the wait costs the judging that wait once, not once per start.
  struct InFlight {
    std::shared_ptr<ReadSlot> slot;
    Clock::time_point first_wait;
  };
  std::unordered_map<ImageKey, InFlight, ImageKeyHash> in_flight_;
  std::optional<Clock::time_point> saturated_warned_;
  uint64_t saturated_unwarned_ = 0;
};

}  // namespace ostrem_enforcer::identities
