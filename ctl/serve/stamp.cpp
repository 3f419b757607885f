#include "ctl/serve/stamp.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>

#include "core/crypto.hpp"
#include "ctl/single_flight.hpp"
#include "log/record.hpp"
#include "log/verify.hpp"
#include "platform/dir.hpp"
#include "platform/text.hpp"

namespace ostrem_ctl::serve {

namespace fs = std::filesystem;

namespace {

// Read with opendir/readdir: the standard directory iterator makes each entry's path inside a
// function that cannot throw, so a failed allocation there would end the process.
void visit_entries(const fs::path& dir, const StampVisit& visit) {
  auto listing = ostrem_platform::DirReader::open(dir.native());
  if (!listing) return;
  fs::path p;
  for (;;) {
    auto entry = listing->next();
    if (!entry || !*entry) break;
    p = dir / (*entry)->name;
    if (auto s = util::path_stamp(p)) visit(p.native(), s);
  }
}

// What may stand right before a path that starts a word: the text's start, a blank, a quote,
// an opening bracket or a separator of key and value.
bool opens_word(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '`' ||
         c == '(' || c == '[' || c == '{' || c == '<' || c == '=' || c == ':' || c == ',' ||
         c == ';';
}

// What may stand right after a bare path that ends a word.
bool closes_word(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '`' ||
         c == ')' || c == ']' || c == '}' || c == '>' || c == ':' || c == ',' || c == ';';
}

// `s` without trailing separators; the root keeps its one.
std::string_view without_trailing_slashes(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The spellings a text may name `dir` by: as given, without trailing separators, and its
// absolute form (as made and lexically normal); longest first, so a longer spelling wins where
// one starts with another.
std::vector<std::string> spellings(const fs::path& dir) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view s) {
    s = without_trailing_slashes(s);
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.emplace_back(s);
  };
  add(dir.native());
  std::error_code ec;
  const fs::path absolute = fs::absolute(dir, ec);
  if (!ec) {
    add(absolute.native());
    add(absolute.lexically_normal().native());
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

}  // namespace

namespace {

std::mutex HOOK_MU;
std::function<void(const fs::path&)>& listing_hook() {
  static auto* h = new std::function<void(const fs::path&)>();
  return *h;
}
std::function<bool(std::string_view)>& archive_hook() {
  static auto* h = new std::function<bool(std::string_view)>();
  return *h;
}

}  // namespace

ostrem_platform::Result<void> visit_stamped(const fs::path& dir, const StampVisit& visit) {
  std::function<bool(std::string_view)> hook;
  {
    std::lock_guard lock(HOOK_MU);
    hook = archive_hook();
  }
  bool cut = false;  // the hook ended the listing
  const fs::path active = dir / "events.log";
  // An archive's path as `parent / name` spells it, made in one reused string.
  std::string p = active.parent_path().native();
  if (!p.empty() && p.back() != '/') p += '/';
  const size_t stem = p.size();
  // One reading of the directory that the views made right after the stamp take their listing
  // from (see ostrem_log::take_census).
  auto listed = ostrem_log::take_census(
      active, [&](const ostrem_log::ArchiveEntry& a, const struct stat* st) {
        p.resize(stem);
        p += a.name;
        if (hook && !hook(p)) {
          cut = true;
          return false;
        }
        std::optional<util::PathStamp> meta;
        if (st) meta = util::stamp_of(*st);
        visit(p, meta);
        return true;
      });
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (cut) return ostrem_platform::fail("read dir {}: listing cut", active.parent_path().string());
  struct stat st;
  if (::lstat(active.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    visit(active.native(), util::stamp_of(st));
  // The base checkpoint the chain starts from: forging, removing or replacing it changes the
  // verdict without touching a segment.
  const fs::path base = ostrem_log::base_path(active);
  visit(base.native(), util::path_stamp(base));
  visit((dir / "trust").native(), util::path_stamp(dir / "trust"));
  visit((dir / "state").native(), util::path_stamp(dir / "state"));
  visit_entries(dir / "state", visit);
  visit_entries(dir / "trust", visit);
  return {};
}

StampListing stamp_listing(const fs::path& dir) {
  StampListing out;
  (void)visit_stamped(dir, [&](std::string_view p, const std::optional<util::PathStamp>& meta) {
    out.emplace_back(fs::path(p), meta);
  });
  return out;
}

// Digests a listing pair by pair (see crypto::SetDigest for why the order may be any).
class StampDigest {
 public:
  StampDigest() { pair_.reserve(256); }

  // An encoding that tells every pair apart: the path's length and bytes, then the metadata in
  // fixed-width fields, with a flag for each optional part.
  void add(std::string_view name, const std::optional<util::PathStamp>& meta) {
    pair_.clear();
    put_u64(name.size());
    pair_ += name;
    put_u64(meta.has_value());
    if (meta) {
      put_u64(meta->len);
      put_u64(meta->mtime_ns.has_value());
      put_u64(static_cast<uint64_t>(meta->mtime_ns.value_or(0)));
      put_u64(meta->ino);
      put_u64(meta->mode);
      put_u64(static_cast<uint64_t>(meta->ctime_sec));
      put_u64(static_cast<uint64_t>(meta->ctime_nsec));
    }
    set_.add(pair_);
  }

  Stamp finish() const {
    Stamp out;
    auto digest = set_.finish();
    if (!digest) return out;
    out.digest_ = *digest;
    out.known_ = true;
    return out;
  }

 private:
  void put_u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) pair_.push_back(static_cast<char>(v >> (8 * i)));
  }

  std::string pair_;
  ostrem_core::crypto::SetDigest set_;
};

Stamp Stamp::of(const StampListing& listing) {
  StampDigest d;
  for (const auto& [path, meta] : listing) d.add(path.native(), meta);
  return d.finish();
}

namespace {

Stamp read_stamp(const fs::path& dir) {
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard lock(HOOK_MU);
    hook = listing_hook();
  }
  try {
    StampDigest d;
    auto listed = visit_stamped(
        dir, [&](std::string_view p, const std::optional<util::PathStamp>& m) { d.add(p, m); });
    if (hook) hook(dir);
    if (!listed) return Stamp();
    return d.finish();
  } catch (const std::bad_alloc&) {
    return Stamp();  // unknown: the request computes its answer afresh
  }
}

}  // namespace

Stamp stamp(const fs::path& dir) {
  return stamp_reading(dir, [] { return std::chrono::steady_clock::now(); }).stamp;
}

StampReading stamp_reading(const fs::path& dir,
                           const std::function<std::chrono::steady_clock::time_point()>& clock) {
  static auto* flights = new SingleFlight<StampReading>();  // lives for the process
  return flights->run_joining(dir.native(), [&] {
    StampReading r;
    r.began = clock();
    r.stamp = read_stamp(dir);
    return r;
  });
}

namespace stamp_testing {
void set_listing_hook(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(HOOK_MU);
  listing_hook() = std::move(hook);
}
void set_archive_hook(std::function<bool(std::string_view)> hook) {
  std::lock_guard lock(HOOK_MU);
  archive_hook() = std::move(hook);
}
}  // namespace stamp_testing

std::string host_label(const fs::path& dir) {
  // The last named component: trailing separators and "." components name nothing, and a
  // path ending in ".." (or the root, or ".") has no name of its own.
  std::string_view s = dir.native();
  for (;;) {
    if (s.size() > 1 && s.back() == '/') {
      s.remove_suffix(1);
    } else if (s.size() > 2 && s.ends_with("/.")) {
      s.remove_suffix(2);
    } else {
      break;
    }
  }
  const size_t cut = s.rfind('/');
  const std::string_view name = cut == std::string_view::npos ? s : s.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return "data";
  return ostrem_platform::utf8_lossy(name);
}

std::string redact(std::string_view text, const fs::path& dir) {
  const std::vector<std::string> names = spellings(dir);
  if (names.empty()) return std::string(text);
  const std::string label = host_label(dir);
  std::string out;
  size_t from = 0;  // text before this has been copied to `out`
  size_t at = 0;
  while (at < text.size()) {
    bool done = false;
    if (at == 0 || opens_word(text[at - 1])) {
      for (const std::string& name : names) {
        if (text.compare(at, name.size(), name) != 0) continue;
        size_t end = at + name.size();
        size_t past = end;  // past the separators that follow
        while (past < text.size() && text[past] == '/') ++past;
        if (past > end && past < text.size() && !closes_word(text[past])) {
          // A path inside the directory: shown relative to it.
          out.append(text.substr(from, at - from));
          from = at = past;
          done = true;
          break;
        }
        if (past == text.size() || closes_word(text[past])) {
          // The directory itself, with or without trailing separators.
          out.append(text.substr(from, at - from));
          out.append(label);
          from = at = past;
          done = true;
          break;
        }
      }
    }
    if (!done) ++at;
  }
  out.append(text.substr(from));
  return out;
}

bool fresh(const Stamp& cached, std::chrono::steady_clock::time_point made, const Stamp& current,
           std::chrono::steady_clock::time_point now, const Freshness& limits) {
  const auto age = now - made;
  if (age < limits.young) return true;
  return age < limits.max && cached == current;
}

}  // namespace ostrem_ctl::serve
