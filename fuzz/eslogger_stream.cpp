// The logger's event stream: any bytes are parsed, counted and queued without a crash, every
// record the reader queues is either delivered or counted as dropped, and building only what
// the message model reads gives exactly what building whole values gives.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "enforcer/backend/eslogger_stream.hpp"
#include "platform/file.hpp"

using namespace ostrem_enforcer::backend;

namespace {

struct Outcome {
  std::vector<ObservedExec> records;
  uint64_t kernel_dropped = 0, queue_dropped = 0, malformed = 0;
  size_t stamps_left = 0;
  bool operator==(const Outcome&) const = default;
};

Outcome read_all(std::string_view bytes, eslogger::Parsing parsing) {
  Outcome out;
  ostrem_platform::UniqueFd fd(memfd_create("fuzz-eslogger", MFD_CLOEXEC));
  if (!fd || !ostrem_platform::write_all(fd.get(), bytes)) abort();
  lseek(fd.get(), 0, SEEK_SET);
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
  return 0;
}
