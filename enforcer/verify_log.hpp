#pragma once
// `verify-log`: the daemon's own check of its event log, read-only and without the lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "enforcer/common.hpp"
#include "log/record.hpp"
#include "platform/error.hpp"

namespace ostrem_enforcer {

// The outcome of a successful walk of the event log, for the result line.
struct LogCheck {
  uint64_t records = 0;  // the next sequence number after the last record
  std::optional<ostrem_log::Checkpoint> base;
  uint64_t high_water = 0;
};

// Refuses a data directory that does not exist or is not a directory (data_dir_fault). Opens
// the store of `data` read-only (no lock, nothing created or changed), walks the whole
// event log and compares it with the recorded high-water count. A walk that fails while the
// segment listing changed under it (a running writer rotated, pruned or appended) is repeated,
// a bounded number of times (ostrem_log::walk_settled). `during_walk` (a test seam) runs in
// each walk after the segments were listed.
ostrem_platform::Result<LogCheck> check_log(const std::filesystem::path& data,
                                            const std::function<void()>& during_walk = {});

// "event log OK: ..." for a successful check.
std::string log_ok_line(const LogCheck& check);

// `verify-log`: check_log, then the result line on standard output.
ostrem_platform::Result<void> verify_log(const Common& common);

}  // namespace ostrem_enforcer
