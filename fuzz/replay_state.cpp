// The administrator's tool's reader of the daemon's state file on arbitrary bytes, and the time
// formatter on the times it holds and on values taken from the input: nothing crashes, the
// signer floors it derives hold well-formed key ids, and every time text is well formed and,
// for the years 1 to 9999, the C library's UTC calendar date and time.
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ctl/replay_state.hpp"
#include "platform/error.hpp"

namespace {

bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

void check_time(int64_t secs) {
  const std::string text = ostrem_ctl::status::fmt_ts(secs);
  // "{year}-MM-DD HH:MM:SS UTC": the fixed part after the year is 19 bytes.
  OSTREM_CHECK(text.size() >= 23);
  const std::string_view rest = std::string_view(text).substr(text.size() - 19);
  const std::string_view year = std::string_view(text).substr(0, text.size() - 19);
  OSTREM_CHECK(digits(year.starts_with('-') ? year.substr(1) : year) && year.size() >= 4);
  OSTREM_CHECK(rest[0] == '-' && rest[3] == '-' && rest[6] == ' ' && rest[9] == ':' &&
               rest[12] == ':' && rest.substr(15) == " UTC");
  const std::string_view month = rest.substr(1, 2), day = rest.substr(4, 2),
                         hour = rest.substr(7, 2), minute = rest.substr(10, 2),
                         second = rest.substr(13, 2);
  for (std::string_view f : {month, day, hour, minute, second}) OSTREM_CHECK(digits(f));
  OSTREM_CHECK(number(month) >= 1 && number(month) <= 12);
  OSTREM_CHECK(number(day) >= 1 && number(day) <= 31);
  OSTREM_CHECK(number(hour) < 24 && number(minute) < 60 && number(second) < 60);
  // Whole seconds line up with the time of day.
  OSTREM_CHECK(((secs % 86400) + 86400) % 86400 ==
               number(hour) * 3600 + number(minute) * 60 + number(second));

  // 0001-01-01 00:00:00 to 9999-12-31 23:59:59 UTC: the C library's calendar agrees.
  if (secs >= -62135596800 && secs <= 253402300799) {
    const time_t t = static_cast<time_t>(secs);
    struct tm tm {};
    OSTREM_CHECK(::gmtime_r(&t, &tm) != nullptr);
    OSTREM_CHECK(text == fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900,
                                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrem_ctl::status;
  // Values straight from the input, whether or not it parses: its first 8 bytes, and that
  // value scaled down into the range of ordinary dates.
  if (size >= 8) {
    int64_t raw = 0;
    std::memcpy(&raw, data, sizeof raw);
    check_time(raw);
    check_time(raw % 253402300800);
  }
  auto state = parse_replay(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!state) return 0;
  check_time(state->time_floor);
  check_time(static_cast<int64_t>(state->log_hwm));
  for (const auto& [kind, floor] : state->versions) check_time(static_cast<int64_t>(floor));
  for (const SignerFloor& s : state->signer_floors()) {
    OSTREM_CHECK(s.key_id.size() == 16);
    OSTREM_CHECK(state->floor(s.kind).value_or(0) >= s.floor);
    check_time(static_cast<int64_t>(s.floor));
  }
  return 0;
}
