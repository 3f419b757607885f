#include "log/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "log/line_reader.hpp"
#include "log/record_view.hpp"
#include "platform/file.hpp"
#include "platform/text.hpp"
#include "proto/records.hpp"

namespace ostrem_log {

namespace fs = std::filesystem;
using ostrem_platform::fail;

std::string MissingRecords::message() const {
  return fmt::format(
      "sequence gap in {}: expected seq {}, segment starts at {} (records removed without a "
      "checkpoint)",
      path.string(), expected, found);
}

namespace {

// Where a line stops being UTF-8, in the words of the usual decoder error.
std::optional<std::string> utf8_error(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (b[i] < 0x80) {
      ++i;
      continue;
    }
    size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    const unsigned char c = b[i];
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    size_t k = 1;
    for (; k < width; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const unsigned char cc = b[i + k];
      const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (cc < l || cc > h)
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += width;
  }
  return std::nullopt;
}

bool all_ascii(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

constexpr std::string_view kCheckpointPrefix = "{\"checkpoint\":";

}  // namespace

std::expected<SegmentEnd, SegmentError> verify_segment(const fs::path& path,
                                                       const ChainState& start, bool tolerate_torn,
                                                       const std::optional<Checkpoint>& base) {
  auto fd = ostrem_platform::open_regular(path.string(), O_RDONLY);
  if (!fd) {
    if (fd.error().os_code() == ENOENT) return SegmentEnd{start.head, start.seq, 0, false, false};
    return std::unexpected(std::move(fd.error()).context(fmt::format("read {}", path.string())));
  }
  return verify_segment(fd->get(), path, start, tolerate_torn, base);
}

std::expected<SegmentEnd, SegmentError> verify_segment(int fd, const fs::path& path,
                                                       const ChainState& start, bool tolerate_torn,
                                                       const std::optional<Checkpoint>& base,
                                                       const Resume& resume) {
  const std::string p = path.string();
  SegmentEnd end{start.head, start.seq, 0, false, false, 0, 0};
  if (::lseek(fd, 0, SEEK_SET) != 0)
    return std::unexpected(Error::last_os().context(fmt::format("read {}", p)));
  LineReader reader(fd);
  // The digest of the bytes read so far, when a resume must check them or the end keep it.
  std::optional<ostrem_core::crypto::Sha256Stream> digest;
  if (resume.offset > 0 || resume.keep_digest) digest.emplace();
  auto no_memory = [&] {
    return SegmentError::resources(
        Error::os(ENOMEM).context(fmt::format("{}: digest the records read", p)));
  };

  // A resume: the bytes before the resume point, read and digested as they are now (in the
  // same pass as the walk after them, so that what is taken from the earlier walk is what was
  // read here), must be the bytes the earlier walk read.
  if (resume.offset > 0) {
    // Read in pieces of 64 KiB (the line reader's buffer is for lines, and the bytes before the
    // resume point are only digested); the reader goes on from where these reads end.
    constexpr size_t kPiece = 64 * 1024;
    std::vector<char> piece;
    try {
      piece.resize(kPiece);
    } catch (const std::bad_alloc&) {
      return std::unexpected(no_memory());
    }
    for (uint64_t left = resume.offset; left > 0;) {
      const ssize_t got =
          ::read(fd, piece.data(), static_cast<size_t>(std::min<uint64_t>(left, kPiece)));
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Error::last_os().context(fmt::format("read {}", p)));
      }
      if (got == 0) break;  // shorter than it was: compared below
      digest->update(std::string_view(piece.data(), static_cast<size_t>(got)));
      left -= static_cast<uint64_t>(got);
      end.offset += static_cast<uint64_t>(got);
    }
    std::optional<Hash32> now;
    if (end.offset == resume.offset) {
      auto d = resume.keep_digest ? digest->so_far() : digest->finish();
      if (!d) return std::unexpected(no_memory());
      now = *d;
    }
    if (now != resume.digest)
      return std::unexpected(SegmentError::rewritten_since(
          Error::format("{} changed before byte {} since it was last walked", p, resume.offset)));
    if (!resume.keep_digest) digest.reset();
    end.head = resume.at.head;
    end.next_seq = resume.at.seq;
    end.records = resume.records;
    end.attested = resume.attested;
    end.lines = resume.lines;
  }
  // The end as a walk of the whole segment gives it.
  auto done = [&]() -> std::expected<SegmentEnd, SegmentError> {
    if (digest) {
      auto d = digest->finish();
      if (!d) return std::unexpected(no_memory());
      end.digest = *d;
    }
    return end;
  };
  uint64_t n = end.lines;
  for (;;) {
    auto got = reader.next(kLineCap + 1);
    if (!got)
      return std::unexpected(
          std::move(got.error()).context(fmt::format("{}: read record {}", p, n + 1)));
    std::string_view line = *got;
    if (line.empty()) return done();
    ++n;
    if (line.size() > kLineCap)
      return std::unexpected(Error::format("{} record {} exceeds the {}-byte cap", p, n, kLineCap));
    if (line.back() != '\n') {
      if (tolerate_torn) {
        end.torn = true;
        return done();
      }
      return std::unexpected(Error::format("{} record {} is unterminated (corrupt)", p, n));
    }
    end.offset += line.size();
    end.lines = n;
    if (digest) digest->update(line);
    if (!all_ascii(line)) {
      if (auto bad = utf8_error(line))
        return std::unexpected(Error(*bad).context(fmt::format("{} record {}: not UTF-8", p, n)));
    }
    std::string_view text = ostrem_platform::trim_unicode_space(line);
    if (text.empty()) continue;

    // Lines in the writer's own form are read without building a tree; any other line goes
    // through the strict reader, which decides and names the fault.
    RecordView rec;
    Record owned;
    if (auto fast = canonical_record(text)) {
      rec = *fast;
    } else {
      auto parsed = parse_record(text);
      if (!parsed)
        return std::unexpected(std::move(parsed.error()).context(fmt::format("{} line {}", p, n)));
      owned = std::move(*parsed);
      rec = {owned.seq, owned.prev, owned.hash, owned.event};
    }
    const uint64_t seq = rec.seq;
    if (end.records == 0 && seq > end.next_seq)
      return std::unexpected(MissingRecords{path, end.next_seq, seq});
    if (seq != end.next_seq)
      return std::unexpected(Error::format("sequence gap in {} at line {}: expected {}, got {}", p,
                                           n, end.next_seq, seq));
    auto prev = hex32(rec.prev);
    if (!prev || *prev != end.head)
      return std::unexpected(Error::format("broken prev-link at seq {} in {}", seq, p));
    if (!rec.event.starts_with('{'))
      return std::unexpected(Error::format("{} line {}: malformed event", p, n));
    const std::optional<Hash32> hashed = chain(end.head, seq, rec.event);
    if (!hashed)
      return std::unexpected(SegmentError::resources(
          Error::os(ENOMEM).context(fmt::format("{}: hash record {}", p, n))));
    const Hash32 computed = *hashed;
    auto stated = hex32(rec.hash);
    if (!stated || *stated != computed)
      return std::unexpected(
          Error::format("hash mismatch at seq {} in {} (record altered)", seq, p));
    if (base && rec.event.starts_with(kCheckpointPrefix)) {
      auto cp = parse_checkpoint_event(rec.event);
      if (cp && *cp == *base) end.attested = true;
    }
    end.head = computed;
    end.next_seq = seq + 1;
    ++end.records;
  }
}

Result<void> check_base(const std::optional<Checkpoint>& base, uint64_t records, bool attested) {
  if (!base) return {};
  if (records == 0)
    return fail("checkpoint at seq {} but no record is retained after it (truncated)", base->seq);
  if (!attested)
    return fail(
        "checkpoint at seq {} is not attested by a checkpoint record in the chain (forged base)",
        base->seq);
  return {};
}

namespace {

bool is_regular_nofollow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The digits of an archive's number in its name (which ends in them), as SegmentInfo keeps them.
uint16_t digits_of(std::string_view name, size_t prefix) {
  return static_cast<uint16_t>(name.size() - prefix);
}

// Whether archive a comes before archive b in chain order: by number, and of two names of one
// number the one of more digits (leading zeros) first.
bool chain_before(const SegmentInfo& a, const SegmentInfo& b) {
  return a.n != b.n ? a.n < b.n : a.digits > b.digits;
}

// ---- readings of a log's directory kept for the readers right after them

// What take_census found: the archives holding bytes (every number, in chain order), the first
// archive of no bytes above the floor, the floor (the base's seq as the reading began), and the
// status of the log's directory as it began, against which a later reader checks that no entry
// was added, removed or renamed since.
struct Census {
  uint64_t dir_dev = 0;
  uint64_t dir_ino = 0;
  struct timespec dir_mtime {};
  struct timespec dir_ctime {};
  uint64_t floor = 0;
  std::vector<SegmentInfo> held;
  std::optional<SegmentInfo> first_empty;
  std::chrono::steady_clock::time_point taken;  // as the reading began
};

// How long after it was taken a census serves readers, and how many archives holding bytes the
// kept censuses hold together at most (each a SegmentInfo).
constexpr std::chrono::seconds kCensusLife{10};
constexpr size_t kCensusHeld = 65536;

struct Censuses {
  std::map<std::string, std::shared_ptr<const Census>> by_log;  // by active path
  size_t held = 0;
};
std::mutex CENSUS_MU;
Censuses& censuses() {
  static auto* c = new Censuses();  // lives for the process
  return *c;
}

bool dir_status(const fs::path& active, struct stat& st) {
  return ::stat(log_dir(active).c_str(), &st) == 0;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void keep_census(const fs::path& active, std::shared_ptr<const Census> c) {
  std::lock_guard lock(CENSUS_MU);
  Censuses& all = censuses();
  const std::string& key = active.native();
  if (auto it = all.by_log.find(key); it != all.by_log.end()) {
    // A reading that began later than this one ended first: it stays, so that no reader takes
    // the files as they were before a reading it already followed.
    if (it->second->taken > c->taken) return;
    all.held -= it->second->held.size();
    all.by_log.erase(it);
  }
  // The oldest go first while the new one does not fit.
  while (!all.by_log.empty() && all.held + c->held.size() > kCensusHeld) {
    auto oldest = all.by_log.begin();
    for (auto it = all.by_log.begin(); it != all.by_log.end(); ++it)
      if (it->second->taken < oldest->second->taken) oldest = it;
    all.held -= oldest->second->held.size();
    all.by_log.erase(oldest);
  }
  all.held += c->held.size();
  all.by_log.emplace(key, std::move(c));
}

// Forgets the census of the log at `active` that began before `began`: a reading that began
// later and was not kept leaves nothing older for the readers after it.
void forget_census(const fs::path& active, std::chrono::steady_clock::time_point began) {
  std::lock_guard lock(CENSUS_MU);
  Censuses& all = censuses();
  if (auto it = all.by_log.find(active.native());
      it != all.by_log.end() && it->second->taken < began) {
    all.held -= it->second->held.size();
    all.by_log.erase(it);
  }
}

// The census of the log at `active` when one was taken less than kCensusLife ago and the log's
// directory holds the same entries as when it began (its status unchanged); else none.
std::shared_ptr<const Census> recent_census(const fs::path& active) {
  std::shared_ptr<const Census> c;
  {
    std::lock_guard lock(CENSUS_MU);
    auto it = censuses().by_log.find(active.native());
    if (it == censuses().by_log.end()) return nullptr;
    c = it->second;
  }
  if (std::chrono::steady_clock::now() - c->taken >= kCensusLife) return nullptr;
  struct stat st;
  if (!dir_status(active, st) || uint64_t(st.st_dev) != c->dir_dev ||
      uint64_t(st.st_ino) != c->dir_ino || !same_time(st.st_mtim, c->dir_mtime) ||
      !same_time(st.st_ctim, c->dir_ctime))
    return nullptr;
  return c;
}

// The segments above `floor` in chain order as `segments` lists them, from a census taken under
// that floor: the archives holding bytes, after the first of no bytes when it comes before them.
std::vector<SegmentInfo> census_above(const Census& c, uint64_t floor) {
  std::vector<SegmentInfo> out;
  for (const SegmentInfo& s : c.held)
    if (s.n > floor) out.push_back(s);
  if (c.first_empty && (out.empty() || chain_before(*c.first_empty, out.front())))
    out.insert(out.begin(), *c.first_empty);
  return out;
}

// The segments above `floor` in chain order, each with the status it had when listed: the
// archives as the directory yields them, stated through the open directory, then sorted in chain
// order (or as a census taken moments ago under the same floor found them). Archives of no
// bytes are left out (see `segments`), except the first of them when it comes before every
// other archive.
Result<std::vector<SegmentInfo>> list_above(const fs::path& active, uint64_t floor) {
  if (auto c = recent_census(active); c && c->floor == floor) {
    std::vector<SegmentInfo> out = census_above(*c, floor);
    struct stat st;
    if (::lstat(active.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      out.push_back(SegmentInfo::of(st, 0, 0, true));
    return out;
  }
  const size_t prefix = active.filename().native().size() + 1;  // the name and "."
  std::vector<SegmentInfo> out;
  std::optional<SegmentInfo> first_empty;
  std::optional<Error> failed;
  auto listed = visit_archives(active, [&](const ArchiveEntry& a) {
    if (a.n <= floor) return true;
    struct stat st;
    if (::fstatat(a.dir_fd, a.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      failed = Error::last_os().context(
          fmt::format("stat {}", (active.parent_path() / a.name).string()));
      return false;
    }
    const SegmentInfo info = SegmentInfo::of(st, a.n, digits_of(a.name, prefix), false);
    if (info.size > 0) {
      out.push_back(info);
    } else if (!first_empty || chain_before(info, *first_empty)) {
      first_empty = info;
    }
    return true;
  });
  if (!listed) return fail(std::move(listed.error()));
  if (failed) return fail(std::move(*failed));
  std::sort(out.begin(), out.end(), chain_before);
  if (first_empty && (out.empty() || chain_before(*first_empty, out.front())))
    out.insert(out.begin(), *first_empty);
  struct stat st;
  if (::lstat(active.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    out.push_back(SegmentInfo::of(st, 0, 0, true));
  return out;
}

}  // namespace

fs::path SegmentInfo::path(const fs::path& active_path) const {
  if (active) return active_path;
  return active_path.parent_path() /
         fmt::format("{}.{:0{}}", active_path.filename().string(), n, digits);
}

std::optional<int64_t> SegmentInfo::mtime() const {
  return ostrem_proto::mtime_ns_from(mtime_sec, mtime_nsec);
}

SegmentInfo SegmentInfo::of(const struct stat& st, uint64_t n, uint16_t digits, bool active) {
  SegmentInfo out;
  out.n = n;
  out.dev = static_cast<uint64_t>(st.st_dev);
  out.ino = static_cast<uint64_t>(st.st_ino);
  out.size = static_cast<uint64_t>(st.st_size);
  out.mtime_sec = st.st_mtim.tv_sec;
  out.ctime_sec = st.st_ctim.tv_sec;
  out.mtime_nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  out.ctime_nsec = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  out.mode = static_cast<uint32_t>(st.st_mode);
  out.digits = digits;
  out.active = active;
  return out;
}

Result<void> take_census(const fs::path& active, const CensusVisit& each) {
  const auto began = std::chrono::steady_clock::now();
  struct stat dir;
  bool keep = dir_status(active, dir);
  uint64_t floor = 0;
  if (auto base = load_base(active); !base) {
    keep = false;
  } else if (*base) {
    floor = (*base)->seq;
  }
  auto c = std::make_shared<Census>();
  const size_t prefix = active.filename().native().size() + 1;
  bool stopped = false;
  auto listed = visit_archives(active, [&](const ArchiveEntry& a) {
    struct stat st;
    const bool stated = ::fstatat(a.dir_fd, a.name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!each(a, stated ? &st : nullptr)) {
      stopped = true;
      return false;
    }
    if (!keep) return true;
    if (!stated || !S_ISREG(st.st_mode)) {
      keep = false;  // a listing would fail (or differ) here: readers read for themselves
      return true;
    }
    const SegmentInfo info = SegmentInfo::of(st, a.n, digits_of(a.name, prefix), false);
    if (info.size > 0) {
      if (c->held.size() == kCensusHeld) {
        keep = false;
        c->held = {};
        return true;
      }
      c->held.push_back(info);
    } else if (a.n > floor && (!c->first_empty || chain_before(info, *c->first_empty))) {
      c->first_empty = info;
    }
    return true;
  });
  if (!listed || stopped || !keep) forget_census(active, began);
  if (!listed) return fail(std::move(listed.error()));
  if (stopped || !keep) return {};
  std::sort(c->held.begin(), c->held.end(), chain_before);
  c->dir_dev = uint64_t(dir.st_dev);
  c->dir_ino = uint64_t(dir.st_ino);
  c->dir_mtime = dir.st_mtim;
  c->dir_ctime = dir.st_ctim;
  c->floor = floor;
  c->taken = began;
  keep_census(active, std::move(c));
  return {};
}

Result<std::vector<SegmentInfo>> segments(const fs::path& active) {
  uint64_t floor = 0;
  if (auto base = load_base(active); base && *base) floor = (*base)->seq;
  return list_above(active, floor);
}

namespace {

SegmentError listing_error(Error e) {
  if (for_want_of_resources(e.os_code())) return SegmentError::resources(std::move(e));
  return e;
}

bool same_file(const SegmentInfo& info, const struct stat& st) {
  return info.dev == static_cast<uint64_t>(st.st_dev) &&
         info.ino == static_cast<uint64_t>(st.st_ino);
}

}  // namespace

bool for_want_of_resources(int code) { return code == EMFILE || code == ENFILE || code == ENOMEM; }

Result<LogListing> open_listing(const fs::path& active) {
  auto base = load_base(active);
  if (!base) return fail(std::move(base.error()));
  auto listed = list_above(active, *base ? (*base)->seq : 0);
  if (!listed) return fail(std::move(listed.error()));
  LogListing out{active, std::move(*base), std::move(*listed), {}};
  if (!out.segments.empty() && out.segments.back().active) {
    const std::string p = active.string();
    auto fd = ostrem_platform::open_regular(p, O_RDONLY);
    if (!fd) return fail(std::move(fd.error()).context(fmt::format("open {}", p)));
    struct stat now;
    if (::fstat(fd->get(), &now) != 0)
      return fail(Error::last_os().context(fmt::format("stat {}", p)));
    if (!same_file(out.segments.back(), now))
      return fail("{} was replaced while the log was listed", p);
    out.active_fd = std::move(*fd);
  }
  return out;
}

std::expected<SegmentEnd, SegmentError> verify_segment(const ListedSegment& segment,
                                                       const ChainState& start,
                                                       const std::optional<Checkpoint>& base,
                                                       const Resume& resume) {
  const SegmentInfo& info = segment.info;
  const fs::path path = segment.path();
  if (segment.active_fd)
    return verify_segment(segment.active_fd->get(), path, start, true, base, resume);
  // An archive listed with no bytes holds no record: it is not opened (a sealed archive is
  // never written again, and one changed since is listed anew).
  if (info.size == 0) return SegmentEnd{start.head, start.seq, 0, false, false};
  const std::string& p = path.native();
  auto fd = ostrem_platform::open_regular(p, O_RDONLY);
  if (!fd) {
    if (fd.error().os_code() == ENOENT)
      return std::unexpected(Error::format("{} changed since the log was listed", p));
    return std::unexpected(listing_error(std::move(fd.error()).context(fmt::format("open {}", p))));
  }
  struct stat now;
  if (::fstat(fd->get(), &now) != 0)
    return std::unexpected(Error::last_os().context(fmt::format("stat {}", p)));
  if (!same_file(info, now))
    return std::unexpected(Error::format("{} changed since the log was listed", p));
  return verify_segment(fd->get(), path, start, info.active, base, resume);
}

Result<std::vector<fs::path>> segment_paths(const fs::path& active) {
  auto listed = archives(active);
  if (!listed) return fail(std::move(listed.error()));
  std::vector<fs::path> out;
  for (auto& a : *listed) out.push_back(std::move(a.path));
  if (is_regular_nofollow(active)) out.push_back(active);
  return out;
}

Result<void> visit_segments(const fs::path& active, uint64_t floor,
                            const std::function<void(const SegmentEntry&)>& visit) {
  // The path as `parent / name` spells it, made in one reused string.
  std::string path = active.parent_path().native();
  if (!path.empty() && path.back() != '/') path += '/';
  const size_t stem = path.size();
  const size_t prefix = active.filename().native().size() + 1;
  std::optional<Error> failed;
  auto listed = visit_archives(active, [&](const ArchiveEntry& a) {
    if (a.n <= floor) return true;
    path.resize(stem);
    path += a.name;
    struct stat st;
    if (::fstatat(a.dir_fd, a.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      failed = Error::last_os().context(fmt::format("stat {}", path));
      return false;
    }
    visit(SegmentEntry{path, st, a.n, digits_of(a.name, prefix), false});
    return true;
  });
  if (!listed) return fail(std::move(listed.error()));
  if (failed) return fail(std::move(*failed));
  struct stat st;
  if (::lstat(active.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    visit(SegmentEntry{active.native(), st, 0, 0, true});
  return {};
}

namespace {

// An archive's place in the order: its number, then its name. The name is the log's name, a
// dot and the number written in `digits` digits, so the pair names it; of two names of one
// number the one with more (leading zero) digits sorts first.
struct ArchiveKey {
  uint64_t n = 0;
  uint16_t digits = 0;
  friend bool operator<(const ArchiveKey& a, const ArchiveKey& b) {
    return a.n != b.n ? a.n < b.n : a.digits > b.digits;
  }
};
static_assert(sizeof(ArchiveKey) == kOrderedKeyBytes);

// The first window is small: the newest segment usually holds what a reader looks for.
constexpr size_t kFirstWindow = 64;

}  // namespace

Result<void> visit_in_order(const fs::path& active, uint64_t floor, From from,
                            const std::function<bool(const fs::path&)>& visit, Empty empty,
                            size_t keys) {
  keys = std::max<size_t>(keys, 1);
  const bool newest = from == From::Newest;
  if (newest && is_regular_nofollow(active) && !visit(active)) return {};
  const fs::path parent = active.parent_path();
  const size_t prefix = active.filename().native().size() + 1;
  std::string name = active.filename().native();
  auto visit_key = [&](const ArchiveKey& k) {
    name.resize(prefix - 1);
    fmt::format_to(std::back_inserter(name), ".{:0{}}", k.n, k.digits);
    return visit(parent / name);
  };
  // Passing over empty archives, the archives holding bytes that a census found moments ago
  // are all there is to visit: the directory is not read again.
  if (empty == Empty::Skip) {
    if (auto c = recent_census(active)) {
      const std::vector<SegmentInfo>& held = c->held;
      for (size_t i = 0; i < held.size(); ++i) {
        const SegmentInfo& s = held[newest ? held.size() - 1 - i : i];
        if (s.n > floor && !visit_key(ArchiveKey{s.n, s.digits})) return {};
      }
      if (!newest && is_regular_nofollow(active)) visit(active);
      return {};
    }
  }
  // Whether an archive the directory yields is empty, when empty ones are passed over: stated
  // as it would enter the window, so that empty archives never take a place in one (however
  // many there are, they cost no further reading of the directory).
  auto passed_over = [&](const ArchiveEntry& a) {
    if (empty != Empty::Skip) return false;
    struct stat st;
    return ::fstatat(a.dir_fd, a.name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode) && st.st_size == 0;
  };
  // The next window: the `window` archives next in order after `past` (the last visited),
  // kept as a heap whose top is the one furthest in order (the first to give way).
  std::optional<ArchiveKey> past;
  size_t window = std::min(kFirstWindow, keys);
  // Archives the last reading found after `past` (empty ones among them, which are stated only
  // as they would enter the window): what the next window may have to hold at most.
  size_t after = 0;
  std::vector<ArchiveKey> heap;
  // Whether a comes before b in the visiting order.
  auto before = [newest](const ArchiveKey& a, const ArchiveKey& b) {
    return newest ? b < a : a < b;
  };
  for (;;) {
    heap.clear();
    heap.reserve(past ? std::min(window, after) : window);
    after = 0;
    auto listed = visit_archives(active, [&](const ArchiveEntry& a) {
      if (a.n <= floor) return true;
      const ArchiveKey key{a.n, digits_of(a.name, prefix)};
      if (past && !before(*past, key)) return true;  // visited already
      ++after;
      if (heap.size() == window && !before(key, heap.front())) return true;
      if (passed_over(a)) return true;
      if (heap.size() == window) {
        std::pop_heap(heap.begin(), heap.end(), before);
        heap.pop_back();
      }
      heap.push_back(key);
      std::push_heap(heap.begin(), heap.end(), before);
      return true;
    });
    if (!listed) return fail(std::move(listed.error()));
    std::sort_heap(heap.begin(), heap.end(), before);
    for (const ArchiveKey& k : heap)
      if (!visit_key(k)) return {};
    if (heap.size() < window) break;  // nothing was left out of this window
    past = heap.back();
    after -= heap.size();
    window = keys;
  }
  if (!newest && is_regular_nofollow(active)) visit(active);
  return {};
}

std::expected<void, SegmentError> walk_settled(const fs::path& active, const LogWalker& walk,
                                               int attempts) {
  return walk_settled(active, open_listing(active), walk, attempts);
}

std::expected<void, SegmentError> walk_settled(const fs::path& active, Result<LogListing> listed,
                                               const LogWalker& walk, int attempts) {
  for (int n = 1;; ++n) {
    std::expected<void, SegmentError> result =
        listed ? walk(*listed) : std::unexpected(listing_error(listed.error()));
    if (result || n >= attempts) return result;
    auto again = open_listing(active);
    const bool settled = listed && again && listed->same_as(*again);
    if (settled) return result;
    listed = std::move(again);
  }
}

std::expected<LogWalk, SegmentError> verify_log(const fs::path& active) {
  LogWalk walk;
  auto walked =
      walk_settled(active, [&](const LogListing& listed) -> std::expected<void, SegmentError> {
        auto start = chain_start(listed.base);
        if (!start) return std::unexpected(std::move(start.error()));
        walk = LogWalk{listed.base, *start, 0, false};
        bool attested = false;
        for (size_t i = 0; i < listed.segments.size(); ++i) {
          auto end = verify_segment(listed.segment(i), walk.end, listed.base);
          if (!end) return std::unexpected(std::move(end.error()));
          walk.end = {end->head, end->next_seq};
          walk.records += end->records;
          attested = attested || end->attested;
          walk.torn = end->torn;
        }
        if (auto r = check_base(listed.base, walk.records, attested); !r)
          return std::unexpected(std::move(r.error()));
        return {};
      });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return walk;
}

}  // namespace ostrem_log
