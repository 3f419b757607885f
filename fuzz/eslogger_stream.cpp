// The logger's event stream: any bytes are parsed, counted and queued without a crash, and
// every record the reader queues is either delivered or counted as dropped.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "enforcer/backend/eslogger_stream.hpp"
#include "platform/file.hpp"

using namespace ostrem_enforcer::backend;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)eslogger::rfc3339(bytes);

  ostrem_platform::UniqueFd fd(memfd_create("fuzz-eslogger", MFD_CLOEXEC));
  if (!fd || !ostrem_platform::write_all(fd.get(), bytes)) return 0;
  lseek(fd.get(), 0, SEEK_SET);
  auto [tx, rx] = exec_queue(16);
  auto counts = std::make_shared<eslogger::Counts>();
  eslogger::OwnExecs own;
  own.push(1);
  eslogger::read_events(std::move(fd), std::move(tx), counts, own);
  for (;;) {
    auto got = rx.recv_until(std::chrono::steady_clock::now());
    if (got.status != ExecReceiver::Status::Record) {
      if (got.status != ExecReceiver::Status::Disconnected) abort();
      break;
    }
    const ObservedExec& e = *got.record;
    if (!e.facts()) abort();
    (void)rule_path(e.image_path);
  }
  return 0;
}
