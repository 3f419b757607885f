// The console page in a real browser: a data directory made by the real daemon (a sealed
// policy adopted, single and replayed starts logged), `ostrem-ctl serve` on a free loopback
// port, and console.test.mjs driving the system's Chromium through playwright-core against it.
// Skips with the reason when the browser, node or the installed node modules are missing
// (tools/setup installs them); under CI (CI=true) their absence fails the test instead, so a
// machine set up without them cannot pass unnoticed.

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ctl/serve/test_client.hpp"
#include "platform/spawn.hpp"
#include "testing/support.hpp"

namespace ostrem_tests {
namespace {

namespace fs = std::filesystem;
namespace test_client = ostrem_ctl::serve::test_client;
using namespace std::chrono_literals;

const fs::path kChromium = "/usr/bin/chromium";
const fs::path kScripts = fs::path(OSTREM_SOURCE_DIR) / "tests" / "browser";

std::optional<fs::path> find_node() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t colon = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, colon - start)) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return std::nullopt;
}

// A host as an administrator would have it: key, trust anchor, a sealed policy in force, and
// decisions logged by `eval` and by `watch --replay`.
struct Host {
  TempDir dir;
  fs::path data = dir / "data";
  std::string signer;
  std::string rtlo_path = "/opt/invoice\u202Egpj.exe";
  std::string far_ts_path = "/usr/bin/far-future";
  size_t records = 0;

  Output enforcer(const std::string& sub, const std::vector<std::string>& args = {}) const {
    std::vector<std::string> argv = {OSTREM_ENFORCER_BIN, sub, "--data", "data", "--inbox", "inbox"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {{{"OSTREM_LOG", "warn"}}, dir.path()});
  }
  Output sign(std::vector<std::string> args) const {
    args.insert(args.begin(), OSTREM_SIGN_BIN);
    return run(args, {{}, dir.path()});
  }

  void make() {
    Output keygen = sign({"keygen", "--out", "keys"});
    ASSERT_EQ(keygen.status, 0) << keygen.err;
    signer = keygen.out.substr(9, 16);
    fs::create_directories(data / "trust");
    fs::create_directories(dir / "inbox");
    ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
    ASSERT_EQ(::chmod((data / "trust").c_str(), 0700), 0);
    fs::copy_file(dir / "keys" / "signing.pub", data / "trust" / "signing.pub");
    write_file(dir / "policy.json",
               "{\"schema\": 1, \"policy_id\": \"road\", \"version\": 2, \"issued_at\": 1700000000, "
               "\"mode\": \"enforce\", \"default_decision\": \"deny\", \"rules\": ["
               "{\"id\": \"tools\", \"action\": \"allow\", \"match\": {\"path\": \"/usr/bin/*\"}, "
               "\"surface\": \"exec\"},"
               "{\"id\": \"no-curl\", \"action\": \"deny\", \"match\": {\"path\": "
               "\"/usr/bin/curl\"}, \"surface\": \"exec\"}]}");
    Output sealed = sign({"policy", "--key", "keys/signing.key", "--input", "policy.json",
                          "--output", "inbox/policy.ozb"});
    ASSERT_EQ(sealed.status, 0) << sealed.err;
    for (const char* path : {"/usr/bin/env", "/usr/bin/curl"}) {
      Output o = enforcer("eval", {"--surface", "exec", "--path", path});
      ASSERT_EQ(o.status, 0) << o.out << o.err;
    }
    // A path with a right-to-left override, and a start stamped far outside any date.
    write_file(dir / "starts.jsonl",
               "{\"pid\": 7, \"image_path\": \"/usr/bin/sha256sum\", \"ppid\": 1, \"ts\": 1700000100}\n"
               "{\"pid\": 8, \"image_path\": \"" + rtlo_path + "\", \"ppid\": 1, \"ts\": 1700000200}\n"
               "{\"pid\": 9, \"image_path\": \"" + far_ts_path + "\", \"ppid\": 1, \"ts\": 10000000000000}\n");
    Output watched = enforcer("watch", {"--replay", "starts.jsonl"});
    ASSERT_EQ(watched.status, 0) << watched.out << watched.err;
    records = 5;
  }
};

// `ostrem-ctl serve` on 127.0.0.1 with a free port, read from its banner.
struct Server {
  std::optional<ostrem_platform::ChildProcess> child;
  uint16_t port = 0;
  std::string banner;

  void start(const fs::path& data) {
    ostrem_platform::SpawnOptions o;
    o.program = OSTREM_CTL_BIN;
    o.args = {"serve", "--data", data.string(), "--addr", "127.0.0.1:0"};
    o.stderr_mode = ostrem_platform::Stdio::Pipe;
    auto c = ostrem_platform::ChildProcess::spawn(o);
    ASSERT_TRUE(c) << c.error().one_line();
    child.emplace(std::move(*c));
    banner = test_client::read_banner(child->stderr_pipe().get(), 2, 20s);
    ASSERT_TRUE(banner.starts_with(test_client::kBannerPrefix)) << banner;
    port = uint16_t(std::stoi(banner.substr(test_client::kBannerPrefix.size())));
  }
  ~Server() {
    if (!child) return;
    // Resumed first, should the script have ended while it had the server stopped.
    (void)child->kill(SIGCONT);
    (void)child->terminate(2000ms);
  }
};

bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// What the test needs and is missing, or none.
std::optional<std::string> missing(const std::optional<fs::path>& node) {
  if (!fs::exists(kChromium)) return "no " + kChromium.string() + " (tools/setup installs it)";
  if (!node) return std::string("no node on PATH (tools/setup installs it)");
  if (!fs::exists(kScripts / "node_modules" / "playwright-core" / "package.json"))
    return "no " + (kScripts / "node_modules" / "playwright-core").string() +
           " (tools/setup runs npm ci in tests/browser)";
  return std::nullopt;
}

TEST(ConsoleBrowser, PageInChromium) {
  const std::optional<fs::path> node = find_node();
  if (auto why = missing(node)) {
    if (under_ci()) FAIL() << *why << "; under CI the browser test must run";
    GTEST_SKIP() << *why;
  }

  Host host;
  ASSERT_NO_FATAL_FAILURE(host.make());
  Server server;
  ASSERT_NO_FATAL_FAILURE(server.start(host.data));

  const fs::path out = fs::path(OSTREM_BROWSER_OUT);
  const std::string expect = "{\"signer\": \"" + host.signer + "\", \"records\": " +
                             std::to_string(host.records) + ", \"rtlo_path\": \"" +
                             host.rtlo_path + "\", \"far_ts_path\": \"" + host.far_ts_path + "\"}";
  RunOptions options;
  options.env = {{"OSTREM_CONSOLE_URL", "http://127.0.0.1:" + std::to_string(server.port)},
                 // The script stops the server (SIGSTOP) for a while to see the page give up on it.
                 {"OSTREM_CONSOLE_PID", std::to_string(server.child->pid())},
                 {"OSTREM_BROWSER_OUT", out.string()},
                 {"OSTREM_EXPECT", expect},
                 {"CHROMIUM", kChromium.string()},
                 // The browser is not built with the sanitizers; keep their options from it.
                 {"ASAN_OPTIONS", std::nullopt},
                 {"UBSAN_OPTIONS", std::nullopt}};
  options.cwd = kScripts;
  options.timeout = 180s;
  const auto t0 = std::chrono::steady_clock::now();
  const Output o = run({node->string(), "console.test.mjs"}, options);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - t0);
  std::cout << o.out << "browser run: " << took.count() << " ms\n";
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_TRUE(fs::exists(out / "console.png"));
  EXPECT_TRUE(fs::exists(out / "console-500px.png"));
  EXPECT_TRUE(fs::exists(out / "console-320px.png"));
}

}  // namespace
}  // namespace ostrem_tests
