/*
 * Opens, checks, reads, writes, syncs and renames files through POSIX calls, turning failures into
 * Error values. Opening, reading and writing start again after an interrupting signal. The
 * path-based openers build on open_fd: open_regular adds flags and a type check, and
 * write_whole_file adds the writing and a checked close.
 */
#include "platform/file.hpp"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ostrem_platform {

Result<UniqueFd> open_fd(const std::string& path, int flags, mode_t mode) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::last_os());
  return UniqueFd(fd);
}

Result<UniqueFd> open_at(int dirfd, const std::string& name, int flags, mode_t mode) {
  int fd;
  do fd = ::openat(dirfd, name.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::last_os());
  return UniqueFd(fd);
}

Result<UniqueFd> regular_only(UniqueFd fd, const std::string& shown) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(Error::last_os().context("stat " + shown));
  // The type is read from the open descriptor, so it describes the very file the caller receives,
  // even if the path is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) return fail("{} is not a regular file", shown);
  return fd;
}

Result<UniqueFd> open_regular(const std::string& path, int flags, mode_t mode) {
  // O_NONBLOCK is needed at the open itself: opening a FIFO could otherwise wait for a peer before
  // regular_only can reject it.
  auto fd = open_fd(path, flags | O_NOFOLLOW | O_NONBLOCK, mode);
  if (!fd) return fd;
  return regular_only(std::move(*fd), path);
}

Result<void> full_fsync(int fd) {
#ifdef F_FULLFSYNC
  // A failed F_FULLFSYNC is not reported; it falls through to fsync, whose result decides.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
#endif
  if (::fsync(fd) != 0) return fail(Error::last_os());
  return {};
}

Result<void> write_all(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    // Without this, a write that makes no progress would loop forever.
    if (n == 0) return fail("failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  return write_all(fd, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::string> read_all(int fd, uint64_t cap) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) return out;
    // Tested before appending, so out never grows beyond the cap. With a cap of 10 and 8 bytes
    // held, a chunk of 2 is accepted and one of 3 fails.
    if (out.size() + static_cast<uint64_t>(n) > cap) return fail("file exceeds {} bytes", cap);
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<void> rename_noreplace(const std::string& from, const std::string& to) {
#if defined(__linux__)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // EINVAL and ENOSYS mean the exclusive rename is not supported here, so the link below is tried;
  // other errors, such as EEXIST, are final.
  if (errno != EINVAL && errno != ENOSYS) return fail(Error::last_os());
#elif defined(__APPLE__)
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return {};
  if (errno != ENOTSUP) return fail(Error::last_os());
#endif
  // File systems without an exclusive rename: a hard link refuses an existing name.
  if (::link(from.c_str(), to.c_str()) != 0) return fail(Error::last_os());
  // Both names exist until this succeeds. If it fails, the new name is taken away again, leaving
  // the file under its old one.
  if (::unlink(from.c_str()) != 0) {
    // Saved first, because the next unlink may overwrite errno.
    Error e = Error::last_os();
    ::unlink(to.c_str());
    return fail(std::move(e));
  }
  return {};
}

Result<void> write_whole_file(const std::string& path, std::string_view bytes) {
  auto fd = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (auto w = write_all(fd->get(), bytes); !w) return w;
  // The descriptor is closed by hand because close can report a write error that would otherwise
  // be lost; release hands it over so that it isn't closed twice.
  if (::close(fd->release()) != 0) return std::unexpected(Error::last_os());
  return {};
}

}  // namespace ostrem_platform
