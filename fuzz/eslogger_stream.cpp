// The logger's event stream: any bytes are parsed, counted and queued without a crash, every
// record the reader queues is either delivered or counted as dropped, and building only what
// the message model reads gives exactly what building whole values gives. Below that, the
// stream's quick scan builds exactly the trees (and leaves exactly the refusals) that parsing
// the same bytes builds, whatever the buffer size.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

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

// The quick scan against the parser over the same bytes, value by value, as read_events reads.
void quick_against_parsed(std::string_view bytes, size_t buffer, bool read_ahead) {
  json::ParseOptions quick;
  quick.validate_utf8 = false;
  quick.select = &eslogger::message_selection();
  json::ParseOptions parsed = quick;
  parsed.quick = false;
  auto in_a = memory_file(bytes), in_b = memory_file(bytes);
  json::StreamReader a(in_a.get(), quick, buffer, read_ahead), b(in_b.get(), parsed, buffer);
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
  eslogger::read_events(std::move(fd), std::move(tx), counts, own, parsing);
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
  quick_against_parsed(bytes, 256 * 1024, false);
  // Read-ahead in small buffers hands over every few bytes between two threads: a quarter of
  // the inputs take it, so that the rest keep the runs quick.
  quick_against_parsed(bytes, 1 + size % 97, size % 4 == 0);
  return 0;
}
