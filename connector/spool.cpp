/*
 * Writes reports so that a file appears under its final name once it is complete. The one-shot
 * write and the piecewise writer both open the spool directory, build a name, write a hidden
 * temporary there and seal it by flush and rename, working through the directory descriptor so
 * that a later swap of the path does not redirect them. Temporaries left by a crash are recognised
 * by name and deleted by the cleanup. It must not run while a report is being written, since it
 * cannot tell an unfinished file from an abandoned one.
 */
#include "connector/spool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>

#include "platform/file.hpp"

namespace ostrem_connector {

using ostrem_platform::Error;
using ostrem_platform::fail;

// Shared by both ways of writing, so two reports made in the same nanosecond still get different
// names within the process.
std::atomic<uint64_t> REPORT_SEQ{0};

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

}  // namespace

std::string filter_host_id(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  std::string out;
  for (char c : text) {
    // The limit counts kept characters, so dropped ones use up none of the 64.
    if (out.size() == 64) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    if (keep) out.push_back(c);
  }
  return out;
}

std::string report_name(std::string_view host_id, int64_t sent_at, unsigned __int128 nanos,
                        uint64_t seq) {
  std::string host = filter_host_id(host_id);
  // A host id with nothing usable still needs a non-empty part, or the cleanup would not recognise
  // the temporary's name.
  if (host.empty()) host = "host";
  return fmt::format("report-{}-{}-{}-{}.json", host, sent_at, u128_text(nanos), seq);
}

unsigned __int128 wall_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

Result<UniqueFd> open_spool_dir(const std::filesystem::path& spool_dir) {
  std::error_code ec;
  std::filesystem::create_directories(spool_dir, ec);
  if (ec) return fail(Error::os(ec.value()).context("create " + spool_dir.string()));
  struct stat st;
  if (::lstat(spool_dir.c_str(), &st) != 0) return fail(Error::last_os());
  const auto symlink_refusal = [&] {
    return fail("{} is a symlink; refusing to spool through it", spool_dir.string());
  };
  if (S_ISLNK(st.st_mode)) return symlink_refusal();
  // A link swapped in after the check is refused by the open itself.
  auto fd = ostrem_platform::open_fd(spool_dir.string(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) {
    if (fd.error().os_code() == ELOOP) return symlink_refusal();
    return fail(std::move(fd.error()));
  }
  // Set through the descriptor, so the mode lands on the directory that was opened, also when it
  // existed before with wider rights.
  if (::fchmod(fd->get(), 0700) != 0) return fail(Error::last_os());
  return std::move(*fd);
}

namespace {

// The steps of writing one report file into the open spool directory.
Result<UniqueFd> create_temporary(int dirfd, const std::string& tmp) {
  return ostrem_platform::open_at(dirfd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

Result<void> seal(int dirfd, UniqueFd fd, const std::string& tmp, const std::string& name) {
  // The data is flushed before the rename, so that a crash does not leave the final name on
  // missing contents; the directory is flushed last to make the rename itself durable.
  if (auto s = ostrem_platform::full_fsync(fd.get()); !s) return s;
  // Giving up ownership first keeps the UniqueFd from closing the descriptor a second time, and
  // closing by hand lets an error be reported.
  if (::close(fd.release()) != 0) return fail(Error::last_os());
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) return fail(Error::last_os());
  return ostrem_platform::full_fsync(dirfd);
}

std::string temporary_name(const std::string& name) { return "." + name + ".tmp"; }

std::string next_report_name(std::string_view host_id, int64_t sent_at) {
  return report_name(host_id, sent_at, wall_nanos(), REPORT_SEQ.fetch_add(1));
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Takes the last "-{digits}" off `rest`; false when it does not end so.
bool take_number(std::string_view& rest) {
  const auto dash = rest.rfind('-');
  if (dash == std::string_view::npos || !all_digits(rest.substr(dash + 1))) return false;
  rest = rest.substr(0, dash);
  return true;
}

}  // namespace

bool is_temporary_report_name(std::string_view name) {
  constexpr std::string_view kHead = ".report-", kTail = ".json.tmp";
  if (!name.starts_with(kHead) || !name.ends_with(kTail)) return false;
  // {host}-{sent_at}-{nanos}-{seq}, the host filtered by the host-id rule (so never empty), a
  // sent_at before the epoch written with its minus sign.
  std::string_view rest = name.substr(kHead.size(), name.size() - kHead.size() - kTail.size());
  // Numbers are taken from the right because the host may itself hold dashes and digits:
  // web-01-1750000000-12-3 loses 3, 12 and 1750000000 and leaves web-01.
  if (!take_number(rest) || !take_number(rest) || !take_number(rest)) return false;
  auto is_host = [](std::string_view h) { return !h.empty() && filter_host_id(h) == h; };
  // A sent_at of -5 for web01 is written web01--5-12-3; taking three numbers leaves "web01-",
  // whose last dash is the minus sign.
  return is_host(rest) || (rest.ends_with('-') && is_host(rest.substr(0, rest.size() - 1)));
}

Result<size_t> remove_unfinished_reports(const std::filesystem::path& spool_dir) {
  auto dir = ostrem_platform::open_fd(spool_dir.string(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) {
    if (dir.error().os_code() == ENOENT) return size_t{0};
    // A link refused by the no-follow open is reported as what it is, not by that open's errno.
    if (struct stat st; ::lstat(spool_dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return fail("{} is a symbolic link; it was not followed", spool_dir.string());
    return fail(std::move(dir.error()).context("read " + spool_dir.string()));
  }
  const int dirfd = dir->get();
  // The listing reads through its own descriptor; removals go through `dirfd`.
  const int listing_fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return fail(Error::last_os().context("read " + spool_dir.string()));
  // The stream takes over the duplicate and closes it, which leaves dirfd open for the removals.
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd), ::closedir);
  if (!listing) {
    ::close(listing_fd);
    return fail(Error::last_os().context("read " + spool_dir.string()));
  }
  size_t removed = 0;
  for (;;) {
    // A null from readdir means either the end or an error, and errno tells them apart, so it is
    // cleared before the call.
    errno = 0;
    const struct dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(Error::last_os().context("read " + spool_dir.string()));
      return removed;
    }
    const std::string name = entry->d_name;
    if (!is_temporary_report_name(name)) continue;
    struct stat st;
    // A matching name is not enough: directories, links and other non-regular entries stay, and an
    // entry that cannot be examined is passed over.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (::unlinkat(dirfd, name.c_str(), 0) != 0) {
      if (errno == ENOENT) continue;
      return fail(Error::last_os().context("remove " + (spool_dir / name).string()));
    }
    ++removed;
  }
}

Result<void> write_report_at(int dirfd, const std::filesystem::path& shown, const std::string& name,
                             std::string_view bytes) {
  const std::string tmp = temporary_name(name);
  auto attempt = [&]() -> Result<void> {
    auto fd = create_temporary(dirfd, tmp);
    if (!fd) return fail(std::move(fd.error()));
    if (auto w = ostrem_platform::write_all(fd->get(), bytes); !w) return w;
    return seal(dirfd, std::move(*fd), tmp, name);
  };
  auto r = attempt();
  if (!r) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return fail(std::move(r.error()).context("write report to " + shown.string()));
  }
  return {};
}

Result<std::string> spool_bytes(const std::filesystem::path& spool_dir, std::string_view host_id,
                                int64_t sent_at, std::string_view bytes) {
  auto dir = open_spool_dir(spool_dir);
  if (!dir) return fail(std::move(dir.error()));
  // The name is taken once the directory is open, so a refused directory uses up no sequence
  // number.
  const std::string name = next_report_name(host_id, sent_at);
  if (auto w = write_report_at(dir->get(), spool_dir, name, bytes); !w)
    return fail(std::move(w.error()));
  return name;
}

Result<ReportWriter> ReportWriter::open(const std::filesystem::path& spool_dir,
                                        std::string_view host_id, int64_t sent_at) {
  auto dir = open_spool_dir(spool_dir);
  if (!dir) return fail(std::move(dir.error()));
  ReportWriter w;
  w.dir_ = std::move(*dir);
  w.shown_ = spool_dir;
  w.name_ = next_report_name(host_id, sent_at);
  w.tmp_ = temporary_name(w.name_);
  auto fd = create_temporary(w.dir_.get(), w.tmp_);
  // No file is held yet, so the destructor of w removes nothing.
  if (!fd) return fail(std::move(fd.error()).context("write report to " + spool_dir.string()));
  w.file_ = std::move(*fd);
  return w;
}

ReportWriter::~ReportWriter() {
  // A file still held means the report was neither finished nor failed, so the partial temporary
  // is dropped. After finish the descriptor has been moved away and the sealed report stays.
  if (file_) ::unlinkat(dir_.get(), tmp_.c_str(), 0);
}

Result<void> ReportWriter::failed(Error e) {
  // Emptying file_ marks the writer as failed: later write and finish calls refuse, and the
  // destructor has nothing left to do.
  file_.reset();
  ::unlinkat(dir_.get(), tmp_.c_str(), 0);
  return fail(std::move(e).context("write report to " + shown_.string()));
}

Result<void> ReportWriter::flush_buffer() {
  if (auto w = ostrem_platform::write_all(file_.get(), buffer_); !w)
    return failed(std::move(w.error()));
  buffer_.clear();
  return {};
}

Result<void> ReportWriter::write(std::string_view bytes) {
  if (!file_) return fail("write report to {}: the report already failed", shown_.string());
  buffer_ += bytes;
  // Small pieces gather up to 1048576 bytes: 700000 and then 400000 make 1100000, which goes out
  // together. Success here may therefore mean that the bytes are still in memory, and a disk error
  // can surface in a later call.
  return buffer_.size() >= (1u << 20) ? flush_buffer() : Result<void>{};
}

Result<std::string> ReportWriter::finish() {
  if (!file_) return fail("write report to {}: the report already failed", shown_.string());
  if (auto w = flush_buffer(); !w) return fail(std::move(w.error()));
  // Sealing takes file_ away whatever the result, so the destructor no longer cleans up and a
  // failure has to remove the temporary here.
  if (auto s = seal(dir_.get(), std::move(file_), tmp_, name_); !s) {
    ::unlinkat(dir_.get(), tmp_.c_str(), 0);
    return fail(std::move(s.error()).context("write report to " + shown_.string()));
  }
  return name_;
}

}  // namespace ostrem_connector
