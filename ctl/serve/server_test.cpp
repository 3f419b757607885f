#include "ctl/serve/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ctl/serve/page.hpp"
#include "ctl/serve/routes.hpp"
#include "ctl/serve/test_client.hpp"
#include "ctl/serve/views.hpp"
#include "platform/memory_reserve.hpp"
#include "platform/spawn.hpp"
#include "platform/test_python.hpp"
#include "testing/support.hpp"

namespace ostrem_ctl::serve {
namespace {

using namespace std::chrono_literals;

// A receive function over fixed bytes, handing out at most `chunk` bytes per call.
Receive from_bytes(std::string bytes, size_t chunk = 7) {
  auto data = std::make_shared<std::string>(std::move(bytes));
  auto pos = std::make_shared<size_t>(0);
  return [data, pos, chunk](char* buf, size_t n) -> ssize_t {
    const size_t take = std::min({n, chunk, data->size() - *pos});
    std::memcpy(buf, data->data() + *pos, take);
    *pos += take;
    return ssize_t(take);
  };
}

std::optional<Request> parse(std::string bytes) {
  LineReader reader(from_bytes(std::move(bytes)));
  return read_request(reader);
}

TEST(ServeHash, KnownTagAndBlockBoundaries) {
  EXPECT_EQ(etag("ok"), "\"84077af396bbe153\"");
  // Every length up to two blocks past the prefix gives a distinct tag.
  std::set<std::string> seen;
  for (size_t n = 0; n <= 17; ++n) seen.insert(etag(std::string(n, 'a')));
  EXPECT_EQ(seen.size(), 18u);
}

// The tag equals Python's hash() of u64le(len)+body with PYTHONHASHSEED=0 (SipHash-1-3, zero
// keys), and OpenSSL's SIPHASH MAC of the same bytes read as a little-endian number.
TEST(ServeHash, MatchesPythonAndOpenssl) {
  if (std::string why = ostrem_testing::python_lacks({"struct"}); !why.empty()) GTEST_SKIP() << why;
  const std::vector<std::string> bodies = {
      "", "ok", "1234567", "12345678", "123456789", std::string(1000, '\xff'), *embedded_page()};
  const std::string dir = testing::TempDir();
  std::string files;
  for (size_t i = 0; i < bodies.size(); ++i) {
    const std::string f = dir + "/etag_body_" + std::to_string(i);
    std::ofstream(f, std::ios::binary) << bodies[i];
    files += " " + f;
  }
  const std::string script = dir + "/etag.py";
  std::ofstream(script)
      << "import struct, sys\n"
         "for f in sys.argv[1:]:\n"
         "    b = open(f, 'rb').read()\n"
         "    print('%016x' % (hash(struct.pack('<Q', len(b)) + b) & (2**64-1)))\n";
  const std::string cmd =
      std::string("PYTHONHASHSEED=0 ") + ostrem_testing::kPython + " " + script + files;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[64];
  for (const std::string& b : bodies) {
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    EXPECT_EQ("\"" + std::string(line, 16) + "\"", etag(b)) << b.size();
  }
  pclose(p);

  if (std::system("openssl version >/dev/null 2>&1") != 0) return;
  for (size_t i = 0; i < bodies.size(); ++i) {
    const std::string f = dir + "/etag_in_" + std::to_string(i);
    const uint64_t n = bodies[i].size();
    std::ofstream(f, std::ios::binary)
        << std::string(reinterpret_cast<const char*>(&n), 8) << bodies[i];
    const std::string mac =
        "openssl mac -macopt hexkey:00000000000000000000000000000000 -macopt size:8 "
        "-macopt c-rounds:1 -macopt d-rounds:3 -in " +
        f + " SIPHASH 2>/dev/null";
    FILE* m = popen(mac.c_str(), "r");
    ASSERT_NE(m, nullptr);
    char out[64] = {};
    const bool got = fgets(out, sizeof out, m) != nullptr;
    pclose(m);
    if (!got || std::strlen(out) < 16) GTEST_SKIP() << "openssl mac SIPHASH not available";
    std::string reversed;
    for (int k = 7; k >= 0; --k) reversed += std::string(out + 2 * k, 2);
    for (char& c : reversed) c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ("\"" + reversed + "\"", etag(bodies[i])) << bodies[i].size();
  }
}

TEST(ServeParts, PortsAndIpv4) {
  struct Case {
    std::string_view text;
    bool port, ipv4;
  };
  const Case cases[] = {
      {"", true, false},           {":", false, false},         {":8750", true, false},
      {":99999", true, false},     {":123456", false, false},   {":x", false, false},
      {"127.0.0.1", false, true},  {"127.1", false, false},     {"127.0.0.01", false, false},
      {"256.0.0.1", false, false}, {"1.2.3.4.5", false, false}, {"1..2.3", false, false},
      {"0.0.0.0", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_port(c.text), c.port) << c.text;
    EXPECT_EQ(ipv4_literal(c.text), c.ipv4) << c.text;
  }
}

TEST(ServeParts, HostCheck) {
  const std::vector<std::string> allow = {"evil.example", "proxy.example:443"};
  struct Case {
    std::string_view host;
    bool pass;
  };
  const Case cases[] = {
      {"localhost", true},
      {"localhost:8750", true},
      {"127.0.0.1:8750", true},
      {"[::1]:8750", true},
      {"[::1]", true},
      {"[::1]:x", false},
      {"[fe80::1%1]", false},
      {"[::1", false},
      {"127.1", false},
      {"127.0.0.01", false},
      {"name:", false},
      {"h:123456", false},
      {"foreign.example", false},
      {"evil.example", true},
      {"evil.example:99", true},
      {"proxy.example:443", true},
      {"proxy.example:80", false},
      {"", false},
      {":8750", false},
  };
  for (const Case& c : cases) EXPECT_EQ(host_allowed(c.host, allow), c.pass) << c.host;
  EXPECT_FALSE(host_allowed("evil.example", {}));
}

TEST(ServeParts, IfNoneMatchForms) {
  const std::string tag = "\"0123456789abcdef\"";
  struct Case {
    std::string_view value;
    bool match;
  };
  const Case cases[] = {
      {"\"0123456789abcdef\"", true},
      {"*", true},
      {"W/\"0123456789abcdef\"", true},
      {"W/W/\"0123456789abcdef\"", true},
      {"\"x\", \"0123456789abcdef\" ", true},
      {" \"x\" , * ", true},
      {"\"0123456789ABCDEF\"", false},
      {"0123456789abcdef", false},
      {"", false},
      {"\"x\",", false},
  };
  for (const Case& c : cases) EXPECT_EQ(etag_matches(c.value, tag), c.match) << c.value;
}

TEST(ServeParts, ParamAndPercentDecode) {
  EXPECT_EQ(param("a=1&ab=2&b=3", "ab"), "2");
  EXPECT_EQ(param("ab=2&a=1&a=4", "a"), "1");
  EXPECT_EQ(param("a&a=", "a"), "");
  EXPECT_EQ(param("A=1", "a"), std::nullopt);
  EXPECT_EQ(param("%61=1", "a"), std::nullopt);
  EXPECT_EQ(percent_decode("a+b%2Fc%2fd%zz%4%"), "a b/c/d%zz%4%");
  EXPECT_EQ(percent_decode("%00%ff"), std::string("\0\xff", 2));
}

TEST(ServeParts, HeavySlots) {
  auto heavy = std::make_shared<std::atomic<int>>(0);
  auto a = search_slot(heavy);
  auto b = search_slot(heavy);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(search_slot(heavy));
  EXPECT_EQ(heavy->load(), 2);
  a.reset();
  EXPECT_TRUE(search_slot(heavy));
  EXPECT_EQ(heavy->load(), 1);  // the temporary slot above was dropped again
}

TEST(ServeReader, RequestTable) {
  const std::string target40960 = "/" + std::string(40959, 'a');
  struct Case {
    std::string name;
    std::string bytes;
    bool ok;
    std::string target = "/";
  };
  const std::vector<Case> cases = {
      {"minimal", "GET / HTTP/1.1\r\n\r\n", true},
      {"bare LF", "GET /x HTTP/1.1\nHost: a\n\n", true, "/x"},
      {"no version", "GET /\r\n\r\n", true},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", false},
      {"one piece", "GET\r\n\r\n", false},
      {"relative target", "GET x HTTP/1.1\r\n\r\n", false},
      {"asterisk", "OPTIONS * HTTP/1.1\r\n\r\n", false},
      {"target 40960", "GET " + target40960 + " HTTP/1.1\r\n\r\n", true, target40960},
      {"target 40961", "GET " + target40960 + "a HTTP/1.1\r\n\r\n", false},
      {"line at cap without LF", "GET /" + std::string(41019, 'a'), false},
      {"line over cap", "GET /" + std::string(41030, 'a') + "\r\n\r\n", false},
      {"headers end missing", "GET / HTTP/1.1\r\nA: b\r\n", false},
      {"empty", "", false},
      {"headers 8190", "GET / HTTP/1.1\r\nA: " + std::string(8185, 'x') + "\r\n\r\n", true},
      // With 8191 bytes counted only one byte is left for the blank line: a bare LF.
      {"headers 8191, LF end", "GET / HTTP/1.1\r\nA: " + std::string(8186, 'x') + "\r\n\n", true},
      {"headers 8191, CRLF end", "GET / HTTP/1.1\r\nA: " + std::string(8186, 'x') + "\r\n\r\n",
       false},
      {"headers 8192", "GET / HTTP/1.1\r\nA: " + std::string(8187, 'x') + "\r\n\r\n", false},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", false},
      {"empty name", "GET / HTTP/1.1\r\n: a\r\n\r\n", false},
      {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", false},
      {"control in name", "GET / HTTP/1.1\r\nA\x01: b\r\n\r\n", false},
      {"duplicate host", "GET / HTTP/1.1\r\nHost: a\r\nhOST: a\r\n\r\n", false},
      {"invalid UTF-8 header", "GET / HTTP/1.1\r\nX: \xff\r\n\r\n", false},
      {"invalid UTF-8 line", "GET /\xc0 HTTP/1.1\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    auto r = parse(c.bytes);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r && c.ok) {
      EXPECT_EQ(r->target, c.target) << c.name;
    }
  }
}

TEST(ServeReader, HostAndIfNoneMatchValues) {
  auto r = parse(
      "HEAD /a?b=c HTTP/1.1\r\nHOST:  LocalHost:8750 \r\nIf-None-Match: \"a\"\r\n"
      "if-none-match:  W/\"B\" \r\nX-Other: y\r\n\r\nbody ignored");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "HEAD");
  EXPECT_EQ(r->target, "/a?b=c");
  EXPECT_EQ(r->host, "localhost:8750");
  EXPECT_EQ(r->if_none_match, "W/\"B\"");
  EXPECT_EQ(parse("GET / HTTP/1.1\r\n\r\n")->host, std::nullopt);
}

TEST(ServeReader, CappedLineKeepsTheRest) {
  LineReader reader(from_bytes("abcdef\nxy\n", 3));
  EXPECT_EQ(reader.read_line_capped(4), "abcd");
  EXPECT_EQ(reader.read_line_capped(100), "ef\n");
  EXPECT_EQ(reader.read_line_capped(0), std::nullopt);
  EXPECT_EQ(reader.read_line_capped(100), "xy\n");
  EXPECT_EQ(reader.read_line_capped(100), std::nullopt);  // end of stream
  LineReader failing([](char*, size_t) -> ssize_t {
    errno = ETIMEDOUT;
    return -1;
  });
  EXPECT_EQ(failing.read_line_capped(10), std::nullopt);
}

constexpr std::string_view kSecurity =
    "Connection: close\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; script-src "
    "'unsafe-inline'; connect-src 'self'; base-uri 'none'; form-action 'none'\r\n"
    "Cache-Control: no-store\r\n";

TEST(ServeHead, ExactBytes) {
  Reply ok = finish(Reply::with_body(200, kText, "ok"), std::nullopt);
  EXPECT_EQ(reply_head(ok), std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8"
                                        "\r\nContent-Length: 2\r\n") +
                                std::string(kSecurity) + "ETag: \"84077af396bbe153\"\r\n\r\n");
  Reply hit = finish(Reply::with_body(200, kText, "ok"), "W/\"84077af396bbe153\"");
  EXPECT_EQ(hit.status, 304);
  EXPECT_TRUE(hit.body_view().empty());
  EXPECT_EQ(
      reply_head(hit),
      std::string("HTTP/1.1 304 Not Modified\r\nContent-Type: text/plain; charset=utf-8\r\n") +
          std::string(kSecurity) + "ETag: \"84077af396bbe153\"\r\n\r\n");
  Reply busy = finish(Reply::error(429, "server busy; retry shortly"), "*");
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(reply_head(busy) + std::string(busy.body_view()),
            std::string("HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json; "
                        "charset=utf-8\r\nContent-Length: 38\r\n") +
                std::string(kSecurity) +
                "Retry-After: 1\r\n\r\n{\"error\":\"server busy; retry shortly\"}");
  EXPECT_EQ(reason(503), "Service Unavailable");
  EXPECT_EQ(reason(500), "Internal Server Error");
  EXPECT_EQ(reason(418), "Internal Server Error");
}

// The page compiled into the program is page.html byte for byte, and "/" serves that copy.
TEST(ServeRoutes, PageIsTheHtmlFile) {
  std::ifstream in(std::string(OSTREM_SOURCE_DIR) + "/ctl/serve/page.html", std::ios::binary);
  ASSERT_TRUE(in);
  std::ostringstream file;
  file << in.rdbuf();
  EXPECT_EQ(page_html(), file.str());
  Routes routes;
  const Reply r = respond(Request{"GET", "/?x", std::nullopt, std::nullopt}, routes);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, kHtml);
  EXPECT_EQ(r.body_view(), file.str());
}

TEST(ServeRoutes, StatusAndMessages) {
  Routes routes;
  routes.views = std::make_shared<ViewState>();
  routes.data = testing::TempDir() + "/no-such-data";
  routes.allow_hosts =
      std::make_shared<std::vector<std::string>>(std::vector<std::string>{"a.example"});
  struct Case {
    std::string method, target;
    std::optional<std::string> host;
    uint16_t status;
    std::string body;  // checked when not empty
  };
  const std::vector<Case> cases = {
      {"GET", "/healthz", std::nullopt, 200, "ok"},
      {"HEAD", "/healthz?x=1", "localhost", 200, "ok"},
      {"GET", "/healthz/", std::nullopt, 404, "{\"error\":\"not found\"}"},
      {"GET", "/api/Status", std::nullopt, 404, "{\"error\":\"not found\"}"},
      {"GET", "/api/fleet", std::nullopt, 404, "{\"error\":\"not a fleet\"}"},
      {"GET", "/api/fleet/summary", std::nullopt, 404, "{\"error\":\"not a fleet\"}"},
      {"GET", "/nowhere", "foreign.example", 403,
       "{\"error\":\"host not allowed (pass --allow-host)\"}"},
      {"POST", "/", "foreign.example", 403, ""},
      {"GET", "/healthz", "a.example", 200, "ok"},
      {"OPTIONS", "/nowhere", std::nullopt, 204, ""},
      {"get", "/healthz", std::nullopt, 405, "{\"error\":\"method not allowed\"}"},
      {"POST", "/healthz", std::nullopt, 405, "{\"error\":\"method not allowed\"}"},
      {"GET", "/", std::nullopt, 200, *embedded_page()},
  };
  for (const Case& c : cases) {
    Reply r = respond(Request{c.method, c.target, c.host, std::nullopt}, routes);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body_view(), c.body) << c.target;
    }
    const bool allow_line = c.status == 204 || c.status == 405;
    EXPECT_EQ(r.extra.find("Allow: GET, HEAD, OPTIONS\r\n") != std::string::npos, allow_line)
        << c.target;
  }
  Reply status = respond(Request{"GET", "/api/status", std::nullopt, std::nullopt}, routes);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.content_type, kJson);
  EXPECT_TRUE(status.body_view().starts_with("{\"data_dir\":")) << status.body_view();
}

// ---- Real sockets on loopback ----

using test_client::connect_to;
using test_client::read_all;
using test_client::Response;
using test_client::split;

class ServeLive : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto l = bind_listener("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().one_line();
    ASSERT_TRUE(l->shown.starts_with("127.0.0.1:")) << l->shown;
    port_ = uint16_t(std::stoi(l->shown.substr(10)));
    listener_ = new ostrem_platform::UniqueFd(std::move(l->fd));
    routes_.data = testing::TempDir() + "/serve-live-data";
    routes_.views = std::make_shared<ViewState>();
    routes_.allow_hosts =
        std::make_shared<std::vector<std::string>>(std::vector<std::string>{"evil.example"});
    live_ = std::make_shared<std::atomic<int>>(0);
    thread_ =
        new std::thread([] { accept_loop(listener_->get(), routes_, Timings{}, live_, &stop_); });
    // Ready once it answers: the handler threads are made before the first accept, so the
    // tests count the process's threads with them.
    for (int i = 0; i < 200; ++i) {
      if (exchange("GET /healthz HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK")) break;
      std::this_thread::sleep_for(50ms);
    }
  }
  static void TearDownTestSuite() {
    stop_ = true;
    const int fd = connect_to(port_);
    if (fd >= 0) ::close(fd);
    thread_->join();
    delete thread_;
    delete listener_;
  }

  static std::string exchange(const std::string& request) {
    return test_client::exchange(port_, request);
  }

  static inline uint16_t port_ = 0;
  static inline ostrem_platform::UniqueFd* listener_ = nullptr;
  static inline Routes routes_;
  static inline std::shared_ptr<std::atomic<int>> live_;
  static inline std::atomic<bool> stop_{false};
  static inline std::thread* thread_ = nullptr;
};

TEST_F(ServeLive, HeadLinesInOrderOnEveryStatus) {
  struct Case {
    std::string request;
    std::string status_line;
    std::vector<std::string> extra;  // names after the fixed lines, in order
    bool length;
  };
  const std::vector<Case> cases = {
      {"GET /healthz HTTP/1.1\r\nHost: localhost:8750\r\n\r\n", "HTTP/1.1 200 OK", {"ETag"}, true},
      {"OPTIONS /x HTTP/1.1\r\n\r\n", "HTTP/1.1 204 No Content", {"Allow"}, false},
      {"GET /healthz HTTP/1.1\r\nIf-None-Match: *\r\n\r\n",
       "HTTP/1.1 304 Not Modified",
       {"ETag"},
       false},
      {"GET  / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", {}, true},
      {"GET / HTTP/1.1\r\nHost: foreign.example\r\n\r\n", "HTTP/1.1 403 Forbidden", {}, true},
      {"GET /api/Status HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", {}, true},
      {"DELETE / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", {"Allow"}, true},
  };
  for (const Case& c : cases) {
    Response r = split(exchange(c.request));
    ASSERT_FALSE(r.head.empty()) << c.request;
    EXPECT_EQ(r.head[0], c.status_line);
    std::vector<std::string> names;
    for (size_t i = 1; i < r.head.size(); ++i)
      names.push_back(r.head[i].substr(0, r.head[i].find(':')));
    std::vector<std::string> want = {"Content-Type"};
    if (c.length) want.push_back("Content-Length");
    for (const char* n : {"Connection", "X-Content-Type-Options", "X-Frame-Options",
                          "Referrer-Policy", "Content-Security-Policy", "Cache-Control"})
      want.push_back(n);
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(names, want) << c.request;
    if (c.length) {
      EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    } else {
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST_F(ServeLive, HostCasesOverTheWire) {
  struct Case {
    std::string host_lines;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"", "200"},
      {"Host: localhost\r\n", "200"},
      {"Host: localhost:8750\r\n", "200"},
      {"Host: [::1]:8750\r\n", "200"},
      {"Host: 127.1\r\n", "403"},
      {"Host: foreign.example\r\n", "403"},
      {"Host: Evil.Example:8750\r\n", "200"},
      {"Host: localhost\r\nHost: localhost\r\n", "400"},
  };
  for (const Case& c : cases) {
    Response r = split(exchange("GET /healthz HTTP/1.1\r\n" + c.host_lines + "\r\n"));
    ASSERT_FALSE(r.head.empty()) << c.host_lines;
    EXPECT_EQ(r.head[0].substr(9, 3), c.status) << c.host_lines;
  }
}

TEST_F(ServeLive, TargetLengthHeadAndConditional) {
  const std::string t40960 = "/" + std::string(40959, 'a');
  EXPECT_EQ(split(exchange("GET " + t40960 + " HTTP/1.1\r\n\r\n")).head.at(0),
            "HTTP/1.1 404 Not Found");
  EXPECT_EQ(split(exchange("GET " + t40960 + "a HTTP/1.1\r\n\r\n")).head.at(0),
            "HTTP/1.1 400 Bad Request");

  Response page = split(exchange("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(page.head.at(0), "HTTP/1.1 200 OK");
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("ETag"), etag(page.body));
  Response head = split(exchange("HEAD / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(head.header("Content-Length"), std::to_string(page.body.size()));
  EXPECT_EQ(head.header("ETag"), page.header("ETag"));
  EXPECT_EQ(head.body, "");

  const std::string tag = page.header("ETag");
  for (const std::string& inm : {tag, std::string("*"), "W/" + tag, "\"zz\", " + tag}) {
    Response r = split(exchange("GET / HTTP/1.1\r\nIf-None-Match: " + inm + "\r\n\r\n"));
    EXPECT_EQ(r.head.at(0), "HTTP/1.1 304 Not Modified") << inm;
    EXPECT_FALSE(r.has("Content-Length")) << inm;
    EXPECT_EQ(r.header("ETag"), tag);
    EXPECT_EQ(r.body, "");
  }
  // The last If-None-Match counts.
  Response last = split(
      exchange("GET / HTTP/1.1\r\nIf-None-Match: " + tag + "\r\nIf-None-Match: \"zz\"\r\n\r\n"));
  EXPECT_EQ(last.head.at(0), "HTTP/1.1 200 OK");

  Response status = split(exchange("GET /api/status HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(status.head.at(0), "HTTP/1.1 200 OK");
  EXPECT_EQ(status.header("ETag"), etag(status.body));
  EXPECT_EQ(status.header("Content-Type"), "application/json; charset=utf-8");
}

// A refusal reaches a client that is still sending: the server stops sending, then drains.
TEST_F(ServeLive, RefusalSurvivesUnreadInput) {
  const std::string body(1 << 20, 'x');
  Response post =
      split(exchange("POST /healthz HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body));
  ASSERT_FALSE(post.head.empty());
  EXPECT_EQ(post.head[0], "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(post.body, "{\"error\":\"method not allowed\"}");
  Response longline = split(exchange("GET /" + std::string(65536, 'a') + " HTTP/1.1\r\n\r\n"));
  ASSERT_FALSE(longline.head.empty());
  EXPECT_EQ(longline.head[0], "HTTP/1.1 400 Bad Request");
  Response headers =
      split(exchange("GET / HTTP/1.1\r\nX: " + std::string(9 * 1024, 'h') + "\r\n\r\n"));
  ASSERT_FALSE(headers.head.empty());
  EXPECT_EQ(headers.head[0], "HTTP/1.1 400 Bad Request");
}

int thread_count() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// Real timings: a silent client gets 400 after the 3 s header deadline; with 70 idle clients at
// most 64 are served, the rest are closed without a reply, and the server answers again after.
TEST_F(ServeLive, SilentClientsAndConnectionCap) {
  const int threads_before = thread_count();
  std::vector<int> fds;
  for (int i = 0; i < 70; ++i) {
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  const auto t0 = Clock::now();
  int served = 0, dropped = 0;
  for (int fd : fds) {
    const std::string got = read_all(fd);
    if (got.empty())
      ++dropped;
    else if (got.starts_with("HTTP/1.1 400 Bad Request\r\n"))
      ++served;
    ::close(fd);
  }
  EXPECT_GE(Clock::now() - t0, 2500ms);  // the deadline, not an early cut
  EXPECT_EQ(served + dropped, 70);
  EXPECT_LE(served, 64);
  EXPECT_GE(dropped, 6);

  bool answered = false;
  for (int i = 0; i < 100 && !answered; ++i) {
    answered = exchange("GET /healthz HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK");
    if (!answered) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(answered);
  for (int i = 0; i < 200 && (live_->load() != 0 || thread_count() > threads_before); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(live_->load(), 0);
  EXPECT_LE(thread_count(), threads_before);
}

}  // namespace
}  // namespace ostrem_ctl::serve

namespace ostrem_ctl::serve {
namespace {

// A client that drips one byte at a time never finishes its head: the header deadline counts
// from accept, so each byte arriving in time does not extend it.
TEST(ServeDeadline, DrippingClientIsCut) {
  auto l = bind_listener("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().one_line();
  const uint16_t port = uint16_t(std::stoi(l->shown.substr(10)));
  Routes routes;
  auto live = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> stop{false};
  Timings fast;
  fast.header = 800ms;
  fast.response = 3000ms;
  fast.io_timeout = 500ms;
  std::thread server([&] { accept_loop(l->fd.get(), routes, fast, live, &stop); });

  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  const auto t0 = Clock::now();
  const std::string request = "GET /healthz HTTP/1.1\r\nX: 1\r\n\r\n";
  for (char c : request) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) break;  // the reply is there
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
    if (Clock::now() - t0 > 5s) break;
    std::this_thread::sleep_for(150ms);
  }
  const std::string got = read_all(fd);
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;

  stop = true;
  const int wake = connect_to(port);
  if (wake >= 0) ::close(wake);
  server.join();
  for (int i = 0; i < 100 && live->load() != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(live->load(), 0);
}

}  // namespace
}  // namespace ostrem_ctl::serve

namespace ostrem_ctl::serve {
namespace {

ostrem_platform::SpawnOptions spawn_options(const std::string& prog,
                                            std::vector<std::string> args) {
  ostrem_platform::SpawnOptions o;
  o.program = prog;
  o.args = std::move(args);
  o.stderr_mode = ostrem_platform::Stdio::Pipe;
  return o;
}

// The real program: banner on standard error with the bound address, then it serves; a bad
// address fails with "bind {}".
TEST(ServeProgram, BannerThenServes) {
  const std::string prog = std::string(OSTREM_BINARY_DIR) + "/ctl/ostrem-ctl";
  const std::string data = testing::TempDir() + "/serve-program-data";
  auto child = ostrem_platform::ChildProcess::spawn(
      spawn_options(prog, {"serve", "--data", data, "--addr", "127.0.0.1:0"}));
  ASSERT_TRUE(child) << child.error().one_line();
  const std::string banner = test_client::read_banner(child->stderr_pipe().get(), 2, 20s);
  ASSERT_TRUE(banner.starts_with(test_client::kBannerPrefix)) << banner;
  const uint16_t port = uint16_t(std::stoi(banner.substr(test_client::kBannerPrefix.size())));
  EXPECT_NE(banner.find("  (data " + data +
                        ")\nRead-only operator view. Localhost bind by "
                        "default; front remote/multi-host access with a TLS/mTLS reverse "
                        "proxy.\n"),
            std::string::npos)
      << banner;
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  const std::string req = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  const std::string got = read_all(fd);
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nok")) << got;
  (void)child->terminate(2000ms);

  auto bad = ostrem_platform::ChildProcess::spawn(
      spawn_options(prog, {"serve", "--data", data, "--addr", "127.0.0.1:99999"}));
  ASSERT_TRUE(bad);
  std::string err;
  char buf[512];
  for (ssize_t n; (n = ::read(bad->stderr_pipe().get(), buf, sizeof buf)) > 0;)
    err.append(buf, size_t(n));
  auto st = bad->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code(), 1);
  EXPECT_TRUE(err.starts_with("Error: bind 127.0.0.1:99999\n")) << err;
}

}  // namespace
}  // namespace ostrem_ctl::serve

namespace ostrem_ctl::serve {
namespace {

using namespace std::chrono_literals;

// An accept loop on an ephemeral loopback port with the given timings and seams, stopped (and
// its handlers joined) at the end of the scope.
class LoopServer {
 public:
  explicit LoopServer(Timings t = {}, LoopSeams seams = {}) : seams_(std::move(seams)) {
    auto l = bind_listener("127.0.0.1:0");
    if (!l) std::abort();
    port_ = uint16_t(std::stoi(l->shown.substr(10)));
    fd_ = std::move(l->fd);
    routes_.data = testing::TempDir() + "/serve-loop-data";
    routes_.views = std::make_shared<ViewState>();
    thread_ = std::thread([this, t] { accept_loop(fd_.get(), routes_, t, live_, &stop_, seams_); });
  }
  ~LoopServer() {
    stop_ = true;
    const int fd = test_client::connect_to(port_);
    if (fd >= 0) ::close(fd);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  int live() const { return live_->load(); }
  // Waits (bounded) until no connection is live.
  bool quiet() const {
    for (int i = 0; i < 400 && live_->load() != 0; ++i) std::this_thread::sleep_for(25ms);
    return live_->load() == 0;
  }
  std::string healthz() const {
    return test_client::exchange(port_, "GET /healthz HTTP/1.1\r\n\r\n");
  }

 private:
  LoopSeams seams_;
  Routes routes_;
  ostrem_platform::UniqueFd fd_;
  uint16_t port_ = 0;
  std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Opens kMaxConnections silent connections, waits until all are live, runs `while_live`, then
// counts those answered (each with 400, having sent nothing).
int all_live_then_answered(const LoopServer& server, const std::function<void()>& while_live = {}) {
  std::vector<int> fds;
  for (int i = 0; i < kMaxConnections; ++i) fds.push_back(test_client::connect_to(server.port()));
  EXPECT_TRUE(ostrem_tests::eventually([&] { return server.live() == kMaxConnections; }));
  if (while_live) while_live();
  int answered = 0;
  for (int fd : fds) {
    answered += test_client::read_all(fd).starts_with("HTTP/1.1 400 Bad Request\r\n");
    ::close(fd);
  }
  return answered;
}

// The handler threads are made once: neither many connections one after another nor 64 at
// once start a thread, and each connection is still served.
TEST(ServePool, HandlersAreMadeOnce) {
  LoopServer server;
  ASSERT_TRUE(server.healthz().starts_with("HTTP/1.1 200 OK"));
  const int threads = thread_count();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(server.healthz().starts_with("HTTP/1.1 200 OK")) << i;
  EXPECT_EQ(thread_count(), threads);

  EXPECT_EQ(all_live_then_answered(
                server, [&] { EXPECT_EQ(thread_count(), threads) << "with 64 connections live"; }),
            kMaxConnections);
  EXPECT_TRUE(server.quiet());
  EXPECT_EQ(thread_count(), threads);
}

// The shortages a test makes are forgotten before and after it.
struct ForgetShortages {
  ForgetShortages() { ostrem_platform::memory_reserve::testing::forget_shortages(); }
  ~ForgetShortages() { ostrem_platform::memory_reserve::testing::forget_shortages(); }
};

// After a memory shortage, idle handler threads leave, and their stacks are unmapped before
// the next connection takes any memory, so what a load took under an address-space limit is
// given back; threads are made again as connections come, 64 live ones included.
TEST(ServePool, AfterAShortageIdleHandlersLeaveAndGiveTheirStacksBack) {
  namespace reserve = ostrem_platform::memory_reserve;
  const ForgetShortages forget;
  Timings t;
  t.idle_handler = 50ms;
  LoopServer server(t);
  ASSERT_TRUE(server.healthz().starts_with("HTTP/1.1 200 OK"));
  const long threads = ostrem_tests::self_status("Threads");
  // Idle for many times the idle time (and for more than the longer wait of a handler while
  // memory is not short): none leaves.
  std::this_thread::sleep_for(t.idle_handler * 30);
  EXPECT_EQ(ostrem_tests::self_status("Threads"), threads) << "left while memory was not short";

  reserve::note_shortage();
  ASSERT_TRUE(ostrem_tests::eventually([&] {
    return ostrem_tests::self_status("Threads") <= threads - kMaxConnections;
  })) << ostrem_tests::self_status("Threads")
      << " threads, " << threads << " before";
  const long mapped = ostrem_tests::self_status("VmSize");
  ASSERT_TRUE(server.healthz().starts_with("HTTP/1.1 200 OK"));
  // 64 stacks of 256 KiB: at least half of them are gone from the address space.
  EXPECT_GE(mapped - ostrem_tests::self_status("VmSize"),
            long(kMaxConnections / 2 * kThreadStack / 1024));

  EXPECT_EQ(all_live_then_answered(server), kMaxConnections);
  EXPECT_TRUE(server.quiet());
}

// Threads of the accept loop beside its handlers: its own, and the one that answers requests
// whose handler is still at work as their exchange ends.
constexpr long kLoopThreads = 2;

// A handler thread that cannot be started is a shortage like a failed allocation: the accept
// loop goes on with the threads it has, and those idle leave; connections are still answered.
TEST(ServePool, AHandlerThatCannotBeStartedIsAShortage) {
  namespace reserve = ostrem_platform::memory_reserve;
  const ForgetShortages forget;
  const long threads = ostrem_tests::self_status("Threads");
  auto started = std::make_shared<std::atomic<int>>(0);
  LoopSeams seams;
  // The 17th start fails, as a stack that finds no address space would.
  seams.may_start = [started] { return started->fetch_add(1) != 16; };
  Timings t;
  t.idle_handler = 50ms;
  LoopServer server(t, seams);
  ASSERT_TRUE(server.healthz().starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(reserve::short_within(std::chrono::seconds(60)));
  // The 16 made before the failure leave once idle (the accept loop's threads stay).
  EXPECT_TRUE(ostrem_tests::eventually([&] {
    return ostrem_tests::self_status("Threads") <= threads + kLoopThreads;
  })) << ostrem_tests::self_status("Threads")
      << " threads, " << threads << " before the server";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(server.healthz().starts_with("HTTP/1.1 200 OK")) << i;
  EXPECT_TRUE(server.quiet());
}

// While memory is short, a handler done with its connection leaves at once when none is
// waiting, however long its idle time: a client asking one request after another would
// otherwise keep the idle ones waking in turn, their stacks taken. Each is still answered.
TEST(ServePool, WhileMemoryIsShortAHandlerDoneWithItsConnectionLeaves) {
  const ForgetShortages forget;
  const long threads = ostrem_tests::self_status("Threads");
  auto started = std::make_shared<std::atomic<int>>(0);
  LoopSeams seams;
  // The 5th start fails: 4 handlers, and memory short.
  seams.may_start = [started] { return started->fetch_add(1) != 4; };
  Timings t;
  t.idle_handler = std::chrono::hours(1);  // none leaves for being idle
  LoopServer server(t, seams);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(server.healthz().starts_with("HTTP/1.1 200 OK")) << i;
    ASSERT_TRUE(server.quiet());
    // The accept loop's threads and the handlers that answered nothing yet.
    const long left = threads + kLoopThreads + std::max(0, 3 - i);
    EXPECT_TRUE(
        ostrem_tests::eventually([&] { return ostrem_tests::self_status("Threads") <= left; }, 5s))
        << i << ": " << ostrem_tests::self_status("Threads") << " threads, " << threads
        << " before the server";
  }
}

// The handlers are all made before the first accept only where the address space has room for
// them and a heap beside: under a tighter limit 64 stacks would take what a request needs, so
// threads are made as connections come, and 64 live connections are still answered.
TEST(ServePool, UnderATightAddressSpaceLimitHandlersAreMadeAsConnectionsCome) {
  struct Case {
    std::optional<size_t> room;
    bool made_before;
  };
  const Case cases[] = {{std::nullopt, true}, {kPoolRoom, true}, {kPoolRoom - 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room ? std::to_string(*c.room) : "no limit");
    const long threads = ostrem_tests::self_status("Threads");
    LoopSeams seams;
    seams.address_room = [room = c.room] { return room; };
    LoopServer server(Timings{}, seams);
    ASSERT_TRUE(server.healthz().starts_with("HTTP/1.1 200 OK"));
    // The accept loop's threads, and the handlers made before the first accept or the one the
    // first connection needed.
    const long made = ostrem_tests::self_status("Threads") - threads - kLoopThreads;
    if (c.made_before) {
      EXPECT_EQ(made, kMaxConnections);
    } else {
      EXPECT_EQ(made, 1);
      EXPECT_EQ(all_live_then_answered(server), kMaxConnections);
    }
    EXPECT_TRUE(server.quiet());
  }
}

// The room is the soft address-space limit less what the process maps: none without a limit,
// about what was left when one is set.
TEST(ServePool, AddressSpaceRoomUnderTheSoftLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
  if (saved.rlim_cur != RLIM_INFINITY) GTEST_SKIP() << "runs under an address-space limit";
  EXPECT_EQ(address_space_room(), std::nullopt);
  const size_t mapped = size_t(ostrem_tests::self_status("VmSize")) * 1024;
  constexpr size_t kLeft = size_t{1} << 30;
  rlimit tight = saved;
  tight.rlim_cur = mapped + kLeft;
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
  const std::optional<size_t> room = address_space_room();
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
  ASSERT_TRUE(room.has_value());
  // What the process mapped in between (a sanitizer's own mappings) is a few MiB at most.
  EXPECT_LE(*room, kLeft);
  EXPECT_GE(*room, kLeft - (size_t{64} << 20));
}

// One "/healthz" with "Connection: close" as a load generator makes it: the reply is read as
// far as its Content-Length says, then the client closes. The body, or what went wrong.
std::string close_after_reply(uint16_t port) {
  const int fd = test_client::connect_to(port);
  if (fd < 0) return "no connection";
  const std::string req = "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  std::string got;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
    char buf[4096];
    for (;;) {
      const size_t end = got.find("\r\n\r\n");
      const size_t at = got.find("Content-Length: ");
      if (end != std::string::npos && at != std::string::npos &&
          got.size() >= end + 4 + std::stoul(got.substr(at + 16)))
        break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
  }
  ::close(fd);
  if (got.empty()) return "closed without a reply";
  if (!got.starts_with("HTTP/1.1 200 OK\r\n")) return got;
  return got.substr(got.find("\r\n\r\n") + 4);
}

// 32 clients asking one request after another with "Connection: close", while every handler
// is slow to be scheduled again once its reply is sent: an answered connection no longer
// counts, so none is closed at the cap for want of a handler seeing its client's close, and
// every request is answered.
TEST(ServePool, AnsweredConnectionsLeaveTheCap) {
  auto at_cap = std::make_shared<std::atomic<int>>(0);
  LoopSeams seams;
  seams.after_reply = [] { std::this_thread::sleep_for(40ms); };
  seams.at_full = [at_cap] { at_cap->fetch_add(1); };
  LoopServer server({}, seams);
  constexpr int kClients = 32;
  constexpr int kEach = 8;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&] {
      for (int k = 0; k < kEach; ++k) answered += close_after_reply(server.port()) == "ok";
    });
  for (std::thread& c : clients) c.join();
  EXPECT_EQ(at_cap->load(), 0) << "connections closed at the cap";
  EXPECT_EQ(answered.load(), kClients * kEach);
  EXPECT_TRUE(server.quiet());
}

// An exception on the accept loop or in a handler drops that connection only: the client sees
// it closed without a reply, the failure is reported once, the live count drops back and the
// next connection is served.
TEST(ServeFaults, ExceptionDropsOnlyItsConnection) {
  struct Case {
    std::string name;
    bool in_handler;
    std::function<void()> fault;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"accept loop", false, [] { throw std::bad_alloc(); },
       "console: accepting a connection failed (std::bad_alloc); dropping connection\n"},
      {"handler", true, [] { throw std::bad_alloc(); },
       "console: request failed (std::bad_alloc); dropping connection\n"},
      {"handler, not an exception class", true, [] { throw 7; },
       "console: request failed (unknown exception); dropping connection\n"},
  };
  for (const Case& c : cases) {
    auto faults = std::make_shared<std::atomic<int>>(1);  // the first call fails
    auto seam = [faults, fault = c.fault] {
      if (faults->fetch_sub(1) > 0) fault();
    };
    LoopSeams seams;
    (c.in_handler ? seams.at_handle : seams.at_handoff) = seam;
    LoopServer server({}, seams);
    testing::internal::CaptureStderr();
    const std::string dropped = server.healthz();
    const bool quiet = server.quiet();
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(dropped, "") << c.name;
    EXPECT_TRUE(quiet) << c.name;
    EXPECT_EQ(report, c.report) << c.name;
    for (int i = 0; i < 3; ++i) {
      const std::string got = server.healthz();
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n") && got.ends_with("\r\n\r\nok"))
          << c.name << ": " << got;
    }
    EXPECT_TRUE(server.quiet()) << c.name;
  }
}

}  // namespace
}  // namespace ostrem_ctl::serve

namespace ostrem_ctl::serve {
namespace {

using namespace std::chrono_literals;

// A handler still at work as its exchange nears its end (held here at a gate, as by a read of a
// hung file system) leaves no connection closed without a reply: the request is answered 429
// "server busy; retry shortly" halfway through the sending margin, HEAD without a body; the
// handler's own reply, made later, is not sent, and the loop goes on answering.
TEST(ServeDeadline, AHandlerStillAtWorkIsAnsweredBusyInTime) {
  auto l = bind_listener("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().one_line();
  const uint16_t port = uint16_t(std::stoi(l->shown.substr(l->shown.rfind(':') + 1)));
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int held = 0;
  const Handler handler = [&](const Request& req) {
    if (req.target == "/slow") {
      std::unique_lock lock(mu);
      ++held;
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return open; });
      return Reply::with_body(200, kText, "late");
    }
    return Reply::with_body(200, kText, "fast");
  };
  auto live = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> stop{false};
  Timings t;
  t.response = 2000ms;
  t.send_margin = 1000ms;
  std::thread server([&] { accept_loop(l->fd.get(), handler, t, live, &stop); });

  const std::string busy = "{\"error\":\"server busy; retry shortly\"}";
  for (const std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    {
      std::lock_guard lock(mu);
      open = false;
    }
    const auto t0 = Clock::now();
    const test_client::Response r = test_client::split(
        test_client::exchange(port, method + " /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto took = Clock::now() - t0;
    ASSERT_FALSE(r.head.empty()) << "answered";
    EXPECT_EQ(r.head[0], "HTTP/1.1 429 Too Many Requests");
    EXPECT_EQ(r.header("Retry-After"), "1");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(busy.size()));
    EXPECT_EQ(r.body, method == "GET" ? busy : "");
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, t.response);
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(held, method == "GET" ? 1 : 2) << "the handler was still at work";
      open = true;
    }
    cv.notify_all();
    EXPECT_TRUE(ostrem_tests::eventually([&] { return live->load() == 0; }, 10s));
    const test_client::Response fast = test_client::get(port, "/fast");
    ASSERT_FALSE(fast.head.empty());
    EXPECT_EQ(fast.head[0], "HTTP/1.1 200 OK");
    EXPECT_EQ(fast.body, "fast");
  }

  stop = true;
  const int wake = test_client::connect_to(port);
  if (wake >= 0) ::close(wake);
  server.join();
  EXPECT_EQ(live->load(), 0);
}

}  // namespace
}  // namespace ostrem_ctl::serve
