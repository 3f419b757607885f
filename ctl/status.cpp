/*
 * Gathers the status of a daemon data directory from the files below it and renders it as JSON or
 * as a text report. The status command has collect build the whole record first, then hands it to
 * one of the two renderers, which read no files themselves. Inside collect the keys under trust/
 * are loaded, the replay state is read before the log because the log inspection needs its
 * high-water count, and read_policy repeats the acceptance checks on the cached policy. A problem
 * in one part is stored in the record and the remaining parts are still filled in.
 */
#include "ctl/status.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "connector/files.hpp"
#include "core/signed.hpp"
#include "ctl/replay_state.hpp"
#include "ctl/util.hpp"
#include "platform/cli_driver.hpp"
#include "platform/dir.hpp"
#include "platform/hex.hpp"
#include "platform/json_emitter.hpp"

namespace ostrem_ctl::status {

namespace policy = ostrem_core::policy;
namespace signed_doc = ostrem_core::signed_doc;
using ostrem_core::CoreError;
using ostrem_core::crypto::PublicKey;
using ostrem_core::trust::Capability;
using ostrem_platform::Error;
using ostrem_platform::fail;
using ostrem_platform::Result;
using Json = nlohmann::ordered_json;
using ostrem_platform::json::Emitter;

namespace {

// 4 MiB, or 4194304 bytes: the limit for both the policy and the pending update document.
constexpr uint64_t kDocCap = 4ull << 20;
constexpr uint64_t kCapsCap = 4096;

// Borrows the string's memory without copying, so the string must outlive the span and stay
// unchanged meanwhile.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Whole seconds since the Unix epoch, the unit in which collect compares it with a policy's
// not_after.
int64_t wall_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads at most `cap` bytes of an open file.
std::optional<std::string> read_up_to(int fd, size_t cap) {
  // The full cap is allocated up front, whatever the file's size, so this suits small limits such
  // as the 33 and 4097 bytes used here. A result as long as the cap does not tell whether more
  // follows; callers therefore ask for one byte more than they accept.
  std::string out(cap, '\0');
  size_t got = 0;
  while (got < cap) {
    ssize_t n = ::read(fd, out.data() + got, cap - got);
    if (n < 0) {
      // An interrupted read is repeated from the same offset; the bytes already in place are kept.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // End of file before the cap is a normal outcome, and the resize below cuts off the unused
    // zero bytes.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// The capability file of a key: unrestricted when absent, none when it must not be used.
std::optional<AnchorCaps> key_caps(const fs::path& pub) {
  // The scope file sits beside the key under the same stem: ops.pub is paired with ops.caps.
  fs::path caps = pub;
  caps.replace_extension(".caps");
  auto opened = ostrem_connector::open_regular(caps);
  // Two levels of result: a failed open refuses the key, while a successful one holding nothing
  // means there is no such file, which leaves the key unrestricted. Merging the two would turn an
  // unreadable restriction into no restriction.
  if (!opened) return std::nullopt;
  if (!*opened) return AnchorCaps{};
  if (!file_trusted((*opened)->get())) return std::nullopt;
  // One byte past the limit is requested so that an oversized file shows itself: 4096 bytes pass,
  // 4097 are refused. With the plain limit a longer file would be cut and its beginning parsed as
  // if it were the whole.
  auto text = read_up_to((*opened)->get(), kCapsCap + 1);
  if (!text || text->size() > kCapsCap) return std::nullopt;
  // Only the object form; the parser refuses members other than kinds and max_mode.
  const auto first = text->find_first_not_of(" \t\r\n");
  // An empty or blank file is refused here and is not treated like an absent one.
  if (first == std::string::npos || (*text)[first] != '{') return std::nullopt;
  auto parsed = ostrem_core::trust::caps_from_json(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Octal 022 covers the write bits of group and others: mode 0755 gives false, 0775 gives true. A
// directory that cannot be examined also counts as writable, so the caller turns it down.
bool dir_writable_by_others(const fs::path& dir) {
  struct stat st;
  return ::lstat(dir.c_str(), &st) != 0 || (st.st_mode & 022) != 0;
}

// The pending update descriptor's target architecture, when it verifies.
std::optional<std::string> pending_arch(const fs::path& data, const TrustAnchors& anchors) {
  // Each failure on this path gives no architecture and no message; the status then shows null. A
  // symbolic link in place of state/ ends it before the descriptor is read.
  if (!real_dir(data / "state")) return std::nullopt;
  auto bytes = ostrem_connector::read_regular_capped(data / "state" / "update.ozb", kDocCap);
  if (!bytes || !*bytes) return std::nullopt;
  auto env = signed_doc::decode_payload<signed_doc::SignedDocument>(bytes_of(**bytes));
  if (!env) return std::nullopt;
  auto accepted = signed_doc::verify_and_decode_by<ostrem_core::package::PackageDoc>(*env, anchors);
  if (!accepted) return std::nullopt;
  const std::string& arch = accepted->doc.platform.arch;
  // Restricts the output to four known names, even when a verified descriptor carries another one.
  if (arch == "x86_64" || arch == "aarch64" || arch == "x86" || arch == "arm") return arch;
  return std::nullopt;
}

}  // namespace

// lstat describes a link itself and not its target, so a symbolic link to a directory gives false,
// as does a missing path.
bool real_dir(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Works on the open descriptor, so the mode belongs to the very file the caller goes on to read,
// even if the path is replaced in between. A failed fstat gives false.
bool file_trusted(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && (st.st_mode & 022) == 0;
}

// An unusable entry is skipped and the others are still taken. A missing, linked or group-writable
// directory gives an empty list, which callers cannot tell from a directory without keys.
std::vector<std::pair<PublicKey, AnchorCaps>> anchor_keys(const fs::path& dir) {
  std::vector<std::pair<PublicKey, AnchorCaps>> out;
  if (!real_dir(dir) || dir_writable_by_others(dir)) return out;
  // Closed however the listing ends, a failed allocation included.
  auto listing = ostrem_platform::DirReader::open(dir.native());
  if (!listing) return out;
  std::vector<std::string> names;
  for (;;) {
    auto e = listing->next();
    // A listing error ends the loop just as the end of the directory does; the names gathered so
    // far are still used.
    if (!e || !*e) break;
    names.emplace_back((*e)->name);
  }
  for (const auto& name : names) {
    const fs::path pub = dir / name;
    // Compares the last extension, so a.pub.bak is skipped, and so is a file named just .pub,
    // which has no extension in std::filesystem terms.
    if (pub.extension() != ".pub") continue;
    auto opened = ostrem_connector::open_regular(pub);
    if (!opened || !*opened) continue;
    if (!file_trusted((*opened)->get())) continue;
    // The 33rd byte exposes a longer file: exactly 32 bytes are accepted, and a key followed by a
    // newline is refused.
    auto key = read_up_to((*opened)->get(), 33);
    if (!key || key->size() != 32) continue;
    auto caps = key_caps(pub);
    // A key whose scope file exists but cannot be used is dropped altogether; keeping it would
    // give it unrestricted scope.
    if (!caps) continue;
    PublicKey k{};
    std::copy(key->begin(), key->end(), k.begin());
    out.emplace_back(k, std::move(*caps));
  }
  return out;
}

TrustAnchors scoped_anchors(const std::vector<std::pair<PublicKey, AnchorCaps>>& keys) {
  TrustAnchors anchors;
  for (const auto& [key, caps] : keys) anchors.push_scoped(key, caps);
  return anchors;
}

TrustAnchors load_anchors(const fs::path& dir) { return scoped_anchors(anchor_keys(dir)); }

// A directory given without a usable key is an error, not an empty set, since no policy could
// verify against an empty set. The set is held by a shared pointer, so copies of the Trust refer
// to one set of keys.
Result<std::optional<Trust>> console_trust(const std::optional<fs::path>& dir) {
  if (!dir) return std::nullopt;
  auto anchors = std::make_shared<const TrustAnchors>(load_anchors(*dir));
  if (anchors->empty())
    return fail(
        "--anchors {}: no usable *.pub key (32 raw bytes, in a real directory writable only by "
        "its owner)",
        ostrem_platform::utf8_lossy(dir->string()));
  return Trust{Trust::Kind::Console, std::move(anchors)};
}

// Missing directories are no error here; a name is reported when something other than a directory
// occupies it. state is looked at first, so it is the one named when both are wrong.
std::optional<std::string> layout_error(const fs::path& data) {
  for (const char* name : {"state", "trust"}) {
    struct stat st;
    if (::lstat((data / name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      return fmt::format("{}/ is not a real directory (symlink?); refused", name);
  }
  return std::nullopt;
}

// Separates two outcomes. A file that cannot be read, decoded or hashed is an error; a policy that
// decodes but fails a check of acceptance is returned with verify_error set, so its contents can
// still be shown.
Result<AppliedPolicy> read_policy(const fs::path& data, const Trust& trust) {
  const fs::path path = data / "state" / "policy.ozb";
  const std::string shown = path.string();
  if (!real_dir(data / "state")) return fail("{} not found (or not a real directory)", shown);
  auto bytes = ostrem_connector::read_regular_capped(path, kDocCap);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!*bytes) return fail("{} not found", shown);
  const std::string& file = **bytes;
  auto env = signed_doc::decode_payload<signed_doc::SignedDocument>(bytes_of(file));
  if (!env) return fail("corrupt {}: {}", shown, env.error().display());

  // Loaded under each kind of trust: the Host and SelfAttested kinds verify with these keys, while
  // Console compares them with its own set.
  const auto on_disk = anchor_keys(data / "trust");
  AppliedPolicy out;
  TrustAnchors host;
  // Points at the local set, which is filled further down, or at the console's set. A Console
  // trust must therefore carry a non-null set that lives through this call.
  const TrustAnchors* anchors = &host;
  if (trust.kind == Trust::Kind::Console) {
    anchors = trust.console.get();
    const auto message = signed_doc::signing_message(signed_doc::kPolicyTag, env->payload);
    bool foreign = false, any_verifies = false;
    for (const auto& [key, caps] : on_disk) {
      // A key on disk that the console lacks counts as foreign. With A and B on disk and A on the
      // console, B alone makes anchor_mismatch true, even when A verifies the policy.
      const bool held = std::any_of(anchors->begin(), anchors->end(),
                                    [&](const auto& a) { return a.key == key; });
      foreign = foreign || !held;
      // The length is tested first because the fixed-size span below requires exactly 64 bytes; a
      // shorter signature would make it reach past the data.
      if (env->signature.size() == 64 &&
          ostrem_core::crypto::ed25519_verifies(
              key, message, std::span<const uint8_t, 64>(env->signature.data(), 64)))
        any_verifies = true;
    }
    // With no keys on disk nothing is foreign but nothing verifies either, so the result is still
    // a mismatch.
    out.anchor_mismatch = foreign || !any_verifies;
  } else {
    host = scoped_anchors(on_disk);
  }

  // The checks of acceptance, one by one, so the failing step is known.
  std::optional<CoreError> failure;
  // Names the check last begun, and is read after a failure to choose the rejection. Each stage
  // must set it before recording its failure.
  enum class Step { Signature, Decode, Schema, Bounds, Scope } step = Step::Signature;
  // The order matters: the payload is decoded after its signature holds, the schema is settled
  // before the bounds are judged, and the scope check needs both the signing anchor and the
  // decoded mode.
  auto anchor = signed_doc::verify_signature(*env, *anchors, signed_doc::kPolicyTag);
  std::optional<policy::PolicyDoc> doc;
  if (!anchor) {
    failure = anchor.error();
  } else {
    step = Step::Decode;
    auto decoded = signed_doc::decode_payload<policy::PolicyDoc>(env->payload);
    if (!decoded) {
      failure = decoded.error();
    } else {
      // Kept before the remaining checks run, so a policy refused for schema, bounds or scope can
      // still be displayed without decoding again.
      doc = std::move(*decoded);
      if (doc->schema != 1) {
        step = Step::Schema;
        failure = CoreError::schema_mismatch(1, doc->schema);
      } else if (auto bounds = doc->check_bounds(); !bounds) {
        step = Step::Bounds;
        failure = bounds.error();
      } else if (!(*anchor)->caps.permits(Capability::Policy, doc->mode)) {
        // A valid signature is not enough: the anchor's scope must cover policies as a kind and
        // also this document's mode.
        step = Step::Scope;
        failure = signed_doc::out_of_scope(**anchor, Capability::Policy, doc->mode);
      }
    }
  }

  if (!failure) {
    // Under SelfAttested this stays false although each check passed, and verify_error stays
    // empty.
    out.signature_verified = trust.kind != Trust::Kind::SelfAttested;
  } else {
    // No document is held when the signature failed, as decoding was not reached, or when decoding
    // itself failed. The first case is decoded here for display; the second fails again and
    // becomes an error.
    if (!doc) {
      auto decoded = signed_doc::decode_payload<policy::PolicyDoc>(env->payload);
      if (!decoded)
        return fail("corrupt policy payload in {}: {}", shown, decoded.error().display());
      doc = std::move(*decoded);
    }
    out.verify_error = failure->display();
    if (step == Step::Bounds) out.rejection = "policy_out_of_bounds";
    if (step == Step::Scope) out.rejection = "policy_out_of_scope";
  }
  out.doc = std::move(*doc);
  out.signer = signed_doc::hex_id(env->key_id);
  // Covers the whole file, envelope and signature included, so signing the same payload with
  // another key gives a different digest.
  auto digest = ostrem_core::crypto::sha256(file);
  if (!digest) return fail("hash {}: {}", shown, digest.error().display());
  out.sha256 = ostrem_platform::hex_encode(*digest);
  return out;
}

// Rules that match on something other than a path have no say in the guess.
std::optional<std::string_view> policy_platform(const std::vector<policy::Rule>& rules) {
  std::vector<std::string> paths;
  for (const auto& r : rules)
    if (r.match.kind == policy::Match::Kind::Path) paths.push_back(r.match.text);
  return util::platform(paths);
}

// An empty platform compares unequal to "windows", so an unknown platform does not prevent a true
// result.
bool enforcing(bool mode_enforce, bool signature_verified, bool expired, bool default_deny,
               bool log_sound, std::optional<std::string_view> platform) {
  return mode_enforce && signature_verified && !expired && default_deny && log_sound &&
         platform != "windows";
}

std::string_view variant(policy::Mode v) { return policy::serialized_name(v); }
std::string_view variant(policy::Surface v) { return policy::serialized_name(v); }
std::string_view variant(ostrem_core::engine::Reason v) {
  return ostrem_core::engine::serialized_name(v);
}

// Absence and zero stay distinct: a floor of 0 prints v0, no floor prints none.
std::string opt_floor(std::optional<uint64_t> floor) {
  return floor ? fmt::format("v{}", *floor) : std::string("none");
}

// The returned view points into the caller's string and must not outlive it. A text that ends
// right after the colon gives an empty cause, not none, so it still counts as an outage.
std::optional<std::string_view> observer_down(const std::optional<std::string>& observer) {
  constexpr std::string_view kPrefix = "observer_unavailable:";
  if (!observer || !observer->starts_with(kPrefix)) return std::nullopt;
  return std::string_view(*observer).substr(kPrefix.size());
}

StatusOut collect(const fs::path& data, const Trust& trust, verify::Options opts) {
  StatusOut s;
  const auto host_keys = anchor_keys(data / "trust");
  const TrustAnchors host = scoped_anchors(host_keys);
  const auto read = read_replay(data);
  // Three cases are kept apart: a failed read sets replay_error, a read that found no state leaves
  // both empty, and a found state fills anti_rollback below.
  const std::optional<ReplayState> replay = read ? *read : std::nullopt;
  if (!read) s.replay_error = read.error();
  // Receives the whole read result, error included, so the log inspection can take an unreadable
  // state file into account.
  s.log = verify::inspect_log(data, high_water_of(data, read), opts);
  s.data_dir_error = layout_error(data);
  const int64_t now = wall_now();

  auto applied = read_policy(data, trust);
  if (applied) {
    const AppliedPolicy& a = *applied;
    PolicyOut p;
    p.policy_id = a.doc.policy_id;
    p.version = a.doc.version;
    p.mode = variant(a.doc.mode);
    p.rules = a.doc.rules.size();
    p.issued_at = a.doc.issued_at;
    p.not_after = a.doc.not_after;
    // The last second is still valid: with not_after 1000 the policy holds at 1000 and has expired
    // at 1001. Without a not_after it does not expire.
    p.expired = a.doc.not_after && now > *a.doc.not_after;
    p.default_deny = a.doc.default_decision == policy::Decision::Deny;
    p.signature_verified = a.signature_verified;
    p.verify_error = a.verify_error;
    p.signer = a.signer;
    p.sha256 = a.sha256;
    p.anchors = trust.kind == Trust::Kind::Console ? "console" : "host";
    p.anchor_mismatch = a.anchor_mismatch;
    p.platform = policy_platform(a.doc.rules);
    p.rejected = a.rejection.has_value();
    s.policy = std::move(p);
  } else {
    struct stat st;
    // A missing policy is a normal state and sets no error, and a layout error already explains
    // why reading failed. lstat makes a dangling link count as present, so that one is reported.
    if (!s.data_dir_error && ::lstat((data / "state" / "policy.ozb").c_str(), &st) == 0)
      s.policy_error = applied.error().one_line();
  }
  s.data_dir = ostrem_platform::utf8_lossy(data.string());
  s.arch = pending_arch(data, trust.kind == Trust::Kind::Console ? *trust.console : host);
  // A log that is not "absent" left a trace (segments, or a base file with every segment gone).
  s.initialized = s.policy || s.policy_error || replay || s.replay_error || s.log.present ||
                  s.log.integrity != "absent" || !host.empty();
  // What the log says about the platform takes precedence; the guess from the policy's paths is a
  // fallback.
  if (s.log.platform) {
    s.platform = std::string(*s.log.platform);
  } else if (s.policy && s.policy->platform) {
    s.platform = std::string(*s.policy->platform);
  }
  s.observer = s.log.observer;
  // Counts the keys under trust/ even when the policy was checked against console keys.
  s.trust_anchors = host.size();
  for (const auto& a : host)
    s.anchors.push_back({signed_doc::hex_id(a.key_id),
                         a.caps.kinds || a.caps.max_mode ? std::optional(a.caps) : std::nullopt});
  if (replay) {
    RollbackOut r;
    r.policy_floor = replay->floor("policy");
    r.signer_floors = replay->signer_floors();
    r.time_floor = replay->time_floor;
    r.log_high_water = replay->log_hwm;
    s.anti_rollback = std::move(r);
  }
  return s;
}

// ---- output

void write(Emitter& w, const AnchorOut& v) {
  w.begin_object();
  w.member("key_id", v.key_id);
  w.key("scope");
  if (!v.scope) {
    w.null();
  } else {
    w.begin_object();
    // Unlike the other members, absent parts of a scope are left out and not written as null. An
    // empty kinds list still appears as [], which is not the same as having no limit on kinds.
    if (v.scope->kinds) {
      w.key("kinds");
      w.begin_array();
      for (auto k : *v.scope->kinds) w.value(ostrem_core::trust::serialized_name(k));
      w.end_array();
    }
    if (v.scope->max_mode) w.member("max_mode", policy::serialized_name(*v.scope->max_mode));
    w.end_object();
  }
  w.end_object();
}

void write(Emitter& w, const RollbackOut& v) {
  w.begin_object();
  w.member("policy_floor", v.policy_floor);
  w.key("signer_floors");
  w.begin_array();
  for (const auto& f : v.signer_floors) {
    w.begin_object();
    w.member("kind", f.kind);
    w.member("key_id", f.key_id);
    w.member("floor", f.floor);
    w.end_object();
  }
  w.end_array();
  w.member("time_floor", v.time_floor);
  w.member("log_high_water", v.log_high_water);
  w.end_object();
}

void write(Emitter& w, const PolicyOut& v) {
  w.begin_object();
  // Text taken from the document may hold invalid UTF-8, which JSON does not allow, so it is
  // converted first, as verify_error is below.
  w.member("policy_id", ostrem_platform::utf8_lossy(v.policy_id));
  w.member("version", v.version);
  w.member("mode", v.mode);
  w.member("rules", v.rules);
  w.member("issued_at", v.issued_at);
  w.member("not_after", v.not_after);
  w.member("expired", v.expired);
  w.member("default_deny", v.default_deny);
  w.member("signature_verified", v.signature_verified);
  w.key("verify_error");
  if (v.verify_error) {
    w.value(ostrem_platform::utf8_lossy(*v.verify_error));
  } else {
    w.null();
  }
  w.member("signer", v.signer);
  w.member("sha256", v.sha256);
  w.member("anchors", v.anchors);
  w.member("anchor_mismatch", v.anchor_mismatch);
  w.end_object();
}

void write(Emitter& w, const StatusOut& v) {
  w.begin_object();
  w.member("data_dir", v.data_dir);
  w.member("initialized", v.initialized);
  w.member("platform", v.platform);
  w.member("arch", v.arch);
  w.member("observer", v.observer);
  w.member("data_dir_error", v.data_dir_error);
  // A key must be followed by exactly one value, so the missing policy needs its explicit null;
  // the same holds for anti_rollback.
  w.key("policy");
  if (v.policy) {
    write(w, *v.policy);
  } else {
    w.null();
  }
  w.lossy_member("policy_error", v.policy_error);
  w.member("trust_anchors", v.trust_anchors);
  w.key("anchors");
  w.begin_array();
  for (const auto& a : v.anchors) write(w, a);
  w.end_array();
  w.key("log");
  verify::write(w, v.log, true);
  w.key("anti_rollback");
  if (v.anti_rollback) {
    write(w, *v.anti_rollback);
  } else {
    w.null();
  }
  w.end_object();
}

Json to_json(const AnchorOut& v) {
  return ostrem_platform::json::to_tree([&](Emitter& w) { write(w, v); });
}
Json to_json(const RollbackOut& v) {
  return ostrem_platform::json::to_tree([&](Emitter& w) { write(w, v); });
}
Json to_json(const PolicyOut& v) {
  return ostrem_platform::json::to_tree([&](Emitter& w) { write(w, v); });
}
Json to_json(const StatusOut& v) {
  return ostrem_platform::json::to_tree([&](Emitter& w) { write(w, v); });
}

// Works from the record alone. Texts such as policy ids and error causes pass through sanitize
// before they enter a line.
std::string status_text(const StatusOut& s) {
  using util::sanitize;
  std::string out = fmt::format("Ostrem status \u2013 {}\n", s.data_dir);
  // Pads labels to 15 columns; an empty label gives a continuation line whose value lines up with
  // the one above.
  auto line = [&](std::string_view label, std::string_view value) {
    out += fmt::format("{:<15}{}\n", label, value);
  };
  // Nothing was found in the directory, so the report ends here instead of listing unknowns.
  if (!s.initialized) {
    line("state", "not initialized (no policy, trust anchors, state or log found)");
    return out;
  }
  if (!s.policy) {
    line("mode", "unknown");
    if (s.policy_error) {
      line("policy", fmt::format("UNREADABLE ({})", sanitize(*s.policy_error)));
    } else {
      line("policy", "none applied (default-deny)");
    }
  } else {
    const PolicyOut& p = *s.policy;
    line("mode", p.mode);
    line("policy", fmt::format("{} v{} ({} rules)", sanitize(p.policy_id), p.version, p.rules));
    line("issued", fmt_ts(p.issued_at));
    if (p.not_after) {
      line("valid until", fmt::format("{}{}", fmt_ts(*p.not_after), p.expired ? "  EXPIRED" : ""));
    } else {
      line("valid until", "no expiry");
    }
    if (p.signature_verified) {
      line("signature", "verified");
    } else {
      // Reached without a verify_error under SelfAttested, in which case no reason is appended.
      line("signature",
           fmt::format("NOT verified against on-disk anchors{}",
                       p.verify_error ? fmt::format(" ({})", sanitize(*p.verify_error)) : ""));
    }
  }
  line("trust anchors", fmt::format("{}", s.trust_anchors));
  const std::string& integrity = s.log.integrity;
  std::string integrity_text;
  if (integrity == "ok") {
    integrity_text = "OK, chain intact";
    if (s.log.no_state_dir) integrity_text += fmt::format(" ({})", verify::kNoStateDir);
  } else if (integrity == "absent") {
    integrity_text = "no log yet";
  } else {
    std::string word = integrity;
    // Upper-cases ASCII letters alone, independent of the locale: "tampered" becomes "TAMPERED".
    std::transform(word.begin(), word.end(), word.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    integrity_text = fmt::format("{} \u2013 {}", word, sanitize(s.log.error.value_or("")));
  }
  // After such a failure a zero means that no count could be made; printing "0 record(s)" would
  // look like an empty log. A count above zero is still shown.
  if ((integrity == "tampered" || integrity == "truncated") && s.log.records == 0) {
    line("event log", "record count unavailable");
  } else {
    line("event log", fmt::format("{} record(s)", s.log.records));
  }
  if (s.log.base)
    line("log retention",
         fmt::format("{} record(s) before seq {} pruned {} (checkpoint)", s.log.base->seq,
                     s.log.base->seq, fmt_ts(s.log.base->pruned_at)));
  line("log integrity", integrity_text);
  // The note about a failed log is added for "tampered"; after "truncated" the last event appears
  // without it.
  if (s.log.last_event) {
    line("last event",
         fmt::format("{}{}", fmt_ts(s.log.last_event->ts),
                     integrity == "tampered" ? "  (untrusted: log failed verification)" : ""));
    line("last decision", s.log.last_event->summary);
  }
  // Without an observer text the line is left out. Any text lacking the outage prefix is shown as
  // recording.
  if (s.observer) {
    if (auto cause = observer_down(s.observer)) {
      line("observer", fmt::format("NOT OBSERVING \u2013 {} (no execs are recorded)", *cause));
    } else {
      line("observer", "recording execs");
    }
  }
  // Must be tested before the missing state: anti_rollback is empty in both cases, and an
  // unreadable file would otherwise be reported as no state recorded.
  if (s.replay_error) {
    line("anti-rollback",
         fmt::format("state file UNREADABLE ({}); floors and high-water count unknown",
                     sanitize(s.replay_error->cause)));
  } else if (!s.anti_rollback) {
    line("anti-rollback", "no state recorded");
  } else {
    const RollbackOut& r = *s.anti_rollback;
    line("anti-rollback",
         fmt::format("policy floor {}, log high-water {}, clock floor {}",
                     opt_floor(r.policy_floor), r.log_high_water, fmt_ts(r.time_floor)));
    for (const auto& f : r.signer_floors)
      line("", fmt::format("{} floor {} by signer {}", sanitize(f.kind), f.floor, f.key_id));
  }
  return out;
}

// Fails when the directory is refused or the output cannot be produced. Problems found inside the
// directory, a tampered log for instance, appear in the report and do not change the result.
Result<void> status_command(const fs::path& data, bool json) {
  if (auto ok = util::require_dir(data, "data dir"); !ok) return fail(std::move(ok.error()));
  const StatusOut s = collect(data, Trust::host());
  if (!json) return ostrem_platform::cli::write_stdout(status_text(s));
  // The JSON is built completely before anything is written, so a failure here leaves no partial
  // document on standard output.
  auto text = ostrem_platform::json::to_text([&](Emitter& w) { write(w, s); },
                                             ostrem_platform::json::Layout::indented);
  if (!text) return fail(std::move(text.error()));
  return ostrem_platform::cli::write_stdout(*text + "\n");
}

}  // namespace ostrem_ctl::status
