/*
 * Wraps opendir and readdir so that each failure comes back as an Error and the end of the
 * directory as an empty optional.
 */
#include "platform/dir.hpp"

#include <cerrno>

namespace ostrem_platform {

Result<DirReader> DirReader::open(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return fail(Error::last_os());
  return DirReader(d);
}

Result<std::optional<DirEntry>> DirReader::next() {
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(dir_.get());
    if (e == nullptr) {
      if (errno != 0) return fail(Error::last_os());
      return std::nullopt;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    return DirEntry{name, e->d_type};
  }
}

int DirReader::fd() const { return ::dirfd(dir_.get()); }

}  // namespace ostrem_platform
