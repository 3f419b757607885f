#pragma once
// A bounded single-producer single-consumer channel of observations between the logger's
// reader thread and the pump. The sender never waits; the receiver waits up to a deadline.
// Either end going away is seen by the other as disconnection.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "enforcer/backend/backend.hpp"

namespace ostrem_enforcer::backend {

namespace detail {
struct QueueState {
  explicit QueueState(size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ObservedExec> items;
  size_t capacity;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

enum class SendResult { Accepted, Full, Disconnected };

class ExecSender {
 public:
  ExecSender() = default;
  explicit ExecSender(std::shared_ptr<detail::QueueState> s) : state_(std::move(s)) {}
  ExecSender(ExecSender&&) noexcept = default;
  ExecSender& operator=(ExecSender&& o) noexcept {
    close();
    state_ = std::move(o.state_);
    return *this;
  }
  ~ExecSender() { close(); }

  // Offers a record without waiting; on Full or Disconnected the record is discarded.
  SendResult try_send(ObservedExec record) {
    std::lock_guard lock(state_->mu);
    if (!state_->receiver_alive) return SendResult::Disconnected;
    if (state_->items.size() >= state_->capacity) return SendResult::Full;
    // The receiver waits only on an empty queue.
    bool was_empty = state_->items.empty();
    state_->items.push_back(std::move(record));
    if (was_empty) state_->cv.notify_one();
    return SendResult::Accepted;
  }

  // What became of a batch: how many records the queue took and how many it had no room for
  // (both 0 when the receiver is gone).
  struct BatchResult {
    size_t accepted = 0;
    size_t full = 0;
    bool disconnected = false;
  };

  // Offers the records in order without waiting, under one lock and with at most one wake-up:
  // those that find the queue full are discarded, as with try_send one by one. `batch` is left
  // empty.
  BatchResult try_send_all(std::vector<ObservedExec>& batch) {
    BatchResult r;
    if (batch.empty()) return r;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive) {
        r.disconnected = true;
      } else {
        bool was_empty = state_->items.empty();
        for (auto& record : batch) {
          if (state_->items.size() >= state_->capacity) {
            ++r.full;
            continue;
          }
          state_->items.push_back(std::move(record));
          ++r.accepted;
        }
        if (was_empty && r.accepted > 0) state_->cv.notify_one();
      }
    }
    batch.clear();
    return r;
  }

  // Disconnects this end; the receiver drains what is queued and then sees the end.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->sender_alive = false;
    }
    state_->cv.notify_all();
    state_.reset();
  }

 private:
  std::shared_ptr<detail::QueueState> state_;
};

class ExecReceiver {
 public:
  enum class Status { Record, Timeout, Disconnected };
  struct Received {
    Status status;
    std::optional<ObservedExec> record;
  };

  ExecReceiver() = default;
  explicit ExecReceiver(std::shared_ptr<detail::QueueState> s) : state_(std::move(s)) {}
  ExecReceiver(ExecReceiver&&) noexcept = default;
  ExecReceiver& operator=(ExecReceiver&& o) noexcept {
    close();
    state_ = std::move(o.state_);
    return *this;
  }
  ~ExecReceiver() { close(); }

  // Waits for the next record until `deadline`. Disconnected only once the queue is empty.
  Received recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_until(lock, deadline,
                          [&] { return !state_->items.empty() || !state_->sender_alive; });
    if (!state_->items.empty()) {
      Received r{Status::Record, std::move(state_->items.front())};
      state_->items.pop_front();
      return r;
    }
    return {state_->sender_alive ? Status::Timeout : Status::Disconnected, std::nullopt};
  }

  // Whether a record is queued.
  bool has_waiting() const {
    std::lock_guard lock(state_->mu);
    return !state_->items.empty();
  }

  // Disconnects this end and discards every queued record.
  void close() {
    if (!state_) return;
    std::deque<ObservedExec> discarded;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      discarded.swap(state_->items);
    }
    state_.reset();
  }

 private:
  std::shared_ptr<detail::QueueState> state_;
};

// A fresh channel holding at most `capacity` records.
inline std::pair<ExecSender, ExecReceiver> exec_queue(size_t capacity) {
  auto s = std::make_shared<detail::QueueState>(capacity);
  return {ExecSender(s), ExecReceiver(s)};
}

}  // namespace ostrem_enforcer::backend
