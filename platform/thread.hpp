#pragma once
// Threads with stacks of a fixed size. The C library keeps the stacks of ended threads that it
// mapped itself in a cache of up to 40 MiB of address space, which a process under an
// address-space limit cannot spare: a `Thread` maps its own stack and unmaps it when it is
// joined, and a thread nobody waits for is joined by `reap_detached` once it is done.

#include <cstddef>
#include <functional>

#include "platform/error.hpp"

namespace ostrem_platform {

class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept { *this = std::move(other); }
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Joins a thread still running.
  ~Thread() { join(); }

  // Runs `body` on a new thread with a `stack`-byte stack below a guard page; "start a thread"
  // over the cause when none could be started (the body is then not run).
  static Result<Thread> start(size_t stack, std::function<void()> body);

  // Waits for the thread to end and unmaps its stack; nothing when there is none.
  void join() noexcept;
  bool joinable() const { return stack_ != nullptr; }

 private:
  unsigned long tid_ = 0;  // pthread_t
  void* stack_ = nullptr;  // the mapping, guard page first
  size_t mapped_ = 0;
};

// Runs `body` on a thread of its own with a `stack`-byte stack that nobody joins; as
// Thread::start otherwise. Its stack is ours too: it is unmapped by `reap_detached` once the
// body has returned (the C library would keep it in its cache of stacks).
Result<void> start_detached(size_t stack, std::function<void()> body);

// Joins the threads of start_detached whose body has returned and unmaps their stacks; called
// by each start_detached, and by a long-lived owner (the console's accept loop) before it takes
// more memory.
void reap_detached() noexcept;

}  // namespace ostrem_platform
