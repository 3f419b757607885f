// Strict readers of log lines, checkpoints and the base file.

#include <limits>

#include "log/record.hpp"
#include "log/verify.hpp"
#include "platform/json.hpp"

namespace ostrem_log {

namespace json = ostrem_platform::json;
using ostrem_platform::fail;

namespace {

constexpr json::Field kRecordFields[] = {{"seq"}, {"prev"}, {"hash"}, {"event"}};
constexpr json::RecordSpec kRecordSpec{"struct Record", kRecordFields, json::Unknown::Refuse, 4};

constexpr json::Field kCheckpointFields[] = {{"seq"}, {"head"}, {"pruned_at"}};
constexpr json::RecordSpec kCheckpointSpec{"struct Checkpoint", kCheckpointFields,
                                           json::Unknown::Refuse, 3};

constexpr json::Field kCheckpointEventFields[] = {{"checkpoint"}};
constexpr json::RecordSpec kCheckpointEventSpec{"struct CheckpointEvent", kCheckpointEventFields,
                                                json::Unknown::Refuse, 1};

constexpr json::Field kStampFields[] = {{"ts", false}};
constexpr json::RecordSpec kStampSpec{"struct Stamp", kStampFields, json::Unknown::Skip, std::nullopt};

constexpr json::Field kLineFields[] = {{"event"}};
constexpr json::RecordSpec kLineSpec{"struct Line", kLineFields, json::Unknown::Skip, std::nullopt};

template <typename T>
Result<void> assign(Result<T>&& r, T& out) {
  if (!r) return fail(std::move(r.error()));
  out = std::move(*r);
  return {};
}

Result<Checkpoint> read_checkpoint(json::Node n) {
  Checkpoint c;
  auto r = json::read_record(n, kCheckpointSpec, [&](size_t f, json::Node v) -> Result<void> {
    switch (f) {
      case 0: return assign(json::read_int<uint64_t>(v), c.seq);
      case 1: return assign(json::read_string(v), c.head);
      default: return assign(json::read_int<int64_t>(v), c.pruned_at);
    }
  });
  if (!r) return fail(std::move(r.error()));
  return c;
}

Result<Checkpoint> read_checkpoint_event(json::Node n) {
  Checkpoint c;
  auto r = json::read_record(n, kCheckpointEventSpec, [&](size_t, json::Node v) -> Result<void> {
    return assign(read_checkpoint(v), c);
  });
  if (!r) return fail(std::move(r.error()));
  return c;
}

}  // namespace

Result<Record> parse_record(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc.error()));
  Record rec;
  auto r = json::read_record(doc->root(), kRecordSpec, [&](size_t f, json::Node v) -> Result<void> {
    switch (f) {
      case 0: return assign(json::read_int<uint64_t>(v), rec.seq);
      case 1: return assign(json::read_string(v), rec.prev);
      case 2: return assign(json::read_string(v), rec.hash);
      default:
        rec.event.assign(v.raw());
        return {};
    }
  });
  if (!r) return fail(std::move(r.error()));
  return rec;
}

Result<Checkpoint> parse_checkpoint(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc.error()));
  return read_checkpoint(doc->root());
}

Result<Checkpoint> parse_checkpoint_event(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc.error()));
  return read_checkpoint_event(doc->root());
}

// The top-level "ts" of an event object: what retention ages an archive by.
std::optional<int64_t> event_stamp(std::string_view event) {
  auto doc = json::parse(event);
  if (!doc) return std::nullopt;
  std::optional<int64_t> ts;
  auto r = json::read_record(doc->root(), kStampSpec, [&](size_t, json::Node v) -> Result<void> {
    if (v.is_null()) return {};
    auto t = json::read_int<int64_t>(v);
    if (!t) return fail(std::move(t.error()));
    ts = *t;
    return {};
  });
  if (!r) return std::nullopt;
  return ts;
}

std::optional<Checkpoint> checkpoint_in(std::string_view line) {
  constexpr std::string_view kSpace = " \t\n\f\r";
  const size_t first = line.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  line = line.substr(first, line.find_last_not_of(kSpace) - first + 1);
  auto doc = json::parse(line);
  if (!doc) return std::nullopt;
  std::optional<Checkpoint> out;
  auto r = json::read_record(doc->root(), kLineSpec, [&](size_t, json::Node v) -> Result<void> {
    auto c = read_checkpoint_event(v);
    if (!c) return fail(std::move(c.error()));
    out = std::move(*c);
    return {};
  });
  if (!r) return std::nullopt;
  return out;
}

}  // namespace ostrem_log
