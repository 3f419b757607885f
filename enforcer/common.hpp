#pragma once
// The options every subcommand of the daemon takes, filled once from the command line.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "enforcer/store.hpp"
#include "log/writer.hpp"
#include "platform/error.hpp"

namespace ostrem_enforcer {

// How the daemon's event-log writer rotates, prunes and shares its files.
struct LogSettings {
  uint64_t max_bytes = 8388608;
  std::optional<ostrem_log::Retention> retention;
  std::optional<gid_t> share_gid;
};

// What keeps `data` from serving as a data directory as it stands: the error "data dir {} does
// not exist" (nothing there, or a file in place of one of its parents) or "data dir {} is not a
// directory"; nothing when it is a directory (links followed), or when its status cannot be
// taken for another reason, which the operation that needs it then reports.
std::optional<ostrem_platform::Error> data_dir_fault(const std::filesystem::path& data);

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

  // The rotation size (`max_log_bytes`, 8388608 when absent), the retention (`retain_days`
  // times 86400 seconds and `retain_bytes`; none when neither is given) and the store's
  // reader group.
  LogSettings log_settings(const store::Store& store) const;

  // Prepares the event-log writer of an appending command: finds the chain's tail in
  // "events.log" of `data` (cutting a torn last record) or else in the newest archive, and
  // refuses a log holding fewer records than the store's high-water count ("event log
  // truncated: high-water count {}, log holds {}"). Creates no file.
  ostrem_platform::Result<ostrem_log::EventLog> open_log(const store::Store& store) const;
};

}  // namespace ostrem_enforcer
