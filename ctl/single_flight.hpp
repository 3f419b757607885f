#pragma once
// One computation shared by the callers that ask for the same key together.
//
// A caller that finds no computation of its key running starts one; a caller that finds one
// running does not take its result (it may have read the files before the caller's own moment)
// but waits for the next one, which starts once the running one ends and is shared by every
// caller that arrived meanwhile. So each caller gets a result computed wholly after it asked,
// and however many callers arrive together, at most two computations of a key are under way:
// the running one and the one waiting to start. A caller of run_joining takes the result of the
// computation under way instead (it may have begun before the caller asked): for readings whose
// result may be a moment older than the caller, it waits at most one computation.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace ostrem_ctl {

template <typename T>
class SingleFlight {
 public:
  // The result of `compute()` for `key`, computed by this caller or by another that shares it.
  // A caller whose shared computation ended without a result (it threw) computes alone, as
  // does one for whose bookkeeping no memory was found. What `compute` throws reaches only the
  // caller that ran it.
  template <typename F>
  T run(const std::string& key, F&& compute) {
    return run_as(key, std::forward<F>(compute), false);
  }

  // The same, but a computation of `key` under way is joined: its result is taken.
  template <typename F>
  T run_joining(const std::string& key, F&& compute) {
    return run_as(key, std::forward<F>(compute), true);
  }

 private:
  template <typename F>
  T run_as(const std::string& key, F&& compute, bool joins_running) {
    const Joined joined = join(key, joins_running);
    if (!joined.flight) return compute();
    if (!joined.leads) {
      std::optional<T> shared;
      {
        std::lock_guard lock(mu_);
        try {
          shared = joined.flight->result;
        } catch (...) {
        }
        release(joined.flight);
      }
      if (shared) return std::move(*shared);
      return compute();
    }
    std::optional<T> result;
    try {
      result.emplace(compute());
    } catch (...) {
      finish(key, joined.flight, nullptr);
      throw;
    }
    finish(key, joined.flight, &*result);
    return std::move(*result);
  }

  // Counted by hand under the lock (no shared_ptr: nothing here may need more than plain
  // memory, even with every descriptor taken).
  struct Flight {
    int users = 0;  // callers that joined it and have not left
    bool started = false;
    bool done = false;
    std::optional<T> result;
  };
  struct Slot {
    Flight* running = nullptr;  // started, or about to be started by one of its waiters
    Flight* next = nullptr;     // waits for `running` to end
  };
  struct Joined {
    Flight* flight = nullptr;
    bool leads = false;
  };

  // Leaves `f` under the lock; the last caller to leave frees it.
  static void release(Flight* f) {
    if (--f->users == 0) delete f;
  }

  // The flight this caller takes part in: when it leads, once it may start; else once it
  // ended. None when the bookkeeping found no memory.
  Joined join(const std::string& key, bool joins_running) {
    std::unique_lock lock(mu_);
    Flight* mine = nullptr;
    try {
      Slot& slot = slots_[key];
      if (!slot.running) slot.running = new Flight();
      if (!slot.running->started || joins_running) {
        mine = slot.running;  // starts after this caller asked, or is taken as it is
      } else {
        if (!slot.next) slot.next = new Flight();
        mine = slot.next;
      }
    } catch (...) {
      auto it = slots_.find(key);
      if (it != slots_.end() && !it->second.running) slots_.erase(it);
      return {};
    }
    ++mine->users;
    for (;;) {
      if (mine->done) return {mine, false};
      auto it = slots_.find(key);
      if (it != slots_.end() && it->second.running == mine && !mine->started) {
        mine->started = true;
        return {mine, true};
      }
      cv_.wait(lock);
    }
  }

  // Ends the running flight of `key`, the leader's `mine`, with `result` (none: the waiters
  // compute alone), lets the next one start, and leaves it.
  void finish(const std::string& key, Flight* mine, const T* result) noexcept {
    std::lock_guard lock(mu_);
    try {
      if (result) mine->result.emplace(*result);
    } catch (...) {
      mine->result.reset();  // no memory for the copy: its waiters compute alone
    }
    mine->done = true;
    auto it = slots_.find(key);
    if (it != slots_.end() && it->second.running == mine) {
      it->second.running = it->second.next;
      it->second.next = nullptr;
      if (!it->second.running) slots_.erase(it);
    }
    release(mine);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Slot> slots_;
};

}  // namespace ostrem_ctl
