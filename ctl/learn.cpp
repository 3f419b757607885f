// Drafting allow rules, reading the report spool, and what `learn` prints.

#include "ctl/learn.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <new>
#include <set>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "connector/files.hpp"
#include "core/crypto.hpp"
#include "core/engine.hpp"
#include "core/policy_json.hpp"
#include "core/policy_path.hpp"
#include "ctl/status.hpp"
#include "ctl/util.hpp"
#include "platform/cli_driver.hpp"
#include "platform/file.hpp"
#include "platform/hex.hpp"
#include "platform/text.hpp"

namespace ostrem_ctl::learn {

namespace fs = std::filesystem;
namespace util = ostrem_ctl::util;
using ostrem_core::policy::Decision;
using ostrem_core::policy::is_windows_path;
using ostrem_core::policy::Match;
using ostrem_core::policy::Rule;
using ostrem_core::policy::Surface;
using ostrem_platform::Error;
using ostrem_platform::fail;
using ostrem_proto::CandidateObservation;
using ostrem_proto::ReportBatch;

namespace {

constexpr std::string_view kGlobalRoot = "\\\\?\\GLOBALROOT\\";

// substr clamps to the end of s, so a text shorter than the prefix compares unequal instead of
// reading past it.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string path_key(std::string_view p) { return std::string(util::path_key(p)); }

std::string sanitized(std::string_view s) { return std::string(util::sanitize(s)); }

// Name of the file a path names: for Windows paths the text after the last separator, else the
// last normal component of the POSIX path (none for "..", the root, or no component at all).
std::optional<std::string_view> file_name(std::string_view path) {
  // A Windows path that ends in a separator gives an empty name, not none; slug_of makes an empty
  // slug of both.
  if (is_windows_path(path)) {
    const size_t cut = path.find_last_of("/\\");
    return path.substr(cut == std::string_view::npos ? 0 : cut + 1);
  }
  std::optional<std::string_view> last;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    // Empty parts and "." are passed over, so "/usr/bin/./" still gives "bin".
    if (!part.empty() && part != ".") last = part;
    pos = next + 1;
  }
  if (!last || *last == ".." || !ostrem_platform::is_valid_utf8(*last)) return std::nullopt;
  return last;
}

// Characters outside the kept set are dropped, not replaced: "my tool(1).sh" becomes "mytool1.sh".
// The result is empty when there is no name or nothing in it is kept, and rule_id then falls back
// to a form without a slug.
std::string slug_of(std::string_view path) {
  std::string slug;
  auto name = file_name(path);
  if (!name) return slug;
  for (char c : *name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
    if (!keep) continue;
    slug += c;
    // Kept characters are single bytes, so the cut at 40 can't split a character.
    if (slug.size() == 40) break;
  }
  return slug;
}

// Returns the id itself when it is free, else the first free one of "id-2", "id-3" and so on. The
// result is entered in `taken`, so calls that share the set never return the same id twice.
std::string unique_id(std::string id, std::set<std::string>& taken) {
  if (!taken.contains(id)) {
    taken.insert(id);
    return id;
  }
  for (uint64_t n = 2;; ++n) {
    std::string candidate = fmt::format("{}-{}", id, n);
    if (!taken.contains(candidate)) {
      taken.insert(candidate);
      return candidate;
    }
  }
}

// Subjects already allowed (or already covered), each on the surfaces it is allowed on: a
// subject allowed for writes is not thereby allowed to start, and a rule for both surfaces
// covers either.
template <typename Key>
class BySurface {
 public:
  // Each half drops out when the question is not about its surface. A question for both surfaces
  // needs both entries, which may have come from two separate inserts.
  bool contains(const Key& key, Surface surface) const {
    return (surface == Surface::Write || set_.contains({key, Surface::Exec})) &&
           (surface == Surface::Exec || set_.contains({key, Surface::Write}));
  }
  // A rule for both surfaces is stored as an Exec and a Write entry, so the set never holds a
  // combined entry that contains() would have to look for.
  void insert(const Key& key, Surface surface) {
    if (surface != Surface::Write) set_.insert({key, Surface::Exec});
    if (surface != Surface::Exec) set_.insert({key, Surface::Write});
  }

 private:
  std::set<std::pair<Key, Surface>> set_;
};

std::string windows_pattern(std::string_view path) {
  std::string pattern(path);
  // Only Windows paths are changed, since a backslash is an ordinary character in a POSIX name and
  // '/' must stay its separator.
  if (is_windows_path(path)) std::replace(pattern.begin(), pattern.end(), '/', '\\');
  return pattern;
}

// Appends s as the inside of a JSON string. Besides the quote and the backslash, it escapes each
// character that util::unsafe_char names, so the text can be printed as it is and still parse back
// to the same characters.
void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto u = [&](uint32_t v) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xf];
  };
  size_t i = 0;
  while (i < s.size()) {
    const auto ch = ostrem_platform::utf8_next(s.substr(i));
    if (!ch) {
      // A byte that is not UTF-8 (an encoded surrogate included: its escape would be a lone
      // surrogate, which no strict JSON reader, the signing tool's included, accepts) becomes
      // U+FFFD.
      u(0xFFFD);
      // Advances by one byte only, so a valid character right after the bad byte is still read;
      // several bad bytes in a row give one U+FFFD each.
      i += 1;
      continue;
    }
    const uint32_t cp = ch->cp;
    if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (util::unsafe_char(cp)) {
      if (cp > 0xFFFF) {
        const uint32_t v = cp - 0x10000;
        u(0xD800 + (v >> 10));
        u(0xDC00 + (v & 0x3FF));
      } else {
        u(cp);
      }
    } else {
      out.append(s.substr(i, ch->len));
    }
    i += ch->len;
  }
}

void append_string(std::string& out, std::string_view s) {
  out += '"';
  append_escaped(out, s);
  out += '"';
}

// Decimal parse with an optional leading '+' (and '-' when signed); the whole text must be
// the number.
template <typename T>
std::optional<T> parse_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    if (negative && !std::numeric_limits<T>::is_signed) return std::nullopt;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  constexpr unsigned __int128 kMax = static_cast<unsigned __int128>(std::numeric_limits<T>::max());
  // A signed type reaches one further below zero than above it, so the magnitude of a negative
  // number may be kMax + 1.
  const unsigned __int128 limit = negative ? kMax + 1 : kMax;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before the multiplication so that v can't wrap, even when T is itself 128 bits wide.
    // With a limit of 255 and v = 25, the digit 5 passes (250 / 10 = 25) and the digit 6 is
    // refused (249 / 10 = 24).
    if (v > (limit - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  // Negates v - 1 and then subtracts 1, because the magnitude of the smallest value does not fit
  // in T: for int64_t, 2^63 becomes -(2^63 - 1) - 1. "-0" works too, as v - 1 wraps and converts
  // to -1, giving 1 - 1 = 0.
  if (negative) return static_cast<T>(-static_cast<T>(v - 1) - 1);
  return static_cast<T>(v);
}

}  // namespace

// An absent hash and a malformed one both give none; draft_policy tells them apart by looking at
// sha256_hex again.
std::optional<std::array<uint8_t, 32>> decode_hash(const std::optional<std::string>& text) {
  if (!text || text->size() != 64) return std::nullopt;
  auto bytes = ostrem_platform::hex_decode_array<32>(*text);
  if (!bytes) return std::nullopt;
  return *bytes;
}

std::string rule_id(RuleKind kind, std::string_view path, const std::array<uint8_t, 32>& digest) {
  const std::string slug = slug_of(path);
  // Four bytes give eight hex digits, enough to tell most ids apart but not a guarantee;
  // draft_policy passes each id through unique_id for that reason.
  const std::string hex = ostrem_platform::hex_encode(std::span<const uint8_t>(digest.data(), 4));
  if (kind == RuleKind::Hash) {
    return slug.empty() ? fmt::format("allow-hash-{}", hex) : fmt::format("allow-{}-{}", slug, hex);
  }
  return slug.empty() ? fmt::format("allow-path-{}", hex)
                      : fmt::format("allow-path-{}-{}", slug, hex);
}

// Works in two passes over the denied observations: the first collects which paths have a usable
// hash, the second makes at most one rule per subject and surface. Rules are gathered apart and
// appended after the base's, so the new ones are those from index base_rules on.
Draft draft_policy(const std::vector<CandidateObservation>& observations,
                   const std::optional<PolicyDoc>& base, int64_t now) {
  Draft d;
  std::vector<const CandidateObservation*> denied;
  for (const auto& o : observations) {
    if (o.would_be == Decision::Deny) denied.push_back(&o);
  }

  BySurface<std::string> hashed_paths;
  // The views point into `observations`, which outlives the map.
  std::map<std::array<uint8_t, 32>, std::string_view> first_path;
  for (const auto* o : denied) {
    if (auto h = decode_hash(o->subject.sha256_hex)) {
      hashed_paths.insert(path_key(o->subject.path), o->surface);
      // try_emplace keeps the first path seen for a hash, so a file found under several names gets
      // its rule id from the first of them.
      first_path.try_emplace(*h, o->subject.path);
    }
  }

  std::set<std::string> taken;
  BySurface<std::array<uint8_t, 32>> allowed_hashes;
  BySurface<std::string> allowed_paths;
  if (base) {
    for (const Rule& r : base->rules) {
      // Ids of deny rules are reserved as well, since a new rule must not share an id with any
      // rule of the base.
      taken.insert(r.id);
      if (r.action != Decision::Allow) continue;
      if (r.match.kind == Match::Kind::Hash) allowed_hashes.insert(r.match.hash, r.surface);
      if (r.match.kind == Match::Kind::Path) {
        allowed_paths.insert(path_key(r.match.text), r.surface);
      }
    }
  }

  std::vector<Rule> rules;
  for (const auto* o : denied) {
    const std::string& path = o->subject.path;
    const auto hash = decode_hash(o->subject.sha256_hex);
    if (base) {
      ostrem_core::engine::EvalSubject subject;
      subject.path = path;
      subject.is_file_path = true;
      subject.surface = o->surface == Surface::Write ? Surface::Write : Surface::Exec;
      subject.sha256 = hash;
      const auto verdict = ostrem_core::engine::evaluate(*base, subject);
      // What the base already allows needs no rule, and what a deny rule names is reported but not
      // suggested. Any other verdict, such as a denial by default, goes on to get a rule.
      if (verdict.decision == Decision::Allow) continue;
      if (verdict.reason == ostrem_core::engine::Reason::DenyRule) {
        d.skipped.push_back(fmt::format("{}: explicitly denied by rule {}; not suggested", path,
                                        verdict.rule_id.value_or("-")));
        continue;
      }
    }
    if (!hash) {
      // A hash that is present but can't be decoded does not fall back to a path rule, which would
      // allow whatever file lies at that path.
      if (o->subject.sha256_hex) {
        d.skipped.push_back(fmt::format("{}: malformed sha256; not pinned", path));
        continue;
      }
      std::string key = path_key(path);
      // The same path was seen with a hash on this surface, so no wider path rule is drafted. The
      // first pass has covered all denied observations by now, so it does not matter which of the
      // two came first.
      if (hashed_paths.contains(key, o->surface)) continue;
      if (starts_with(path, kGlobalRoot)) {
        d.skipped.push_back(fmt::format(
            "{}: volume without a drive letter; path rules don't apply, only a hash can allow it",
            path));
        continue;
      }
      // The text of a path rule is read as a pattern, so a literal '*' in a name, for instance,
      // would match other paths too.
      if (util::glob_meta(path)) {
        d.skipped.push_back(fmt::format(
            "{}: contains glob metacharacters; a literal path rule cannot be expressed", path));
        continue;
      }
      if (!ostrem_core::policy::path_is_canonical(path)) {
        d.skipped.push_back(
            fmt::format("{}: not a canonical path; a rule would never match", path));
        continue;
      }
      if (allowed_paths.contains(key, o->surface)) continue;
      // Entered only after the checks above, so a path that was turned away is not taken for an
      // allowed one.
      allowed_paths.insert(key, o->surface);
      if (auto reason = util::risky_path(path)) d.risky.emplace_back(path, std::string(*reason));
      // A digest that cannot be made for want of memory fails as the draft's allocations do.
      const auto digest = ostrem_core::sha256(key);
      if (!digest) throw std::bad_alloc();
      Rule r;
      // The digest is taken of the path key, not of the path as spelled, so spellings with the
      // same key share the hex part of the id.
      r.id = unique_id(rule_id(RuleKind::Path, path, *digest), taken);
      r.action = Decision::Allow;
      r.match = Match::of_path(windows_pattern(path));
      r.surface = o->surface;
      r.priority = 0;
      rules.push_back(std::move(r));
      ++d.path_rules;
      continue;
    }
    // One file under many paths needs one hash rule per surface; later sightings of the hash end
    // here.
    if (allowed_hashes.contains(*hash, o->surface)) continue;
    allowed_hashes.insert(*hash, o->surface);
    // Paths under the global root are left out of the risk list here, as the rule made is for the
    // hash and does not depend on the location.
    if (auto reason = util::risky_path(path); reason && !starts_with(path, kGlobalRoot)) {
      d.risky.emplace_back(path, std::string(*reason));
    }
    Rule r;
    // at() finds an entry because the first pass stored each hash that decodes. The id does not
    // include the surface, so a hash first allowed for Exec and then for Write gets
    // "allow-x-1a2b3c4d" and "allow-x-1a2b3c4d-2".
    r.id = unique_id(rule_id(RuleKind::Hash, first_path.at(*hash), *hash), taken);
    r.action = Decision::Allow;
    r.match = Match::of_hash(*hash);
    r.surface = o->surface;
    r.priority = 0;
    rules.push_back(std::move(r));
    ++d.hash_rules;
  }

  PolicyDoc& p = d.policy;
  if (base) {
    p.schema = base->schema;
    p.policy_id = base->policy_id;
    p.not_after = base->not_after;
    p.mode = base->mode;
    p.default_decision = base->default_decision;
    // Stays at the maximum instead of wrapping to 0, which would make the draft look older than
    // its base.
    p.version =
        base->version == std::numeric_limits<uint64_t>::max() ? base->version : base->version + 1;
    p.rules = base->rules;
    // Marks where the new rules begin; finish() starts at this index so that inherited rules are
    // neither listed as suggestions nor flagged as risky.
    d.base_rules = base->rules.size();
  } else {
    p.schema = 1;
    p.policy_id = "learned";
    p.version = 1;
    p.not_after = std::nullopt;
    // Without a base the draft denies by default but starts in audit mode; the message finish()
    // prints tells the operator to switch to enforce after a review.
    p.mode = ostrem_core::policy::Mode::Audit;
    p.default_decision = Decision::Deny;
  }
  p.issued_at = now;
  p.rules.insert(p.rules.end(), std::make_move_iterator(rules.begin()),
                 std::make_move_iterator(rules.end()));
  return d;
}

// Builds the object by hand on one line, in a fixed member order. Only texts that may hold
// arbitrary characters need append_string; the hash is plain hex.
std::string suggestion_json(const Rule& rule) {
  std::string out = "{\"id\":";
  append_string(out, rule.id);
  out += ",\"action\":";
  append_string(out, ostrem_core::policy::serialized_name(rule.action));
  out += ",\"match\":";
  switch (rule.match.kind) {
    case Match::Kind::Hash:
      out += "{\"hash\":\"" + ostrem_platform::hex_encode(rule.match.hash) + "\"}";
      break;
    case Match::Kind::Path:
      out += "{\"path\":";
      append_string(out, rule.match.text);
      out += '}';
      break;
    case Match::Kind::Publisher:
      out += "{\"publisher\":";
      append_string(out, rule.match.text);
      out += '}';
      break;
    case Match::Kind::Any:
      // The catch-all match is a bare string, not an object like the other kinds.
      out += "\"any\"";
      break;
  }
  out += ",\"surface\":";
  append_string(out, ostrem_core::policy::serialized_name(rule.surface));
  out += fmt::format(",\"priority\":{}}}", rule.priority);
  return out;
}

// Reads the name from the right, because the host part may itself contain '-'.
// "report-web-1-1700-12-3.json" gives 3, then 12, then 1700, and "web-1" is left over.
std::optional<SpoolOrder> parse_report_name(std::string_view name) {
  constexpr std::string_view kPrefix = "report-", kSuffix = ".json";
  // The length is tested first, which keeps the suffix substr below in range and stops prefix and
  // suffix from overlapping.
  if (name.size() < kPrefix.size() + kSuffix.size() || !starts_with(name, kPrefix) ||
      name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return std::nullopt;
  }
  std::string_view rest =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  auto take_last = [&rest]() -> std::optional<std::string_view> {
    const size_t cut = rest.rfind('-');
    if (cut == std::string_view::npos) return std::nullopt;
    std::string_view piece = rest.substr(cut + 1);
    rest = rest.substr(0, cut);
    return piece;
  };
  // Each call shortens `rest`, so the last number must be taken before the middle one.
  auto c_text = take_last();
  auto b_text = take_last();
  if (!c_text || !b_text) return std::nullopt;
  // The first number: everything after the last '-' of the rest. A '-' directly before it
  // (after another '-', or at the very start) is its sign, not a separator: the writer always
  // puts a host part before the number.
  std::string_view a_text = rest;
  if (const size_t cut = rest.rfind('-'); cut != std::string_view::npos) {
    size_t from = cut + 1;
    // With "web--5" left, the last '-' follows another one, so the text starts at the sign and
    // reads as -5; with "web-5" it reads as 5.
    if (cut == 0 || rest[cut - 1] == '-') from = cut;
    a_text = rest.substr(from);
  }
  auto c = parse_decimal<uint64_t>(*c_text);
  auto b = parse_decimal<unsigned __int128>(*b_text);
  auto a = parse_decimal<int64_t>(a_text);
  if (!a || !b || !c) return std::nullopt;
  return SpoolOrder{*a, *b, *c};
}

Result<std::vector<fs::path>> report_paths(const fs::path& inbox) {
  const fs::path spool = inbox / "spool";
  struct stat st {};
  // stat follows links, so a spool that is a link to a directory is accepted.
  if (::stat(spool.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail("no spool directory at {} – run the enforcer in observe/audit mode first",
                spool.string());
  }
  std::error_code ec;
  fs::directory_iterator it(spool, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("read dir {}", spool.string())));
  std::vector<std::pair<SpoolOrder, fs::path>> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error(ec.message()).context(fmt::format("read dir {}", spool.string())));
    const std::string name = it->path().filename().string();
    // Names that are not UTF-8 or do not parse are passed over without an error; they count
    // neither toward the cap nor as reports.
    if (!ostrem_platform::is_valid_utf8(name)) continue;
    if (auto order = parse_report_name(name)) entries.emplace_back(*order, it->path());
  }
  if (entries.empty()) return fail("no parseable report-*.json in {}", spool.string());
  // Refuses the whole spool instead of reading part of it, as a draft from some of the reports
  // could lack subjects without saying so.
  if (entries.size() > kMaxReports) {
    return fail("{} holds {} reports, over the {} cap; archive older ones first", spool.string(),
                entries.size(), kMaxReports);
  }
  // The order matters to BatchMerger, which takes the header of the last batch added and, when
  // last_seen ties, the later decision.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<fs::path> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.second));
  return out;
}

// Folds one batch into the merged observations: the first with a given key is moved in, later ones
// add to its count and widen its time range. Call it in report order.
void BatchMerger::add(ReportBatch batch) {
  hosts_.insert(batch.host_id);
  for (auto& obs : batch.candidates) {
    // Must be computed before obs is moved into the map below.
    auto key = baseline::observation_key(obs);
    auto it = merged_.find(key);
    if (it == merged_.end()) {
      merged_.emplace(std::move(key), std::move(obs));
      continue;
    }
    CandidateObservation& kept = it->second;
    // Compares against the room left, so the sum can't wrap; the count stays at the maximum once
    // it gets there.
    kept.count = kept.count > std::numeric_limits<uint64_t>::max() - obs.count
                     ? std::numeric_limits<uint64_t>::max()
                     : kept.count + obs.count;
    kept.first_seen = std::min(kept.first_seen, obs.first_seen);
    // The decision follows the newest sighting, so a subject that was denied once but allowed
    // later is no longer drafted. On a tie the batch added later wins.
    if (obs.last_seen >= kept.last_seen) {
      kept.last_seen = obs.last_seen;
      kept.would_be = obs.would_be;
    }
  }
  // The observations were moved out or folded in above; only the batch's other fields are kept,
  // for finish().
  batch.candidates.clear();
  batch.events.clear();
  last_ = std::move(batch);
}

// Consumes the merger, since the observations are moved out of it. Fields other than the
// candidates and the host name are those of the last batch added.
ReportBatch BatchMerger::finish() && {
  ReportBatch out = std::move(last_);
  out.events.clear();
  out.candidates.clear();
  out.candidates.reserve(merged_.size());
  for (auto& [key, obs] : merged_) out.candidates.push_back(std::move(obs));
  // Batches of a single host keep its id; with three distinct hosts the field reads "3 hosts", a
  // label for display.
  if (hosts_.size() > 1) out.host_id = fmt::format("{} hosts", hosts_.size());
  return out;
}

// All or nothing: a report that can't be read, is gone or does not parse fails the whole call, so
// a draft never rests on an unnoticed part of the spool.
Result<Spool> read_spool(const fs::path& inbox) {
  auto paths = report_paths(inbox);
  if (!paths) return fail(std::move(paths.error()));
  BatchMerger merger;
  for (const auto& p : *paths) {
    auto bytes = ostrem_connector::read_regular_capped(p, kReportCap);
    if (!bytes) return fail(std::move(bytes.error()));
    // The outer result is an error, while an empty inner value means the file went away after the
    // listing.
    if (!*bytes) return fail("{} vanished", p.string());
    auto batch = ostrem_proto::parse_report_batch(**bytes);
    if (!batch) return fail(std::move(batch.error()).context(fmt::format("parse {}", p.string())));
    merger.add(std::move(*batch));
  }
  return Spool{std::move(merger).finish(), paths->size(), inbox / "spool"};
}

// Drafts the policy, adds risk notes, and then either writes the whole draft to out_path or prints
// the new rules. `risk` maps path keys to reasons the caller found by other means than the path
// alone; skipped_count is only reported.
Result<Printed> finish(const ReportBatch& batch, const std::optional<PolicyDoc>& base,
                       const std::map<std::string, std::string>& risk, uint64_t skipped_count,
                       std::string_view source, const std::optional<fs::path>& out_path,
                       int64_t now) {
  Draft d = draft_policy(batch.candidates, base, now);
  const auto& rules = d.policy.rules;
  // The path keys already listed as risky, so each new path rule is looked up once (a log of
  // vanished images makes every path rule risky).
  std::unordered_set<std::string> listed;
  listed.reserve(d.risky.size());
  for (const auto& r : d.risky) listed.insert(path_key(r.first));
  for (size_t i = d.base_rules; i < rules.size(); ++i) {
    if (rules[i].match.kind != Match::Kind::Path) continue;
    std::string key = path_key(rules[i].match.text);
    auto it = risk.find(key);
    if (it == risk.end()) continue;
    // insert() reports whether the key is new, so a path that draft_policy already flagged keeps
    // its first reason and is not listed twice.
    if (listed.insert(std::move(key)).second) d.risky.emplace_back(rules[i].match.text, it->second);
  }

  std::string trailing;
  // The notes carry observed paths, which may hold any characters, so they are sanitized before
  // they reach a terminal.
  for (const auto& note : d.skipped) trailing += fmt::format("WARNING: {}\n", sanitized(note));
  if (skipped_count != 0) {
    trailing += fmt::format("note: --skip-risky left out {} risky candidate(s)\n", skipped_count);
  }
  if (!d.risky.empty()) {
    trailing += fmt::format(
        "WARNING: {} rule(s) allow a risky location - review before enforcing:\n", d.risky.size());
    for (const auto& [path, reason] : d.risky) {
      trailing += fmt::format("  - {}: {}\n", sanitized(path), reason);
    }
  }

  Printed printed;
  // When a file is written, the summary and the warnings go to the error text and `out` stays
  // empty. The message is built after the write succeeded, so a failed write never reports
  // "wrote".
  if (out_path) {
    auto text = ostrem_core::policy::policy_to_json(d.policy);
    if (!text) return fail(std::move(text.error()).context("serialize learned policy"));
    auto w = util::write_output_file(*out_path, *text);
    if (!w) return fail(std::move(w.error()).context(fmt::format("write {}", out_path->string())));
    const std::string header =
        base ? fmt::format("extends {} v{} ({} existing rule(s))", sanitized(base->policy_id),
                           base->version, base->rules.size())
             : std::string("new default-deny policy");
    const std::string shown = out_path->string();
    printed.err = fmt::format(
        "wrote {} v{} from {} - {}; adds {} hash rule(s), {} path rule(s); mode {}.\n"
        "Review (narrow path rules, drop any writable-location paths), set \"mode\":\"enforce\" "
        "when ready, then: ostrem-ctl validate {} && ostrem-sign policy --input {} ...\n",
        shown, d.policy.version, source, header, d.hash_rules, d.path_rules,
        ostrem_core::policy::display_name(d.policy.mode), shown, shown);
    printed.err += trailing;
    return printed;
  }

  // Counts observations, not rules: several denied ones may share a hash, or be skipped, and so
  // lead to fewer suggestions.
  const size_t would_deny = static_cast<size_t>(
      std::count_if(batch.candidates.begin(), batch.candidates.end(),
                    [](const CandidateObservation& o) { return o.would_be == Decision::Deny; }));
  printed.out = fmt::format("learned from {}\n", source);
  printed.out += fmt::format("host {}  candidates {}  would-be-denied {}\n\n",
                             sanitized(batch.host_id), batch.candidates.size(), would_deny);
  if (rules.size() > d.base_rules) {
    printed.out +=
        "suggested rules (add to the policy's \"rules\" and re-sign, or write the whole draft "
        "with --out):\n\n";
    for (size_t i = d.base_rules; i < rules.size(); ++i) {
      // The trailing comma lets the lines be pasted ahead of existing entries in a rules array.
      printed.out += fmt::format("  {},\n", suggestion_json(rules[i]));
    }
  } else {
    printed.out += "nothing to allow – no observed subject needs a new rule.\n";
  }
  printed.out += trailing;
  return printed;
}

// Learns from the log in the data directory and extends the current policy found there, so
// subjects it already allows are not suggested again.
Result<Printed> from_data(const fs::path& data, const std::optional<fs::path>& out,
                          bool skip_risky) {
  if (auto r = util::require_dir(data, "data dir"); !r) return fail(std::move(r.error()));
  auto learned = baseline::from_log(data);
  if (!learned) return fail(std::move(learned.error()));
  std::map<std::string, std::string> risk;
  std::set<std::string> safe_ids;
  for (const auto& c : learned->candidates) {
    if (c.risky) {
      // Keyed like the path rules in finish(), which looks the reasons up by path_key.
      risk[path_key(c.path)] = std::string(*c.risky);
    } else {
      safe_ids.insert(c.id);
    }
  }
  ReportBatch batch = std::move(learned->batch);
  uint64_t skipped = 0;
  if (skip_risky) {
    std::vector<CandidateObservation> kept;
    for (auto& o : batch.candidates) {
      // Keeps an observation only if its id is among the candidates without a risk; one whose id
      // is not listed at all is left out and counted too.
      if (safe_ids.contains(baseline::candidate_id(o.surface, o))) {
        kept.push_back(std::move(o));
      } else {
        ++skipped;
      }
    }
    batch.candidates = std::move(kept);
  }
  auto base = baseline::current_policy(data, status::Trust::host());
  if (!base) return fail(std::move(base.error()));
  const std::string source =
      fmt::format("the verified log in {}", ostrem_platform::utf8_lossy(data.string()));
  return finish(batch, *base, risk, skipped, source, out, baseline::now());
}

// Learns from the report spool. There is no base policy here, so the draft is a new one and every
// denied subject is considered afresh.
Result<Printed> suggest(const fs::path& inbox, const std::optional<fs::path>& out,
                        bool skip_risky) {
  auto spool = read_spool(inbox);
  if (!spool) return fail(std::move(spool.error()));
  ReportBatch batch = std::move(spool->batch);
  std::vector<CandidateObservation> kept;
  uint64_t skipped = 0;
  for (auto& o : batch.candidates) {
    // Subjects that can't be learned are dropped without being counted; only those left out for
    // risk show up in the note.
    if (!util::learnable(o.subject)) continue;
    if (skip_risky && util::risky_path(o.subject.path)) {
      ++skipped;
      continue;
    }
    kept.push_back(std::move(o));
  }
  batch.candidates = std::move(kept);
  const std::string source = fmt::format("{} report(s) in {}", spool->files,
                                         ostrem_platform::utf8_lossy(spool->dir.string()));
  // The risk map is empty because the spool offers no reasons beyond the path, and draft_policy
  // checks the path itself.
  return finish(batch, std::nullopt, {}, skipped, source, out, baseline::now());
}

// A data directory takes precedence, and the inbox is then not read.
Result<void> command(const fs::path& inbox, const std::optional<fs::path>& data,
                     const std::optional<fs::path>& out, bool skip_risky) {
  auto printed = data ? from_data(*data, out, skip_risky) : suggest(inbox, out, skip_risky);
  if (!printed) return fail(std::move(printed.error()));
  // A failed write to stderr is ignored, while a failed write to stdout becomes the command's
  // result, since there the printed rules are the product.
  if (!printed->err.empty()) (void)ostrem_platform::write_all(STDERR_FILENO, printed->err);
  if (!printed->out.empty()) return ostrem_platform::cli::write_stdout(printed->out);
  return {};
}

}  // namespace ostrem_ctl::learn
