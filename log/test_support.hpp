#pragma once
// Helpers shared by the event-log tests: a private temporary directory, whole-file reads and
// writes, events of a chosen size, and logs built directly from records.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "log/record.hpp"
#include "proto/records.hpp"

namespace ostrem_log::testing {

namespace fs = std::filesystem;

// A directory in memory when the system has one: for tests of what a killed or torn writer
// leaves, where flushes to the device only cost time.
inline fs::path memory_dir() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

// For a forked child only: lowers the open-file limit to 64 and takes every descriptor left.
// Returns what it took (to close when descriptors are wanted again), or nothing when that could
// not be set up.
inline std::vector<int> hold_every_descriptor() {
  const struct rlimit lim { 64, 64 };
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return {};
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  if (errno != EMFILE) return {};
  return taken;
}

// For a forked child only: as hold_every_descriptor, then gives one back: enough to list a log
// and hold its active file but not to open an archive.
inline std::vector<int> hold_all_descriptors_but_one() {
  std::vector<int> taken = hold_every_descriptor();
  if (taken.empty()) return {};
  ::close(taken.back());
  taken.pop_back();
  return taken;
}

class TempDir {
 public:
  explicit TempDir(const fs::path& under = fs::temp_directory_path()) {
    std::string tmpl = (under / "ostrem-log-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) std::abort();
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void append_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Replaces the byte `from` at the first place it follows `after` in the file by `to`, in place
// (same size), and puts the file's access and modification times back.
inline void flip_in_place(const fs::path& file, std::string_view after, char from, char to) {
  struct stat st;
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  std::string text = ostrem_log::testing::read_file(file);
  const size_t at = text.find(after);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(text[at + after.size()], from);
  text[at + after.size()] = to;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), ssize_t(text.size()));
  ::close(fd);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A routine verdict about `path` at time `ts`.
inline ostrem_proto::EnforcementEvent event_at(int64_t ts, std::string path = "/usr/bin/true") {
  ostrem_proto::EnforcementEvent e;
  e.ts = ts;
  e.surface = ostrem_proto::Surface::Exec;
  e.subject.path = std::move(path);
  e.subject.sha256_hex = std::string(64, 'a');
  e.decision = ostrem_proto::Decision::Allow;
  e.reason = ostrem_proto::Reason::AllowRule;
  e.rule_id = "r1";
  e.mode = ostrem_proto::Mode::Audit;
  e.policy_version = 7;
  return e;
}

// Length of the log line that carries `event` at `seq`.
inline size_t line_length(uint64_t seq, const ostrem_proto::EnforcementEvent& e) {
  return record_line(seq, GENESIS, GENESIS, ostrem_proto::to_compact_json(e)).size();
}

// An event whose line at `seq` is exactly `len` bytes, line feed included.
inline ostrem_proto::EnforcementEvent event_of_line_length(uint64_t seq, size_t len,
                                                           int64_t ts = 1) {
  auto e = event_at(ts, "/");
  const size_t base = line_length(seq, e);
  if (len < base) {
    ADD_FAILURE() << "a line of " << len << " bytes cannot hold an event";
    return e;
  }
  e.subject.path += std::string(len - base, 'x');
  return e;
}

// Records appended to an in-memory chain, to build logs directly as files.
class ChainBuilder {
 public:
  explicit ChainBuilder(ChainState start = {GENESIS, 0}) : state_(start) {}
  // The line of the next record carrying `event`.
  std::string next(std::string_view event) {
    Hash32 h = *chain(state_.head, state_.seq, event);
    std::string line = record_line(state_.seq, state_.head, h, event);
    state_ = {h, state_.seq + 1};
    return line;
  }
  std::string next(const ostrem_proto::EnforcementEvent& e) {
    return next(ostrem_proto::to_compact_json(e));
  }
  const ChainState& state() const { return state_; }

 private:
  ChainState state_;
};

}  // namespace ostrem_log::testing
