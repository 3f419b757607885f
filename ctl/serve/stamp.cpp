#include "ctl/serve/stamp.hpp"

#include <algorithm>
#include <system_error>

#include "log/verify.hpp"
#include "platform/text.hpp"

namespace ostrem_ctl::serve {

namespace fs = std::filesystem;

namespace {

void add_entries(Stamp& out, const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path());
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

// Replaces the whole occurrences of `needle` by `with`; `bounded_after` also requires the
// occurrence not to run on into a name.
std::string replace_whole(std::string_view text, std::string_view needle, std::string_view with,
                          bool bounded_after) {
  if (needle.empty()) return std::string(text);
  std::string out;
  size_t from = 0;
  size_t at = 0;
  while ((at = text.find(needle, at)) != std::string_view::npos) {
    const bool start_ok = at == 0 || opens_word(text[at - 1]);
    const size_t end = at + needle.size();
    const bool end_ok = !bounded_after || end == text.size() || closes_word(text[end]);
    if (start_ok && end_ok) {
      out.append(text.substr(from, at - from));
      out.append(with);
      from = at = end;
    } else {
      ++at;
    }
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

Stamp stamp(const fs::path& dir) {
  Stamp out;
  if (auto segs = ostrem_log::segment_paths(dir / "events.log")) {
    for (auto& p : *segs) {
      auto s = util::path_stamp(p);
      out.emplace_back(std::move(p), std::move(s));
    }
  }
  out.emplace_back(dir / "trust", util::path_stamp(dir / "trust"));
  add_entries(out, dir / "state");
  add_entries(out, dir / "trust");
  return out;
}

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
  const std::string shown = dir.string();
  if (shown.empty()) return std::string(text);
  std::string step = replace_whole(text, shown + "/", "", false);
  return replace_whole(step, shown, host_label(dir), true);
}

bool fresh(const Stamp& cached, std::chrono::steady_clock::time_point made, const Stamp& current,
           std::chrono::steady_clock::time_point now, const Freshness& limits) {
  const auto age = now - made;
  if (age < limits.young) return true;
  return age < limits.max && cached == current;
}

}  // namespace ostrem_ctl::serve
