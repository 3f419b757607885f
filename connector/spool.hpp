#pragma once
// The report spool: report batches written as new files into the inbox's `spool/`
// directory. The inbox is untrusted, so the directory is opened once without following a
// symbolic link and everything afterwards goes through that descriptor.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace ostrem_connector {

using ostrem_platform::Result;
using ostrem_platform::UniqueFd;

// Process-wide number of the next report file; each name takes the current value and adds 1.
extern std::atomic<uint64_t> REPORT_SEQ;

// The host-id rule: of `text` trimmed of white space, only ASCII letters and digits, '-', '.'
// and '_' are kept, in order, at most 64 of them. May be empty.
std::string filter_host_id(std::string_view text);

// "report-{host}-{sent_at}-{nanos}-{seq}.json"; the host part is `host_id` filtered again by
// the host-id rule, "host" when nothing is kept.
std::string report_name(std::string_view host_id, int64_t sent_at, unsigned __int128 nanos,
                        uint64_t seq);

// Creates `spool_dir` (and missing parents) when absent, refuses it when it is a symbolic
// link ("{} is a symlink; refusing to spool through it"), opens it without following a link
// and sets its mode to 0700 through the descriptor. Errors: "create {}" over the system error,
// the bare system error, or the symlink refusal.
Result<UniqueFd> open_spool_dir(const std::filesystem::path& spool_dir);

// Writes `bytes` durably as the new file `name` inside the open directory `dirfd`: an
// exclusive, no-follow temporary file "." + name + ".tmp" (mode 0600), full flush, rename,
// directory flush. On failure the temporary file is removed and the error carries the context
// "write report to {}" (`shown`, the directory's path).
Result<void> write_report_at(int dirfd, const std::filesystem::path& shown, const std::string& name,
                             std::string_view bytes);

// A report file written piece by piece, for batches too large to hold twice: the pieces go to
// the temporary file as write_report_at makes it; finish() flushes it, renames it into place
// and flushes the directory. Dropped unfinished, or after a failure, the temporary file is
// removed. Errors carry the context "write report to {}".
class ReportWriter {
 public:
  // Opens the spool directory as spool_bytes does and names the file the same way.
  static Result<ReportWriter> open(const std::filesystem::path& spool_dir, std::string_view host_id,
                                   int64_t sent_at);
  Result<void> write(std::string_view bytes);
  // Returns the file name.
  Result<std::string> finish();

  ReportWriter(ReportWriter&&) noexcept = default;
  ReportWriter& operator=(ReportWriter&&) noexcept = default;
  ~ReportWriter();

 private:
  ReportWriter() = default;
  Result<void> flush_buffer();
  Result<void> failed(ostrem_platform::Error e);
  UniqueFd dir_;
  UniqueFd file_;
  std::filesystem::path shown_;
  std::string name_, tmp_;
  std::string buffer_;
};

// Whether `name` is that of a report's temporary file: "." + a name report_name makes + ".tmp".
bool is_temporary_report_name(std::string_view name);

// Removes the temporary report files that writers stopped part-way (killed) left in
// `spool_dir`: regular files whose names is_temporary_report_name accepts, nothing else, no
// link followed. Only for a caller that knows no report is being written (the daemon holding
// its data directory's lock). Returns how many were removed; a missing directory holds none.
// A symbolic link in place of the directory is not followed: "{} is a symbolic link; it was
// not followed".
Result<size_t> remove_unfinished_reports(const std::filesystem::path& spool_dir);

// Wall-clock nanoseconds since the epoch, 0 before it.
unsigned __int128 wall_nanos();

// The whole spooling of one serialised batch: open_spool_dir, then a name made from
// `host_id`, `sent_at`, the wall clock and REPORT_SEQ, then write_report_at. Returns the
// file name.
Result<std::string> spool_bytes(const std::filesystem::path& spool_dir, std::string_view host_id,
                                int64_t sent_at, std::string_view bytes);

}  // namespace ostrem_connector
