#include "ctl/serve/heavy.hpp"

#include <cstdio>
#include <exception>

#include "platform/memory_reserve.hpp"
#include "platform/thread.hpp"

namespace ostrem_ctl::serve {

bool HeavyRuns::idle() const {
  std::lock_guard lock(mu_);
  return dirs_.empty();
}

void HeavyRuns::wait_idle() const {
  std::unique_lock lock(mu_);
  ended_.wait(lock, [this] { return dirs_.empty(); });
}

size_t HeavyRuns::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

// Takes a directory among the running computations (friend of HeavyRuns).
class HeavyEntry {
 public:
  static bool take(HeavyRuns& runs, const std::string& dir) {
    std::lock_guard lock(runs.mu_);
    if (!runs.dirs_.insert(dir).second) return false;
    ++runs.started_;
    return true;
  }
  static void give_back(HeavyRuns& runs, const std::string& dir) noexcept {
    {
      std::lock_guard lock(runs.mu_);
      runs.dirs_.erase(dir);
    }
    runs.ended_.notify_all();
  }
};

namespace heavy_detail {

Entry::~Entry() {
  if (runs_) HeavyEntry::give_back(*runs_, dir_);
}

namespace {

// What the computation's thread owns: its handover, the computation (with everything it reads),
// its slot and its directory's place among the running ones.
struct Task {
  std::shared_ptr<Handover> handover;
  std::function<void()> compute;
  std::optional<ConnGuard> slot;
  std::optional<Entry> entry;
};

void run(Task& task) noexcept {
  try {
    task.compute();
  } catch (const std::exception& e) {
    // No result: the request that waits is answered 429, and the next one tries again.
    std::fprintf(stderr, "console: a heavy computation failed (%s)\n", e.what());
  } catch (...) {
    std::fputs("console: a heavy computation failed\n", stderr);
  }
  Handover& h = *task.handover;
  {
    std::lock_guard lock(h.mu);
    h.done = true;
    if (!h.abandoned) {
      // The request that waits gives them up once it has the result.
      h.slot.emplace(std::move(*task.slot));
      h.entry.emplace(std::move(*task.entry));
    }
    h.cv.notify_all();
  }
  task.slot.reset();
  task.entry.reset();
  // A shortage during the computation may have spent the memory reserve of a server.
  ostrem_platform::memory_reserve::replenish();
}

}  // namespace

bool start(const std::shared_ptr<HeavyRuns>& runs, const std::shared_ptr<std::atomic<int>>& heavy,
           std::string dir, std::shared_ptr<Handover> handover, std::function<void()> compute) {
  if (!HeavyEntry::take(*runs, dir)) return false;
  Entry entry(runs, std::move(dir));
  std::optional<ConnGuard> slot = search_slot(heavy);
  if (!slot) return false;
  auto task = std::make_shared<Task>(
      Task{std::move(handover), std::move(compute), std::move(slot), std::move(entry)});
  try {
    if (ostrem_platform::start_detached(kHeavyStack, [task] { run(*task); })) return true;
  } catch (...) {
    // No memory for the thread's state: nothing started.
  }
  // Not started: the slot and the place are given back as the task goes.
  return false;
}

bool wait(Handover& h, Clock::time_point answer_by) {
  std::unique_lock lock(h.mu);
  auto done = [&h] { return h.done; };
  if (answer_by == Clock::time_point::max()) {
    h.cv.wait(lock, done);
  } else if (!h.cv.wait_until(lock, answer_by, done)) {
    h.abandoned = true;
    return false;
  }
  h.slot.reset();
  h.entry.reset();
  return true;
}

}  // namespace heavy_detail

}  // namespace ostrem_ctl::serve
