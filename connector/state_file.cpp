/*
 * Turns the text of the state file into StateFields and judges from neighbouring files whether the
 * daemon ran before. For parsing, the record reader matches members against kFields and hands back
 * an index, kMembers turns the index into a Member, and read_member stores the value. The first
 * error ends the reading, and no partly filled state is returned.
 */
#include "connector/state_file.hpp"

#include <sys/stat.h>

#include <array>

#include "log/record.hpp"
#include "platform/json.hpp"

namespace ostrem_connector::state_file {

namespace json = ostrem_platform::json;
using ostrem_platform::fail;
using ostrem_platform::Result;

namespace {

// The members in the file's order (the array form's order too); each reader takes some of them.
enum class Member : uint8_t { Versions, Signers, Unattributed, Format, TimeFloor, LogHwm };

constexpr json::Field kFields[] = {
    {"versions", false}, {"signers", false},    {"unattributed", false},
    {"format", false},   {"time_floor", false}, {"log_hwm", false},
};
// Indexed by position in kFields, so both lists must keep the same order. In `[{}, {}, {}, 1, 5,
// 9]` the value at index 3 goes to `format`.
constexpr std::array kMembers = {Member::Versions, Member::Signers,   Member::Unattributed,
                                 Member::Format,   Member::TimeFloor, Member::LogHwm};
// A minimum length of 0 lets a short array through; the members past its end keep their defaults.
constexpr json::RecordSpec kSpec{
    .expecting = "struct PersistState",
    .fields = kFields,
    .unknown = json::Unknown::Skip,
    .min_array_len = 0,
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

// The type of `into` sets the accepted range: 256 is refused for the 8-bit `format`, while
// `time_floor` may be negative. On failure `into` is unchanged.
template <typename T>
Result<void> read_into(json::Node v, T& into) {
  auto n = json::read_int<T>(v);
  if (!n) return fail(std::move(n.error()));
  into = *n;
  return {};
}

Result<void> read_member(Member m, json::Node v, StateFields& st) {
  switch (m) {
    case Member::Versions:
    case Member::Signers:
    case Member::Unattributed: {
      // Read in full before it is moved into place, so a bad value never leaves a half-filled map
      // in `st`.
      auto map = read_map(v);
      if (!map) return fail(std::move(map.error()));
      (m == Member::Versions  ? st.versions
       : m == Member::Signers ? st.signers
                              : st.unattributed) = std::move(*map);
      return {};
    }
    case Member::Format:
      return read_into(v, st.format);
    case Member::TimeFloor:
      return read_into(v, st.time_floor);
    case Member::LogHwm:
      return read_into(v, st.log_hwm);
  }
  // Each named member has returned above; this covers the other values the enum's type could hold.
  return {};
}

}  // namespace

Result<StateFields> read_state(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc.error()));
  StateFields st;
  auto r = json::read_record(doc->root(), kSpec, [&](size_t field, json::Node v) -> Result<void> {
    return read_member(kMembers[field], v, st);
  });
  if (!r) return fail(std::move(r.error()));
  return st;
}

bool holds_sealed_caches(const std::filesystem::path& state_dir) {
  for (const char* name : {"policy.ozb", "update.ozb"}) {
    struct stat st;
    if (::stat((state_dir / name).c_str(), &st) == 0) return true;
  }
  return false;
}

bool shows_earlier_use(const std::filesystem::path& data) {
  if (holds_sealed_caches(data / "state")) return true;
  struct stat st;
  if (::stat((data / "events.log").c_str(), &st) == 0) return true;
  auto archives = ostrem_log::archives(data / "events.log");
  // A failed listing counts as use, whereas a failed lookup above counts as absence: in a
  // directory that may be entered but not read, the log looks absent, yet archives could exist.
  return !archives || !archives->empty();
}

}  // namespace ostrem_connector::state_file
