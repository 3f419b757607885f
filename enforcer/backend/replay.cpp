/*
 * Feeds recorded process starts from a JSON-lines file to a sink, one at a time. observe opens the
 * file and pulls lines from LineReader, which keeps its place in a fixed buffer between calls. A
 * line passes the length, UTF-8 and blank checks in turn before parse_replay_line makes a record
 * of it. A bad line costs only itself, while a read error ends the replay. Because next can stop
 * in mid-line, skip_rest must run before the following call whenever a cut line lacks its line
 * feed.
 */
#include "enforcer/backend/replay.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "connector/files.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace ostrem_enforcer::backend {

namespace json = ostrem_platform::json;
using ostrem_platform::Error;
using ostrem_platform::fail;

namespace {

// Moves a value into `out` or hands its error on, leaving `out` untouched on failure, so that each
// field below is a single return.
template <typename T>
Result<void> assign(T& out, Result<T> r) {
  if (!r) return fail(std::move(r.error()));
  out = std::move(*r);
  return {};
}

// Reads lines through an 8 KiB buffer, keeping at most kMaxReplayLine + 1 bytes of each.
class LineReader {
 public:
  // The descriptor is borrowed: it has to stay open for as long as the reader is used.
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line (with its line feed when it has one), cut after kMaxReplayLine + 1 bytes;
  // nothing at the end of the file.
  Result<std::optional<std::string>> next() {
    std::string line;
    bool any = false;
    while (line.size() <= kMaxReplayLine) {
      if (pos_ == len_) {
        auto r = fill();
        if (!r) return fail(std::move(r.error()));
        if (!*r) break;
      }
      any = true;
      // One byte over the limit is let in so that the caller can tell too long from just fitting:
      // 65536 bytes pass, 65537 do not.
      size_t room = kMaxReplayLine + 1 - line.size();
      size_t n = std::min(room, len_ - pos_);
      const char* start = buf_ + pos_;
      const void* lf = memchr(start, '\n', n);
      if (lf) n = static_cast<size_t>(static_cast<const char*>(lf) - start) + 1;
      line.append(start, n);
      pos_ += n;
      if (lf) break;
    }
    // A last line without a line feed still sets `any`, so only an end met before the first byte
    // gives nothing.
    if (!any) return std::optional<std::string>();
    return std::optional<std::string>(std::move(line));
  }

  // Discards input through the next line feed or to the end of the file.
  Result<void> skip_rest() {
    for (;;) {
      if (pos_ == len_) {
        auto r = fill();
        if (!r) return fail(std::move(r.error()));
        if (!*r) return {};
      }
      const void* lf = memchr(buf_ + pos_, '\n', len_ - pos_);
      if (lf) {
        pos_ = static_cast<size_t>(static_cast<const char*>(lf) - buf_) + 1;
        return {};
      }
      pos_ = len_;
    }
  }

 private:
  // False at the end of the file.
  Result<bool> fill() {
    // Overwrites the buffer, so callers come here only when pos_ has reached len_.
    for (;;) {
      ssize_t r = ::read(fd_, buf_, sizeof buf_);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(Error::last_os());
      pos_ = 0;
      len_ = static_cast<size_t>(r);
      return r > 0;
    }
  }

  int fd_;
  char buf_[8192];
  size_t pos_ = 0;
  size_t len_ = 0;
};

}  // namespace

Result<ObservedExec> parse_replay_line(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc.error()));
  static constexpr json::Field kFields[] = {
      {"pid"}, {"image_path"}, {"ppid", false}, {"ts", false}, {"created", false}};
  static constexpr json::RecordSpec kSpec{"struct ObservedExec", kFields, json::Unknown::Skip, 2};
  ObservedExec e;
  // `f` is the position in kFields, so the cases must keep that order; an absent optional key
  // leaves its member as ObservedExec set it.
  auto r = json::read_record(doc->root(), kSpec, [&](size_t f, json::Node v) -> Result<void> {
    switch (f) {
      case 0: return assign(e.pid, json::read_int<uint32_t>(v));
      case 1: return assign(e.image_path, json::read_string(v));
      case 2: return assign(e.ppid, json::read_int<uint32_t>(v));
      case 3: return assign(e.ts, json::read_int<int64_t>(v));
      default: return assign(e.created, json::read_int<int64_t>(v));
    }
  });
  if (!r) return fail(std::move(r.error()));
  e.detail = None{};
  return e;
}

Result<void> ReplayBackend::observe(ExecSink& sink) {
  namespace log = ostrem_platform::log;
  auto opened = ostrem_connector::open_regular(path_);
  if (!opened) return fail(std::move(opened.error()));
  if (!*opened) return fail("replay file {} not found", path_.string());
  ostrem_platform::UniqueFd fd = std::move(**opened);

  LineReader reader(fd.get());
  uint64_t line_no = 0;
  for (;;) {
    auto next = reader.next();
    // The count has not moved yet, hence the + 1; skip_rest fails after it has.
    if (!next) return fail(std::move(next.error()).context(fmt::format("read replay record {}", line_no + 1)));
    if (!*next) return {};
    ++line_no;
    const std::string& line = **next;
    if (line.size() > kMaxReplayLine) {
      log::warn(kReplayTarget, "skipping oversized replay line", {{"line", line_no}});
      // A line of exactly 65537 bytes ends in its own line feed; skipping there would swallow the
      // following line.
      if (line.back() != '\n') {
        auto skipped = reader.skip_rest();
        if (!skipped)
          return fail(std::move(skipped.error()).context(fmt::format("read replay record {}", line_no)));
      }
      continue;
    }
    if (!ostrem_platform::is_valid_utf8(line)) {
      log::warn(kReplayTarget, "skipping non-UTF-8 replay line", {{"line", line_no}});
      continue;
    }
    std::string_view text = ostrem_platform::trim_unicode_space(line);
    if (text.empty()) continue;
    auto record = parse_replay_line(text);
    if (!record) {
      log::warn(kReplayTarget, "skipping malformed replay line",
                {{"line", line_no}, {"error", record.error().one_line()}});
      continue;
    }
    if (sink(std::move(*record))) return {};
  }
}

}  // namespace ostrem_enforcer::backend
