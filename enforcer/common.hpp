#pragma once
// The options every subcommand of the daemon takes, filled once from the command line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ostrem_enforcer {

struct Common {
  // The data directory (durable state, caches, event log).
  std::filesystem::path data = "./ostrem-data";
  // Where signed bundles and the request spool arrive.
  std::filesystem::path inbox = "./ostrem-inbox";
  // The trust-anchor directory; <data>/trust when absent.
  std::optional<std::filesystem::path> trust_dir;
  // Event-log rotation size; 8 MiB when absent.
  std::optional<uint64_t> max_log_bytes;
  // Age limit of sealed archives in days, 1 to 36500.
  std::optional<uint64_t> retain_days;
  // Size budget of the log for retention, at least 1.
  std::optional<uint64_t> retain_bytes;
  // Group that may read the data directory and the event log.
  std::optional<std::string> reader_group;
};

}  // namespace ostrem_enforcer
