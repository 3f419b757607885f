// The console's request reader and routes: any bytes, delivered in pieces of any size, give a
// request within the caps or a refusal, never a crash; the reply to it always has a complete
// head. The routes answer from a small data directory (a sealed policy in force, a log of
// varied decisions) and a fleet root of a few hosts, both made once in a temporary directory,
// so the views, event filters, explanations, paging and per-host routes are all reached.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ctl/serve/fleet_snapshot.hpp"
#include "ctl/serve/routes.hpp"
#include "ctl/serve/views.hpp"
#include "ctl/verify.hpp"
#include "fuzz/scratch_dir.hpp"
#include "log/record.hpp"
#include "log/writer.hpp"
#include "platform/error.hpp"
#include "proto/records.hpp"
#include "sign/cli.hpp"
#include "sign/keygen.hpp"
#include "sign/seal.hpp"

namespace {

namespace fs = std::filesystem;
namespace serve = ostrem_ctl::serve;
using ostrem_proto::EnforcementEvent;

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Decisions of every kind the views tell apart: allow and deny, enforced, each surface, mode
// and reason, hashes and publishers, gone, replaced and unidentified images, and an observer
// notice.
std::vector<EnforcementEvent> events() {
  using ostrem_core::engine::Reason;
  using ostrem_core::policy::Decision;
  using ostrem_core::policy::Mode;
  using ostrem_core::policy::Surface;
  std::vector<EnforcementEvent> out;
  auto add = [&](std::string path, Decision d, Reason r, Surface s, Mode m) -> EnforcementEvent& {
    EnforcementEvent e;
    e.ts = 1700000000 + int64_t(out.size()) * 60;
    e.surface = s;
    e.subject.path = std::move(path);
    e.decision = d;
    e.enforced = d == Decision::Deny && m == Mode::Enforce;
    e.reason = r;
    e.mode = m;
    e.policy_version = 3;
    return out.emplace_back(std::move(e));
  };
  add("/usr/bin/env", Decision::Allow, Reason::AllowRule, Surface::Exec, Mode::Enforce).rule_id =
      "tools";
  add("/usr/bin/curl", Decision::Deny, Reason::DenyRule, Surface::Exec, Mode::Enforce).rule_id =
      "no-curl";
  auto& hashed = add("/opt/tool", Decision::Deny, Reason::DefaultDeny, Surface::Exec, Mode::Audit);
  hashed.subject.sha256_hex = std::string(64, 'a');
  hashed.subject.publisher = "Example Corp";
  add("/tmp/dropper", Decision::Deny, Reason::DefaultDeny, Surface::Write, Mode::Observe).image =
      ostrem_proto::ImageEvidence{std::nullopt, 1, true, std::nullopt, false};
  add("C:\\Tools\\a.exe", Decision::Allow, Reason::DefaultAllow, Surface::Both, Mode::Observe)
      .image =
      ostrem_proto::ImageEvidence{std::nullopt, std::nullopt, false, "image_changed", true};
  add("/Applications/A.app/Contents/MacOS/A", Decision::Deny, Reason::NonCanonicalPath,
      Surface::Exec, Mode::Enforce)
      .image =
      ostrem_proto::ImageEvidence{std::nullopt, std::nullopt, false, "hash_timeout", false};
  add("<observer>eslogger", Decision::Allow, Reason::DefaultAllow, Surface::Exec, Mode::Observe)
      .image = ostrem_proto::ImageEvidence{std::nullopt, std::nullopt, false,
                                           "observer_unavailable:not_permitted", false};
  return out;
}

void write_log(const fs::path& dir, size_t count) {
  ostrem_log::EventLog log(dir / "events.log", ostrem_log::GENESIS, 0, 1 << 20, std::nullopt,
                           std::nullopt);
  const auto all = events();
  for (size_t i = 0; i < count; ++i) OSTREM_CHECK(log.append(all[i % all.size()]).has_value());
}

// A sealed policy in force, signed by the directory's own trust anchor.
void seal_policy(const fs::path& work, const fs::path& dir) {
  const fs::path keys = work / ("keys-" + dir.filename().string());
  OSTREM_CHECK(ostrem_sign::keygen(keys).has_value());
  write(work / "policy.json",
        "{\"schema\": 1, \"policy_id\": \"fuzz\", \"version\": 3, \"issued_at\": 1700000000, "
        "\"mode\": \"enforce\", \"default_decision\": \"deny\", \"rules\": ["
        "{\"id\": \"tools\", \"action\": \"allow\", \"match\": {\"path\": \"/usr/bin/*\"}, "
        "\"surface\": \"exec\"},"
        "{\"id\": \"no-curl\", \"action\": \"deny\", \"match\": {\"path\": \"/usr/bin/curl\"}, "
        "\"surface\": \"exec\", \"priority\": 5},"
        "{\"id\": \"vendor\", \"action\": \"allow\", \"match\": {\"publisher\": \"Example "
        "Corp\"}, \"surface\": \"both\"},"
        "{\"id\": \"known\", \"action\": \"allow\", \"match\": {\"hash\": \"" +
            std::string(64, 'a') + "\"}, \"surface\": \"exec\"}]}");
  fs::create_directories(dir / "state");
  fs::create_directories(dir / "trust");
  fs::copy_file(keys / "signing.pub", dir / "trust" / "signing.pub",
                fs::copy_options::overwrite_existing);
  std::string out, err;
  const ostrem_sign::cli::Policy cmd{keys / "signing.key", work / "policy.json",
                                     dir / "state" / "policy.ozb"};
  OSTREM_CHECK(ostrem_sign::seal_policy(cmd, {out, err}).has_value());
}

struct World {
  fs::path work;
  serve::Routes cached;  // views answered from the cache while fresh
  serve::Routes fresh;   // every view computed
};

World make_world() {
  World w;
  w.work = ostrem_fuzz::make_scratch_dir(fs::temp_directory_path(), "ostrem-fuzz-ctl-request");
  const fs::path data = w.work / "data";
  const fs::path fleet = w.work / "fleet";
  fs::create_directories(data);
  seal_policy(w.work, data);
  write_log(data, 24);
  for (const char* id : {"alpha", "beta", "gamma"}) fs::create_directories(fleet / id);
  seal_policy(w.work, fleet / "alpha");
  write_log(fleet / "alpha", 9);
  write_log(fleet / "beta", 3);
  write(fleet / "gamma" / "events.log", "not a log\n");

  serve::Routes r;
  r.data = data;
  r.fleet = fleet;
  r.fleet_trust = ostrem_ctl::status::Trust::self_attested();
  // One scan made here; no later request starts another, so the fleet routes answer the same
  // snapshot to every input.
  r.fleet_state = std::make_shared<serve::FleetState>(
      serve::FleetTimings{.start_gap = std::chrono::hours(24 * 365)});
  r.views = std::make_shared<serve::ViewState>();
  OSTREM_CHECK(serve::request_snapshot(r) != nullptr);
  OSTREM_CHECK(serve::wait_scan_end(*r.fleet_state, std::chrono::minutes(2)));
  w.cached = r;
  r.views = std::make_shared<serve::ViewState>();
  r.views->freshness = serve::Freshness{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  w.fresh = r;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const World world = make_world();
  // The first byte: the piece size of the delivery, and whether the views may be cached.
  const size_t chunk = size_t(data[0] % 16) + 1;
  const serve::Routes& routes = data[0] & 16 ? world.fresh : world.cached;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t pos = 0;
  serve::LineReader reader([&](char* buf, size_t n) -> ssize_t {
    const size_t take = std::min({n, chunk, bytes.size() - pos});
    std::memcpy(buf, bytes.data() + pos, take);
    pos += take;
    return ssize_t(take);
  });
  auto req = serve::read_request(reader);
  if (!req) return 0;
  OSTREM_CHECK(req->target.size() <= serve::kTargetCap);
  OSTREM_CHECK(req->target.starts_with('/'));
  // As on a connection: the request's verification budget.
  uint64_t budget = ostrem_ctl::verify::kRequestBudget;
  auto reply = serve::finish(serve::respond(*req, routes, {&budget}), req->if_none_match);
  OSTREM_CHECK(serve::reply_head(reply).ends_with("\r\n\r\n"));
  (void)serve::param(req->target, "q");
  (void)serve::percent_decode(req->target);
  return 0;
}
