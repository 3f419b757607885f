/*
 * Turns the shared options into what the commands work with: a check of the data directory, the
 * event-log settings, and a log writer placed at the end of the existing hash chain. open_log()
 * needs an opened store, because the high-water count and the reader group id come from there. It
 * finds and checks the tail before it builds a writer, so a log shorter than that count is refused
 * instead of being continued.
 */
#include "enforcer/common.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "log/record.hpp"
#include "log/writer.hpp"

namespace ostrem_enforcer {

using ostrem_platform::fail;

namespace {
constexpr uint64_t kDefaultMaxLogBytes = 8388608;
constexpr uint64_t kSecondsPerDay = 86400;
}  // namespace

std::optional<ostrem_platform::Error> data_dir_fault(const std::filesystem::path& data) {
  struct stat st;
  if (::stat(data.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return ostrem_platform::Error::format("data dir {} does not exist", data.string());
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode))
    return ostrem_platform::Error::format("data dir {} is not a directory", data.string());
  return std::nullopt;
}

LogSettings Common::log_settings(const store::Store& store) const {
  LogSettings out;
  out.max_bytes = max_log_bytes.value_or(kDefaultMaxLogBytes);
  if (retain_days || retain_bytes) {
    out.retention.emplace();
    // Limiting the days before multiplying keeps the product within 64 bits even when the value
    // didn't pass the parser's limit. 30 days become 30 * 86400 = 2592000 seconds.
    if (retain_days)
      out.retention->max_age_secs =
          std::min(*retain_days, UINT64_MAX / kSecondsPerDay) * kSecondsPerDay;
    out.retention->max_total_bytes = retain_bytes;
  }
  if (store.reader_gid) out.share_gid = static_cast<gid_t>(*store.reader_gid);
  return out;
}

ostrem_platform::Result<ostrem_log::EventLog> Common::open_log(const store::Store& store) const {
  const auto path = data / "events.log";
  const uint64_t hwm = store.state.log_hwm;
  auto tail = ostrem_log::read_last_record(path, true);
  if (!tail) return fail(std::move(tail.error()));
  std::optional<ostrem_log::Record> last = std::move(*tail);
  if (!last) {
    // Right after a rotation the active segment is empty: the newest archive holds the tail.
    auto archives = ostrem_log::archives(path);
    if (!archives) return fail(std::move(archives.error()));
    if (!archives->empty()) {
      auto newest = ostrem_log::read_last_record(archives->back().path, false);
      if (!newest) return fail(std::move(newest.error()));
      last = std::move(*newest);
    }
  }

  ostrem_log::Hash32 head = ostrem_log::GENESIS;
  uint64_t count = 0;
  if (last) {
    // Sequence numbers start at 0, so a tail with seq 41 means 42 records. At the largest seq the
    // addition would wrap to 0 and the log would look empty.
    if (last->seq == UINT64_MAX) return fail("event log tail seq overflow");
    count = last->seq + 1;
    // Only a shortfall is refused; a log that runs ahead of the stored count is accepted.
    if (count < hwm)
      return fail("event log truncated: high-water count {}, log holds {}", hwm, count);
    auto h = ostrem_log::hex32(last->hash);
    if (!h) return fail(std::move(h.error()).context("event log tail has a bad hash field"));
    head = *h;
  } else if (hwm > 0) {
    return fail("event log truncated: high-water count {}, log holds {}", hwm, 0);
  }

  const LogSettings settings = log_settings(store);
  return ostrem_log::EventLog(path, head, count, settings.max_bytes, settings.retention,
                              settings.share_gid);
}

}  // namespace ostrem_enforcer
