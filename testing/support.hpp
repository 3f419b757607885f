#pragma once
// Helpers for tests that run the built programs (unit tests of the program folders and the
// end-to-end tests alike): run a program, capture what it prints, make scratch directories.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrem_tests {

struct Output {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct RunOptions {
  // Variables to set (a value) or remove (nothing) in the child's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::filesystem::path cwd;
  std::chrono::milliseconds timeout{60000};
};

// Runs argv[0] with the arguments and waits for it; a child past the time-out is killed.
Output run(const std::vector<std::string>& argv, const RunOptions& options = {});

// A child left running: its output goes to files read once it has ended.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const RunOptions& options = {});
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background();

  pid_t pid() const { return pid_; }
  // What the child has written to standard output / standard error so far.
  std::string out_so_far() const;
  std::string err_so_far() const;
  // Sends a signal.
  void signal(int sig) const;
  // Waits until the child ends (killing it past the time-out) and collects its output.
  Output wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
  std::optional<Output> result_;
};

// A fresh directory under the system's temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// One HTTP exchange on loopback: the status (0 when no status line came), the head's lines
// (lower-cased names) and the body. The request is sent as written; the reply is read until the
// server closes, for at most `timeout`.
struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};
HttpReply http_exchange(int port, std::string_view request,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));
// GET `target` with "Host: 127.0.0.1".
HttpReply http_get(int port, std::string_view target);

// A number of this process's /proc/self/status ("Threads", "VmSize" in KiB, ...); -1 when the
// field is not there.
long self_status(std::string_view field);

// Polls `done` every 10 ms until it holds or the time-out passes; returns its last value.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

}  // namespace ostrem_tests
