#include "ctl/serve/routes.hpp"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

#include <cstdio>

#include "ctl/serve/fleet_snapshot.hpp"
#include "ctl/serve/learned.hpp"
#include "ctl/serve/page.hpp"
#include "ctl/serve/views.hpp"
#include "platform/memory_reserve.hpp"
#include "platform/text.hpp"

namespace ostrem_ctl::serve {

using ostrem_platform::ascii_lower;
using ostrem_platform::Result;

namespace {

constexpr std::string_view kAllowLine = "Allow: GET, HEAD, OPTIONS\r\n";

// The allocator arenas of `serve` (glibc): more arenas cost resident memory, fewer contention.
[[maybe_unused]] constexpr int kMallocArenas = 2;
// The address space below which `serve` keeps to the one arena of the heap: glibc reserves
// 64 MiB of it for each further arena (128 MiB while it aligns one), and a thread whose arena
// could not be made maps every block it takes, however small, as a page or more of its own.
[[maybe_unused]] constexpr size_t kArenaRoom = size_t{256} << 20;
// The size from which the allocator maps a block on its own (glibc's default, held fixed).
[[maybe_unused]] constexpr int kMmapThreshold = 128 * 1024;

// The memory set aside for the first allocation of `serve` that fails: a cushion for a small
// block. Under an address-space limit it is held or not depending on what came before (spent
// by a shortage, set aside again once memory allows), so it stays small beside what one request
// takes.
constexpr size_t kMemoryReserve = size_t{64} << 10;

}  // namespace

Reply respond(const Request& req, const Routes& routes, verify::Options opts) {
  if (req.host && !host_allowed(*req.host, *routes.allow_hosts))
    return Reply::error(403, "host not allowed (pass --allow-host)");
  if (req.method == "OPTIONS") {
    Reply r = Reply::with_body(204, kText, "");
    r.extra = kAllowLine;
    return r;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    Reply r = Reply::error(405, "method not allowed");
    r.extra += kAllowLine;
    return r;
  }
  const std::string_view target = req.target;
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/") return Reply{200, kHtml, "", routes.page ? routes.page : embedded_page()};
  if (path == "/healthz") return Reply::with_body(200, kText, "ok");
  const std::optional<std::string_view> query =
      path.size() < target.size() ? std::optional(target.substr(path.size() + 1)) : std::nullopt;
  if (path == "/api/status" || path == "/api/compliance" || path == "/api/events" ||
      path == "/api/baseline")
    return view_reply(view(*routes.views, routes.heavy, routes.data, routes.data_trust,
                           path.substr(5), query, opts, req.answer_by));
  if (path == "/api/draft-policy")
    return draft(*routes.views, routes.heavy, routes.data, routes.data_trust, query, opts,
                 req.answer_by);
  if (path == "/api/explain")
    return explain(*routes.views, routes.heavy, routes.data, routes.data_trust, query,
                   req.answer_by);
  if (path == "/api/fleet" || path == "/api/fleet/summary") {
    if (!routes.fleet) return Reply::error(404, "not a fleet");
    return fleet_reply(routes, path, query);
  }
  if (path.starts_with("/api/host/"))
    return host_route(routes, path.substr(10), query, opts, req.answer_by);
  return Reply::error(404, "not found");
}

Handler console(const Routes& routes) {
  return [routes](const Request& req) {
    uint64_t budget = verify::kRequestBudget;  // shared by every verification of this request
    return respond(req, routes, verify::Options{&budget});
  };
}

void handle(ostrem_platform::UniqueFd sock, const Routes& routes, const Timings& t,
            Clock::time_point start, const std::function<void()>& replied) {
  handle(std::move(sock), console(routes), t, start, replied);
}

void accept_loop(int listen_fd, const Routes& routes, const Timings& t,
                 const std::shared_ptr<std::atomic<int>>& live, const std::atomic<bool>* stop,
                 const LoopSeams& seams) {
  accept_loop(listen_fd, console(routes), t, live, stop, seams);
}

std::shared_ptr<const std::string> embedded_page() {
  static const auto page = std::make_shared<const std::string>(page_html());
  return page;
}

Result<void> run(const Options& o) {
#ifdef M_ARENA_MAX
  // glibc gives each new thread an arena of its own; with 64 handler threads and the fleet and
  // verification threads the freed memory of every arena stays resident. A few shared arenas
  // bound it. Under an address-space limit with no room for another arena, the heap's alone.
  const std::optional<size_t> room = address_space_room();
  (void)mallopt(M_ARENA_MAX, room && *room < kArenaRoom ? 1 : kMallocArenas);
#endif
#ifdef M_MMAP_THRESHOLD
  // Blocks of 128 KiB and more are mapped on their own and unmapped when freed. Left to itself,
  // glibc raises this threshold as such blocks are freed, after which they come from the heap,
  // which gives back only its top: a load's large blocks would keep their address space taken.
  (void)mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
#endif
  // The first allocation that fails is met from a reserve, a cushion: nothing on a request path
  // depends on it (no destructor there allocates); later failures drop their connection.
  (void)ostrem_platform::memory_reserve::install(kMemoryReserve);
  auto console = status::console_trust(o.anchors);
  if (!console) return std::unexpected(console.error());
  auto listener = bind_listener(o.addr);
  if (!listener) return std::unexpected(listener.error());
  Routes routes;
  routes.data = o.data;
  routes.fleet = o.fleet;
  if (o.fleet) routes.fleet_state = std::make_shared<FleetState>();
  routes.stale_after = o.stale_after;
  routes.data_trust = *console ? **console : status::Trust::host();
  routes.fleet_trust = *console ? **console : status::Trust::self_attested();
  auto allow = std::make_shared<std::vector<std::string>>();
  for (const std::string& a : o.allow_hosts) allow->push_back(ascii_lower(a));
  routes.allow_hosts = std::move(allow);
  routes.page = embedded_page();
  routes.views = std::make_shared<ViewState>();
  if (o.fleet)
    std::fprintf(stderr, "Ostrem self-hosted console  http://%s  (fleet %s, host data %s)\n",
                 listener->shown.c_str(), o.fleet->c_str(), o.data.c_str());
  else
    std::fprintf(stderr, "Ostrem self-hosted console  http://%s  (data %s)\n",
                 listener->shown.c_str(), o.data.c_str());
  std::fputs(
      "Read-only operator view. Localhost bind by default; front remote/multi-host access with "
      "a TLS/mTLS reverse proxy.\n",
      stderr);
  if (o.fleet && !o.anchors)
    std::fputs(
        "No --anchors: fleet hosts are self-attested (never signed or enforcing); pass the "
        "console's publisher keys.\n",
        stderr);
  std::fflush(stderr);
  accept_loop(listener->fd.get(), routes, Timings{}, std::make_shared<std::atomic<int>>(0));
  return {};
}

}  // namespace ostrem_ctl::serve
