/*
 * Turns events into hash-chained lines at the end of one active file, and finds the last complete
 * line again after a restart. Staging builds a line from head_ and seq_, moves both forward and
 * collects the text in a pending buffer; committing writes and flushes the buffer and only then
 * brings flushed_ up to them. While records are pending, head_ and seq_ run ahead of flushed_, and
 * a failure sets them back to it. A rotation falls between two records and leaves both alone, so
 * the chain runs on from the archive into the new segment.
 */
#include "log/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "log/line_reader.hpp"
#include "platform/file.hpp"

namespace ostrem_log {

namespace fs = std::filesystem;
using ostrem_platform::fail;
using ostrem_platform::open_regular;
using ostrem_platform::UniqueFd;

int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<int64_t>(secs);
}

int64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

// Flushing a file does not cover its directory entry, so a create or a rename needs this second
// flush to survive a crash.
void fsync_parent_dir(const fs::path& path) {
  fs::path dir = log_dir(path);
  auto fd = ostrem_platform::open_fd(dir.string(), O_RDONLY | O_DIRECTORY);
  if (fd) (void)ostrem_platform::full_fsync(fd->get());
}

Result<void> share_with_group(int fd, gid_t gid) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::last_os());
  // The group changes before the mode, so that a file still at 0600 does not become readable to
  // its old group in between. A uid of -1 tells fchown to leave the owner as it is.
  if (st.st_gid != gid && ::fchown(fd, static_cast<uid_t>(-1), gid) != 0)
    return fail(Error::last_os());
  if ((st.st_mode & 07777) != 0640 && ::fchmod(fd, 0640) != 0) return fail(Error::last_os());
  return {};
}

EventLog::EventLog(fs::path path, Hash32 head, uint64_t seq, uint64_t max_bytes,
                   std::optional<Retention> retention, std::optional<gid_t> share_gid)
    : path_(std::move(path)),
      head_(head),
      seq_(seq),
      max_bytes_(max_bytes),
      retention_(retention),
      share_gid_(share_gid),
      flushed_{head, seq} {}

// file_ is set last: if sharing or fstat fails, fd closes the descriptor on return and the next
// call starts afresh. An open file_ therefore implies that size_ has been read.
Result<void> EventLog::ensure_active() {
  if (file_) return {};
  const std::string p = path_.string();
  auto fd = open_regular(p, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!fd) return fail(std::move(fd.error()).context(fmt::format("open {}", p)));
  if (share_gid_) {
    if (auto r = share_with_group(fd->get(), *share_gid_); !r)
      return fail(std::move(r.error()).context(fmt::format("share {}", p)));
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return fail(Error::last_os());
  size_ = static_cast<uint64_t>(st.st_size);
  if (size_ == 0) fsync_parent_dir(path_);
  file_ = std::move(*fd);
  return {};
}

Result<void> EventLog::rotate() {
  auto archive = archive_path(path_, seq_);
  if (!archive) return fail(std::move(archive.error()));
  // The file is closed before the rename. The descriptor would follow the renamed file,
  // ensure_active would return at once, and new records would land in the sealed archive. If the
  // rename fails, the next append reopens the active path.
  file_.reset();
  // Never over an existing archive: a sealed segment is evidence and is not replaced.
  if (auto r = ostrem_platform::rename_noreplace(path_.string(), archive->string()); !r)
    return fail(std::move(r.error()).context(
        fmt::format("rotate {} -> {}", path_.string(), archive->string())));
  fsync_parent_dir(path_);
  size_ = 0;
  return ensure_active();
}

Result<void> EventLog::stage(std::string_view event, std::string& pending, bool may_rotate,
                             bool* rotated) {
  if (seq_ == std::numeric_limits<uint64_t>::max()) return fail("event log seq overflow");
  const std::optional<Hash32> hashed = chain(head_, seq_, event);
  if (!hashed) return fail(Error::os(ENOMEM).context("hash event log record"));
  const Hash32 hash = *hashed;
  const std::string line = record_line(seq_, head_, hash, event);
  const uint64_t len = line.size();
  // read_last_record looks at the last kLineCap bytes, so a line must be shorter than that for the
  // newline before it to be in view as well.
  if (len >= kLineCap)
    return fail("event log record is {} bytes, at/over the {}-byte readable cap", len, kLineCap);
  if (auto r = ensure_active(); !r) return fail(std::move(r.error()));
  const uint64_t size = size_ + pending.size();
  // Pending bytes count as already in the segment. With a limit of 100 and 90 bytes held, a
  // 10-byte line still fits and an 11-byte line rotates. An empty segment is not sealed, so a line
  // longer than the limit is written there all the same.
  if (may_rotate && size > 0 && size + len > max_bytes_) {
    // The segment is sealed only once everything written to it is on stable storage.
    if (auto r = commit(pending); !r) return r;
    if (auto r = rotate(); !r) return fail(std::move(r.error()));
    // Set to true here but not to false anywhere in stage, so the caller must clear it before each
    // call.
    if (rotated != nullptr) *rotated = true;
  }
  pending += line;
  head_ = hash;
  seq_ += 1;
  return {};
}

Result<void> EventLog::commit(std::string& pending) {
  if (pending.empty()) return {};
  OSTREM_CHECK(file_.valid());
  // While f owns the descriptor, file_ is empty. A failure return thus closes the file, and the
  // next ensure_active reads its real size again.
  UniqueFd f = std::move(file_);
  auto written = ostrem_platform::write_all(f.get(), pending);
  if (written) written = ostrem_platform::full_fsync(f.get());
  if (!written) {
    // Undo whatever part of the records reached the file; the next append reopens it.
    if (::ftruncate(f.get(), static_cast<off_t>(size_)) == 0)
      (void)ostrem_platform::full_fsync(f.get());
    discard(pending);
    return fail(std::move(written.error()).context(fmt::format("append to {}", path_.string())));
  }
  file_ = std::move(f);
  size_ += pending.size();
  pending.clear();
  flushed_ = {head_, seq_};
  return {};
}

void EventLog::discard(std::string& pending) {
  pending.clear();
  head_ = flushed_.head;
  seq_ = flushed_.seq;
}

Result<uint64_t> EventLog::append_bytes(std::string_view event, bool may_rotate, bool* rotated) {
  std::string pending;
  if (auto r = stage(event, pending, may_rotate, rotated); !r) {
    discard(pending);
    return fail(std::move(r.error()));
  }
  if (auto r = commit(pending); !r) return fail(std::move(r.error()));
  return seq_;
}

std::expected<std::vector<uint64_t>, BatchError> EventLog::append_batch(
    std::span<const ostrem_proto::EnforcementEvent> events) {
  std::vector<uint64_t> counts;
  counts.reserve(events.size());
  std::string pending;
  // After a failure head/seq stand at the last flushed record: the events counted up to it stay.
  auto failed = [&](Error e) {
    // A count is the value of seq_ after its event, so a count above flushed_.seq belongs to a
    // record that is not in the log. With three records flushed at a rotation and a fourth
    // pending, 1, 2 and 3 stay and 4 goes.
    std::erase_if(counts, [&](uint64_t c) { return c > flushed_.seq; });
    return std::unexpected(BatchError{std::move(e), std::move(counts)});
  };
  for (const auto& event : events) {
    bool rotated = false;
    if (auto r = stage(ostrem_proto::to_compact_json(event), pending, true, &rotated); !r) {
      discard(pending);
      return failed(std::move(r.error()));
    }
    if (rotated && retention_) {
      // Pruning writes its checkpoint after the record that opened the new segment.
      if (auto r = commit(pending); !r) return failed(std::move(r.error()));
      if (auto r = apply_retention(); !r) {
        std::string text = "ostrem-log: retention prune skipped: " + r.error().one_line() + "\n";
        std::fputs(text.c_str(), stderr);
      }
    }
    counts.push_back(seq_);  // after the checkpoint record of a prune, when one was written
  }
  if (auto r = commit(pending); !r) return failed(std::move(r.error()));
  return counts;
}

Result<uint64_t> EventLog::append(const ostrem_proto::EnforcementEvent& event) {
  auto counts = append_batch(std::span(&event, 1));
  if (!counts) return fail(std::move(counts.error().error));
  return counts->back();
}

Result<std::optional<Record>> read_last_record(const fs::path& path, bool repair) {
  using None = std::optional<Record>;
  const std::string p = path.string();
  auto fd = open_regular(p, O_RDONLY);
  if (!fd) {
    if (fd.error().os_code() == ENOENT) return None();
    return fail(std::move(fd.error()).context(fmt::format("open {}", p)));
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return fail(Error::last_os());
  uint64_t end = static_cast<uint64_t>(st.st_size);

  std::string window;
  uint64_t offset = 0;
  // Loads the last kLineCap bytes before end, or all of them when there are fewer, and sets offset
  // to the window's place in the file. pread may return less than asked, hence the loop.
  auto read_window = [&]() -> Result<void> {
    const uint64_t len = std::min(end, kLineCap);
    offset = end - len;
    window.resize(len);
    size_t done = 0;
    while (done < len) {
      ssize_t n =
          ::pread(fd->get(), window.data() + done, len - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::last_os());
      }
      if (n == 0) break;  // the file shrank meanwhile: keep what is there
      done += static_cast<size_t>(n);
    }
    window.resize(done);
    end = offset + done;
    return {};
  };

  if (end == 0) return None();
  if (auto r = read_window(); !r) return fail(std::move(r.error()));
  if (!window.empty() && window.back() != '\n') {
    const size_t lf = window.rfind('\n');
    uint64_t new_len = 0;
    if (lf != std::string::npos) {
      // lf counts within the window, so offset turns it into a file position. With offset 1000 and
      // lf 49, the last newline is byte 1049 and the file is kept up to length 1050.
      new_len = offset + lf + 1;
    } else if (end > kLineCap) {
      return fail("event log tail record exceeds {} bytes or is corrupt", kLineCap);
    }
    if (repair) {
      auto w = open_regular(p, O_WRONLY);
      if (!w) return fail(std::move(w.error()));
      if (::ftruncate(w->get(), static_cast<off_t>(new_len)) != 0) return fail(Error::last_os());
      if (auto r = ostrem_platform::full_fsync(w->get()); !r) return fail(std::move(r.error()));
      std::fputs(
          "ostrem-log: dropped a torn trailing record (un-acked append after a crash); resuming "
          "from the last complete record\n",
          stderr);
    }
    if (new_len == 0) return None();
    // Read again at the new end, so that a long record before the torn one is still found.
    end = new_len;
    if (auto r = read_window(); !r) return fail(std::move(r.error()));
  }
  size_t stop = window.size();
  while (stop > 0 && window[stop - 1] == '\n') --stop;
  if (stop == 0) return None();
  size_t start = 0;
  // window[stop - 1] is not a newline, so the search finds the one that ends the record before.
  // When there is none, the record must be the first in the file, which holds only if the window
  // reaches back to byte 0.
  if (const size_t lf = window.rfind('\n', stop - 1); lf != std::string::npos) {
    start = lf + 1;
  } else if (end > kLineCap) {
    return fail("event log tail record exceeds {} bytes or is corrupt", kLineCap);
  }
  auto rec = parse_record(std::string_view(window).substr(start, stop - start));
  if (!rec)
    return fail(std::move(rec.error()).context("event log tail is corrupt (possible tampering)"));
  return std::optional<Record>(std::move(*rec));
}

}  // namespace ostrem_log
