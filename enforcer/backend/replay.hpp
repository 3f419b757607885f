#pragma once
// The replay backend: observations read from a JSON-lines file, so that a recorded or synthetic
// stream can be judged offline on any platform.

#include <filesystem>
#include <string_view>

#include "enforcer/backend/backend.hpp"

namespace ostrem_enforcer::backend {

// The log target of the replay backend.
inline constexpr std::string_view kReplayTarget = "ostrem_enforcer::backend";

// Longest replay line accepted, counting its line feed.
inline constexpr size_t kMaxReplayLine = 65536;

// Parses one trimmed replay line: an object {"pid","image_path"[,"ppid","ts","created"]} (other
// keys skipped, none twice, no nulls) or the array [pid, image_path, ppid?, ts?, created?].
// `detail` is None. Errors carry the JSON reader's message with its position.
Result<ObservedExec> parse_replay_line(std::string_view text);

class ReplayBackend : public EnforcementBackend {
 public:
  explicit ReplayBackend(std::filesystem::path path) : path_(std::move(path)) {}

  std::string_view name() const override { return "replay"; }
  // Reads the file once from its start, line by line (each at most 64 KiB counting its line
  // feed; oversized, non-UTF-8 and malformed lines are skipped with a warning, blank ones
  // silently), until its end or until the sink returns true. Never looks at STOP.
  // Errors: "replay file {} not found", the opener's errors, "read replay record {n}".
  Result<void> observe(ExecSink& sink) override;

 private:
  std::filesystem::path path_;
};

}  // namespace ostrem_enforcer::backend
