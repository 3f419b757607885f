#pragma once
// A blocking loopback HTTP client for the console's tests: one request per connection, the
// whole reply read until the server closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace ostrem_ctl::serve::test_client {

// A connected socket to 127.0.0.1:port with send and receive time-outs, or -1.
inline int connect_to(uint16_t port, int timeout_seconds = 20) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{timeout_seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything the server sends until it closes (bounded by the receive time-out).
inline std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

struct Response {
  std::vector<std::string> head;  // lines without CR LF, status line first
  std::string body;
  std::string header(std::string_view name) const {
    for (const std::string& l : head)
      if (l.starts_with(std::string(name) + ": ")) return l.substr(name.size() + 2);
    return "";
  }
  bool has(std::string_view name) const {
    for (const std::string& l : head)
      if (l.starts_with(std::string(name) + ": ")) return true;
    return false;
  }
  // The status code, or -1 without a status line.
  int status() const {
    if (head.empty() || !head[0].starts_with("HTTP/1.1 ") || head[0].size() < 12) return -1;
    return std::stoi(head[0].substr(9, 3));
  }
};

// The head lines and body of a raw reply; nothing when the head is not complete.
inline Response split(const std::string& raw) {
  Response r;
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::istringstream in(raw.substr(0, end));
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with('\r')) line.pop_back();
    r.head.push_back(line);
  }
  r.body = raw.substr(end + 4);
  return r;
}

// Sends `request` as it stands and returns everything the server answers.
inline std::string exchange(uint16_t port, const std::string& request, int timeout_seconds = 20) {
  const int fd = connect_to(port, timeout_seconds);
  if (fd < 0) return "";
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  std::string out = read_all(fd);
  ::close(fd);
  return out;
}

// One GET with "Host: localhost".
inline Response get(uint16_t port, const std::string& target, int timeout_seconds = 20) {
  return split(exchange(port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n",
                        timeout_seconds));
}

// What the banner of `ostrem-ctl serve --addr 127.0.0.1:0` starts with; the port follows.
inline constexpr std::string_view kBannerPrefix = "Ostrem self-hosted console  http://127.0.0.1:";

// The banner the console writes on its standard error (`fd`): read until it holds `lines` line
// feeds, the descriptor ends or `timeout` passes.
inline std::string read_banner(int fd, long lines, std::chrono::milliseconds timeout) {
  std::string banner;
  const auto t0 = std::chrono::steady_clock::now();
  char buf[512];
  while (std::count(banner.begin(), banner.end(), '\n') < lines &&
         std::chrono::steady_clock::now() - t0 < timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    banner.append(buf, size_t(n));
  }
  return banner;
}

}  // namespace ostrem_ctl::serve::test_client
