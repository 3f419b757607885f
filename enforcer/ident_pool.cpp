#include "enforcer/ident_pool.hpp"

#include <list>
#include <utility>

#include "platform/thread.hpp"

namespace ostrem_enforcer::ident_pool {

namespace {

std::atomic<size_t> g_tasks_running{0};

}  // namespace

struct Pool::State {
  // One thread of the pool: idle while it has no task.
  struct Worker {
    Pool::Task task;
    std::optional<Clock::time_point> began;  // of the read it runs
    std::condition_variable cv;
  };

  PoolOptions options;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu;
  std::list<Worker> workers;  // stable addresses: each thread keeps its own
  bool closing = false;

  Clock::time_point now() const { return options.mono_now ? options.mono_now() : Clock::now(); }

  // Under mu.
  size_t idle() const {
    size_t n = 0;
    for (const auto& w : workers)
      if (!w.began) ++n;
    return n;
  }

  // The body of one thread, from its first task on.
  static void run(const std::shared_ptr<State>& state, Worker* self) {
    std::unique_lock lock(state->mu);
    for (;;) {
      self->cv.wait(lock, [&] { return self->task || state->closing; });
      if (!self->task) break;
      Pool::Task task = std::move(self->task);
      self->task = nullptr;
      lock.unlock();
      ++g_tasks_running;
      std::function<void()> hand_over = task();
      task = nullptr;  // what it captured goes before the worker counts as free
      lock.lock();
      self->began.reset();
      lock.unlock();
      if (hand_over) hand_over();
      hand_over = nullptr;
      --g_tasks_running;
      lock.lock();
      // A held worker that came back after its replacement was started leaves the pool its
      // size: this thread ends (unless it was given a task meanwhile).
      if (!self->task && (state->closing || state->idle() > state->options.workers)) break;
    }
    for (auto it = state->workers.begin(); it != state->workers.end(); ++it) {
      if (&*it == self) {
        state->workers.erase(it);
        break;
      }
    }
  }
};

Pool::Pool(PoolOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

Pool::~Pool() {
  cancel();
  std::lock_guard lock(state_->mu);
  state_->closing = true;
  for (auto& w : state_->workers) w.cv.notify_one();
}

bool Pool::try_run(Clock::time_point began, Task task) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  const auto now = s.now();
  size_t reading = 0;
  State::Worker* idle = nullptr;
  for (auto& w : s.workers) {
    if (!w.began) {
      if (idle == nullptr) idle = &w;
    } else if (now - *w.began < s.options.held_after) {
      ++reading;
    }
  }
  if (reading >= s.options.workers) return false;
  if (idle != nullptr) {
    idle->task = std::move(task);
    idle->began = began;
    idle->cv.notify_one();
    return true;
  }
  if (s.workers.size() >= s.options.thread_cap) return false;
  State::Worker& w = s.workers.emplace_back();
  w.task = std::move(task);
  w.began = began;
  auto started = ostrem_platform::start_detached(
      kWorkerStack, [state = state_, self = &w] { State::run(state, self); });
  if (!started) {
    s.workers.pop_back();
    return false;
  }
  return true;
}

std::shared_ptr<const std::atomic<bool>> Pool::cancel_flag() const { return state_->cancelled; }

void Pool::cancel() { state_->cancelled->store(true); }

size_t Pool::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->workers.size();
}

size_t tasks_running() { return g_tasks_running.load(); }

bool SlotBase::done() const {
  std::lock_guard lock(mu_);
  return done_;
}

Clock::time_point SlotBase::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

bool SlotBase::wait_for(std::chrono::nanoseconds real) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, real, [&] { return done_; });
}

void SlotBase::finish(Clock::time_point at) {
  {
    std::lock_guard lock(mu_);
    finished_ = at;
    done_ = true;
  }
  cv_.notify_all();
}

Waited wait(const SlotBase& slot, const WaitRule& rule) {
  for (;;) {
    // The clock first: a read that ends between the two is counted as done, not as late.
    const auto now = rule.mono_now();
    if (slot.done()) return Waited::Done;
    if (now - slot.began() > rule.limit) return Waited::TimedOut;
    if (rule.queued && now - rule.wait_began >= rule.queued_after && rule.queued())
      return Waited::Queued;
    if (rule.stop && rule.stop()) return Waited::Stopped;
    (void)slot.wait_for(rule.look);
  }
}

}  // namespace ostrem_enforcer::ident_pool
