#include "ctl/serve/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/hex.hpp"
#include "platform/json_emitter.hpp"
#include "platform/memory_reserve.hpp"
#include "platform/spawn.hpp"
#include "platform/text.hpp"
#include "platform/thread.hpp"

namespace ostrem_ctl::serve {

using ostrem_platform::ascii_lower;
using ostrem_platform::Error;
using ostrem_platform::Result;
using ostrem_platform::UniqueFd;

namespace {

constexpr std::string_view kSecurityLines =
    "Connection: close\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; script-src "
    "'unsafe-inline'; connect-src 'self'; base-uri 'none'; form-action 'none'\r\n"
    "Cache-Control: no-store\r\n";

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct Sip {
  uint64_t v0 = 0x736f6d6570736575ULL;
  uint64_t v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL;
  uint64_t v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void block(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

uint64_t load_le(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

// Without leading and trailing Unicode white space.
std::string_view trim(std::string_view s) { return ostrem_platform::trim_unicode_space(s); }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Writes everything before `deadline`, at most 2^31-1 bytes per send.
bool send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (Clock::now() >= deadline) return false;
    const size_t n = std::min<size_t>(data.size(), 0x7fffffff);
    const ssize_t r = ::send(fd, data.data(), n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data.remove_prefix(size_t(r));
  }
  return true;
}

void set_timeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{time_t(t.count() / 1000), suseconds_t((t.count() % 1000) * 1000)};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Ends the exchange without losing the reply to a reset, once the sending side is closed:
// reads and drops what the client still sends until it closes or the short drain time is over.
void drain_input(int fd, Clock::time_point until) {
  char sink[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
  }
}

std::string format_addr(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  if (in6->sin6_scope_id != 0)
    return fmt::format("[{}%{}]:{}", buf, in6->sin6_scope_id, ntohs(in6->sin6_port));
  return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
}

std::optional<uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return uint16_t(v);
}

// The literal socket addresses of `addr`: "a.b.c.d:port" or "[v6%zone]:port".
std::optional<std::vector<sockaddr_storage>> literal_addr(const std::string& addr) {
  sockaddr_storage ss{};
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close == std::string::npos || addr.compare(close + 1, 1, ":") != 0) return std::nullopt;
    std::string host = addr.substr(1, close - 1);
    uint32_t scope = 0;
    if (const size_t pct = host.find('%'); pct != std::string::npos) {
      const std::string zone = host.substr(pct + 1);
      if (zone.empty() || zone.size() > 10 ||
          zone.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
      const unsigned long z = std::stoul(zone);
      if (z > 0xffffffffUL) return std::nullopt;
      scope = uint32_t(z);
      host.resize(pct);
    }
    auto port = parse_port(std::string_view(addr).substr(close + 2));
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (!port || inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) return std::nullopt;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(*port);
    in6->sin6_scope_id = scope;
    return std::vector{ss};
  }
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string host = addr.substr(0, colon);
  auto port = parse_port(std::string_view(addr).substr(colon + 1));
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  if (!port || !ipv4_literal(host) || inet_pton(AF_INET, host.c_str(), &in->sin_addr) != 1)
    return std::nullopt;
  in->sin_family = AF_INET;
  in->sin_port = htons(*port);
  return std::vector{ss};
}

Result<std::vector<sockaddr_storage>> resolve(const std::string& addr) {
  if (auto lit = literal_addr(addr)) return *lit;
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return ostrem_platform::fail("invalid socket address");
  const std::string host = addr.substr(0, colon);
  if (!parse_port(std::string_view(addr).substr(colon + 1)))
    return ostrem_platform::fail("invalid port value");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), addr.c_str() + colon + 1, &hints, &res);
  if (rc != 0) return ostrem_platform::fail("{}", gai_strerror(rc));
  std::vector<sockaddr_storage> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
    out.push_back(ss);
  }
  freeaddrinfo(res);
  return out;
}

socklen_t addr_len(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Answers the requests whose handler is still at work as their exchange nears its end (a read
// of the data directory held by a slow or hung file system, a machine too loaded to make the
// body in time): 429 "server busy; retry shortly" with Retry-After, so that no client is left
// with a connection closed without a reply. The handler's own reply, made later, is not sent.
// One thread for the accept loop; the exchanges it watches live on their handlers' stacks.
class LateAnswers {
 public:
  struct Exchange {
    int fd = -1;
    bool head_only = false;
    Clock::time_point at;  // when it is answered if its handler has not answered
    bool answered = false;
    Exchange* prev = nullptr;
    Exchange* next = nullptr;
    bool linked = false;
  };

  // One exchange watched from its construction until leave() or its destruction.
  class Watch {
   public:
    Watch(LateAnswers* late, int fd, bool head_only, Clock::time_point at) : late_(late) {
      exchange_.fd = fd;
      exchange_.head_only = head_only;
      exchange_.at = at;
      if (late_) late_->enter(exchange_);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { (void)leave(); }
    // Ends the watch: true when the handler is to answer, false when it was answered already.
    bool leave() {
      if (LateAnswers* late = std::exchange(late_, nullptr)) mine_ = late->leave(exchange_);
      return mine_;
    }

   private:
    LateAnswers* late_;
    Exchange exchange_;
    bool mine_ = true;
  };

  LateAnswers() {
    const Reply busy = Reply::error(429, "server busy; retry shortly");
    head_ = reply_head(busy);
    whole_ = head_;
    whole_ += busy.body_view();
  }
  LateAnswers(const LateAnswers&) = delete;
  LateAnswers& operator=(const LateAnswers&) = delete;
  ~LateAnswers() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Starts the thread; false when it could not be started (no exchange is watched then).
  bool start() {
    auto t = ostrem_platform::Thread::start(kThreadStack, [this] { run(); });
    if (!t) return false;
    thread_ = std::move(*t);
    return true;
  }
  bool running() const { return thread_.joinable(); }

 private:
  void enter(Exchange& e) {
    {
      std::lock_guard lock(mu_);
      e.next = first_;
      if (first_) first_->prev = &e;
      first_ = &e;
      e.linked = true;
    }
    cv_.notify_one();
  }

  bool leave(Exchange& e) {
    std::lock_guard lock(mu_);
    unlink(e);
    const bool mine = !e.answered;
    e.answered = true;
    return mine;
  }

  void unlink(Exchange& e) {
    if (!e.linked) return;
    if (e.prev)
      e.prev->next = e.next;
    else
      first_ = e.next;
    if (e.next) e.next->prev = e.prev;
    e.prev = e.next = nullptr;
    e.linked = false;
  }

  // Sends under the lock, without waiting (the answer is small enough for an empty socket
  // buffer): its handler closes the socket only after it has taken the lock again.
  void run() noexcept {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      const auto now = Clock::now();
      auto next = Clock::time_point::max();
      for (Exchange* e = first_; e;) {
        Exchange* after = e->next;
        if (e->at <= now) {
          const std::string& bytes = e->head_only ? head_ : whole_;
          (void)::send(e->fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          ::shutdown(e->fd, SHUT_WR);
          e->answered = true;
          unlink(*e);
        } else {
          next = std::min(next, e->at);
        }
        e = after;
      }
      if (next == Clock::time_point::max())
        cv_.wait(lock);
      else
        cv_.wait_until(lock, next);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Exchange* first_ = nullptr;
  bool stopping_ = false;
  std::string head_;   // of the busy answer
  std::string whole_;  // the busy answer, head and body
  ostrem_platform::Thread thread_;
};

void handle_exchange(UniqueFd sock, const Handler& handler, const Timings& t,
                     Clock::time_point start, const std::function<void()>& replied,
                     LateAnswers* late);

// What one connection's handler owns: dropping it closes the socket, lowers the live count and
// lets go of the routing context.
struct Conn {
  UniqueFd sock;
  const Handler* handler;  // the accept loop's, which outlives every connection
  Timings timings;
  std::optional<ConnGuard> guard;  // let go once the reply is sent
  Clock::time_point start;
  LateAnswers* late;  // the accept loop's (none when its thread could not be started)
};

// Reports a connection dropped for an exception; writes without allocating.
void report_dropped(const char* where, const char* what) noexcept {
  std::fprintf(stderr, "console: %s failed (%s); dropping connection\n", where, what);
}

// One connection on a handler thread. Nothing escapes: an exception drops the connection (the
// socket is closed and the live count lowered as the connection is let go) and is reported.
void serve_one(std::unique_ptr<Conn> c, const LoopSeams& seams) noexcept {
  try {
    if (seams.at_handle) seams.at_handle();
    handle_exchange(
        std::move(c->sock), *c->handler, c->timings, c->start,
        [&c, &seams] {
          c->guard.reset();
          if (seams.after_reply) seams.after_reply();
        },
        c->late);
  } catch (const std::exception& e) {
    report_dropped("request", e.what());
  } catch (...) {
    report_dropped("request", "unknown exception");
  }
  c.reset();
  // A shortage during the request may have spent the reserve: set it aside again if memory
  // allows now that the connection's memory is back.
  ostrem_platform::memory_reserve::replenish();
}

// After a shortage seen within this window, an idle handler thread leaves.
constexpr auto kShortageWindow = std::chrono::seconds(60);

// The connection handlers: long-lived threads with kThreadStack stacks, fed by the accept loop
// through a queue. The accept loop keeps a thread for every live connection, so a queued
// connection waits only for a thread to come back from the connection it just answered (at
// most its closing drain). While memory is short (a failed allocation or thread start within
// kShortageWindow), a thread done with its connection when none waits, or idle for the idle
// time, leaves: its allocator caches and thread-local state are freed as it ends and its stack
// (mapped by us, so the C library keeps no cache of it) is unmapped when the accept loop reaps
// it, so what a load took is given back once it ends. Otherwise the threads are kept for the
// server's life.
class HandlerPool {
 public:
  HandlerPool(const LoopSeams& seams, std::chrono::milliseconds idle)
      : seams_(seams), idle_(idle) {}
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;
  // Lets the threads finish the queued connections, then joins them.
  ~HandlerPool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (Slot& slot : slots_) slot.thread.join();
  }

  // Starts threads until `want` run (at most kMaxConnections); false when one could not be
  // started.
  bool grow(int want) {
    std::lock_guard lock(mu_);
    return grow_locked(want);
  }

  // Joins the threads that left, unmapping their stacks. A thread marks itself left as the last
  // thing it does under the lock, so the join waits only for its return.
  void reap() {
    std::lock_guard lock(mu_);
    if (left_ == 0) return;
    for (Slot& slot : slots_)
      if (slot.state == Slot::State::left) {
        slot.thread.join();
        slot.state = Slot::State::free;
      }
    left_ = 0;
  }

  // Hands a connection to the next free thread, first starting threads until there are `want`
  // (the live connections, at most kMaxConnections); false (the connection kept by the caller)
  // when one could not be started. Throws only when the queue cannot grow, the connection then
  // kept by the caller too.
  bool push(std::unique_ptr<Conn>& c, int want) {
    {
      std::lock_guard lock(mu_);
      if (!grow_locked(want)) return false;
      queue_.push_back(std::move(c));
    }
    ready_.notify_one();
    return true;
  }

 private:
  struct Slot {
    enum class State { free, running, left };
    ostrem_platform::Thread thread;
    State state = State::free;
  };

  bool grow_locked(int want) {
    while (threads_ < std::min(want, kMaxConnections))
      if (!start_locked()) return false;
    return true;
  }

  // Starts a thread on a free slot (one whose thread left is joined first); a failure is noted
  // as a shortage.
  bool start_locked() {
    for (Slot& slot : slots_) {
      if (slot.state == Slot::State::running) continue;
      if (slot.state == Slot::State::left) {
        slot.thread.join();
        slot.state = Slot::State::free;
        --left_;
      }
      std::optional<ostrem_platform::Thread> thread;
      if (!seams_.may_start || seams_.may_start())
        if (auto t = ostrem_platform::Thread::start(kThreadStack, [this, &slot] { work(slot); }))
          thread = std::move(*t);
      if (!thread) {
        ostrem_platform::memory_reserve::note_shortage();
        return false;
      }
      slot.thread = std::move(*thread);
      slot.state = Slot::State::running;
      ++threads_;
      return true;
    }
    return false;
  }

  void work(Slot& me) noexcept {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!queue_.empty()) {
        std::unique_ptr<Conn> c = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        serve_one(std::move(c), seams_);
        lock.lock();
        // While memory is short, a thread with no connection waiting leaves as soon as it is
        // done: the next connection starts one if none is there. Waiting idle, it might never
        // leave, as a client asking again and again wakes each idle thread in turn.
        if (queue_.empty() && !stopping_ &&
            ostrem_platform::memory_reserve::short_within(kShortageWindow))
          break;
        continue;
      }
      if (stopping_) return;
      const bool short_now = ostrem_platform::memory_reserve::short_within(kShortageWindow);
      // While memory is not short the wait is longer; a later shortage is still seen in time.
      const bool woken =
          ready_.wait_for(lock, short_now ? idle_ : idle_ * 10) == std::cv_status::no_timeout;
      if (!woken && queue_.empty() && !stopping_ &&
          ostrem_platform::memory_reserve::short_within(kShortageWindow))
        break;
    }
    --threads_;
    me.state = Slot::State::left;
    ++left_;
  }

  const LoopSeams& seams_;
  const std::chrono::milliseconds idle_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<Conn>> queue_;
  bool stopping_ = false;
  std::array<Slot, kMaxConnections> slots_{};
  int threads_ = 0;  // started and not yet left
  int left_ = 0;     // slots whose thread left and is not yet joined
};

}  // namespace

std::optional<size_t> address_space_room() noexcept {
  rlimit lim{};
  if (::getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  // The first field of statm: the pages mapped.
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  size_t pages = 0;
  ssize_t i = 0;
  for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) pages = pages * 10 + size_t(buf[i] - '0');
  if (i == 0) return std::nullopt;
  const long page = ::sysconf(_SC_PAGESIZE);
  const size_t mapped = pages * size_t(page > 0 ? page : 4096);
  return lim.rlim_cur > mapped ? size_t(lim.rlim_cur - mapped) : 0;
}

Reply Reply::with_body(uint16_t status, std::string_view content_type, std::string body) {
  Reply r;
  r.status = status;
  r.content_type = content_type;
  r.body = std::make_shared<const std::string>(std::move(body));
  return r;
}

Reply Reply::error(uint16_t status, std::string_view message) {
  std::string body;
  ostrem_platform::json::TextEmitter w(body, ostrem_platform::json::Layout::compact,
                                       ostrem_platform::json::BadUtf8::replace);
  w.begin_object();
  w.member("error", message);
  w.end_object();
  Reply r = with_body(status, kJson, std::move(body));
  if (status == 429 || status == 503) r.extra = "Retry-After: 1\r\n";
  return r;
}

std::optional<ConnGuard> search_slot(const std::shared_ptr<std::atomic<int>>& heavy) {
  if (heavy->fetch_add(1) >= kHeavySlots) {
    heavy->fetch_sub(1);
    return std::nullopt;
  }
  return ConnGuard(heavy);
}

uint64_t body_hash(std::string_view body) {
  Sip s;
  s.block(uint64_t(body.size()));  // the length prefix is exactly the first block
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  size_t n = body.size();
  while (n >= 8) {
    s.block(load_le(p, 8));
    p += 8;
    n -= 8;
  }
  const uint64_t total = uint64_t(body.size()) + 8;
  s.block(load_le(p, n) | (total << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string etag(std::string_view body) { return fmt::format("\"{:016x}\"", body_hash(body)); }

bool etag_matches(std::string_view if_none_match, std::string_view tag) {
  size_t start = 0;
  for (;;) {
    const size_t comma = if_none_match.find(',', start);
    std::string_view piece = trim(if_none_match.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (piece == "*") return true;
    while (piece.starts_with("W/")) piece.remove_prefix(2);
    if (piece == tag) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

bool valid_port(std::string_view s) {
  if (s.empty()) return true;
  if (s.front() != ':' || s.size() < 2 || s.size() > 6) return false;
  for (char c : s.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool ipv4_literal(std::string_view s) {
  int parts = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    const std::string_view p =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p.front() == '0')) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool host_allowed(std::string_view value, const std::vector<std::string>& allow) {
  if (value.starts_with('[')) {
    const size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    const std::string addr(value.substr(1, close - 1));
    in6_addr a{};
    return inet_pton(AF_INET6, addr.c_str(), &a) == 1 && valid_port(value.substr(close + 1));
  }
  std::string_view host = value;
  if (const size_t colon = value.rfind(':'); colon != std::string_view::npos) {
    if (!valid_port(value.substr(colon))) return false;
    host = value.substr(0, colon);
  }
  if (!host.empty() && host.find('.') == std::string_view::npos) return true;
  if (host.find('.') != std::string_view::npos && ipv4_literal(host)) return true;
  for (const std::string& a : allow)
    if (a == host || a == value) return true;
  return false;
}

std::vector<std::string_view> query_pieces(std::string_view query) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t amp = query.find('&', start);
    out.push_back(
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
    if (amp == std::string_view::npos) return out;
    start = amp + 1;
  }
}

std::optional<std::string_view> param(std::string_view query, std::string_view name) {
  for (const std::string_view piece : query_pieces(query))
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=')
      return piece.substr(name.size() + 1);
  return std::nullopt;
}

std::string percent_decode(std::string_view s) {
  using ostrem_platform::hex_digit_value;
  using ostrem_platform::is_hex_digit;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && is_hex_digit(s[i + 1]) &&
               is_hex_digit(s[i + 2])) {
      out += char(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string_view reason(uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 503:
      return "Service Unavailable";
    default:
      return "Internal Server Error";
  }
}

std::string reply_head(const Reply& r) {
  std::string h = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n", r.status, reason(r.status),
                              r.content_type);
  if (r.status != 204 && r.status != 304)
    h += fmt::format("Content-Length: {}\r\n", r.body_view().size());
  h += kSecurityLines;
  h += r.extra;
  h += "\r\n";
  return h;
}

Reply finish(Reply r, const std::optional<std::string>& if_none_match) {
  if (r.status != 200) return r;
  const std::string tag = etag(r.body_view());
  r.extra += fmt::format("ETag: {}\r\n", tag);
  if (if_none_match && etag_matches(*if_none_match, tag)) {
    r.status = 304;
    r.body.reset();
  }
  return r;
}

std::optional<std::string> LineReader::read_line_capped(size_t cap) {
  std::string line;
  while (line.size() < cap) {
    if (pos_ == end_) {
      ssize_t n;
      do {
        n = receive_(buf_.data(), buf_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      pos_ = 0;
      end_ = size_t(n);
    }
    const size_t want = std::min(end_ - pos_, cap - line.size());
    const char* from = buf_.data() + pos_;
    const void* nl = std::memchr(from, '\n', want);
    const size_t take = nl ? size_t(static_cast<const char*>(nl) - from) + 1 : want;
    line.append(from, take);
    pos_ += take;
    if (nl) break;
  }
  if (line.empty() || !ostrem_platform::is_valid_utf8(line)) return std::nullopt;
  return line;
}

std::optional<Request> read_request(LineReader& reader) {
  auto line = reader.read_line_capped(kLineCap);
  if (!line || !line->ends_with('\n')) return std::nullopt;
  Request req;
  bool seen_host = false;
  size_t counted = 0;
  for (;;) {
    auto h = reader.read_line_capped(kHeaderCap - counted);
    if (!h) return std::nullopt;
    if (*h == "\r\n" || *h == "\n") break;
    counted += h->size();
    if (counted > kHeaderCap - 1) return std::nullopt;
    const size_t colon = h->find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    const std::string_view name(h->data(), colon);
    for (char c : name)
      if (static_cast<unsigned char>(c) < 33 || static_cast<unsigned char>(c) > 126)
        return std::nullopt;
    const std::string_view value = trim(std::string_view(*h).substr(colon + 1));
    if (iequals(name, "host")) {
      if (seen_host) return std::nullopt;
      seen_host = true;
      req.host = ascii_lower(value);
    } else if (iequals(name, "if-none-match")) {
      req.if_none_match = std::string(value);
    }
  }
  std::string_view rl = *line;
  const std::string_view core = trim(rl);  // only the trailing side is cut
  rl = core.empty() ? std::string_view()
                    : rl.substr(0, size_t(core.data() - rl.data()) + core.size());
  const size_t sp1 = rl.find(' ');
  if (sp1 == std::string_view::npos) return std::nullopt;
  const size_t sp2 = rl.find(' ', sp1 + 1);
  req.method = std::string(rl.substr(0, sp1));
  req.target = std::string(
      rl.substr(sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1));
  if (!req.target.starts_with('/') || req.target.size() > kTargetCap) return std::nullopt;
  return req;
}

void handle(UniqueFd sock, const Handler& handler, const Timings& t, Clock::time_point start,
            const std::function<void()>& replied) {
  handle_exchange(std::move(sock), handler, t, start, replied, nullptr);
}

namespace {

void handle_exchange(UniqueFd sock, const Handler& handler, const Timings& t,
                     Clock::time_point start, const std::function<void()>& replied,
                     LateAnswers* late) {
  const int fd = sock.get();
  set_timeouts(fd, t.io_timeout);
  const auto header_deadline = start + t.header;
  const auto response_deadline = start + t.response;
  LineReader reader([fd, header_deadline](char* buf, size_t n) -> ssize_t {
    if (Clock::now() >= header_deadline) {
      errno = ETIMEDOUT;
      return -1;
    }
    return ::recv(fd, buf, n, 0);
  });
  std::optional<Request> req = read_request(reader);
  if (req) req->answer_by = response_deadline - t.send_margin;
  // Answered "busy" halfway through the sending margin if the handler has not answered by then.
  LateAnswers::Watch watch(late, fd, req && req->method == "HEAD",
                           response_deadline - t.send_margin / 2);
  if (!req) watch.leave();
  Reply reply = req ? handler(*req) : Reply::error(400, "bad request");
  if (!watch.leave()) {
    // Answered already: this reply is too late to be sent (what it stored for the next request
    // stays).
    if (replied) replied();
    drain_input(fd, std::min(Clock::now() + t.drain, response_deadline));
    return;
  }
  reply = finish(std::move(reply), req ? req->if_none_match : std::nullopt);
  std::string out = reply_head(reply);
  const bool head_only = req && req->method == "HEAD";
  // Head and a small body in one write, so no segment waits for the peer's delayed ACK.
  if (!head_only && reply.body_view().size() <= 65536) {
    out += reply.body_view();
    (void)send_all(fd, out, response_deadline);
  } else if (send_all(fd, out, response_deadline) && !head_only) {
    (void)send_all(fd, reply.body_view(), response_deadline);
  }
  ::shutdown(fd, SHUT_WR);
  if (replied) replied();
  drain_input(fd, std::min(Clock::now() + t.drain, response_deadline));
}

}  // namespace

Result<Listener> bind_listener(const std::string& addr) {
  auto fail_bind = [&](Error cause) {
    return std::unexpected(std::move(cause).context(fmt::format("bind {}", addr)));
  };
  auto addrs = resolve(addr);
  if (!addrs) return fail_bind(addrs.error());
  if (addrs->empty()) return fail_bind(Error("could not resolve to any addresses"));
  Error last("could not resolve to any addresses");
  for (const sockaddr_storage& ss : *addrs) {
    UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
      last = Error::last_os();
      continue;
    }
#ifdef SO_NOSIGPIPE
    int one_np = 1;
    (void)setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one_np, sizeof one_np);
#endif
    int one = 1;
    (void)setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), addr_len(ss)) != 0 ||
        ::listen(fd.get(), 128) != 0) {
      last = Error::last_os();
      continue;
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    std::string shown = addr;
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        (local.ss_family == AF_INET || local.ss_family == AF_INET6))
      shown = format_addr(reinterpret_cast<const sockaddr*>(&local));
    return Listener{std::move(fd), std::move(shown)};
  }
  return fail_bind(std::move(last));
}

void accept_loop(int listen_fd, const Handler& handler, const Timings& t,
                 const std::shared_ptr<std::atomic<int>>& live, const std::atomic<bool>* stop,
                 const LoopSeams& seams) {
  // Started before the handlers and ended after them: they may still name it as they end.
  LateAnswers late;
  (void)late.start();
  HandlerPool pool(seams, t.idle_handler);
  // Every thread made before the first accept, when the address space has room for them and
  // a heap beside; one that cannot be started now is started when a connection needs it.
  const std::optional<size_t> room =
      seams.address_room ? seams.address_room() : address_space_room();
  if (!room || *room >= kPoolRoom) (void)pool.grow(kMaxConnections);
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int s = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (stop && stop->load()) {
      if (s >= 0) ::close(s);
      return;
    }
    if (s < 0) {
      if (errno == EINTR) continue;
      ostrem_platform::sleep_for(t.accept_pause);
      continue;
    }
    UniqueFd sock(s);
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) {
      ostrem_platform::sleep_for(t.accept_pause);
      continue;
    }
    if (live->load() >= kMaxConnections) {  // closed at once, no reply
      if (seams.at_full) seams.at_full();
      continue;
    }
    // What the threads that left still hold is given back before this connection takes any.
    pool.reap();
    ostrem_platform::reap_detached();  // the stacks of background walks that are done
    const auto start = Clock::now();
    live->fetch_add(1);
    ConnGuard guard(live);
    // The live count is raised and the guard holds it: whatever fails from here drops this
    // connection alone (the socket is closed and the count lowered as they go out of scope).
    try {
      if (seams.at_handoff) seams.at_handoff();
      int one = 1;
      (void)setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto conn = std::make_unique<Conn>(Conn{std::move(sock), &handler, t, std::move(guard), start,
                                              late.running() ? &late : nullptr});
      if (!pool.push(conn, live->load())) {
        std::fputs("console: could not spawn handler thread; dropping connection\n", stderr);
        continue;
      }
    } catch (const std::exception& e) {
      report_dropped("accepting a connection", e.what());
    } catch (...) {
      report_dropped("accepting a connection", "unknown exception");
    }
  }
}

}  // namespace ostrem_ctl::serve
