/*
 * Defines the stop flag and its signal handler, builds observer notices, and turns raw image bytes
 * into the text that policies match.
 */
#include "enforcer/backend/backend.hpp"

#include <signal.h>

#include "platform/text.hpp"

namespace ostrem_enforcer::backend {

std::atomic<bool> STOP{false};

// Relaxed order is enough, since the flag publishes no other data.
void on_signal(int) { STOP.store(true, std::memory_order_relaxed); }

void catch_stop_signals() {
  ::signal(SIGTERM, on_signal);
  ::signal(SIGINT, on_signal);
}

ObservedExec notice(std::string text) {
  ObservedExec n;
  n.image_path = std::string(kObserverPath);
  n.detail = Notice{std::move(text)};
  return n;
}

RulePath rule_path(std::string_view image_path) {
  static constexpr std::string_view kGlobalRoot = "\\\\?\\GLOBALROOT\\";
  static_assert(kGlobalRoot.size() == 15);
  if (!ostrem_platform::is_valid_utf8(image_path))
    return {ostrem_platform::utf8_lossy(image_path), false};
  // Both prefixes match case-sensitively, and the second needs its final backslash.
  bool file = !image_path.starts_with('<') && !image_path.starts_with(kGlobalRoot);
  return {std::string(image_path), file};
}

}  // namespace ostrem_enforcer::backend
