#pragma once
// The console's route table, above the HTTP layer (server.hpp) and the views it calls: the Host
// and method checks, then each path to its view; and `ostrem-ctl serve` itself, which builds
// the shared context and runs the accept loop with this table as its handler.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ctl/serve/context.hpp"
#include "ctl/serve/server.hpp"
#include "ctl/verify.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace ostrem_ctl::serve {

// Host check, method check and routing of a parsed request; its logs are verified as `opts`
// says.
Reply respond(const Request& req, const Routes& routes, verify::Options opts = {});

// The handler of the HTTP layer: respond() with a verification budget of its own per request.
Handler console(const Routes& routes);

// handle() and accept_loop() with console(routes) as the handler.
void handle(ostrem_platform::UniqueFd sock, const Routes& routes, const Timings& t,
            Clock::time_point start, const std::function<void()>& replied = {});
void accept_loop(int listen_fd, const Routes& routes, const Timings& t,
                 const std::shared_ptr<std::atomic<int>>& live,
                 const std::atomic<bool>* stop = nullptr, const LoopSeams& seams = {});

struct Options {
  std::filesystem::path data;
  std::optional<std::filesystem::path> fleet;
  std::string addr;
  std::vector<std::string> allow_hosts;
  int64_t stale_after = 86400;
  std::optional<std::filesystem::path> anchors;
};
// `ostrem-ctl serve`: trust, bind, banner, then the accept loop for the life of the process.
ostrem_platform::Result<void> run(const Options& opts);

// The console page's bytes, one shared copy for the whole process.
std::shared_ptr<const std::string> embedded_page();

}  // namespace ostrem_ctl::serve
