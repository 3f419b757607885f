#pragma once
// Reading a directory's entries with opendir/readdir. Nothing is allocated while the directory
// is read (the caller copies what it keeps), so a failed allocation is the caller's own, never
// one inside a library call that cannot report it.

#include <dirent.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace ostrem_platform {

// One entry as read: its name (valid until the next read) and its type as the file system
// reports it (DT_UNKNOWN when it does not).
struct DirEntry {
  std::string_view name;
  unsigned char type = DT_UNKNOWN;
};

// An open directory, read one entry at a time; "." and ".." are passed over.
class DirReader {
 public:
  // Opens `path` (a final symbolic link is followed, as opendir does). Errors: the system error
  // alone (callers add context and may test os_code()).
  static Result<DirReader> open(const std::string& path);

  // The next entry; none at the end. Errors: the system error of a failed read.
  Result<std::optional<DirEntry>> next();

  // The descriptor of the open directory, for *at calls relative to it.
  int fd() const;

 private:
  struct Close {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  explicit DirReader(DIR* d) : dir_(d) {}
  std::unique_ptr<DIR, Close> dir_;
};

}  // namespace ostrem_platform
