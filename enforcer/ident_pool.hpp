#pragma once
// The worker threads that make every file-system call of image identification for the judging,
// and the rule by which the judging waits for one of them. The judging stays on the main thread,
// one start at a time; a worker isolates a slow or hung read from it: the judging waits for the
// read only as long as the waiting rule lets it, and the read goes on in its worker meanwhile.
// A worker owns everything its task uses (the task's captures and the pool's shared state), so
// the pool's owner may go away while a read is held in the kernel: nobody joins such a worker.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "enforcer/judge.hpp"

namespace ostrem_enforcer::ident_pool {

using Clock = std::chrono::steady_clock;

// Workers reading at once. Hashing is bound by the processor, so more readers than a small
// machine's cores would only share them; four let three slow or hung images pass while a fourth
// worker still identifies the ordinary ones.
inline constexpr size_t kWorkers = 4;
// Most threads of a pool: a read that outlasts kHashTimeLimit holds its thread (a hung file
// system can hold it for good), and such a worker is replaced so that kWorkers still read, until
// the pool has this many threads; past it, fewer read.
inline constexpr size_t kThreadCap = 32;
// A worker's stack: identification keeps its buffers on the heap.
inline constexpr size_t kWorkerStack = 512 * 1024;

struct PoolOptions {
  size_t workers = kWorkers;
  size_t thread_cap = kThreadCap;
  // A worker whose read began this long ago is held: it no longer counts among the workers.
  std::chrono::nanoseconds held_after = kHashTimeLimit;
  // The monotonic clock the reads' ages are measured by (steady_clock when empty).
  std::function<Clock::time_point()> mono_now;
};

// A fixed number of workers, started as reads need them, and their replacements.
class Pool {
 public:
  explicit Pool(PoolOptions options = {});
  // Raises the cancel flag and lets every idle worker end; busy ones end after their task.
  // Waits for none of them.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A task reads on a worker and returns what hands its result over (or nothing). The pool runs
  // that once the worker counts as free again, so that whoever is handed the result and asks
  // for a worker at once finds this one.
  using Task = std::function<std::function<void()>()>;

  // Runs `task` on a worker, its read counted from `began`. False, and `task` is dropped, when
  // `workers` workers are busy with reads begun less than `held_after` ago, or when a thread is
  // needed and the pool holds `thread_cap` of them (or none could be started).
  bool try_run(Clock::time_point began, Task task);

  // The flag a task looks at to end its read early: raised by cancel() and the destructor.
  std::shared_ptr<const std::atomic<bool>> cancel_flag() const;
  void cancel();

  // The threads the pool holds now, busy or idle.
  size_t threads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Tasks of every pool running now (a test waits for none before its seams go away).
size_t tasks_running();

// Where a worker hands its result to the judging: filled once, by the worker.
class SlotBase {
 public:
  explicit SlotBase(Clock::time_point began) : began_(began) {}
  SlotBase(const SlotBase&) = delete;
  SlotBase& operator=(const SlotBase&) = delete;
  // When the read began, by the clock of the wait.
  Clock::time_point began() const { return began_; }
  bool done() const;
  // The clock's time when the result was handed over; only once done().
  Clock::time_point finished() const;
  // Waits until done() or for `real` (steady_clock) at most; whether done.
  bool wait_for(std::chrono::nanoseconds real) const;

 protected:
  void finish(Clock::time_point at);
  mutable std::mutex mu_;

 private:
  mutable std::condition_variable cv_;
  Clock::time_point began_;
  Clock::time_point finished_{};
  bool done_ = false;
};

template <typename T>
class Slot : public SlotBase {
 public:
  using SlotBase::SlotBase;
  // The worker's result; `at` is the clock's time.
  void put(T value, Clock::time_point at) {
    {
      std::lock_guard lock(mu_);
      value_.emplace(std::move(value));
    }
    finish(at);
  }
  // Only once done().
  const T& value() const {
    std::lock_guard lock(mu_);
    return *value_;
  }

 private:
  std::optional<T> value_;
};

// The task that runs `read` (owning all it uses) on a worker and puts its result in `slot`, dated
// by `mono_now` as the read ends.
template <typename T, typename F>
Pool::Task reading_into(std::shared_ptr<Slot<T>> slot, std::function<Clock::time_point()> mono_now,
                        F read) {
  return [slot = std::move(slot), mono_now = std::move(mono_now),
          read = std::move(read)]() -> std::function<void()> {
    auto result = std::make_shared<T>(read());
    return [slot, result, at = mono_now()] { slot->put(std::move(*result), at); };
  };
}

// How the judging of one start waits for a worker's result.
struct WaitRule {
  std::function<Clock::time_point()> mono_now;
  // (b) The whole identification: the wait ends this long after the read began.
  std::chrono::nanoseconds limit = kHashTimeLimit;
  // (c) Live judging only: the wait ends once it has lasted `queued_after` while `queued` says
  // that starts wait to be judged. Empty for a replay and `eval`.
  std::function<bool()> queued;
  std::chrono::nanoseconds queued_after{0};
  // When the judging of the start began to wait (a start may wait for more than one task).
  Clock::time_point wait_began;
  // The stop request; empty: none.
  std::function<bool()> stop;
  // Longest real time between two looks at the clock, the queue and the stop request.
  std::chrono::nanoseconds look = std::chrono::milliseconds(50);
};

enum class Waited { Done, TimedOut, Queued, Stopped };

// Waits for `slot` by `rule`: Done once the result is there (looked at first), TimedOut past the
// limit, Queued past the queued wait with starts waiting, Stopped on a stop request.
Waited wait(const SlotBase& slot, const WaitRule& rule);

}  // namespace ostrem_enforcer::ident_pool
