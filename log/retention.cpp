// Retention: deletes the oldest archives, but only after proving the chain up to the cut and
// recording the cut as a checkpoint, first as a record inside the chain, then as the base file.
// Every step leaves a log that verifies: a checkpoint record without its base is ignored by
// verifiers, a base with its attesting record hides the archives below it, and leftovers of
// an interrupted deletion are finished by the next prune.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "log/line_reader.hpp"
#include "log/verify.hpp"
#include "log/writer.hpp"
#include "platform/file.hpp"

namespace ostrem_log {

namespace fs = std::filesystem;
using ostrem_platform::fail;

// Reads the top-level "ts" of an event object; none when it has none or does not parse.
std::optional<int64_t> event_stamp(std::string_view event);

Result<std::optional<Checkpoint>> EventLog::trusted_base() {
  auto base = load_base(path_);
  if (!base) return base;
  if (trust_ == Trust::Absent && !*base) return base;
  if (trust_ == Trust::Present && *base && **base == trusted_) return base;
  auto walk = verify_log(path_);
  if (!walk) {
    // Without descriptors or memory nothing is known of the log: not a fault of its own.
    const char* why = walk.error().unreadable ? "refusing to prune: the log could not be read"
                                              : "refusing to prune: the log does not verify";
    return fail(std::move(walk.error().error).context(why));
  }
  if (walk->base) {
    trust_ = Trust::Present;
    trusted_ = *walk->base;
  } else {
    trust_ = Trust::Absent;
  }
  return walk->base;
}

std::optional<int64_t> newest_ts(const fs::path& segment) {
  auto last = read_last_record(segment, false);
  if (!last || !*last) return std::nullopt;
  if (auto ts = event_stamp((*last)->event)) return ts;

  auto fd = ostrem_platform::open_regular(segment.string(), O_RDONLY);
  if (!fd) return std::nullopt;
  LineReader reader(fd->get());
  int64_t newest = std::numeric_limits<int64_t>::min();
  for (;;) {
    auto line = reader.next(kLineCap);
    if (!line) return std::nullopt;
    if (line->empty()) return newest;
    if (line->find_first_not_of(" \t\r\n\f") == std::string_view::npos) continue;
    auto rec = parse_record(*line);
    if (!rec) return std::nullopt;
    if (auto ts = event_stamp(rec->event)) newest = std::max(newest, *ts);
  }
}

namespace {

uint64_t size_or_zero(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

int64_t age_cutoff(int64_t now, uint64_t max_age) {
  const int64_t age =
      static_cast<int64_t>(std::min<uint64_t>(max_age, std::numeric_limits<int64_t>::max()));
  int64_t out = 0;
  if (__builtin_sub_overflow(now, age, &out)) return std::numeric_limits<int64_t>::min();
  return out;
}

}  // namespace

Result<void> EventLog::apply_retention() {
  OSTREM_CHECK(retention_.has_value());
  const Retention& r = *retention_;

  auto base = trusted_base();
  if (!base) return fail(std::move(base.error()));
  const uint64_t floor = *base ? (*base)->seq : 0;

  auto listed = archives(path_);
  if (!listed) return fail(std::move(listed.error()));
  struct Candidate {
    uint64_t n;
    fs::path path;
    uint64_t size;
  };
  std::vector<Candidate> candidates;
  uint64_t total = size_;
  for (auto& a : *listed) {
    if (a.n <= floor) continue;
    uint64_t sz = size_or_zero(a.path);
    total += sz;
    candidates.push_back({a.n, std::move(a.path), sz});
  }

  std::optional<int64_t> cutoff;
  if (r.max_age_secs) cutoff = age_cutoff(unix_now(), *r.max_age_secs);

  uint64_t cut = floor;
  for (const auto& c : candidates) {
    const bool over_budget = r.max_total_bytes && total > *r.max_total_bytes;
    bool too_old = false;
    if (!over_budget && cutoff) {
      auto t = newest_ts(c.path);
      too_old = t && *t < *cutoff;
    }
    if (!over_budget && !too_old) break;
    total -= c.size;
    cut = c.n;
  }

  base = trusted_base();
  if (!base) return fail(std::move(base.error()));

  listed = archives(path_);
  if (!listed) return fail(std::move(listed.error()));
  std::vector<Archive> victims;
  for (auto& a : *listed)
    if (a.n <= cut) victims.push_back(std::move(a));
  if (victims.empty()) return {};
  const uint64_t last = victims.back().n;

  if (!(*base && (*base)->seq >= last)) {
    auto start = chain_start(*base);
    if (!start) return fail(std::move(start.error()));
    ChainState state = *start;
    for (const auto& v : victims) {
      if (v.n <= state.seq) continue;
      auto end = verify_segment(v.path, state, false, std::nullopt);
      if (!end)
        return fail(std::move(end.error().error)
                        .context("refusing to prune: the chain before the cut does not verify"));
      state = {end->head, end->next_seq};
    }
    if (state.seq != last)
      return fail("refusing to prune: archives end at seq {}, not at their boundary {}", state.seq,
                  last);

    const Checkpoint cp{last, hex_lower(state.head), unix_now()};
    if (auto a = append_bytes(checkpoint_event_json(cp), false, nullptr); !a)
      return fail(std::move(a.error()));
    if (auto w = write_base(cp); !w) return fail(std::move(w.error()));
  }

  for (const auto& v : victims) {
    if (::unlink(v.path.c_str()) != 0 && errno != ENOENT)
      return fail(Error::last_os().context(fmt::format("prune {}", v.path.string())));
  }
  fsync_parent_dir(path_);
  return {};
}

Result<void> EventLog::write_base(const Checkpoint& c) {
  const fs::path tmp = temp_base_path(path_);
  const fs::path base = base_path(path_);
  // A stale temporary file of an interrupted prune is removed, and the new one is created
  // exclusively, so nothing planted at that name is followed or reused.
  (void)::unlink(tmp.c_str());
  auto fd = ostrem_platform::open_fd(tmp.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return fail(std::move(fd.error()).context(fmt::format("write {}", tmp.string())));
  if (share_gid_) {
    if (auto r = share_with_group(fd->get(), *share_gid_); !r) return fail(std::move(r.error()));
  }
  if (auto r = ostrem_platform::write_all(fd->get(), checkpoint_json(c)); !r)
    return fail(std::move(r.error()));
  if (auto r = ostrem_platform::full_fsync(fd->get()); !r) return fail(std::move(r.error()));
  fd->reset();
  if (::rename(tmp.c_str(), base.c_str()) != 0)
    return fail(Error::last_os().context(fmt::format("replace {}", base.string())));
  fsync_parent_dir(base);
  trust_ = Trust::Present;
  trusted_ = c;
  return {};
}

}  // namespace ostrem_log
