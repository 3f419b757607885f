#pragma once
// Proving a retained event log intact, and listing the files it is made of. Everything here
// only reads, takes no lock and may run while the writer appends.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/record.hpp"
#include "platform/fd.hpp"

namespace ostrem_log {

// The result of walking one segment.
struct SegmentEnd {
  Hash32 head{};          // hash of the last record accepted (the start head when none was)
  uint64_t next_seq = 0;  // seq the next record must have
  uint64_t records = 0;   // records accepted (blank lines and a torn tail not counted)
  bool torn = false;      // ended in a tolerated unterminated line
  bool attested = false;  // a checkpoint record equal to the base was seen
  // Where the walk stopped in the file: the offset just past its last complete line, and the
  // lines up to there (a torn tail not counted). A walk of the file grown since resumes here.
  uint64_t offset = 0;
  uint64_t lines = 0;
  // The SHA-256 of the bytes before `offset` (the complete lines the walk covered), when the
  // walk was asked to keep it.
  std::optional<Hash32> digest{};
  bool operator==(const SegmentEnd&) const = default;
};

// Where a walk of a segment may resume: the end of an earlier walk of the same file (its
// `offset`, `lines`, `digest`, the chain's state there, and the records and attestation it
// found before it). The bytes before `offset` are read again and digested first; only when
// they are the bytes that walk read (equal digest) does the walk go on from there, taking the
// earlier walk's findings for them. Empty (offset 0): a walk from the segment's start.
struct Resume {
  uint64_t offset = 0;
  uint64_t lines = 0;
  Hash32 digest{};
  ChainState at{};
  uint64_t records = 0;
  bool attested = false;
  // Whether the walk keeps the digest of the bytes it covers (SegmentEnd::digest), for a later
  // resume.
  bool keep_digest = false;
};

// A segment whose first record comes after the expected seq: records were removed ahead of it.
struct MissingRecords {
  std::filesystem::path path;
  uint64_t expected = 0;
  uint64_t found = 0;
  // "sequence gap in {}: expected seq {}, segment starts at {} (records removed without a
  // checkpoint)"
  std::string message() const;
  bool operator==(const MissingRecords&) const = default;
};

// The error of a segment walk: the message chain, and which kind of fault it is when callers
// need to tell them apart.
struct SegmentError {
  Error error;
  std::optional<MissingRecords> missing;  // set exactly for a MissingRecords fault
  // The segment could not be read for want of resources (descriptors, memory): says nothing
  // of the log's integrity.
  bool unreadable = false;
  // A resumed walk found the bytes before its resume point changed since the walk it resumes:
  // the segment must be walked from its start.
  bool rewritten = false;

  SegmentError(Error e) : error(std::move(e)) {}  // NOLINT: implicit from a plain error
  SegmentError(MissingRecords m) : error(m.message()), missing(std::move(m)) {}  // NOLINT
  static SegmentError resources(Error e) {
    SegmentError out(std::move(e));
    out.unreadable = true;
    return out;
  }
  static SegmentError rewritten_since(Error e) {
    SegmentError out(std::move(e));
    out.rewritten = true;
    return out;
  }
};

// Walks one segment from `start`, checking every record's form, seq, link and hash. With
// `tolerate_torn` an unterminated last line ends the walk (torn set) instead of failing. A
// missing file is an empty segment. `base` is the checkpoint a record may attest.
std::expected<SegmentEnd, SegmentError> verify_segment(const std::filesystem::path& path,
                                                       const ChainState& start, bool tolerate_torn,
                                                       const std::optional<Checkpoint>& base);
// The same walk over a segment already open (`path` names it in messages), from `start` at the
// file's start, or resumed as `resume` says: then the bytes before the resume point are read
// again and digested in the same pass (never taken as read), a different digest failing the
// walk as `rewritten`. The end describes the whole segment either way.
std::expected<SegmentEnd, SegmentError> verify_segment(int fd, const std::filesystem::path& path,
                                                       const ChainState& start, bool tolerate_torn,
                                                       const std::optional<Checkpoint>& base,
                                                       const Resume& resume = {});

// Whether a base is backed by the walk: records after it, and a record attesting it.
Result<void> check_base(const std::optional<Checkpoint>& base, uint64_t records, bool attested);

// One segment as listed, in a small fixed size: an archive is named by its number (and the
// digits of its name, which may carry leading zeros), the active file by `active`; no path or
// text is held. Two listings compare equal when the segment did not change: the same file
// (device and inode) of the same size, modification and change times and mode.
struct SegmentInfo {
  uint64_t n = 0;  // the archive's number; 0 for the active file
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t ctime_sec = 0;
  uint32_t mtime_nsec = 0;
  uint32_t ctime_nsec = 0;
  uint32_t mode = 0;
  uint16_t digits = 0;  // digits of the number in the archive's name; 0 for the active file
  bool active = false;  // this is the active segment

  // The file's path in the log whose active path is `active_path`: that path itself for the
  // active segment, else the archive's name beside it.
  std::filesystem::path path(const std::filesystem::path& active_path) const;
  // The modification time in nanoseconds since the epoch, when representable.
  std::optional<int64_t> mtime() const;
  // The same file (device and inode) as `other`.
  bool same_file(const SegmentInfo& other) const { return dev == other.dev && ino == other.ino; }
  // The same name in the log (the active file, or the archive spelled the same).
  bool same_name(const SegmentInfo& other) const {
    return active == other.active && n == other.n && digits == other.digits;
  }
  // The listing's record of a file of status `st` (taken without following a link).
  static SegmentInfo of(const struct stat& st, uint64_t n, uint16_t digits, bool active);
  bool operator==(const SegmentInfo&) const = default;
};

// The segments to verify in chain order: archives above the base's seq (archives sharing a
// number by name), then the active file when it is a regular file (not through a link).
// Archives of no bytes hold no record and are left out, so that a listing (and every walk over
// it) grows with the archives that hold records, however many empty ones lie beside them; but
// the first of them stays when it comes before every other archive, keeping the place of the
// chain's first segment (records missing at the start of the first segment read as cut from
// the log's start, elsewhere as removed from its middle).
Result<std::vector<SegmentInfo>> segments(const std::filesystem::path& active);

// Every archive (no floor) in ascending number, then the active file when regular.
Result<std::vector<std::filesystem::path>> segment_paths(const std::filesystem::path& active);

// The listings below hold no list of the segments: their memory is the same whatever the
// number of files in the log's directory, so that a directory of any size costs a reader
// (a console request above all) no more than a small one.

// One segment as visit_segments meets it: its path as `segments` spells it, its number and
// the digits of its name (0 for the active file), its status (taken without following a link)
// and whether it is the active file; valid only during the visit.
struct SegmentEntry {
  std::string_view path;
  const struct stat& status;
  uint64_t n = 0;
  uint16_t digits = 0;
  bool active = false;
  // The SegmentInfo `segments` lists for it.
  SegmentInfo info() const { return SegmentInfo::of(status, n, digits, active); }
};

// Visits the segments `segments` lists (archives above `floor`, then the active file when it
// is a regular file), in no particular order, making no path object per entry. Fails as
// `segments` does, the visit ending there.
Result<void> visit_segments(const std::filesystem::path& active, uint64_t floor,
                            const std::function<void(const SegmentEntry&)>& visit);

// Reads the directory of the log at `active` once, as a reader that states every archive does
// (the console's change stamp): `each` sees every archive with its status (null when it could not
// be stated), and returns false to stop the reading. A reading that went through keeps what it
// found of the archives holding bytes (up to 65,536 of them) for the readers that come right after
// it: for 10 s, while the directory holds the same entries (its own status unchanged), `segments`,
// open_listing and visit_in_order with Empty::Skip take the archives from it instead of reading
// the directory again. They read the files themselves as they are then, so a reader that follows
// a census sees the files at least as they were when the census read them.
using CensusVisit = std::function<bool(const ArchiveEntry& archive, const struct stat* status)>;
Result<void> take_census(const std::filesystem::path& active, const CensusVisit& each);

// Which end of the log an ordered visit starts from.
enum class From : uint8_t { Oldest, Newest };
// Whether an ordered visit passes over archives that are empty when it reaches them (readers
// of records, which find none there, need not open them).
enum class Empty : uint8_t { Visit, Skip };

// Most archives an ordered visit keeps in order at once, and the bytes it keeps of each (a
// number and a digit count): 1 MiB of keys.
inline constexpr size_t kOrderedKeys = 65536;
inline constexpr size_t kOrderedKeyBytes = 16;

// Visits the paths `segment_paths` lists whose archives lie above `floor` (0: all), in chain
// order from the oldest, or in reverse from the newest (the active file first); `visit` returns
// false to stop. The archives are put in order a window at a time, so that memory stays bounded
// however many there are: a small first window (the newest segments are what most readers look
// for), then windows of at most `keys` archives, the directory being read once per window. So
// the directory is read at most twice while the archives fit in `keys` (and the first window),
// and once more for each `keys` archives beyond; archives sharing a number are ordered by name.
// With Empty::Skip an archive of no bytes (stated through the open directory as the reading
// finds it) is not visited and takes no place in a window. A listing that fails part way has
// visited what it had.
Result<void> visit_in_order(const std::filesystem::path& active, uint64_t floor, From from,
                            const std::function<bool(const std::filesystem::path&)>& visit,
                            Empty empty = Empty::Visit, size_t keys = kOrderedKeys);

// One listed segment as a walk reaches it: the listing's record of it, the active path that
// names it and, for the active segment, the descriptor the listing holds. The active segment is
// held open from the listing on, so that a writer sealing it into an archive meanwhile changes
// nothing of what a walk reads; an archive (sealed, only ever removed) is opened when a walk
// reaches it. Valid while the listing is.
struct ListedSegment {
  const SegmentInfo& info;
  const std::filesystem::path& log;                      // the log's active path
  const ostrem_platform::UniqueFd* active_fd = nullptr;  // the active segment only
  std::filesystem::path path() const { return info.path(log); }
};

// The files of a log at one moment: the base the listing was taken under and every segment
// above it, each in a SegmentInfo of fixed size. At most one descriptor is held (the active
// segment's), however many archives the log has.
struct LogListing {
  std::filesystem::path log;  // the active path listed
  std::optional<Checkpoint> base;
  std::vector<SegmentInfo> segments;
  ostrem_platform::UniqueFd active_fd;  // the active segment's, when it is listed

  // Segment `i` as a walk reaches it.
  ListedSegment segment(size_t i) const {
    return {segments[i], log, segments[i].active ? &active_fd : nullptr};
  }
  // Same base, and segments listed equal.
  bool same_as(const LogListing& other) const {
    return base == other.base && segments == other.segments;
  }
};

// Whether a system error code means a want of descriptors or memory, which says nothing of the
// file that could not be opened or read.
bool for_want_of_resources(int code);

// Lists the log's segments (as `segments`, the floor taken from the base read first) and opens
// the active one. Fails when the active file cannot be opened or is no longer the file that
// was listed (a writer rotated in between): list again then.
Result<LogListing> open_listing(const std::filesystem::path& active);

// Walks one listed segment as verify_segment does (the torn tail tolerated when it is the
// active one), reading the file the listing saw: an archive is opened now and must still be
// the listed file (same device and inode), else the walk fails as over a stale listing ("{}
// changed since the log was listed"); an archive listed with no bytes is not opened (it holds
// no record). A failure to open for want of descriptors or memory is marked `unreadable`.
// With `resume`, the walk goes on from there (see the descriptor form above).
std::expected<SegmentEnd, SegmentError> verify_segment(const ListedSegment& segment,
                                                       const ChainState& start,
                                                       const std::optional<Checkpoint>& base,
                                                       const Resume& resume = {});

// How many times walk_settled walks a log at most.
inline constexpr int kSettleWalks = 16;

// One walk of a whole log over one listing of it.
using LogWalker = std::function<std::expected<void, SegmentError>(const LogListing&)>;

// Runs `walk` over a listing of the log's segments (`first`, else a fresh one) while a writer
// may rotate, prune or append beside it. The walk reads the active file held since the listing
// and each archive as listed, so it fails only when the listing caught the writer half way
// (a rotation between reading the directory and opening the active file), a listed archive
// was pruned before the walk reached it, or the log is damaged. When it fails, the log is
// listed again: a failure over a listing that did not change meanwhile is reported (the same
// fault over the same files), while a changed listing is walked again, `attempts` walks at
// most (the last failure is reported then). A listing that fails is tried again the same way.
std::expected<void, SegmentError> walk_settled(const std::filesystem::path& active,
                                               const LogWalker& walk, int attempts = kSettleWalks);
std::expected<void, SegmentError> walk_settled(const std::filesystem::path& active,
                                               Result<LogListing> first, const LogWalker& walk,
                                               int attempts = kSettleWalks);

// The checkpoint of a checkpoint record line, or none for any other line.
std::optional<Checkpoint> checkpoint_in(std::string_view line);

// The outcome of walking a whole log.
struct LogWalk {
  std::optional<Checkpoint> base;
  ChainState end;        // head and next seq after the last record
  uint64_t records = 0;  // records accepted after the base
  bool torn = false;     // the active segment ends in an unterminated line
  bool operator==(const LogWalk&) const = default;
};

// The whole-log walk: from the listing's base, verify every listed segment (the torn tail
// tolerated in the active one only), then check the base; under walk_settled.
std::expected<LogWalk, SegmentError> verify_log(const std::filesystem::path& active);

}  // namespace ostrem_log
