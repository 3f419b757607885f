#include "core/release.hpp"

namespace ostrem_core::release {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '-' || c == '.' || c == '_';
}

bool is_bare_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

std::optional<ReleaseEntry> parse_line(std::string_view line) {
  size_t sep = line.find("  ");
  if (sep == std::string_view::npos) sep = line.find(" *");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view digest = line.substr(0, sep);
  const std::string_view name = line.substr(sep + 2);
  if (digest.size() != 64 || !is_bare_name(name)) return std::nullopt;
  ReleaseEntry e;
  for (size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(digest[2 * i]), lo = hex_value(digest[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    e.digest[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  e.name = name;
  return e;
}

}  // namespace

std::optional<std::vector<ReleaseEntry>> ReleaseDoc::entries() const {
  std::vector<ReleaseEntry> out;
  std::string_view rest = sums;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    // One carriage return right before the line feed belongs to the line end.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    auto e = parse_line(line);
    if (!e) return std::nullopt;
    out.push_back(*e);
  }
  return out;
}

}  // namespace ostrem_core::release
