#pragma once
// A scratch directory for one fuzzing process, removed at exit. libFuzzer ends some processes
// without running exit handlers (the inner process of a merge, a crash, a time-out), so a
// directory of this name whose process no longer lives is removed when the next one is made.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/error.hpp"

namespace ostrem_fuzz {

namespace scratch_detail {

inline std::vector<std::filesystem::path>& made() {
  static auto* dirs = new std::vector<std::filesystem::path>();
  return *dirs;
}

// Removes "<name>-<pid>-XXXXXX" entries of `parent` whose process is gone.
inline void remove_stale(const std::filesystem::path& parent, std::string_view name) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
    const std::string file = entry.path().filename().string();
    if (!file.starts_with(name) || file.size() <= name.size() + 1 || file[name.size()] != '-')
      continue;
    const char* first = file.data() + name.size() + 1;
    const char* last = file.data() + file.size();
    pid_t pid = 0;
    auto [end, err] = std::from_chars(first, last, pid);
    if (err != std::errc() || end == last || *end != '-' || pid <= 0) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

}  // namespace scratch_detail

// Makes "<parent>/<name>-<pid>-XXXXXX", removed when the process exits normally.
inline std::filesystem::path make_scratch_dir(const std::filesystem::path& parent,
                                              std::string_view name) {
  scratch_detail::remove_stale(parent, name);
  std::string tmpl = (parent / (std::string(name) + "-" + std::to_string(::getpid()) + "-XXXXXX"))
                         .string();
  OSTREM_CHECK(::mkdtemp(tmpl.data()) != nullptr);
  static std::once_flag registered;
  std::call_once(registered, [] {
    std::atexit([] {
      for (const auto& dir : scratch_detail::made()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
      }
    });
  });
  scratch_detail::made().push_back(tmpl);
  return tmpl;
}

}  // namespace ostrem_fuzz
