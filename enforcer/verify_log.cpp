#include "enforcer/verify_log.hpp"

#include <fmt/format.h>

#include "enforcer/store.hpp"
#include "log/verify.hpp"

namespace ostrem_enforcer {

using ostrem_platform::Error;
using ostrem_platform::fail;
using ostrem_platform::Result;

Result<LogCheck> check_log(const std::filesystem::path& data,
                           const std::function<void()>& during_walk) {
  // A data directory that is not there holds no log to vouch for: a mistyped --data must not
  // read as an intact, empty log.
  if (auto fault = data_dir_fault(data)) return fail(std::move(*fault));
  auto st = store::Store::open_inner(data, false, std::nullopt);
  if (!st) return fail(std::move(st.error()));
  const uint64_t high_water = st->state.log_hwm;
  const std::filesystem::path active = data / "events.log";

  // A running `watch` may rotate, prune or append while the walk reads: the walk reads the
  // segments as they were listed, and a fault is reported only when it is found again
  // over an unchanged listing (walk_settled).
  LogCheck check;
  auto walked = ostrem_log::walk_settled(
      active,
      [&](const ostrem_log::LogListing& listed) -> std::expected<void, ostrem_log::SegmentError> {
        auto state = ostrem_log::chain_start(listed.base);
        if (!state) return std::unexpected(std::move(state.error()));
        if (during_walk) during_walk();

        uint64_t total = 0;
        bool attested = false;
        ostrem_log::ChainState at = *state;
        for (size_t i = 0; i < listed.segments.size(); ++i) {
          auto end = ostrem_log::verify_segment(listed.segment(i), at, listed.base);
          if (!end) return std::unexpected(std::move(end.error()));
          at = {end->head, end->next_seq};
          total += end->records;
          attested = attested || end->attested;
        }
        if (auto r = ostrem_log::check_base(listed.base, total, attested); !r)
          return std::unexpected(std::move(r.error()));
        if (high_water > at.seq)
          return std::unexpected(
              Error::format("event log verified {} records but high-water count is {}: truncated",
                            at.seq, high_water));
        check = LogCheck{at.seq, listed.base, high_water};
        return {};
      });
  if (!walked) return fail(std::move(walked.error().error));
  return check;
}

std::string log_ok_line(const LogCheck& c) {
  if (!c.base) {
    return fmt::format("event log OK: {} records, chain intact, high-water count {}", c.records,
                       c.high_water);
  }
  return fmt::format(
      "event log OK: {} records ({} pruned at {}, checkpoint attested in the chain), chain "
      "intact, high-water count {}",
      c.records, c.base->seq, c.base->pruned_at, c.high_water);
}

Result<void> verify_log(const Common& common) {
  auto check = check_log(common.data);
  if (!check) return fail(std::move(check.error()));
  fmt::print("{}\n", log_ok_line(*check));
  return {};
}

}  // namespace ostrem_enforcer
