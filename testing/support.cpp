/*
 * Runs child programs for tests and gives them scratch files, loopback HTTP and polling. Both ways
 * of launching a child share one fork-and-exec step and one status decoder: the blocking way
 * drains pipes until they close and then reaps, while the background way sends output to temporary
 * files and reads them back. Reaping a background child goes through the same polling loop that
 * tests can call themselves. Children and temporary paths are tied to object lifetimes, so
 * destructors kill, reap and delete.
 */
#include "testing/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ostrem_tests {
namespace {

// Starts from this process's own environment and applies the overrides on top. The map keeps one
// entry per name, so an override replaces the inherited value rather than adding a second one.
std::vector<std::string> child_environment(const RunOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Forks and execs with standard input on /dev/null and the two output descriptors given.
pid_t start(const std::vector<std::string>& argv, const RunOptions& options, int out_fd,
            int err_fd) {
  // All strings and pointer arrays are built before fork(), because in a threaded process the
  // child may make only async-signal-safe calls until exec. The arrays borrow from argv and env,
  // which outlive the execve call.
  std::vector<std::string> env = child_environment(options);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // execve does not search PATH, so argv[0] must be a path; a relative one is resolved after the
    // chdir above. Reaching the next line means exec failed, reported as 127, while 126 stands for
    // a failed chdir.
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  return pid;
}

// An exit code of 3 stays 3; death by SIGKILL (9) becomes 128 + 9 = 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Output run(const std::vector<std::string>& argv, const RunOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec drops the child's original pipe descriptors at exec; the dup2 copies on 1 and 2
  // do not inherit the flag and stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = start(argv, options, out_pipe[1], err_pipe[1]);
  // The parent must give up its write ends, or the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  Output result;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  bool killed = false;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The kill is sent once; the loop then goes on draining, so output written before the time-out
    // is kept.
    if (left.count() <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // Sleeps at most a second per round: 60000 ms left waits 1000, 250 ms left waits 250.
    int n = poll(fds, 2, killed ? 1000 : static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll() ignores a negative descriptor and sets its revents to 0, so the finished stream
        // is skipped from here on.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  // Reaped after the pipes are drained: a child blocked on a full pipe could not exit if this came
  // first.
  waitpid(pid, &status, 0);
  result.status = decode_status(status);
  return result;
}

Background::Background(const std::vector<std::string>& argv, const RunOptions& options) {
  char tmpl[] = "/tmp/ostrem-bg-XXXXXX";
  int out_fd = mkstemp(tmpl);
  out_path_ = tmpl;
  char tmpl2[] = "/tmp/ostrem-bg-XXXXXX";
  int err_fd = mkstemp(tmpl2);
  err_path_ = tmpl2;
  pid_ = start(argv, options, out_fd, err_fd);
  close(out_fd);
  close(err_fd);
}

Background::~Background() {
  // A stored result means wait() has already reaped the child, and its pid may since belong to
  // another process.
  if (!result_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove(out_path_, ec);
  std::filesystem::remove(err_path_, ec);
}

std::string Background::out_so_far() const { return read_file(out_path_); }
std::string Background::err_so_far() const { return read_file(err_path_); }

void Background::signal(int sig) const { kill(pid_, sig); }

Output Background::wait(std::chrono::milliseconds timeout) {
  // Later calls return the first result and ignore their time-out, since a child can be reaped
  // just once.
  if (result_) return *result_;
  int status = 0;
  // eventually() stops calling at the first true, so status keeps what the successful waitpid
  // stored.
  bool done = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
  if (!done) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  Output out;
  out.status = decode_status(status);
  out.out = read_file(out_path_);
  out.err = read_file(err_path_);
  result_ = out;
  return out;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ostrem-e2e-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

HttpReply http_exchange(int port, std::string_view request, std::chrono::milliseconds timeout) {
  HttpReply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd p{fd, POLLIN, 0};
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Running out of time ends the reading, not the exchange: whatever has arrived is still
      // parsed below.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[16384];
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) break;
      raw.append(buf, static_cast<size_t>(got));
    }
  }
  ::close(fd);
  const size_t head_end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return reply;
  // The prefix checked above is 9 characters long, so atoi starts at the code and stops at the
  // space after it.
  reply.status = std::atoi(raw.c_str() + 9);
  reply.body = raw.substr(head_end + 4);
  // In "HTTP/1.1 200 OK\r\nHost: x\r\n\r\n" the first header starts at 17 and ends at 24, which is
  // head_end itself; at then becomes 26 and the loop stops.
  size_t at = raw.find("\r\n") + 2;
  while (at < head_end) {
    const size_t end = raw.find("\r\n", at);
    const std::string line = raw.substr(at, end - at);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const size_t v = line.find_first_not_of(' ', colon + 1);
      // A repeated header keeps its last value.
      reply.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    at = end + 2;
  }
  return reply;
}

HttpReply http_get(int port, std::string_view target) {
  return http_exchange(port, "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// The colon check makes the whole name match, so "Vm" does not pick "VmSize". stol skips the
// blanks after the colon and stops before a unit.
long self_status(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  return -1;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (done()) return true;
    // One last check after the deadline, so a condition met during the final sleep still counts.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace ostrem_tests
