#include "ctl/serve/stamp.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "log/record.hpp"
#include "log/verify.hpp"
#include "platform/dir.hpp"
#include "platform/text.hpp"

namespace ostrem_ctl::serve {

namespace fs = std::filesystem;

namespace {

// Read with opendir/readdir: the standard directory iterator makes each entry's path inside a
// function that cannot throw, so a failed allocation there would end the process.
void add_entries(StampListing& out, const fs::path& dir) {
  auto listing = ostrem_platform::DirReader::open(dir.native());
  if (!listing) return;
  std::vector<fs::path> names;
  for (;;) {
    auto entry = listing->next();
    if (!entry || !*entry) break;
    names.push_back(dir / (*entry)->name);
  }
  std::sort(names.begin(), names.end());
  for (auto& p : names) {
    auto s = util::path_stamp(p);
    if (!s) continue;
    out.emplace_back(std::move(p), std::move(s));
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

StampListing stamp_listing(const fs::path& dir) {
  StampListing out;
  if (auto segs = ostrem_log::segment_paths(dir / "events.log")) {
    for (auto& p : *segs) {
      auto s = util::path_stamp(p);
      out.emplace_back(std::move(p), std::move(s));
    }
  }
  // The base checkpoint the chain starts from: forging, removing or replacing it changes the
  // verdict without touching a segment.
  const fs::path base = ostrem_log::base_path(dir / "events.log");
  out.emplace_back(base, util::path_stamp(base));
  out.emplace_back(dir / "trust", util::path_stamp(dir / "trust"));
  out.emplace_back(dir / "state", util::path_stamp(dir / "state"));
  add_entries(out, dir / "state");
  add_entries(out, dir / "trust");
  return out;
}

Stamp Stamp::of(const StampListing& listing) {
  Stamp out;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return out;
  // An encoding that tells every listing apart: the count, then per pair the path's length and
  // bytes and the metadata in fixed-width fields, with a flag for each optional part.
  bool ok = true;
  auto put = [&](const void* p, size_t n) { ok = ok && EVP_DigestUpdate(ctx.get(), p, n) == 1; };
  auto put_u64 = [&](uint64_t v) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    put(b, sizeof b);
  };
  put_u64(listing.size());
  for (const auto& [path, meta] : listing) {
    const std::string& name = path.native();
    put_u64(name.size());
    put(name.data(), name.size());
    put_u64(meta.has_value());
    if (!meta) continue;
    put_u64(meta->len);
    put_u64(meta->mtime_ns.has_value());
    put_u64(static_cast<uint64_t>(meta->mtime_ns.value_or(0)));
    put_u64(meta->ino);
    put_u64(meta->mode);
    put_u64(static_cast<uint64_t>(meta->ctime_sec));
    put_u64(static_cast<uint64_t>(meta->ctime_nsec));
  }
  unsigned int len = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), out.digest_.data(), &len) != 1 ||
      len != out.digest_.size())
    return out;
  out.known_ = true;
  return out;
}

Stamp stamp(const fs::path& dir) { return Stamp::of(stamp_listing(dir)); }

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
