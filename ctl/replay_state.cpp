#include "ctl/replay_state.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "connector/files.hpp"
#include "core/signed.hpp"
#include "core/trust.hpp"
#include "platform/hex.hpp"
#include "platform/json.hpp"

namespace ostrem_ctl::status {

namespace json = ostrem_platform::json;
using ostrem_platform::fail;
using ostrem_platform::Result;

namespace {

constexpr json::Field kFields[] = {
    {"versions", false},
    {"signers", false},
    {"time_floor", false},
    {"log_hwm", false},
};
constexpr json::RecordSpec kSpec{
    .expecting = "struct ReplayState",
    .fields = kFields,
    .unknown = json::Unknown::Skip,
    .min_array_len = std::nullopt,
};

// A map of text keys to unsigned 64-bit values; a key given twice keeps its last value.
Result<std::map<std::string, uint64_t>> read_map(json::Node n) {
  if (!n.is_object()) return fail(json::invalid_type(n, "a map"));
  std::map<std::string, uint64_t> out;
  for (const auto& member : n.children()) {
    auto v = json::read_int<uint64_t>(member);
    if (!v) return fail(std::move(v.error()));
    out[std::string(member.key())] = *v;
  }
  return out;
}

}  // namespace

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

std::optional<ReplayState> parse_replay(std::string_view bytes) {
  auto doc = json::parse(bytes);
  if (!doc) return std::nullopt;
  ReplayState st;
  auto r = json::read_record(doc->root(), kSpec, [&](size_t field, json::Node v) -> Result<void> {
    switch (field) {
      case 0:
      case 1: {
        auto m = read_map(v);
        if (!m) return fail(std::move(m.error()));
        (field == 0 ? st.versions : st.signers) = std::move(*m);
        return {};
      }
      case 2: {
        auto t = json::read_int<int64_t>(v);
        if (!t) return fail(std::move(t.error()));
        st.time_floor = *t;
        return {};
      }
      default: {
        auto h = json::read_int<uint64_t>(v);
        if (!h) return fail(std::move(h.error()));
        st.log_hwm = *h;
        return {};
      }
    }
  });
  if (!r) return std::nullopt;
  return st;
}

std::optional<ReplayState> load_replay(const std::filesystem::path& data) {
  struct stat st {};
  if (lstat((data / "state").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  auto bytes = ostrem_connector::read_regular_capped(data / "state" / "replay.json", kReplayCap);
  if (!bytes || !*bytes) return std::nullopt;
  return parse_replay(**bytes);
}

uint64_t log_hwm(const std::filesystem::path& data) {
  auto st = load_replay(data);
  return st ? st->log_hwm : 0;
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
