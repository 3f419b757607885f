/*
 * Turns a directory of host data directories into a filtered report. fleet_command checks the
 * filter, the root and the anchors first, then lists the candidate directories, summarises them in
 * parallel, drops the hosts the filter rejects and prints the rest as text or JSON. The judging
 * happens in fleet_summary, which condenses one host's collected status into a FleetHost and picks
 * its state word; the filter and both outputs work from that record alone. One trust setting and
 * one reading of the clock serve the whole scan, so ages are comparable between hosts.
 */
#include "ctl/fleet.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "ctl/search.hpp"
#include "ctl/util.hpp"
#include "log/verify.hpp"
#include "platform/cli_driver.hpp"
#include "platform/dir.hpp"
#include "platform/json_emitter.hpp"
#include "platform/text.hpp"

namespace ostrem_ctl::fleet {

using ostrem_platform::fail;
using ostrem_platform::Result;
using Json = nlohmann::ordered_json;
using ostrem_platform::json::Emitter;

namespace {

constexpr size_t kMaxHosts = 2048;
// Must stay above kMaxHosts. With 4096 against 2048 a long listing is sorted once per 2048 further
// names; at or below the limit it would be sorted again for nearly every name.
constexpr size_t kListCut = 4096;
// The words fleet_summary assigns to a host's state. A new state must be added here too, or the
// filter refuses it.
constexpr std::array<std::string_view, 4> kStates = {"enforcing", "attention", "integrity",
                                                     "uninit"};
constexpr std::array<std::string_view, 4> kPlatforms = {"windows", "linux", "macos", "unknown"};
constexpr std::string_view kDash = "\u2013";

using search::lower;

std::string joined(std::span<const std::string_view> names) {
  std::string out;
  for (auto n : names) out += (out.empty() ? "" : ", ") + std::string(n);
  return out;
}

bool is_one_of(std::string_view v, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), v) != names.end();
}

int64_t wall_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Keeps the smallest ids, not the first ones found. Cutting in the middle of a listing loses
// nothing: a dropped id already has 2048 smaller ones before it, so it could not be in the final
// list.
void sort_cut(HostList& list) {
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  if (list.size() > kMaxHosts) list.resize(kMaxHosts);
}

}  // namespace

// A new field of FleetHost must be added by hand here to appear in the JSON, at the place where it
// is declared.
void write(Emitter& w, const FleetHost& h) {
  w.begin_object();
  w.member("host_id", h.host_id);
  w.member("initialized", h.initialized);
  w.member("mode", h.mode);
  w.member("version", h.version);
  w.member("signature_verified", h.signature_verified);
  w.member("default_deny", h.default_deny);
  w.member("expired", h.expired);
  w.member("enforcing", h.enforcing);
  w.member("integrity", h.integrity);
  w.member("records", h.records);
  // The base is an object of its own, so the key is written first and the value follows as either
  // that object or null.
  w.key("log_base");
  if (h.log_base) {
    verify::write(w, *h.log_base);
  } else {
    w.null();
  }
  w.member("trust_anchors", h.trust_anchors);
  w.member("last_event_ts", h.last_event_ts);
  w.lossy_member("last_event", h.last_event);
  w.member("policy_floor", h.policy_floor);
  w.member("platform", h.platform);
  w.member("arch", h.arch);
  w.member("observer", h.observer);
  w.member("stale", h.stale);
  w.member("anchors", h.anchors);
  w.member("signer", h.signer);
  w.member("policy_sha256", h.policy_sha256);
  w.member("anchor_mismatch", h.anchor_mismatch);
  w.member("data_dir_error", h.data_dir_error);
  w.lossy_member("policy_error", h.policy_error);
  w.lossy_member("policy_rejected", h.policy_rejected);
  w.member("state", h.state);
  w.end_object();
}

// The ordered JSON type keeps members as they were inserted, so the tree has the same order as the
// written text.
Json to_json(const FleetHost& h) {
  return ostrem_platform::json::to_tree([&](Emitter& w) { write(w, h); });
}

// Checks state before platform and reports only the first bad value. An unknown word is an error
// rather than a filter that silently matches no host.
std::expected<FleetFilter, std::string> FleetFilter::create(std::optional<std::string> state,
                                                            std::optional<std::string> platform,
                                                            std::optional<std::string> text,
                                                            std::optional<bool> stale) {
  if (state && !is_one_of(*state, kStates))
    return std::unexpected(fmt::format("state {}: want one of {}",
                                       ostrem_platform::quote_debug(*state), joined(kStates)));
  if (platform && !is_one_of(*platform, kPlatforms))
    return std::unexpected(fmt::format("platform {}: want one of {}",
                                       ostrem_platform::quote_debug(*platform),
                                       joined(kPlatforms)));
  FleetFilter f;
  f.state = std::move(state);
  f.platform = std::move(platform);
  // An empty search text means no text criterion. Other text is folded once here, and matches()
  // depends on that: it folds only the fields, so a capital left in the text would never be found.
  if (text && !text->empty()) f.text = lower(*text);
  f.stale = stale;
  return f;
}

// Criteria that are set must hold together, while the text needs to occur in just one of the
// fields. With the text "prod", a host named `web-PROD-1` matches.
bool FleetFilter::matches(const FleetHost& h) const {
  if (state && *state != h.state) return false;
  if (platform && *platform != h.platform.value_or("unknown")) return false;
  if (stale && *stale != h.stale) return false;
  if (!text) return true;
  // A host without a platform is searched as "unknown", the same word the platform criterion uses,
  // so both ways of asking find it. Other absent fields are skipped.
  const std::optional<std::string> fields[] = {
      h.host_id, h.state,    h.mode,       h.integrity, h.platform.value_or("unknown"),
      h.arch,    h.observer, h.last_event, h.signer,    h.policy_sha256};
  for (const auto& f : fields)
    if (f && lower(*f).find(*text) != std::string::npos) return true;
  return false;
}

// An accepted name is a single path component: it has no slash and is not a dot entry, so joining
// it to the root cannot lead out of the root. Spaces and non-ASCII bytes are refused as well, and
// the explicit ranges keep the answer independent of the locale.
bool valid_host_id(std::string_view name) {
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// A root that cannot be opened gives an empty list, not an error; fleet_command therefore checks
// the root beforehand.
HostList fleet_dirs(const fs::path& root) {
  HostList out;
  // Closed however the listing ends, a failed allocation included.
  auto listing = ostrem_platform::DirReader::open(root.native());
  if (!listing) return out;
  for (;;) {
    auto entry = listing->next();
    // Stops at the end of the listing and also at a read error; the hosts found so far are still
    // returned.
    if (!entry || !*entry) break;
    const ostrem_platform::DirEntry e = **entry;
    const std::string_view name = e.name;
    if (!valid_host_id(name)) continue;
    const fs::path path = root / name;
    bool dir = e.type == DT_DIR;
    if (e.type == DT_UNKNOWN) {
      // File systems that do not report the type: ask for it, never following a link.
      struct stat st;
      dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // Plain files and symbolic links end here, even a link that points to a directory.
    if (!dir) continue;
    out.emplace_back(std::string(name), path);
    // Bounds memory for a huge root: the list is cut back to 2048 whenever it reaches 4096
    // entries.
    if (out.size() >= kListCut) sort_cut(out);
  }
  sort_cut(out);
  return out;
}

// The log comes first, since it tells of the host itself; the rules only hint at the platform they
// were written for. A null policy is allowed and leaves the log as the sole source.
std::optional<std::string_view> host_platform(const fs::path& data,
                                              const ostrem_core::policy::PolicyDoc* policy) {
  const fs::path active = data / "events.log";
  const std::string tail = verify::log_newest_tail(active);
  if (auto p = verify::log_platform_of(active, tail)) return p;
  if (policy) return status::policy_platform(policy->rules);
  return std::nullopt;
}

// Takes the time as a parameter instead of reading the clock, so the result for a given directory
// can be repeated and hosts of one scan are measured against the same moment.
FleetHost fleet_summary(const std::string& host_id, const fs::path& dir, const status::Trust& trust,
                        int64_t stale_after, int64_t now, verify::Options opts) {
  const status::StatusOut s = status::collect(dir, trust, opts);
  FleetHost h;
  h.host_id = host_id;
  h.initialized = s.initialized;
  const auto& p = s.policy;
  if (p) {
    h.mode = p->mode;
    h.version = p->version;
    h.signature_verified = p->signature_verified;
    h.default_deny = p->default_deny;
    h.expired = p->expired;
    h.signer = p->signer;
    h.policy_sha256 = p->sha256;
    h.anchor_mismatch = p->anchor_mismatch;
    // The verification error is passed on only for a rejected policy; for others policy_rejected
    // stays null.
    if (p->rejected) h.policy_rejected = p->verify_error;
  }
  // Without a policy this is false. The log counts as good only when it is exactly "ok" and the
  // data directory has no error, so "absent" is passed as not good.
  h.enforcing = p && status::enforcing(p->mode == "enforce", p->signature_verified, p->expired,
                                       p->default_deny,
                                       s.log.integrity == "ok" && !s.data_dir_error, s.platform);
  h.integrity = s.log.integrity;
  h.records = s.log.records;
  h.log_base = s.log.base;
  h.trust_anchors = s.trust_anchors;
  if (s.log.last_event) {
    h.last_event_ts = s.log.last_event->ts;
    h.last_event = s.log.last_event->summary;
    int64_t age = 0;
    // A log can hold extreme timestamps, and plain subtraction would then be undefined. Overflow
    // with a negative timestamp means an age too large to hold, so it becomes the maximum;
    // otherwise the timestamp is too far ahead and the age becomes the minimum.
    if (__builtin_sub_overflow(now, s.log.last_event->ts, &age))
      age = s.log.last_event->ts < 0 ? std::numeric_limits<int64_t>::max()
                                     : std::numeric_limits<int64_t>::min();
    // An age equal to the limit is not yet stale: with 86400, an event 100000 seconds old is stale
    // and one of exactly 86400 is not. A host without a last event keeps the default, false.
    h.stale = age > stale_after;
  }
  if (s.anti_rollback) h.policy_floor = s.anti_rollback->policy_floor;
  h.platform = s.platform;
  h.arch = s.arch;
  h.observer = s.observer;
  const bool console = trust.kind == status::Trust::Kind::Console;
  h.anchors = console ? "console" : "host";
  h.data_dir_error = s.data_dir_error;
  h.policy_error = s.policy_error;

  // The first branch that fits wins, so the order is the ranking. An uninitialised host is never
  // called an integrity case, and an integrity problem hides an enforcing policy. The replay error
  // has no field of its own in FleetHost and shows only through this word.
  if (!h.initialized) {
    h.state = "uninit";
  } else if (h.integrity == "tampered" || h.integrity == "truncated" || s.replay_error ||
             h.data_dir_error || h.policy_error) {
    // A state file the daemon refuses (the high-water count unknown) is an integrity issue as
    // a shortened log is: the daemon will not start on that directory.
    h.state = "integrity";
  } else if (console && p && !p->signature_verified) {
    // Applies to console anchors only: there the operator named the keys to trust, so a policy
    // that fails against them counts as an integrity problem. Under host trust the same policy
    // goes on to the next tests.
    h.state = "integrity";
  } else if (h.enforcing) {
    h.state = "enforcing";
  } else {
    // What remains is initialised and shows no integrity problem, yet does not enforce, for
    // example a host without a policy.
    h.state = "attention";
  }
  return h;
}

std::vector<FleetHost> fleet_scan(const HostList& hosts, const status::Trust& trust,
                                  int64_t stale_after) {
  // Read once before the parallel part, so a slow scan does not make later hosts look older.
  const int64_t now = wall_now();
  return util::par_map(hosts, [&](const std::pair<std::string, fs::path>& host) {
    return fleet_summary(host.first, host.second, trust, stale_after, now);
  });
}

std::string fleet_text(const std::vector<FleetHost>& hosts, const fs::path& root,
                       bool with_anchors) {
  std::string out;
  if (!with_anchors)
    out += "no --anchors: every host is self-attested (never signed or enforcing)\n";
  size_t enforcing = 0, issues = 0, uninit = 0, stale = 0;
  for (const auto& h : hosts) {
    enforcing += h.enforcing;
    // Counts by the log's word, not by the state; a host with no log yet ("absent") is not an
    // issue.
    issues += h.integrity != "ok" && h.integrity != "absent";
    uninit += !h.initialized;
    stale += h.stale;
  }
  out += fmt::format(
      "Ostrem fleet \u2013 {} host(s): {} enforcing, {} integrity issue(s), {} not initialized, "
      "{} stale\n\n",
      hosts.size(), enforcing, issues, uninit, stale);
  if (hosts.empty()) {
    out += fmt::format("no matching host data dirs under {}\n",
                       util::sanitize(ostrem_platform::utf8_lossy(root.string())));
    return out;
  }
  // Columns padded to at least their width in characters, never cut.
  auto cell = [&](std::string_view text, size_t width) {
    out += text;
    size_t chars = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. The dash is three bytes
    // but one character, so in a column of 8 it gets seven spaces and then the separator.
    for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
    if (chars < width) out.append(width - chars, ' ');
    out += ' ';
  };
  auto row = [&](std::string_view host, std::string_view state, std::string_view os,
                 std::string_view status, std::string_view policy, std::string_view log,
                 std::string_view last) {
    cell(host, 22);
    cell(state, 10);
    cell(os, 8);
    cell(status, 11);
    cell(policy, 14);
    cell(log, 16);
    // The last column is not padded, which keeps lines free of trailing blanks.
    out += last;
    out += '\n';
  };
  row("HOST", "STATE", "OS", "STATUS", "POLICY", "LOG", "LAST DECISION");
  for (const auto& h : hosts) {
    std::string status;
    if (!h.initialized) {
      status = "uninit";
    } else if (h.integrity == "tampered" || h.integrity == "truncated") {
      status = h.integrity;
    } else if (h.enforcing) {
      status = "enforcing";
    } else {
      // Falls back to the mode, so "enforce" here means that the policy asks for enforcement,
      // whereas "enforcing" above means that the conditions for it hold.
      status = h.mode.value_or("no-policy");
    }
    const std::string policy =
        h.mode ? fmt::format("{} v{}", *h.mode, h.version.value_or(0)) : std::string(kDash);
    std::string last;
    // Warnings go before the event text, so a long summary cannot push them out of sight; both may
    // appear on one row.
    if (auto cause = status::observer_down(h.observer))
      last += fmt::format("NOT OBSERVING ({}) ", *cause);
    if (h.stale) last += "STALE ";
    last += h.last_event ? util::sanitize(*h.last_event).str() : std::string(kDash);
    // The host id and the event text are sanitised before printing because they come from the
    // scanned directories and could carry control characters for the terminal.
    row(util::sanitize(h.host_id), h.state, h.platform ? std::string_view(*h.platform) : kDash,
        status, policy, fmt::format("{} {}", h.integrity, h.records), last);
  }
  return out;
}

Result<void> fleet_command(const FleetOptions& o) {
  // Bad arguments are reported before any host is read, as verifying many logs may take long.
  auto filter = FleetFilter::create(o.state, o.platform, o.q, o.stale);
  if (!filter) return fail("{}", filter.error());
  if (auto ok = util::require_dir(o.root, "fleet root"); !ok) return fail(std::move(ok.error()));
  auto console = status::console_trust(o.anchors);
  if (!console) return fail(std::move(console.error()));
  // Without console trust the hosts are judged by their own anchors, which the text report
  // announces in its first line.
  const status::Trust trust = *console ? **console : status::Trust::self_attested();
  std::vector<FleetHost> kept;
  // Filtering has to follow the scan, because state, platform and staleness are known only from
  // the summary. A narrow filter thus shortens the output, not the work.
  for (auto& h : fleet_scan(fleet_dirs(o.root), trust, o.stale_after))
    if (filter->matches(h)) kept.push_back(std::move(h));
  if (o.json) {
    // The JSON output is a bare array, `[]` when no host is kept, and carries no notice about
    // missing anchors; a reader finds that in the "anchors" member of the hosts.
    auto text = ostrem_platform::json::to_text(
        [&](Emitter& w) {
          w.begin_array();
          for (const auto& h : kept) write(w, h);
          w.end_array();
        },
        ostrem_platform::json::Layout::indented);
    if (!text) return fail(std::move(text.error()));
    return ostrem_platform::cli::write_stdout(*text + "\n");
  }
  return ostrem_platform::cli::write_stdout(fleet_text(kept, o.root, o.anchors.has_value()));
}

}  // namespace ostrem_ctl::fleet
