#include "enforcer/verify_log.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "enforcer/store.hpp"
#include "log/verify.hpp"

namespace ostrem_enforcer {

using ostrem_platform::Error;
using ostrem_platform::fail;
using ostrem_platform::Result;

namespace {

// One walk of the log in chain order (archives above the base, then the active file).
Result<LogCheck> walk(const std::filesystem::path& active, uint64_t high_water,
                      const std::function<void()>& during_walk) {
  auto base = ostrem_log::load_base(active);
  if (!base) return fail(std::move(base.error()));
  auto state = ostrem_log::chain_start(*base);
  if (!state) return fail(std::move(state.error()));

  auto floor_base = ostrem_log::load_base(active);
  uint64_t floor = floor_base && *floor_base ? (**floor_base).seq : 0;
  auto listed = ostrem_log::archives(active);
  if (!listed) return fail(std::move(listed.error()));
  struct Segment {
    std::filesystem::path path;
    bool active;
  };
  std::vector<Segment> order;
  for (const auto& a : *listed) {
    if (a.n > floor) order.push_back({a.path, false});
  }
  struct stat st;
  if (::lstat(active.c_str(), &st) == 0 && S_ISREG(st.st_mode)) order.push_back({active, true});
  if (during_walk) during_walk();

  uint64_t total = 0;
  bool attested = false;
  ostrem_log::ChainState at = *state;
  for (const Segment& s : order) {
    if (::lstat(s.path.c_str(), &st) != 0) {
      return fail(Error::last_os().context(fmt::format("stat {}", s.path.string())));
    }
    auto end = ostrem_log::verify_segment(s.path, at, s.active, *base);
    if (!end) return fail(std::move(end.error().error));
    at.head = end->head;
    at.seq = end->next_seq;
    total += end->records;
    attested = attested || end->attested;
  }
  if (auto r = ostrem_log::check_base(*base, total, attested); !r) return fail(std::move(r.error()));
  if (high_water > at.seq) {
    return fail("event log verified {} records but high-water count is {}: truncated", at.seq,
                high_water);
  }
  auto report_base = ostrem_log::load_base(active);
  if (!report_base) return fail(std::move(report_base.error()));
  if (*report_base) {
    if (auto head = (**report_base).start(); !head) return fail(std::move(head.error()));
  }
  return LogCheck{at.seq, *report_base, high_water};
}

}  // namespace

Result<LogCheck> check_log(const std::filesystem::path& data,
                           const std::function<void()>& during_walk) {
  auto st = store::Store::open_inner(data, false, std::nullopt);
  if (!st) return fail(std::move(st.error()));
  const uint64_t high_water = st->state.log_hwm;
  const std::filesystem::path active = data / "events.log";

  auto before = ostrem_log::segments(active);
  auto first = walk(active, high_water, during_walk);
  if (first) return first;
  // A running `watch` may rotate or prune while the walk reads. When the listing moved, the
  // failure may be that race rather than damage: walk once more and report what that finds.
  auto after = ostrem_log::segments(active);
  bool moved = !before || !after || *before != *after;
  if (!moved) return first;
  return walk(active, high_water, during_walk);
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
