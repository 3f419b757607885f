// The stream reader's read-ahead: a thread that takes the bytes out of the descriptor a few
// buffers ahead of the parse.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/json.hpp"
#include "platform/json_quick.hpp"

namespace ostrem_platform::json {

// Bytes kept free in front of what the thread reads into a buffer: the part of a value cut by
// the end of the previous buffer is moved there, so that the new buffer is parsed where it lies.
constexpr size_t kAheadHead = 64 * 1024;
// Buffers read and not yet parsed at most.
constexpr size_t kAheadBuffers = 4;

// Reads the descriptor on a thread of its own into buffers of head + cap + kQuickPad bytes, at
// [head, head + n), at most kAheadBuffers of them ahead of the parse. The thread waits for the
// descriptor with poll() next to an eventfd, so that it can be stopped while the writer is
// quiet.
class StreamReader::Ahead {
 public:
  struct Chunk {
    detail::ReadBuffer buf;
    size_t begin = 0, end = 0;
  };

  // Null when the thread cannot be started.
  static std::unique_ptr<Ahead> start(int fd, size_t cap) {
    std::unique_ptr<Ahead> a(new Ahead(fd, cap));
    a->cancel_ = ::eventfd(0, EFD_CLOEXEC);
    if (a->cancel_ < 0) return nullptr;
    try {
      a->thread_ = std::thread([p = a.get()] { p->run(); });
    } catch (...) {
      // No thread (none could be made, or no memory for its state): the reader reads itself.
      return nullptr;
    }
    return a;
  }

  ~Ahead() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mu_);
        stop_ = true;
      }
      cv_.notify_all();
      uint64_t one = 1;
      while (::write(cancel_, &one, sizeof one) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
    if (cancel_ >= 0) ::close(cancel_);
  }

  // Waits for the next buffer read; false at the end of the input, with `err` set when the read
  // failed.
  bool take(Chunk& out, int& err) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !ready_.empty() || ended_; });
    if (ready_.empty()) {
      err = err_;
      return false;
    }
    out = std::move(ready_.front());
    ready_.pop_front();
    return true;
  }

  void give_back(detail::ReadBuffer&& buf) {
    {
      std::lock_guard lock(mu_);
      free_.push_back(std::move(buf));
    }
    cv_.notify_all();
  }

 private:
  Ahead(int fd, size_t cap) : fd_(fd), cap_(cap) {}

  // Nothing escapes the thread: a buffer or queue entry that cannot be allocated ends the input
  // as a failed read (ENOMEM) after what was read before it.
  void run() noexcept {
    try {
      read_ahead();
    } catch (...) {
      {
        std::lock_guard lock(mu_);
        ended_ = true;
        err_ = ENOMEM;
      }
      cv_.notify_all();
    }
  }

  void read_ahead() {
    for (;;) {
      detail::ReadBuffer buf;
      {
        // A buffer handed back, or a new one while fewer than kAheadBuffers are out.
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !free_.empty() || made_ < kAheadBuffers; });
        if (stop_) return;
        if (!free_.empty()) {
          buf = std::move(free_.back());
          free_.pop_back();
        } else {
          ++made_;
        }
      }
      if (buf.empty()) buf = detail::ReadBuffer(kAheadHead + cap_ + kQuickPad);
      ssize_t n = -1;
      int err = 0;
      for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {cancel_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          err = errno;
          break;
        }
        if (fds[1].revents) return;  // stopped
        n = ::read(fd_, buf.data() + kAheadHead, cap_);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) err = errno;
        break;
      }
      {
        std::lock_guard lock(mu_);
        if (n > 0) {
          ready_.push_back({std::move(buf), kAheadHead, kAheadHead + static_cast<size_t>(n)});
        } else {
          ended_ = true;
          err_ = err;
        }
      }
      cv_.notify_all();
      if (n <= 0) return;
    }
  }

  int fd_;
  size_t cap_;
  int cancel_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk> ready_;
  std::vector<detail::ReadBuffer> free_;
  size_t made_ = 0;     // buffers made so far (the reader's own is not one of them)
  bool ended_ = false;  // the input ended or failed (err_) after what is in ready_
  int err_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

StreamReader::StreamReader(int fd, ParseOptions options, size_t buffer_size, bool read_ahead)
    : fd_(fd), options_(options), cap_(buffer_size == 0 ? 1 : buffer_size), room_(cap_) {
  if (read_ahead) ahead_ = Ahead::start(fd, cap_);
  if (ahead_) room_ = kAheadHead + cap_;
  buf_ = detail::ReadBuffer(room_ + kQuickPad);
}

StreamReader::~StreamReader() = default;

bool StreamReader::take_chunk() {
  if (before_read_ && !before_read_()) {
    eof_ = true;
    return false;
  }
  Ahead::Chunk c;
  int err = 0;
  if (!ahead_->take(c, err)) {
    if (err)
      read_errno_ = err;
    else
      eof_ = true;
    return false;
  }
  chunk_ = std::move(c.buf);
  chunk_begin_ = c.begin;
  chunk_end_ = c.end;
  return true;
}

void StreamReader::give_back_chunk() {
  ahead_->give_back(std::move(chunk_));
  chunk_begin_ = chunk_end_ = 0;
}

}  // namespace ostrem_platform::json
