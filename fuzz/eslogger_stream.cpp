// The logger's event stream: any bytes are parsed, counted and queued without a crash, every
// record the reader queues is either delivered or counted as dropped, and building only what
// the message model reads gives exactly what building whole values gives. Below that, the
// stream's quick scan builds exactly the trees (and leaves exactly the refusals) that parsing
// the same bytes builds, whatever the buffer size and the limit on a value's length; and fed
// through a pipe that stays open, as the logger's does, the reader hands out every value (and
// refusal) that the bytes written hold before it waits for more.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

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
  if (size > 0) through_open_pipe(bytes, 1 + size % 89, size % 4 == 1, limit);
  return 0;
}
