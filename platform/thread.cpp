/*
 * Starts threads on stacks mapped here, so that joining a thread can also unmap its stack.
 * Thread::start builds the mapping and hands the body over on the heap, and each of its failure
 * paths undoes what was set up before. Detached threads are Thread objects in a shared list
 * guarded by a mutex; each sets a flag when its body returns, and reap_detached later joins the
 * flagged ones.
 */
#include "platform/thread.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace ostrem_platform {
namespace {

// The class keeps the thread id as an unsigned long, so a pthread_t must fit in one.
static_assert(sizeof(pthread_t) <= sizeof(unsigned long));

void* run_body(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

// The body on the heap for the new thread to own; none when there is no memory for it.
std::unique_ptr<std::function<void()>> own(std::function<void()> body) noexcept {
  try {
    return std::make_unique<std::function<void()>>(std::move(body));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

size_t page_size() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? size_t(page) : 4096;
}

// With a unit of 4096, 5000 becomes 9095 / 4096 * 4096, which is 8192.
size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

Error start_error(int err) { return Error::os(err).context("start a thread"); }

}  // namespace

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The thread held so far is joined first, or its id and mapping would be lost when
    // overwritten.
    join();
    tid_ = std::exchange(other.tid_, 0);
    stack_ = std::exchange(other.stack_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

Result<Thread> Thread::start(size_t stack, std::function<void()> body) {
  const size_t page = page_size();
  stack = round_up(stack, page);
  // One extra page at the low end becomes the guard, since the stack grows down towards it.
  const size_t mapped = stack + page;
  void* map = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (map == MAP_FAILED) return std::unexpected(start_error(errno));
  auto unmap = [&] { ::munmap(map, mapped); };
  if (::mprotect(map, page, PROT_NONE) != 0) {
    // Saved before unmapping, which may change errno.
    const int err = errno;
    unmap();
    return std::unexpected(start_error(err));
  }
  auto owned = own(std::move(body));
  if (!owned) {
    unmap();
    return std::unexpected(start_error(ENOMEM));
  }
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) {
    unmap();
    return std::unexpected(start_error(rc));
  }
  pthread_t tid{};
  rc = pthread_attr_setstack(&attr, static_cast<char*>(map) + page, stack);
  // The body stays owned here until creation has succeeded, so a failure frees it without running
  // it.
  if (rc == 0) rc = pthread_create(&tid, &attr, run_body, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    unmap();
    return std::unexpected(start_error(rc));
  }
  (void)owned.release();  // the thread owns it now
  Thread t;
  t.tid_ = static_cast<unsigned long>(tid);
  t.stack_ = map;
  t.mapped_ = mapped;
  return t;
}

void Thread::join() noexcept {
  if (stack_ == nullptr) return;
  // The join must come before the unmapping, because the thread uses this stack until it ends.
  pthread_join(static_cast<pthread_t>(tid_), nullptr);
  ::munmap(stack_, mapped_);
  stack_ = nullptr;
  mapped_ = 0;
}

namespace {

// A thread of start_detached: done once its body has returned.
struct Detached {
  std::atomic<bool> done{false};
  Thread thread;
};

std::mutex g_detached_mu;
std::list<Detached>& detached() {
  static auto* list = new std::list<Detached>;  // never destroyed: threads may outlive main
  return *list;
}

}  // namespace

void reap_detached() noexcept {
  std::list<Detached> finished;
  {
    std::lock_guard lock(g_detached_mu);
    auto& all = detached();
    for (auto it = all.begin(); it != all.end();) {
      // Taken before the splice, which moves the node into the other list.
      auto next = std::next(it);
      if (it->done.load()) finished.splice(finished.end(), all, it);
      it = next;
    }
  }
  // Joined after the lock is released, so other threads can add entries meanwhile.
  for (Detached& d : finished) d.thread.join();  // each has returned: the join is short
}

Result<void> start_detached(size_t stack, std::function<void()> body) {
  reap_detached();
  // The node is allocated before the thread starts, and splicing keeps its address, so d stays
  // valid for the running body and nothing after the start needs memory.
  std::list<Detached> entry;
  try {
    entry.emplace_back();
  } catch (const std::bad_alloc&) {
    return std::unexpected(start_error(ENOMEM));
  }
  Detached* d = &entry.front();
  auto t = Thread::start(stack, [d, body = std::move(body)] {
    body();
    d->done = true;
  });
  if (!t) return std::unexpected(t.error());
  // The handle is stored before the entry joins the shared list, so a reaper cannot find a
  // finished entry without its thread, even if the body has already returned.
  d->thread = std::move(*t);
  std::lock_guard lock(g_detached_mu);
  detached().splice(detached().end(), entry);
  return {};
}

}  // namespace ostrem_platform
