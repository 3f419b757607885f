#pragma once
// Helpers shared by the control tool's tests: shell commands, sealed data directories made by
// outside tools, and event logs written as files.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log/test_support.hpp"

namespace ostrem_ctl::testing {

namespace fs = std::filesystem;

// Standard output of a shell command, or none when it failed.
inline std::optional<std::string> run(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

inline bool have_python_tools() {
  return run("/usr/bin/python3 -c 'import nacl.signing, cbor2' 2>/dev/null").has_value();
}

// Seals a data directory's files with python3-nacl and python3-cbor2 (ctl/testdata).
inline void seal(const fs::path& dir, const std::string& which) {
  const std::string script = std::string(OSTREM_SOURCE_DIR) + "/ctl/testdata/seal_data_dir.py";
  ASSERT_TRUE(run("/usr/bin/python3 " + script + " '" + dir.string() + "' " + which + " 2>&1"))
      << which;
}

// The lines of a text, each with its line feed.
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    out.push_back(text.substr(start, lf == std::string::npos ? lf : lf - start + 1));
    start = lf == std::string::npos ? text.size() : lf + 1;
  }
  return out;
}

// Rewrites a file through an edit of its lines.
inline void edit_lines(const fs::path& p, const std::function<void(std::vector<std::string>&)>& f) {
  auto lines = split_lines(ostrem_log::testing::read_file(p));
  f(lines);
  std::string out;
  for (const auto& l : lines) out += l;
  ostrem_log::testing::write_file(p, out);
}

// A logged verdict as the daemon writes it.
inline std::string event_json(bool enforced, const std::string& decision, const std::string& path,
                              const std::string& reason, const std::string& mode, uint64_t version,
                              int64_t ts = 1700000000) {
  nlohmann::ordered_json e;
  e["ts"] = ts;
  e["surface"] = "exec";
  e["subject"] = {{"path", path}};
  e["decision"] = decision;
  e["enforced"] = enforced;
  e["reason"] = reason;
  e["mode"] = mode;
  e["policy_version"] = version;
  return e.dump();
}

// An observer notice with its text.
inline std::string observer_json(const std::string& text) {
  return "{\"ts\":0,\"surface\":\"exec\",\"subject\":{\"path\":\"<observer>eslogger\"},"
         "\"decision\":\"allow\",\"enforced\":false,\"reason\":\"default_allow\",\"mode\":"
         "\"observe\",\"policy_version\":0,\"image\":{\"unidentified\":\"" +
         text + "\"}}";
}

// A log holding the given events, written as one active file.
inline void write_events(const fs::path& data, const std::vector<std::string>& events) {
  ostrem_log::testing::ChainBuilder b;
  std::string text;
  for (const auto& e : events) text += b.next(e);
  ostrem_log::testing::write_file(data / "events.log", text);
}

}  // namespace ostrem_ctl::testing
