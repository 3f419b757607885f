#pragma once
// What every route of the console is served from: the data directory and fleet root, their
// trusts, the allowed Host names, the page, and the shared state (heavy slots, view caches,
// the fleet snapshot). Below the views and the route table, which all take it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ctl/status.hpp"

namespace ostrem_ctl::serve {

struct FleetState;
struct ViewState;

// The shared per-server context; every connection gets a copy sharing the same objects.
struct Routes {
  status::Trust data_trust;
  status::Trust fleet_trust;
  std::filesystem::path data;
  std::optional<std::filesystem::path> fleet;
  int64_t stale_after = 86400;
  std::shared_ptr<std::atomic<int>> heavy = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<const std::vector<std::string>> allow_hosts =
      std::make_shared<std::vector<std::string>>();  // ASCII-lower-cased
  std::shared_ptr<const std::string> page;           // the bytes of "/"; none: embedded_page()
  std::shared_ptr<FleetState> fleet_state;           // with a fleet root only
  std::shared_ptr<ViewState> views;                  // the view caches (views.hpp)
};

}  // namespace ostrem_ctl::serve
