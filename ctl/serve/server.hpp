#pragma once
// The console's HTTP layer: one request and one reply per connection, read under fixed caps
// and deadlines and answered by a handler (the console's route table, routes.hpp) with a fixed
// head of security headers and an entity tag. It knows nothing of what the routes show.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace ostrem_ctl::serve {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The server's timings; the defaults are the real values, tests pass shorter ones.
struct Timings {
  std::chrono::milliseconds header{3000};        // from accept to the end of the head
  std::chrono::milliseconds response{10000};     // from accept to the last byte sent
  std::chrono::milliseconds io_timeout{3000};    // SO_RCVTIMEO / SO_SNDTIMEO
  std::chrono::milliseconds accept_pause{20};    // after a failed accept
  std::chrono::milliseconds drain{1000};         // reading what the client still sends, at most
  std::chrono::milliseconds idle_handler{1000};  // idle time after which, while memory is
                                                 // short, a handler thread leaves
  std::chrono::milliseconds send_margin{1000};   // kept before the response deadline to send
                                                 // the answer of a body not made by then
};

inline constexpr size_t kLineCap = 41024;   // request line, its "\n" included
inline constexpr size_t kHeaderCap = 8192;  // header section, above 8191 refused
inline constexpr size_t kTargetCap = 40960;
inline constexpr size_t kReadBuffer = 8192;
inline constexpr int kMaxConnections = 64;
inline constexpr int kHeavySlots = 2;
inline constexpr size_t kThreadStack = 256 * 1024;

inline constexpr std::string_view kJson = "application/json; charset=utf-8";
inline constexpr std::string_view kText = "text/plain; charset=utf-8";
inline constexpr std::string_view kHtml = "text/html; charset=utf-8";

// One HTTP reply. The body is shared so cached bodies are sent without copying.
struct Reply {
  uint16_t status = 200;
  std::string_view content_type = kJson;
  std::string extra;  // complete header lines, each ending in CR LF
  std::shared_ptr<const std::string> body;

  static Reply with_body(uint16_t status, std::string_view content_type, std::string body);
  // {"error": message}; 429 and 503 carry "Retry-After: 1".
  static Reply error(uint16_t status, std::string_view message);
  std::string_view body_view() const { return body ? std::string_view(*body) : std::string_view(); }
};

// The request as parsed: Host trimmed and ASCII-lower-cased, If-None-Match trimmed; and the time
// by which its answer must be made to be sent within the exchange (none: no limit).
struct Request {
  std::string method;
  std::string target;
  std::optional<std::string> host;
  std::optional<std::string> if_none_match;
  Clock::time_point answer_by = Clock::time_point::max();
};

// A counter slot: dropping it lowers the counter.
class ConnGuard {
 public:
  explicit ConnGuard(std::shared_ptr<std::atomic<int>> counter) : counter_(std::move(counter)) {}
  ConnGuard(ConnGuard&&) = default;
  ConnGuard& operator=(ConnGuard&&) = delete;
  ConnGuard(const ConnGuard&) = delete;
  ConnGuard& operator=(const ConnGuard&) = delete;
  ~ConnGuard() {
    if (counter_) counter_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<int>> counter_;
};

// A heavy-request slot when fewer than two are taken; raises first, backs out when full.
std::optional<ConnGuard> search_slot(const std::shared_ptr<std::atomic<int>>& heavy);

// SipHash-1-3 with both keys 0 over u64le(body.size()) followed by the body.
uint64_t body_hash(std::string_view body);
// The quoted entity tag of a body: 16 lower-case hex digits in double quotes.
std::string etag(std::string_view body);
// Whether an If-None-Match value matches `tag` ("*", a list, "W/" prefixes).
bool etag_matches(std::string_view if_none_match, std::string_view tag);

// Empty, or ":" followed by 1 to 5 ASCII digits.
bool valid_port(std::string_view s);
// Four dot-separated decimal numbers 0-255 without leading zeros.
bool ipv4_literal(std::string_view s);
// The Host check; `host` is already trimmed and lower-cased.
bool host_allowed(std::string_view host, const std::vector<std::string>& allow);
// The "&"-separated pieces of a raw query, in order; an empty query is one empty piece.
std::vector<std::string_view> query_pieces(std::string_view query);
// The raw value of the first "&"-separated piece starting with "name=".
std::optional<std::string_view> param(std::string_view query, std::string_view name);
// "+" to space, "%XX" to its byte, everything else unchanged.
std::string percent_decode(std::string_view s);

std::string_view reason(uint16_t status);
// The reply head for `reply` (status 200 already resolved to 304 or not).
std::string reply_head(const Reply& reply);
// ETag for 200 and the conditional request; then the head. Returns the reply as sent.
Reply finish(Reply reply, const std::optional<std::string>& if_none_match);

// Bytes in: one receive of at most `n` bytes into `buf`; <0 error/time-out, 0 end of stream.
using Receive = std::function<ssize_t(char* buf, size_t n)>;

// A buffered reader over a receive function.
class LineReader {
 public:
  explicit LineReader(Receive receive) : receive_(std::move(receive)), buf_(kReadBuffer) {}
  // One line up to and including "\n", or at most `cap` bytes; nothing on a failed receive, on
  // zero bytes taken, or when the bytes are not valid UTF-8.
  std::optional<std::string> read_line_capped(size_t cap);

 private:
  Receive receive_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// The request line and headers under the caps; any failure is the 400 "bad request".
std::optional<Request> read_request(LineReader& reader);

// What answers one parsed request (the console's route table, routes.hpp).
using Handler = std::function<Reply(const Request&)>;

// One connection from first byte to close; `start` is its accept instant. `replied`, when
// given, is called once the reply is sent (or its sending given up), before the closing drain.
void handle(ostrem_platform::UniqueFd sock, const Handler& handler, const Timings& t,
            Clock::time_point start, const std::function<void()>& replied = {});

// A bound, listening socket and the address to show for it.
struct Listener {
  ostrem_platform::UniqueFd fd;
  std::string shown;
};
// Binds `addr` ("ip:port", "[ip6%zone]:port" or "name:port"); error "bind {addr}" over the cause.
ostrem_platform::Result<Listener> bind_listener(const std::string& addr);

// Test seams of the accept loop; left empty they do nothing. Each may throw, standing for a
// failed allocation at that point.
struct LoopSeams {
  std::function<void()> at_handoff;  // on the accept loop, the live count raised, before hand-over
  std::function<void()> at_handle;   // on the handler thread, before the request is read
  // On the handler thread once the reply is sent and the connection no longer counts, before
  // the closing drain: a handler that is not scheduled again for a while.
  std::function<void()> after_reply;
  std::function<void()> at_full;  // on the accept loop, for a connection closed at the cap
  // Before a handler thread is started; false stands for a thread that could not be started.
  std::function<bool()> may_start;
  // Instead of address_space_room(), as the accept loop starts.
  std::function<std::optional<size_t>()> address_room;
};

// The address space left under the process's soft address-space limit (RLIMIT_AS) beyond what
// it maps now; none without a limit or when what it maps cannot be read. Never allocates.
std::optional<size_t> address_space_room() noexcept;

// The address space left in which the handler threads are all made before the first accept:
// their stacks and 64 MiB beside for the heap. Under a tighter limit the stacks would leave a
// request too little: threads are made as connections come.
inline constexpr size_t kPoolRoom =
    size_t{kMaxConnections} * (kThreadStack + 4096) + (size_t{64} << 20);

// The accept loop with its live-connection cap; returns only once `stop` is set (checked after
// each accept), after the connections in hand have ended. `live` counts the connections being
// handled: accepted and not yet answered. A connection stops counting once its reply is sent,
// so a client's close that its handler has not yet been scheduled to see never holds a place;
// the closing drain that follows is bounded by the drain time. The handlers are kMaxConnections
// threads made before the first accept (as connections come when the address space has less
// than kPoolRoom left) and kept while memory is not short (after a shortage, idle ones leave and
// are made again as connections need them); an exception of one connection's work drops that
// connection, is reported once on standard error, and the loop goes on.
void accept_loop(int listen_fd, const Handler& handler, const Timings& t,
                 const std::shared_ptr<std::atomic<int>>& live,
                 const std::atomic<bool>* stop = nullptr, const LoopSeams& seams = {});

}  // namespace ostrem_ctl::serve
