// The logger's event stream: any bytes are parsed, counted and queued without a crash, every
// record the reader queues is either delivered or counted as dropped, and building only what
// the message model reads gives exactly what building whole values gives. Below that, the
// stream's quick scan builds exactly the trees (and leaves exactly the refusals) that parsing
// the same bytes builds, whatever the buffer size and the limit on a value's length; and fed
// through a pipe that stays open, as the logger's does, the reader hands out every value (and
// refusal) that the bytes written hold before it waits for more.
//
// The same bytes are also read as the recipe of a stream of lines, valid messages among broken
// ones (cut short, too long, too deep, garbage), read with a selection, nesting limit, buffer,
// read-ahead and value limit the recipe chooses: a model of its own, line by line, tells which
// values come out and how many messages are counted malformed, and both must be exactly so.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "enforcer/backend/eslogger_stream.hpp"
#include "platform/file.hpp"

using namespace ostrem_enforcer::backend;
namespace json = ostrem_platform::json;

namespace {

ostrem_platform::UniqueFd memory_file(std::string_view bytes) {
  ostrem_platform::UniqueFd fd(memfd_create("fuzz-eslogger", MFD_CLOEXEC));
  if (!fd || !ostrem_platform::write_all(fd.get(), bytes)) abort();
  lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

void same_tree(json::Node a, json::Node b) {
  if (a.type() != b.type() || a.key() != b.key() || a.begin() != b.begin() ||
      a.end() != b.end() || a.key_begin() != b.key_begin() || a.size() != b.size() ||
      a.key_error("k").message() != b.key_error("k").message())
    abort();
  switch (a.type()) {
    case json::Type::Bool:
      if (a.boolean() != b.boolean()) abort();
      break;
    case json::Type::Integer:
      if (a.uint_value() != b.uint_value()) abort();
      break;
    case json::Type::NegativeInteger:
      if (a.int_value() != b.int_value()) abort();
      break;
    case json::Type::Float:
      if (a.float_value() != b.float_value()) abort();
      break;
    case json::Type::String:
      if (a.string() != b.string()) abort();
      break;
    default:
      break;
  }
  if (a.size() == 0) return;
  json::Node x = a.first_child(), y = b.first_child();
  for (size_t i = 0; i < a.size(); ++i, x = x.next_sibling(), y = y.next_sibling()) same_tree(x, y);
}

json::ParseOptions quick_options() {
  json::ParseOptions quick;
  quick.validate_utf8 = false;
  quick.select = &eslogger::message_selection();
  return quick;
}

json::ParseOptions parsed_options() {
  json::ParseOptions parsed = quick_options();
  parsed.quick = false;
  return parsed;
}

// The quick scan against the parser over the same bytes, value by value, as read_events reads.
void quick_against_parsed(std::string_view bytes, size_t buffer, bool read_ahead, size_t limit) {
  auto in_a = memory_file(bytes), in_b = memory_file(bytes);
  json::StreamReader a(in_a.get(), quick_options(), buffer, read_ahead);
  json::StreamReader b(in_b.get(), parsed_options(), buffer);
  a.set_value_limit(limit);
  b.set_value_limit(limit);
  for (;;) {
    auto x = a.next();
    auto y = b.next();
    if (x.has_value() != y.has_value()) abort();
    if (!x) {
      if (x.error().kind != y.error().kind ||
          x.error().error.message() != y.error().error.message())
        abort();
      if (x.error().kind != json::StreamReader::Failure::Malformed) return;
      bool more = a.skip_line();
      if (more != b.skip_line()) abort();
      if (!more) return;
      continue;
    }
    if (x->has_value() != y->has_value()) abort();
    if (!*x) return;
    if ((*x)->text() != (*y)->text()) abort();
    same_tree((*x)->root(), (*y)->root());
    a.recycle(std::move(**x));
  }
}

// What a reader hands out, in order: each value's text, or a refusal's message.
using Outcomes = std::vector<std::string>;

// Reads to the end of the input or to its first failure other than a refusal. `came` is called
// after each outcome.
template <typename Came>
Outcomes read_outcomes(json::StreamReader& r, Came came) {
  Outcomes out;
  for (;;) {
    auto v = r.next();
    if (!v && v.error().kind != json::StreamReader::Failure::Malformed) break;
    if (v && !*v) break;
    out.push_back(v ? std::string((*v)->text()) : "refused: " + v.error().error.message());
    came();
    if (!v && !r.skip_line()) break;
  }
  return out;
}

// The reader through a pipe that stays open. The parser, reading one byte at a time, tells how
// many bytes each outcome needs. The reader under test then gets the bytes in pieces, each
// written by the hook before a read (that is, once the reader has handed out all it could and
// would wait for the writer): by then it must have handed out every outcome that the bytes it
// took allow. The pieces fit one read, so that with read-ahead each comes as one buffer.
void through_open_pipe(std::string_view bytes, size_t buffer, bool read_ahead, size_t limit) {
  std::vector<size_t> needs;  // bytes each outcome needs; past the end: it needs the end
  Outcomes want;
  {
    auto in = memory_file(bytes);
    json::StreamReader r(in.get(), parsed_options(), 1);
    r.set_value_limit(limit);
    size_t reads = 0;
    r.set_before_read([&] {
      ++reads;
      return true;
    });
    want = read_outcomes(r, [&] { needs.push_back(reads); });
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) abort();
  ostrem_platform::UniqueFd read_end(fds[0]), write_end(fds[1]);
  size_t given = 0, out = 0, piece = 0;
  Outcomes got;
  {
    json::StreamReader r(read_end.get(), quick_options(), buffer, read_ahead);
    r.set_value_limit(limit);
    r.set_before_read([&] {
      int waiting = 0;
      if (ioctl(read_end.get(), FIONREAD, &waiting) != 0) abort();
      size_t taken = given - static_cast<size_t>(waiting);
      size_t due = 0;
      while (due < needs.size() && needs[due] <= taken) ++due;
      if (out < due) abort();  // a complete outcome waits for more bytes
      if (waiting > 0) return true;
      if (given == bytes.size()) return false;
      // Piece sizes from the bytes themselves, at most one read (and one atomic write).
      size_t n = 1 + static_cast<unsigned char>(bytes[piece++ % bytes.size()]) % 61;
      n = std::min({n, buffer, bytes.size() - given});
      if (!ostrem_platform::write_all(write_end.get(), bytes.substr(given, n))) abort();
      given += n;
      return true;
    });
    got = read_outcomes(r, [&] { ++out; });
  }
  if (got != want) abort();
}

struct Outcome {
  std::vector<ObservedExec> records;
  uint64_t kernel_dropped = 0, queue_dropped = 0, malformed = 0;
  size_t stamps_left = 0;
  bool operator==(const Outcome&) const = default;
};

Outcome read_all(std::string_view bytes, eslogger::Parsing parsing) {
  Outcome out;
  auto fd = memory_file(bytes);
  auto [tx, rx] = exec_queue(16);
  auto counts = std::make_shared<eslogger::Counts>();
  eslogger::OwnExecs own;
  own.push(1);
  eslogger::read_events(std::move(fd), std::move(tx), counts, own, {.parsing = parsing});
  for (;;) {
    auto got = rx.recv_until(std::chrono::steady_clock::now());
    if (got.status != ExecReceiver::Status::Record) {
      if (got.status != ExecReceiver::Status::Disconnected) abort();
      break;
    }
    const ObservedExec& e = *got.record;
    if (!e.facts()) abort();
    (void)rule_path(e.image_path);
    out.records.push_back(std::move(*got.record));
  }
  out.kernel_dropped = counts->kernel_dropped;
  out.queue_dropped = counts->queue_dropped;
  out.malformed = counts->malformed;
  out.stamps_left = own.size();
  return out;
}

// ---- the line oracle

// The recipe's bytes in order; 0 once they are used up.
class Recipe {
 public:
  explicit Recipe(std::string_view in) : in_(in) {}
  uint8_t byte() { return at_ < in_.size() ? static_cast<uint8_t>(in_[at_++]) : 0; }
  size_t word() { return byte() | size_t{byte()} << 8; }
  bool done() const { return at_ >= in_.size(); }
  std::string_view take(size_t n) {
    n = std::min(n, in_.size() - at_);
    std::string_view t = in_.substr(at_, n);
    at_ += n;
    return t;
  }

 private:
  std::string_view in_;
  size_t at_ = 0;
};

// Well-formed JSON made from material bytes: nested containers, strings with escapes (pairs of
// surrogates, never a lone one) and raw bytes past ASCII, numbers the quick scan takes and ones
// it leaves to the parser, literals; no raw control byte and no white space anywhere.
class Filler {
 public:
  explicit Filler(std::string_view material) : m_(material) {}

  void value(std::string& out, int depth) {
    uint8_t b = next();
    switch (b % 8) {
      case 0:
        if (depth > 0) return object(out, depth - 1);
        [[fallthrough]];
      case 1:
        if (depth > 0) return array(out, depth - 1);
        [[fallthrough]];
      case 2:
      case 3:
        return string(out, b / 8);
      case 4:
        return string(out, size_t{next()} * 16);
      case 5:
        return number(out, b / 8);
      case 6:
        out += (b / 8) % 3 == 0 ? "true" : (b / 8) % 3 == 1 ? "false" : "null";
        return;
      default:
        return string(out, b % 3);
    }
  }

  // `"k<n>":value` members, each followed by a comma; their names are none the model reads.
  void members(std::string& out, int depth) {
    for (int n = next() % 4; n > 0; --n) {
      out += fmt::format("\"k{}\":", keys_++);
      value(out, depth);
      out += ',';
    }
  }

 private:
  uint8_t next() { return at_ < m_.size() ? static_cast<uint8_t>(m_[at_++]) : 0; }

  void object(std::string& out, int depth) {
    out += '{';
    size_t mark = out.size();
    members(out, depth);
    if (out.size() > mark) out.pop_back();
    out += '}';
  }

  void array(std::string& out, int depth) {
    out += '[';
    for (int n = next() % 5; n > 0; --n) {
      value(out, depth);
      if (n > 1) out += ',';
    }
    out += ']';
  }

  void string(std::string& out, size_t units) {
    out += '"';
    for (size_t i = 0; i < units && at_ < m_.size(); ++i) {
      auto c = next();
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == 1) {
        out += "\\ud83d\\ude00";
      } else if (c == 2) {
        out += "\\u00e9\\/\\t";
      } else if (c < 0x20) {
        out += c % 2 ? fmt::format("\\u{:04x}", c) : std::string("\\n");
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '"';
  }

  void number(std::string& out, uint8_t form) {
    uint8_t v = next();
    switch (form % 6) {
      case 0:
        out += std::to_string(v);
        break;
      case 1:
        out += fmt::format("-{}", v);
        break;
      case 2:
        out += fmt::format("{}.{}", v, next());
        break;
      case 3:
        out += fmt::format("{}e{}", v % 10, v % 30);
        break;
      case 4:
        out += fmt::format("-0.{}E-{}", v, v % 7);
        break;
      default:
        out += fmt::format("1844674407370955161{}", v % 10);  // past 64 bits from 6 up
        break;
    }
  }

  std::string_view m_;
  size_t at_ = 0;
  int keys_ = 0;
};

// What a line of the stream is.
enum class LineKind : uint8_t {
  Exec,        // a message with an exec: one record
  BadExec,     // well-formed, but its pid is a string: malformed to the message model
  NoExec,      // a message without an exec: no record
  CutString,   // a message cut inside one of its strings
  CutNesting,  // a message cut right after a value inside its nesting
  Garbage,     // no JSON at all
  Blank,       // white space only
};

struct Line {
  LineKind kind;
  std::string text;  // without the line feed
  uint32_t pid = 0;
  bool line_feed = true;  // false only for the last line, the input ending there
};

// The model's own reading of a line's text: the offset of its first bracket nested deeper than
// `max_depth` (SIZE_MAX when none), and the offsets where a cut leaves it inside a string or
// right after a value in a container.
struct Scan {
  size_t too_deep = SIZE_MAX;
  std::vector<size_t> in_string, after_value;
};

Scan scan(std::string_view text, size_t max_depth) {
  Scan s;
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (!escaped) s.in_string.push_back(i);
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > max_depth && s.too_deep == SIZE_MAX) s.too_deep = i;
    } else if (c == '}' || c == ']') {
      if (text[i - 1] != '{' && text[i - 1] != '[') s.after_value.push_back(i);
      --depth;
    }
  }
  return s;
}

struct Settings {
  const json::Selection* select;
  size_t max_depth;
  size_t buffer;
  bool read_ahead;
  bool quick;
  size_t limit;
};

// Selections the recipe picks from: none (the whole value), the message model's, the root
// alone, one member, and members left out or standing in at several levels.
constexpr json::Selection kNothing{};
constexpr json::Selection::Member kEventMembers[] = {{"event", &json::kWhole}};
constexpr json::Selection kEventOnly{kEventMembers};
constexpr const json::Selection* kStandInElements[] = {nullptr, &json::kWhole, nullptr};
constexpr json::Selection kStandIns{{}, kStandInElements};
constexpr json::Selection::Member kExecMembers[] = {{"target", &kStandIns}, {"k0", &json::kWhole}};
constexpr json::Selection kExecPart{kExecMembers, kStandInElements};
constexpr json::Selection::Member kBodyMembers[] = {{"exec", &kExecPart}, {"k1", nullptr}};
constexpr json::Selection kBodyPart{kBodyMembers};
constexpr json::Selection::Member kMixedMembers[] = {
    {"event", &kBodyPart}, {"k0", &kStandIns}, {"k2", &kNothing}};
constexpr json::Selection kMixed{kMixedMembers, kStandInElements};

// The stream a recipe makes. The recipe: a header of the selection, the nesting limit, flags
// (read-ahead, the quick scan off, no line feed after the last line, the daemon's buffer size),
// the buffer size and the value limit (two bytes each); then each line: a kind byte (the kind in
// its low four bits, the nesting of its filler in the high four), two bytes of filler length
// and the filler's material; a garbage line takes kind / 4 bytes more, a cut one two bytes
// that choose where it is cut.
struct Stream {
  Settings settings;
  std::vector<Line> lines;
  std::string bytes;
};

Stream stream_of(std::string_view input) {
  Recipe r(input);
  Stream s;
  Settings& set = s.settings;
  const json::Selection* selections[] = {nullptr, &eslogger::message_selection(), &kNothing,
                                         &kEventOnly, &kMixed, &kStandIns};
  set.select = selections[r.byte() % std::size(selections)];
  uint8_t depth = r.byte();
  set.max_depth = depth < 16 ? 1 + depth % 4 : depth < 224 ? 5 + depth % 12 : 128;
  uint8_t flags = r.byte();
  set.read_ahead = flags & 1;
  set.quick = (flags & 2) == 0;
  bool last_line_feed = (flags & 4) == 0;
  size_t buffer = r.word();
  // Read-ahead hands every buffer between two threads: not in tiny ones over long inputs.
  set.buffer = flags & 8 ? 256 * 1024 : 1 + buffer % (set.read_ahead ? 8192 : 2048);
  if (set.read_ahead && input.size() > 4096) set.buffer = std::max<size_t>(set.buffer, 256);
  set.limit = 16 + r.word() % 8192;

  // Lines enough for every kind to meet every other, few enough to keep each run quick.
  while (!r.done() && s.lines.size() < 2048) {
    uint8_t kind = r.byte();
    Line line;
    line.pid = static_cast<uint32_t>(s.lines.size() + 1);
    Filler filler(r.take(r.word() % 16384));
    bool after_cut = !s.lines.empty() && s.lines.back().kind == LineKind::CutNesting;
    switch (kind % 16) {
      case 6:
        line.kind = LineKind::BadExec;
        break;
      case 7:
        line.kind = LineKind::NoExec;
        break;
      case 8:
      case 9:
        line.kind = LineKind::CutString;
        break;
      case 10:
      case 11:
        line.kind = LineKind::CutNesting;
        break;
      case 12:
        line.kind = LineKind::Garbage;
        break;
      case 13:
        // White space after a message cut inside its nesting would go on with it.
        line.kind = after_cut ? LineKind::Exec : LineKind::Blank;
        break;
      default:
        line.kind = LineKind::Exec;
        break;
    }
    int nesting = kind / 16;
    std::string& t = line.text;
    switch (line.kind) {
      case LineKind::Blank:
        t = std::string_view(" \t\r  ").substr(kind / 16 % 6);
        break;
      case LineKind::Garbage: {
        t = "@";
        std::string_view m = r.take(kind / 4);
        for (char c : m) t += c == '\n' ? ' ' : c;
        break;
      }
      case LineKind::NoExec:
        t = "{";
        filler.members(t, nesting);
        t += R"("event":{}})";
        break;
      default: {
        t = "{";
        filler.members(t, nesting);
        t += fmt::format(R"("event":{{"exec":{{"target":{{"audit_token":{{"pid":{}}},)",
                         line.kind == LineKind::BadExec ? fmt::format("\"{}\"", line.pid)
                                                        : std::to_string(line.pid));
        filler.members(t, nesting);
        t += fmt::format(R"("executable":{{"path":"/l/{}"}}}}}}}})", line.pid);
        std::string after;
        filler.members(after, nesting);
        if (!after.empty()) t += "," + after.substr(0, after.size() - 1);
        t += "}";
        break;
      }
    }
    if (line.kind == LineKind::CutString || line.kind == LineKind::CutNesting) {
      Scan sc = scan(t, SIZE_MAX);
      const auto& at = line.kind == LineKind::CutString ? sc.in_string : sc.after_value;
      t.resize(at[r.word() % at.size()]);
    }
    s.lines.push_back(std::move(line));
  }
  if (!s.lines.empty()) s.lines.back().line_feed = last_line_feed;
  for (const Line& l : s.lines) s.bytes += l.text + (l.line_feed ? "\n" : "");
  return s;
}

// What the reader promises, line by line: a well-formed value within the limits comes out; a
// line that holds anything else costs that line, and the line after it too when the fault is
// seen only there (a message cut inside its nesting, short of the limit), and each such fault is
// counted once; at the end of the input a value cut short is counted only once it is past the
// limit (or too deep). `values` are the texts that come out, `pids` the records of those that
// are exec messages; `malformed` counts at the stream and `refused` at the message model.
struct Expected {
  std::vector<std::string> values;
  std::vector<uint32_t> pids;
  uint64_t malformed = 0;  // by the stream reader
  uint64_t refused = 0;    // by the message reader as well (the stream's, then the model's)
};

Expected expect(const Stream& s) {
  Expected e;
  const size_t limit = s.settings.limit;
  for (size_t i = 0; i < s.lines.size(); ++i) {
    const Line& l = s.lines[i];
    size_t len = l.text.size();
    bool deep = scan(l.text, s.settings.max_depth).too_deep <= limit;
    bool fault = false;
    switch (l.kind) {
      case LineKind::Blank:
        break;
      case LineKind::Garbage:
        fault = true;
        break;
      case LineKind::Exec:
      case LineKind::BadExec:
      case LineKind::NoExec:
        if (deep || len > limit) {
          fault = true;
          break;
        }
        e.values.push_back(l.text);
        if (l.kind == LineKind::Exec) e.pids.push_back(l.pid);
        if (l.kind == LineKind::BadExec) ++e.refused;
        break;
      case LineKind::CutString:
        fault = deep || l.line_feed || len > limit;
        break;
      case LineKind::CutNesting:
        if (deep || len > limit) {
          fault = true;
        } else if (l.line_feed && i + 1 < s.lines.size()) {
          fault = true;
          ++i;
        } else if (l.line_feed) {
          fault = len == limit;  // its line feed is the byte past the limit
        }
        break;
    }
    if (fault) ++e.malformed;
  }
  e.refused += e.malformed;
  return e;
}

// The stream reader over the stream, as the logger's reader drives it.
void stream_against_model(const Stream& s, const Expected& e) {
  auto in = memory_file(s.bytes);
  json::ParseOptions options;
  options.validate_utf8 = false;
  options.select = s.settings.select;
  options.max_depth = s.settings.max_depth;
  options.quick = s.settings.quick;
  json::StreamReader r(in.get(), options, s.settings.buffer, s.settings.read_ahead);
  r.set_value_limit(s.settings.limit);
  std::vector<std::string> values;
  uint64_t malformed = 0;
  for (;;) {
    auto v = r.next();
    if (!v) {
      if (v.error().kind != json::StreamReader::Failure::Malformed) break;
      ++malformed;
      if (!r.skip_line()) break;
      continue;
    }
    if (!*v) break;
    values.push_back(std::string((*v)->text()));
    r.recycle(std::move(**v));
  }
  if (values != e.values || malformed != e.malformed) abort();
}

// The logger's reader itself over the stream, with the same limits.
void events_against_model(const Stream& s, const Expected& e, eslogger::Parsing parsing) {
  auto [tx, rx] = exec_queue(s.lines.size() + 1);
  auto counts = std::make_shared<eslogger::Counts>();
  eslogger::OwnExecs own;
  eslogger::ReadSettings settings{parsing, s.settings.buffer, s.settings.read_ahead,
                                  s.settings.max_depth, s.settings.limit};
  eslogger::read_events(memory_file(s.bytes), std::move(tx), counts, own, settings);
  std::vector<uint32_t> pids;
  for (;;) {
    auto got = rx.recv_until(std::chrono::steady_clock::now());
    if (got.status != ExecReceiver::Status::Record) break;
    pids.push_back(got.record->pid);
  }
  if (pids != e.pids || counts->malformed != e.refused || counts->queue_dropped != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)eslogger::rfc3339(bytes);
  Outcome selective = read_all(bytes, eslogger::Parsing::Selective);
  Outcome full = read_all(bytes, eslogger::Parsing::Full);
  // Both runs see the same messages; the one stamp (at 1 ns) is stale or not by the messages'
  // times alone, since the clock that stands in for a missing time is always far past it.
  if (!(selective == full)) abort();
  // A limit on a value's length that the inputs reach, for a third of them.
  size_t limit = size % 3 == 0 ? 8 + size % 251 : SIZE_MAX;
  quick_against_parsed(bytes, 256 * 1024, false, limit);
  // Read-ahead in small buffers hands over every few bytes between two threads: a quarter of
  // the inputs take it, so that the rest keep the runs quick.
  quick_against_parsed(bytes, 1 + size % 97, size % 4 == 0, limit);
  // Byte by byte, as its reference reads, a long input would take most of the run: its start
  // stands for it.
  if (size > 0) through_open_pipe(bytes.substr(0, 8192), 1 + size % 89, size % 4 == 1, limit);

  Stream stream = stream_of(bytes);
  Expected expected = expect(stream);
  stream_against_model(stream, expected);
  events_against_model(stream, expected, eslogger::Parsing::Selective);
  events_against_model(stream, expected, eslogger::Parsing::Full);
  return 0;
}
