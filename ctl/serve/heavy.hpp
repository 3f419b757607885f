#pragma once
// Heavy bodies (compliance, learning, filtered search, explanations) computed on threads of their
// own, so that a request is answered within its exchange however long its body takes.
//
// A request that misses the caches starts its body's computation on a new thread (its own stack;
// the computation owns its budget and everything it reads, never a reference into the request),
// under a heavy slot, and waits for it until the time by which it must be answered. A body done
// by then is answered as usual. Otherwise the request is answered 429 while the computation goes
// on, keeping its slot until it ends; its body is then dropped, and what it kept for later
// readings (tallies of sealed segments, the verification cache) lets the next request's body be
// made in time. While a computation runs, a request for its body, or for any other heavy body of
// its directory, is answered 429 at once: one directory's files take at most one of the two
// slots.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "ctl/serve/server.hpp"

namespace ostrem_ctl::serve {

// The stack of a heavy computation's thread.
inline constexpr size_t kHeavyStack = 1024 * 1024;

// The directories whose heavy body is being computed. Shared by a server's requests and by the
// computations themselves, which may outlive the requests that started them.
class HeavyRuns {
 public:
  // Whether no computation runs.
  bool idle() const;
  // Waits until no computation runs, each signalling as it ends (for tests, which must not end
  // while one still runs).
  void wait_idle() const;
  // Computations started so far (for tests).
  size_t started() const;

 private:
  friend class HeavyEntry;
  mutable std::mutex mu_;
  mutable std::condition_variable ended_;
  std::set<std::string> dirs_;
  size_t started_ = 0;
};

namespace heavy_detail {

// One computation's place among the running ones (its directory), given up when dropped.
class Entry {
 public:
  Entry(std::shared_ptr<HeavyRuns> runs, std::string dir)
      : runs_(std::move(runs)), dir_(std::move(dir)) {}
  Entry(Entry&&) = default;
  Entry& operator=(Entry&&) = delete;
  ~Entry();

 private:
  std::shared_ptr<HeavyRuns> runs_;
  std::string dir_;
};

// Between a computation and the request that waits for it. Its result lives beside it (in the
// job that derives from it), written by the computation before `done` is set.
struct Handover {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;  // the request was answered without it
  // Handed to the waiting request with the result, released once it has it.
  std::optional<ConnGuard> slot;
  std::optional<Entry> entry;
};

// Takes the directory and a heavy slot and starts `compute` on a thread of its own; false
// (nothing started) when the directory is taken, no slot is free or no thread could be started.
bool start(const std::shared_ptr<HeavyRuns>& runs, const std::shared_ptr<std::atomic<int>>& heavy,
           std::string dir, std::shared_ptr<Handover> handover, std::function<void()> compute);

// Waits for the computation until `answer_by`; true when it is done (its slot and place then
// given up), else it is marked abandoned.
bool wait(Handover& h, Clock::time_point answer_by);

}  // namespace heavy_detail

// The result of `compute` (a heavy body of the directory `dir`), computed on a thread of its own
// and waited for until `answer_by`; none when the request is to be answered 429: the directory
// has a computation running (of this body or another), no heavy slot is free, no thread could
// be started, the computation failed (it ran out of memory), or `answer_by` came first (the
// computation then goes on). `compute` must own everything it reads.
template <typename T, typename F>
std::optional<T> run_heavy(const std::shared_ptr<HeavyRuns>& runs,
                           const std::shared_ptr<std::atomic<int>>& heavy, std::string dir,
                           Clock::time_point answer_by, F compute) {
  struct Job : heavy_detail::Handover {
    std::optional<T> result;
  };
  auto job = std::make_shared<Job>();
  // The result is written before the computation is marked done, and read only after.
  const bool started = heavy_detail::start(
      runs, heavy, std::move(dir), job,
      [job, compute = std::move(compute)]() mutable { job->result.emplace(compute()); });
  if (!started || !heavy_detail::wait(*job, answer_by)) return std::nullopt;
  return std::move(job->result);
}

}  // namespace ostrem_ctl::serve
