#pragma once
// A daemon's surroundings for tests that run the daemon: a data directory with a trust anchor, an
// inbox, sealed policies and update descriptors, and the enforcer run on them.

#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/package.hpp"
#include "core/policy.hpp"
#include "core/signed.hpp"
#include "core/trust.hpp"
#include "testing/support.hpp"

namespace ostrem_tests {

namespace policy = ostrem_core::policy;
namespace package = ostrem_core::package;
namespace signed_doc = ostrem_core::signed_doc;

// An Ed25519 key made from a fixed seed byte.
struct Key {
  std::array<uint8_t, 32> pub{};
  std::array<uint8_t, 64> secret{};

  explicit Key(uint8_t seed_byte) {
    if (sodium_init() < 0) std::abort();
    std::array<uint8_t, 32> seed;
    seed.fill(seed_byte);
    crypto_sign_seed_keypair(pub.data(), secret.data(), seed.data());
  }

  // The envelope bytes of `payload` sealed under `tag`.
  std::string seal(std::string_view tag, const std::vector<uint8_t>& payload) const {
    signed_doc::SignedDocument d;
    d.key_id = ostrem_core::trust::key_id_of(pub);
    d.algo = 1;
    auto message = signed_doc::signing_message(tag, payload);
    d.signature.resize(64);
    crypto_sign_detached(d.signature.data(), nullptr, message.data(), message.size(), secret.data());
    d.payload = payload;
    auto bytes = signed_doc::encode_payload(d);
    if (!bytes) std::abort();
    return std::string(bytes->begin(), bytes->end());
  }

  std::string seal_policy(const policy::PolicyDoc& p) const {
    auto payload = signed_doc::encode_payload(p);
    if (!payload) std::abort();
    return seal(signed_doc::kPolicyTag, *payload);
  }

  std::string seal_update(const package::PackageDoc& d) const {
    auto payload = signed_doc::encode_payload(d);
    if (!payload) std::abort();
    return seal(signed_doc::kUpdateTag, *payload);
  }
};

inline policy::Rule rule(std::string id, policy::Decision action, policy::Match match,
                         int32_t priority = 0) {
  return policy::Rule{std::move(id), action, std::move(match), policy::Surface::Exec, priority};
}

inline policy::PolicyDoc make_policy(uint64_t version, policy::Mode mode,
                                     policy::Decision default_decision,
                                     std::vector<policy::Rule> rules) {
  policy::PolicyDoc p;
  p.policy_id = "pol";
  p.version = version;
  p.issued_at = 1700000000;
  p.mode = mode;
  p.default_decision = default_decision;
  p.rules = std::move(rules);
  return p;
}

// An enforce-mode, default-deny policy whose one rule "known" allows the file holding `content`
// by its hash.
inline policy::PolicyDoc allow_by_hash_of(std::string_view content) {
  auto digest = ostrem_core::crypto::sha256(content);
  if (!digest) std::abort();
  return make_policy(1, policy::Mode::Enforce, policy::Decision::Deny,
                     {rule("known", policy::Decision::Allow, policy::Match::of_hash(*digest))});
}

// A data directory (with trust/ holding one anchor) and an inbox in one scratch directory.
class Host {
 public:
  Host() : key(7) {
    std::filesystem::create_directories(data() / "trust");
    std::filesystem::create_directories(inbox());
    ::chmod(data().c_str(), 0700);
    ::chmod((data() / "trust").c_str(), 0700);
    write_file(data() / "trust" / "admin.pub",
               std::string_view(reinterpret_cast<const char*>(key.pub.data()), key.pub.size()));
  }

  std::filesystem::path data() const { return dir / "data"; }
  std::filesystem::path inbox() const { return dir / "inbox"; }

  void offer_policy(const policy::PolicyDoc& p) const {
    write_file(inbox() / "policy.ozb", key.seal_policy(p));
  }
  void offer_update(const package::PackageDoc& d) const {
    write_file(inbox() / "update.ozb", key.seal_update(d));
  }

#ifdef OSTREM_ENFORCER_BIN
  // The enforcer with `args` after the subcommand and the data and inbox options.
  Output enforcer(const std::string& sub, std::vector<std::string> args = {},
                  RunOptions options = {}) const {
    std::vector<std::string> argv = {OSTREM_ENFORCER_BIN, sub, "--data", data().string(),
                                     "--inbox", inbox().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!options.env.contains("OSTREM_LOG")) options.env["OSTREM_LOG"] = "";  // exact output
    options.env["OSTREM_ANCHORS"] = std::nullopt;
    return run(argv, options);
  }
#endif

  // The lines of the active event log.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::string text = read_file(data() / "events.log");
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      out.push_back(text.substr(pos, nl - pos));
      pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }

  TempDir dir;
  Key key;
};

// `n` replay lines, each a start of its own "/nowhere/tool-{i}" one second after the last.
inline std::string replay_lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += fmt::format("{{\"pid\":{},\"image_path\":\"/nowhere/tool-{}\",\"ppid\":1,\"ts\":{}}}\n",
                       1000 + i, i, 1700000000 + i);
  return out;
}

// Whether the child has ended, leaving it to be reaped.
inline bool ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

}  // namespace ostrem_tests
