#pragma once
// One computation shared by the callers that ask for the same key together.
//
// A caller that finds no computation of its key running starts one; a caller that finds one
// running does not take its result (it may have read the files before the caller's own moment)
// but waits for the next one, which starts once the running one ends and is shared by every
// caller that arrived meanwhile. So each caller gets a result computed wholly after it asked,
// and however many callers arrive together, at most two computations of a key are under way:
// the running one and the one waiting to start.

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
    const Joined joined = join(key);
    if (!joined.flight) return compute();
    if (!joined.leads) {
      if (joined.flight->result) return *joined.flight->result;
      return compute();
    }
    std::optional<T> result;
    try {
      result.emplace(compute());
    } catch (...) {
      finish(key, nullptr);
      throw;
    }
    finish(key, &*result);
    return std::move(*result);
  }

 private:
  struct Flight {
    bool started = false;
    bool done = false;
    std::optional<T> result;
  };
  struct Slot {
    std::shared_ptr<Flight> running;  // started, or about to be started by one of its waiters
    std::shared_ptr<Flight> next;     // waits for `running` to end
  };
  struct Joined {
    std::shared_ptr<Flight> flight;
    bool leads = false;
  };

  // The flight this caller takes part in: when it leads, once it may start; else once it
  // ended. None when the bookkeeping found no memory.
  Joined join(const std::string& key) {
    std::unique_lock lock(mu_);
    std::shared_ptr<Flight> mine;
    try {
      Slot& slot = slots_[key];
      if (!slot.running) slot.running = std::make_shared<Flight>();
      if (!slot.running->started) {
        mine = slot.running;  // starts after this caller asked
      } else {
        if (!slot.next) slot.next = std::make_shared<Flight>();
        mine = slot.next;
      }
    } catch (...) {
      auto it = slots_.find(key);
      if (it != slots_.end() && !it->second.running) slots_.erase(it);
      return {};
    }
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

  // Ends the running flight of `key` with `result` (none: the waiters compute alone) and lets
  // the next one start.
  void finish(const std::string& key, const T* result) noexcept {
    std::lock_guard lock(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end() || !it->second.running) return;
    Flight& flight = *it->second.running;
    try {
      if (result) flight.result.emplace(*result);
    } catch (...) {
      flight.result.reset();  // no memory for the copy: its waiters compute alone
    }
    flight.done = true;
    it->second.running = std::move(it->second.next);
    it->second.next = nullptr;
    if (!it->second.running) slots_.erase(it);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Slot> slots_;
};

}  // namespace ostrem_ctl
