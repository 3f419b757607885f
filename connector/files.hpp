#pragma once
// The safe file readers: every file the daemon trusts (and every file the control tool
// reads from a data directory) is opened through these, never following a final symbolic
// link, never blocking on a FIFO or device, and never read past a byte cap.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace ostrem_connector {

using ostrem_platform::Result;
using ostrem_platform::UniqueFd;

// Opens `path` read-only, without following a symbolic link as its last component and
// without blocking, and accepts only a regular file. Nothing when the file (or a directory
// on the way) does not exist. Errors: "open {}" or "stat {}" over the system error, or
// "{} is not a regular file".
Result<std::optional<UniqueFd>> open_regular(const std::filesystem::path& path);

// The same for `name` inside the open directory `dirfd`; `shown` is the path that the
// messages name.
Result<std::optional<UniqueFd>> open_regular_at(int dirfd, const std::string& name,
                                                const std::filesystem::path& shown);

// Reads `path` whole when it is a regular file of at most `cap` bytes. Nothing when it does
// not exist. Errors: those of open_regular, "read {}" over the system error, and
// "{} is over the {}-byte cap" (after reading at most cap + 1 bytes).
Result<std::optional<std::string>> read_regular_capped(const std::filesystem::path& path,
                                                       uint64_t cap);

// Reads the open file `fd` from its current offset to its end through a limit of cap + 1
// bytes, retrying interrupted reads; the errors of read_regular_capped, naming `shown`.
Result<std::string> read_capped(int fd, const std::filesystem::path& shown, uint64_t cap);

}  // namespace ostrem_connector
