#pragma once
// Thin file helpers over POSIX. Every descriptor is opened close-on-exec.

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace ostrem_platform {

// open(2) with O_CLOEXEC added; the error is the system error alone (callers add context).
Result<UniqueFd> open_fd(const std::string& path, int flags, mode_t mode = 0);
// openat(2) with O_CLOEXEC added.
Result<UniqueFd> open_at(int dirfd, const std::string& name, int flags, mode_t mode = 0);

// Opens `path` never through a symbolic link as its last component and never blocking on a
// FIFO or device (O_NOFOLLOW | O_NONBLOCK added to `flags`), and keeps it only when it is a
// regular file. Errors: the system error alone when the open fails (callers add context and
// may test os_code()), else those of regular_only.
Result<UniqueFd> open_regular(const std::string& path, int flags, mode_t mode = 0);
// Keeps an open descriptor only when it is a regular file. Errors: "stat {}" over the system
// error, "{} is not a regular file", naming `shown`.
Result<UniqueFd> regular_only(UniqueFd fd, const std::string& shown);

// Flushes a file or directory to stable storage: F_FULLFSYNC where the system has it,
// fsync(2) elsewhere.
Result<void> full_fsync(int fd);

// Writes every byte, retrying on EINTR and short writes.
Result<void> write_all(int fd, std::span<const uint8_t> bytes);
Result<void> write_all(int fd, std::string_view bytes);

// The plain create-and-truncate write of a whole file (mode 0666 before the umask): open,
// every byte, close, each failure the system error alone. A failure may leave part written.
Result<void> write_whole_file(const std::string& path, std::string_view bytes);

// Reads until end of file, at most `cap` bytes; more than `cap` bytes is an error
// "file exceeds {cap} bytes".
Result<std::string> read_all(int fd, uint64_t cap);

// Renames `from` to `to` unless `to` exists (then EEXIST): never replaces a file.
Result<void> rename_noreplace(const std::string& from, const std::string& to);

}  // namespace ostrem_platform
