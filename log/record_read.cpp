// Strict readers of log lines, checkpoints and the base file.

#include <limits>

#include <rapidjson/reader.h>

#include "log/record.hpp"
#include "log/record_view.hpp"
#include "log/verify.hpp"
#include "platform/json.hpp"
#include "platform/json_source.hpp"
#include "platform/text.hpp"

namespace ostrem_log {

namespace json = ostrem_platform::json;
using ostrem_platform::fail;

namespace {

// A field's position here is the index the callbacks switch on, so reordering a table means
// reordering the cases that read it.
constexpr json::Field kRecordFields[] = {{"seq"}, {"prev"}, {"hash"}, {"event"}};
constexpr json::RecordSpec kRecordSpec{"struct Record", kRecordFields, json::Unknown::Refuse, 4};

constexpr json::Field kCheckpointFields[] = {{"seq"}, {"head"}, {"pruned_at"}};
constexpr json::RecordSpec kCheckpointSpec{"struct Checkpoint", kCheckpointFields,
                                           json::Unknown::Refuse, 3};

constexpr json::Field kCheckpointEventFields[] = {{"checkpoint"}};
constexpr json::RecordSpec kCheckpointEventSpec{"struct CheckpointEvent", kCheckpointEventFields,
                                                json::Unknown::Refuse, 1};

// An event carries many other keys, so unknown ones are skipped here, where the record and
// checkpoint specs refuse them.
constexpr json::Field kStampFields[] = {{"ts", false}};
constexpr json::RecordSpec kStampSpec{"struct Stamp", kStampFields, json::Unknown::Skip, std::nullopt};

constexpr json::Field kLineFields[] = {{"event"}};
constexpr json::RecordSpec kLineSpec{"struct Line", kLineFields, json::Unknown::Skip, std::nullopt};

// Passes an error on and leaves out untouched, or moves the value into it; this lets each field
// callback be a single return.
template <typename T>
Result<void> assign(Result<T>&& r, T& out) {
  if (!r) return fail(std::move(r.error()));
  out = std::move(*r);
  return {};
}

// Shared by the base file and the checkpoint event, so both accept exactly the same form.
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

// Accepts what the strict reader's tree builder accepts: nesting within its limit (the event
// sits one level below the record) and strings that decode to valid UTF-8.
struct Validator : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Validator> {
  static constexpr size_t kMaxDepth = 128 - 1;
  size_t depth = 0;
  // The base handler sends null, booleans and numbers here; the parser has already checked their
  // syntax.
  bool Default() { return true; }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    // Sees the text after escapes are decoded, so what an escape produces is checked as well.
    return ostrem_platform::is_valid_utf8(std::string_view(s, len));
  }
  bool Key(const char* s, rapidjson::SizeType len, bool copy) { return String(s, len, copy); }
  // Called only when numbers are parsed as strings, which the flags below do not ask for.
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
  // Returning false stops the parse: 127 nested levels pass and the 128th is refused.
  bool StartObject() { return ++depth <= kMaxDepth; }
  bool StartArray() { return ++depth <= kMaxDepth; }
  bool EndObject(rapidjson::SizeType) {
    --depth;
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    --depth;
    return true;
  }
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Consumes the prefix only when it matches; otherwise s is unchanged.
bool take(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// Takes digits of either case and keeps them as text, so out shows the hash as it was written. The
// sign bit gathers bad characters as in hex32.
bool take_hex64(std::string_view& s, std::string_view& out) {
  if (s.size() < 64) return false;
  int bad = 0;
  for (size_t i = 0; i < 64; ++i) bad |= kHexValue[static_cast<uint8_t>(s[i])];
  if (bad < 0) return false;
  out = s.substr(0, 64);
  s.remove_prefix(64);
  return true;
}

}  // namespace

// Reads the exact layout record_line writes, without building a tree, and returns views into text,
// which must outlive them. None does not mean the line is bad, only that parse_record_tree has to
// decide. What is accepted here is never checked again, so this must not accept anything the tree
// reader would refuse.
std::optional<RecordView> canonical_record(std::string_view text) {
  RecordView v;
  std::string_view s = text;
  if (!take(s, "{\"seq\":")) return std::nullopt;
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  // JSON allows no leading zero except for 0 itself, and no 64-bit number has more than 20 digits.
  if (digits == 0 || digits > 20 || (digits > 1 && s[0] == '0')) return std::nullopt;
  for (size_t i = 0; i < digits; ++i) {
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tests before multiplying, so v.seq cannot wrap. At 1844674407370955161 a last digit of 5
    // still fits, since (max - 5) / 10 is that same number; with 6 the quotient is one less and
    // the line is refused.
    if (v.seq > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v.seq = v.seq * 10 + d;
  }
  s.remove_prefix(digits);
  if (!take(s, ",\"prev\":\"") || !take_hex64(s, v.prev) || !take(s, "\",\"hash\":\"") ||
      !take_hex64(s, v.hash) || !take(s, "\",\"event\":"))
    return std::nullopt;
  // Leading white space would become part of the event view, so such a line is left to the tree
  // reader.
  if (s.empty() || is_json_space(s.front())) return std::nullopt;

  json::MemSource src(s);
  Validator handler;
  thread_local json::Reader reader;  // keeps its parse stack between lines
  // The iterative parser keeps nesting off the call stack. Stopping when done makes it parse the
  // event value alone and leave the record's closing brace, which would otherwise be an error.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                              rapidjson::kParseValidateEncodingFlag;
  if (reader.Parse<kFlags>(src, handler).IsError()) return std::nullopt;
  // The parser may have moved past white space after the value. It is trimmed because the hash
  // covers exactly the event's own bytes.
  size_t end = src.Tell();
  while (end > 0 && is_json_space(s[end - 1])) --end;
  v.event = s.substr(0, end);
  std::string_view rest = s.substr(end);
  while (!rest.empty() && is_json_space(rest.front())) rest.remove_prefix(1);
  // Only the closing brace may follow; a further key ends here and goes to the tree reader.
  if (!take(rest, "}")) return std::nullopt;
  while (!rest.empty() && is_json_space(rest.front())) rest.remove_prefix(1);
  if (!rest.empty()) return std::nullopt;
  return v;
}

Result<Record> parse_record(std::string_view text) {
  if (auto v = canonical_record(text))
    return Record{v->seq, std::string(v->prev), std::string(v->hash), std::string(v->event)};
  return parse_record_tree(text);
}

Result<Record> parse_record_tree(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc.error()));
  Record rec;
  auto r = json::read_record(doc->root(), kRecordSpec, [&](size_t f, json::Node v) -> Result<void> {
    switch (f) {
      case 0: return assign(json::read_int<uint64_t>(v), rec.seq);
      case 1: return assign(json::read_string(v), rec.prev);
      case 2: return assign(json::read_string(v), rec.hash);
      default:
        // The raw text, not a re-serialised value: other spacing or escapes would change the hash.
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
    // A null stamp counts as none, while a value that is not a 64-bit integer fails the read. The
    // caller gets none in both cases.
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
  // Wider than JSON white space, which has no form feed, so the trimming has to come before the
  // parse.
  constexpr std::string_view kSpace = " \t\n\f\r";
  const size_t first = line.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  line = line.substr(first, line.find_last_not_of(kSpace) - first + 1);
  auto doc = json::parse(line);
  if (!doc) return std::nullopt;
  std::optional<Checkpoint> out;
  // An ordinary event fails as a checkpoint event and so ends as none, just like a malformed line.
  // Seq and hashes are not checked here.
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
