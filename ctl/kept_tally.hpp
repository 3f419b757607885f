#pragma once
// Tallies of a log's sealed segments kept for the next reading of the same log, so that a reader
// that counts every record (the compliance tally, learning) reads again only what changed: the
// active file and the archives sealed since.
//
// What is kept is the tally after a run of sealed segments, under the run's key: the keys of its
// segments in chain order, each the record the verification keys a segment by (the number and
// digits of its name, device, inode, size, modification and change times, mode), folded into one
// SHA-256. A reading takes the kept tally only when the segments it meets first have exactly
// those keys, so a sealed segment that was rewritten (its change time moves with any write),
// removed, added or put elsewhere in the order is read again with everything after it. The key's
// size does not grow with the segments' number: a log of any number of archives keeps one small
// record beside its tally.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <sys/stat.h>

#include "connector/files.hpp"
#include "core/crypto.hpp"
#include "log/verify.hpp"
#include "platform/error.hpp"

namespace ostrem_ctl::kept {

namespace fs = std::filesystem;

// The run of sealed segments a tally covers: the floor the reading started above, how many
// archives it met (an ordered visit passes over empty ones, which hold no record), and the
// digest of their keys in chain order.
struct RunKey {
  uint64_t floor = 0;
  uint64_t segments = 0;
  ostrem_core::crypto::Digest32 digest{};
  bool operator==(const RunKey&) const = default;
};

template <typename Tally>
struct Run {
  RunKey key;
  Tally tally;  // of the run's segments, read in chain order
};

// The kept runs of a server's logs, one per log (by active path), at most `max_entries` of them
// and `max_bytes` of tallies as their owners count them; the run used longest ago goes first,
// and a tally larger than `max_bytes` is not kept. Shared by the threads that read logs.
template <typename Tally>
class Store {
 public:
  Store(size_t max_entries, size_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {}

  // The run kept for the log, if any.
  std::shared_ptr<const Run<Tally>> find(const std::string& log) {
    std::lock_guard lock(mu_);
    auto it = runs_.find(log);
    if (it == runs_.end()) return nullptr;
    it->second.used = ++uses_;
    return it->second.run;
  }
  // Whether a tally of `bytes` may be kept at all.
  bool fits(size_t bytes) const { return bytes <= max_bytes_; }
  // Keeps `run` for the log in place of any run kept for it.
  void keep(const std::string& log, std::shared_ptr<const Run<Tally>> run, size_t bytes) {
    if (!fits(bytes)) return;
    std::lock_guard lock(mu_);
    if (auto it = runs_.find(log); it != runs_.end()) {
      bytes_ -= it->second.bytes;
      runs_.erase(it);
    }
    while (!runs_.empty() && (runs_.size() >= max_entries_ || bytes_ + bytes > max_bytes_)) {
      auto oldest = runs_.begin();
      for (auto it = runs_.begin(); it != runs_.end(); ++it)
        if (it->second.used < oldest->second.used) oldest = it;
      bytes_ -= oldest->second.bytes;
      runs_.erase(oldest);
    }
    runs_.emplace(log, Entry{std::move(run), bytes, ++uses_});
    bytes_ += bytes;
  }
  // Readings that took a kept run (for tests).
  size_t taken() const {
    std::lock_guard lock(mu_);
    return taken_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return runs_.size();
  }
  size_t bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  void count_taken() {
    std::lock_guard lock(mu_);
    ++taken_;
  }

 private:
  struct Entry {
    std::shared_ptr<const Run<Tally>> run;
    size_t bytes = 0;
    uint64_t used = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> runs_;
  size_t bytes_ = 0;
  uint64_t uses_ = 0;
  size_t taken_ = 0;
  size_t max_entries_;
  size_t max_bytes_;
};

// The key of the archive at `path` of status `st`, as the verification keys it; none when the
// name is not an archive's.
std::optional<ostrem_log::SegmentInfo> archive_key(const fs::path& path, const struct stat& st);
// Adds a segment's key to a run's digest.
void add_key(ostrem_core::crypto::Sha256Stream& digest, const ostrem_log::SegmentInfo& key);

// One segment counted into a tally: true when every byte of it was counted, false when the
// reading stopped short (the tally is then not kept), or an error that ends the reading.
using SegmentRead = std::expected<bool, ostrem_platform::Error>;

// How a reader counts a log.
template <typename Tally>
struct Reader {
  // Counts one open segment into the tally.
  std::function<SegmentRead(Tally& tally, int fd)> read;
  // What a tally takes in memory, as the store counts it.
  std::function<size_t(const Tally& tally)> bytes;
  // Whether a segment that cannot be opened, or a listing of the segments that fails, ends the
  // reading with the error (else the segment counts nothing, and a listing that fails part way
  // has counted what it had). A segment that has gone since it was listed counts nothing either
  // way. What is read then is not kept.
  bool errors_fail = false;
};

namespace detail {

// One pass over the log. With `from`, the archives the run covers are keyed (not read) and,
// when their keys are the run's, its tally is taken; when they are not, the pass stops with
// `mismatch` set. As the pass reaches the active file (or the end), `keep` gets the run of the
// archives before it when each was read whole, some were read (not taken) and `wanted` takes
// their tally.
template <typename Tally, typename Wanted>
ostrem_platform::Result<Tally> pass(const fs::path& active, uint64_t floor, const Reader<Tally>& r,
                                    const Run<Tally>* from, const Wanted& wanted, bool& mismatch,
                                    std::optional<Run<Tally>>& keep) {
  mismatch = false;
  Tally tally{};
  ostrem_core::crypto::Sha256Stream digest;
  uint64_t archives = 0;  // met so far, keyed or read
  uint64_t read = 0;      // read so far
  bool whole = true;      // every archive read was read whole
  bool taken = from == nullptr;
  std::optional<ostrem_platform::Error> failed;
  bool closed = false;
  auto close_run = [&] {
    closed = true;
    if (!whole || read == 0 || !wanted(tally)) return;
    if (auto d = digest.so_far()) keep.emplace(Run<Tally>{RunKey{floor, archives, *d}, tally});
  };
  auto listed = ostrem_log::visit_in_order(
      active, floor, ostrem_log::From::Oldest,
      [&](const fs::path& segment) {
        const bool is_active = segment.filename() == active.filename();
        if (!taken) {
          // Within the kept run: keyed as the listing sees it, not read.
          struct stat st {};
          std::optional<ostrem_log::SegmentInfo> key;
          if (!is_active && ::lstat(segment.c_str(), &st) == 0) key = archive_key(segment, st);
          if (!key) {  // the active file, or a segment no longer there: the run is not the log's
            mismatch = true;
            return false;
          }
          add_key(digest, *key);
          if (++archives == from->key.segments) {
            auto d = digest.so_far();
            if (!d || *d != from->key.digest) {
              mismatch = true;
              return false;
            }
            tally = from->tally;
            taken = true;
          }
          return true;
        }
        if (is_active) close_run();
        auto fd = ostrem_connector::open_regular(segment);
        if (!fd && r.errors_fail) {
          failed = std::move(fd.error());
          return false;
        }
        if (!fd || !*fd) {  // unopenable, or gone since it was listed: counts nothing
          whole = whole && is_active;
          return true;
        }
        if (!is_active) {
          // Keyed as the file read: the tally describes these bytes.
          struct stat st {};
          std::optional<ostrem_log::SegmentInfo> key;
          if (::fstat((*fd)->get(), &st) == 0) key = archive_key(segment, st);
          if (key) add_key(digest, *key);
          whole = whole && key.has_value();
          ++archives;
          ++read;
        }
        auto counted = r.read(tally, (*fd)->get());
        if (!counted) {
          failed = std::move(counted.error());
          return false;
        }
        whole = whole && (*counted || is_active);
        return true;
      },
      ostrem_log::Empty::Skip);
  if (failed) return std::unexpected(std::move(*failed));
  if (mismatch) return tally;
  if (!listed) {
    keep.reset();
    if (r.errors_fail) return std::unexpected(listed.error());
    return tally;
  }
  if (!taken) {  // the log ended within the run
    mismatch = true;
    return tally;
  }
  if (!closed) close_run();
  return tally;
}

}  // namespace detail

// Reads the log whose active path is `active` into a tally, segment by segment in chain order
// above `floor` (archives of no bytes hold no record and are passed over). With a store, the
// run kept for the log stands for the archives it covers when they have its keys (they are
// keyed, not read); the archives after it and the active file are read, and the run of every
// archive before the active file is kept in its place when those read since were read whole.
// Without a store, every segment is read.
template <typename Tally>
ostrem_platform::Result<Tally> read_log(const fs::path& active, uint64_t floor, Store<Tally>* store,
                                        const Reader<Tally>& r) {
  const std::string log = active.string();
  std::shared_ptr<const Run<Tally>> kept = store ? store->find(log) : nullptr;
  if (kept && kept->key.floor != floor) kept.reset();
  auto wanted = [&](const Tally& t) { return store && store->fits(r.bytes(t)); };
  std::optional<Run<Tally>> keep;
  bool mismatch = false;
  auto tally = detail::pass(active, floor, r, kept.get(), wanted, mismatch, keep);
  if (mismatch) {
    keep.reset();
    tally = detail::pass<Tally>(active, floor, r, nullptr, wanted, mismatch, keep);
  } else if (tally && kept) {
    store->count_taken();
  }
  if (tally && keep) {
    const size_t bytes = r.bytes(keep->tally);
    store->keep(log, std::make_shared<const Run<Tally>>(std::move(*keep)), bytes);
  }
  return tally;
}

}  // namespace ostrem_ctl::kept
