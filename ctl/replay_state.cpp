#include "ctl/replay_state.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "connector/files.hpp"
#include "connector/state_file.hpp"
#include "core/signed.hpp"
#include "core/trust.hpp"
#include "platform/hex.hpp"

namespace ostrem_ctl::status {

using ostrem_platform::Result;

std::optional<uint64_t> ReplayState::floor(std::string_view kind) const {
  std::optional<uint64_t> out;
  if (auto it = versions.find(std::string(kind)); it != versions.end()) out = it->second;
  for (const SignerFloor& s : signer_floors()) {
    if (s.kind == kind) out = std::max(out.value_or(0), s.floor);
  }
  return out;
}

std::vector<SignerFloor> ReplayState::signer_floors() const {
  std::vector<SignerFloor> out;
  for (const auto& [key, value] : signers) {
    size_t colon = key.find(':');
    if (colon == std::string::npos) continue;
    auto bytes = ostrem_platform::hex_decode_array<32>(std::string_view(key).substr(colon + 1));
    if (!bytes) continue;
    out.push_back({key.substr(0, colon),
                   ostrem_core::signed_doc::hex_id(ostrem_core::trust::key_id_of(*bytes)), value});
  }
  return out;
}

Result<ReplayState> parse_replay(std::string_view bytes) {
  namespace state_file = ostrem_connector::state_file;
  auto read = state_file::read_state(bytes);
  if (!read) return ostrem_platform::fail(std::move(read.error()));
  return ReplayState{std::move(read->versions), std::move(read->signers), read->time_floor,
                     read->log_hwm};
}

std::string ReplayError::message() const {
  return fmt::format("state file {} cannot be read ({}); the high-water count is unknown", path,
                     cause);
}

std::expected<std::optional<ReplayState>, ReplayError> read_replay(
    const std::filesystem::path& data) {
  const auto dir = data / "state";
  const auto path = dir / "replay.json";
  auto unreadable = [&](std::string cause) {
    return std::unexpected(ReplayError{path.string(), std::move(cause)});
  };
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return unreadable(ostrem_platform::Error::last_os().context("stat " + dir.string()).one_line());
  }
  if (!S_ISDIR(st.st_mode))
    return unreadable(fmt::format("{} is not a real directory", dir.string()));
  auto bytes = ostrem_connector::read_regular_capped(path, kReplayCap);
  if (!bytes) return unreadable(bytes.error().one_line());
  if (!*bytes) {
    // The daemon refuses to start without its state file once the directory shows earlier use:
    // removing the file must not pass for a directory that never had one.
    namespace state_file = ostrem_connector::state_file;
    if (state_file::shows_earlier_use(data))
      return unreadable(std::string(state_file::kMissingCause));
    return std::nullopt;
  }
  auto parsed = parse_replay(**bytes);
  if (!parsed) return unreadable(parsed.error().one_line());
  return std::optional<ReplayState>(std::move(*parsed));
}

std::optional<ReplayState> load_replay(const std::filesystem::path& data) {
  auto read = read_replay(data);
  if (!read) return std::nullopt;
  return std::move(*read);
}

HighWater high_water_of(const std::filesystem::path& data,
                        const std::expected<std::optional<ReplayState>, ReplayError>& replay) {
  if (!replay) return {0, replay.error().message()};
  if (*replay) return {(*replay)->log_hwm, std::nullopt};
  // Nothing to read: say whether that is for want of any `state/` (an entry that cannot be
  // looked up was an error of read_replay already).
  struct stat st {};
  const bool no_dir = lstat((data / "state").c_str(), &st) != 0 && errno == ENOENT;
  return {0, std::nullopt, no_dir};
}

HighWater high_water(const std::filesystem::path& data) {
  return high_water_of(data, read_replay(data));
}

std::string fmt_ts(int64_t secs) {
  // Floor division into days and seconds of the day, in 128 bits so the extremes cannot wrap.
  __int128 s = secs;
  __int128 days = s / 86400;
  __int128 rem = s % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian, eras of 400 years).
  __int128 z = days + 719468;
  __int128 era = (z >= 0 ? z : z - 146096) / 146097;
  __int128 doe = z - era * 146097;
  __int128 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  __int128 y = yoe + era * 400;
  __int128 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  __int128 mp = (5 * doy + 2) / 153;
  __int128 d = doy - (153 * mp + 2) / 5 + 1;
  __int128 m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) y += 1;
  int hh = static_cast<int>(rem / 3600);
  int mm = static_cast<int>(rem % 3600 / 60);
  int ss = static_cast<int>(rem % 60);
  // |year| stays below 2^39 for any 64-bit input.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", static_cast<int64_t>(y),
                     static_cast<int>(m), static_cast<int>(d), hh, mm, ss);
}

}  // namespace ostrem_ctl::status
