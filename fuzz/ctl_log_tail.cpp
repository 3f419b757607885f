// The control tool's readers of a log's tail on any file: the input is written as a data
// directory's active log file, once as it is and once as a chained log whose events are the
// input's lines, and read back through read_tail (several windows), log_newest_tail, the newest
// decision, observer and platform readers and inspect_log. Nothing crashes, a tail is complete
// lines of valid UTF-8, an observer state is a short word, and inspect_log reports what the tail
// readers found.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "ctl/verify.hpp"
#include "fuzz/scratch_dir.hpp"
#include "log/record.hpp"
#include "platform/error.hpp"
#include "platform/text.hpp"

namespace {

namespace fs = std::filesystem;
namespace verify = ostrem_ctl::verify;

// One data directory per fuzzing process, removed at exit; in memory where the system has a
// memory file system, so every run does not wait on a disk.
const fs::path& data_dir() {
  static const fs::path dir = [] {
    std::error_code ec;
    const fs::path parent =
        fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    return ostrem_fuzz::make_scratch_dir(parent, "fuzz-ctl-log-tail");
  }();
  return dir;
}

void write_whole(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  OSTREM_CHECK(fd >= 0);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    OSTREM_CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// The input's lines chained as the events of records from the start of a log.
std::string chained(std::string_view input) {
  ostrem_log::ChainState at{ostrem_log::GENESIS, 0};
  std::string out;
  while (!input.empty()) {
    const size_t lf = input.find('\n');
    const std::string_view event = input.substr(0, lf);
    input.remove_prefix(lf == std::string_view::npos ? input.size() : lf + 1);
    if (event.empty()) continue;
    const auto hash_or = ostrem_log::chain(at.head, at.seq, event);
    if (!hash_or) return out;  // no memory for the digest: the lines chained so far
    const ostrem_log::Hash32 hash = *hash_or;
    out += ostrem_log::record_line(at.seq, at.head, hash, event);
    at = {hash, at.seq + 1};
  }
  return out;
}

// A tail is complete lines (ending in a line feed) of valid UTF-8.
void check_tail(const std::string& tail) {
  OSTREM_CHECK(ostrem_platform::is_valid_utf8(tail));
  OSTREM_CHECK(tail.empty() || tail.back() == '\n');
}

void read_back(const fs::path& data, std::string_view bytes) {
  const fs::path active = data / "events.log";
  write_whole(active, bytes);
  const uint64_t size = bytes.size();
  for (uint64_t window : {uint64_t{0}, uint64_t{1}, size / 2, size, size + 1, uint64_t{65536}}) {
    auto tail = verify::read_tail(active, window);
    OSTREM_CHECK(tail.has_value());
    check_tail(*tail);
    if (window >= size) {
      // The whole file up to its last line feed.
      const size_t lf = bytes.rfind('\n');
      const std::string_view whole =
          lf == std::string_view::npos ? std::string_view() : bytes.substr(0, lf + 1);
      OSTREM_CHECK(*tail == ostrem_platform::utf8_lossy(whole));
    }
  }
  const std::string tail = verify::log_newest_tail(active);
  check_tail(tail);
  if (auto last = verify::newest_decision(tail))
    OSTREM_CHECK(ostrem_platform::is_valid_utf8(last->summary));
  if (auto observer = verify::observer_state(tail))
    OSTREM_CHECK(observer->size() <= 64 && observer->starts_with("observer_"));
  const auto platform = verify::log_platform_of(active, tail);
  OSTREM_CHECK(!platform || *platform == "windows" || *platform == "macos" || *platform == "linux");

  const verify::LogOut out = verify::inspect_log(data, 0);
  OSTREM_CHECK(out.present);
  OSTREM_CHECK(out.last_event == verify::newest_decision(tail));
  OSTREM_CHECK(out.observer == verify::observer_state(tail));
  OSTREM_CHECK(out.integrity == "ok" || out.integrity == "tampered" ||
               out.integrity == "truncated");
  OSTREM_CHECK((out.integrity == "ok") == !out.error.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The tail readers also take text that read_tail already made valid UTF-8.
  const std::string text = ostrem_platform::utf8_lossy(input);
  if (auto last = verify::newest_decision(text))
    OSTREM_CHECK(ostrem_platform::is_valid_utf8(last->summary));
  (void)verify::tail_platform(text);

  read_back(data_dir(), input);
  read_back(data_dir(), chained(input));
  return 0;
}
