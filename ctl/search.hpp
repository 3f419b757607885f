#pragma once
// The console's event listing and search: read-only, newest segment first, only the end of
// each segment under fixed byte budgets, without verifying the chain.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/log_lines.hpp"
#include "platform/json_emitter.hpp"
#include "proto/records.hpp"

namespace ostrem_ctl::search {

using log_lines::SeqLine;

// Text read by a listing, and by a search, at most.
inline constexpr uint64_t kWindow = 8 * 1024 * 1024;
// Tail read per segment by a listing.
inline constexpr uint64_t kListTail = 512 * 1024;

// One listed event.
struct LoggedEvent {
  uint64_t seq = 0;
  ostrem_proto::EnforcementEvent event;
  bool operator==(const LoggedEvent&) const = default;
};
// {"seq": N, then the event's members as the log writes them (absent ones left out)}.
void write(ostrem_platform::json::Emitter& w, const LoggedEvent& e);
ostrem_platform::json::Json to_json(const LoggedEvent& e);

enum class ImageFilter : uint8_t {
  Replaced,
  Hashed,
  Gone,
  Tag,
  Unidentified,
  HashTimeout,
  HashSaturated,
  FileId,
};
// "replaced", "hashed", "gone", "tag", "unidentified", "hash_timeout", "hash_saturated",
// "file_id".
std::string_view name(ImageFilter f);
std::optional<ImageFilter> parse_image_filter(std::string_view word);

// The search criteria; all optional.
struct Filter {
  std::optional<std::string> text;  // trimmed and lower-cased by the caller, 1 to 256 bytes
  std::optional<ostrem_proto::Decision> decision;
  std::optional<bool> enforced;
  std::optional<ostrem_proto::Reason> reason;
  std::optional<ostrem_proto::Surface> surface;
  std::optional<ostrem_proto::Mode> mode;
  std::optional<int64_t> since;  // ts bounds, inclusive
  std::optional<int64_t> until;
  std::optional<uint64_t> before;  // seq bounds, exclusive
  std::optional<uint64_t> after;
  std::optional<ImageFilter> image;

  bool empty() const;
  // decision, enforced, reason, surface, mode or image set.
  bool has_field_filter() const;
  // Every field and its value in order; equal exactly when the filters are equal.
  std::string render() const;
  bool operator==(const Filter&) const = default;
};

// The reply of a search.
struct Search {
  uint64_t scanned = 0;
  bool truncated = false;
  bool complete = false;
  std::optional<uint64_t> next_before;
  std::vector<LoggedEvent> events;  // oldest first
};
// {"scanned", "truncated", "complete", "next_before", "events"}.
void write(ostrem_platform::json::Emitter& w, const Search& s);
ostrem_platform::json::Json to_json(const Search& s);

// Full Unicode lower-casing (root locale); invalid UTF-8 becomes U+FFFD.
std::string lower(std::string_view text);

// The lower-cased text a `text` filter is matched against.
std::string search_line(uint64_t seq, const ostrem_proto::EnforcementEvent& e);

// At most `limit` (1 to 1000) newest events of the log, oldest first. Never fails.
std::vector<LoggedEvent> recent_events(const std::filesystem::path& data_dir, size_t limit);

// The newest events matching a non-empty filter, at most `limit` (1 to 1000), reading at most
// `window` bytes. Never fails. With `before` set each segment is read only up to its first
// record at or after `before`, so paging back always reaches older records.
Search search_events(const std::filesystem::path& data_dir, const Filter& filter, size_t limit,
                     uint64_t window = kWindow);

}  // namespace ostrem_ctl::search
