#pragma once
// The process-wide cache of code-signing verifications behind Facts::publisher: results per
// file object and code-directory hash, at most 4096 of them, and at most 4 evaluations per
// second. Every tool run is announced in OWN_EXECS first.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "enforcer/backend/backend.hpp"
#include "enforcer/backend/eslogger_stream.hpp"

namespace ostrem_enforcer::backend {

struct CodesignOptions {
  // The system's code-signing tool.
  std::string tool = "/usr/bin/codesign";
  // The uptime clock of the rate window; default the monotonic clock.
  std::function<std::chrono::nanoseconds()> uptime;
  // Stamps of the daemon's own tool runs; null: OWN_EXECS().
  eslogger::OwnExecs* own_execs = nullptr;
  size_t capacity = 4096;
  uint32_t per_second = 4;
};

class Codesign {
 public:
  explicit Codesign(CodesignOptions options = {});

  // Whether the team signature of the opened image is verified against a requirement that pins
  // the facts' code-directory hash (facts carry a team identifier, a hash and an architecture).
  // Cached per (identity, hash); a refusal by the rate limit is false and not cached.
  bool verified(const Facts& facts, const std::string& image_path, int fd, const FileIdentity& id);

  size_t cache_size() const;

 private:
  struct Key {
    FileIdentity id;
    std::string cdhash;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };

  std::chrono::nanoseconds now() const;

  mutable std::mutex mu_;
  CodesignOptions options_;
  std::chrono::nanoseconds window_start_{};
  uint32_t window_count_ = 0;
  std::unordered_map<Key, bool, KeyHash> verified_by_file_;
};

// The process-wide cache, created at first use and never destroyed.
Codesign& CODESIGN();

}  // namespace ostrem_enforcer::backend
