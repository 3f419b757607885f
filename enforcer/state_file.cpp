#include "enforcer/store.hpp"
#include "platform/json.hpp"
#include "platform/json_writer.hpp"

namespace ostrem_enforcer::store {

using ostrem_platform::fail;
namespace json = ostrem_platform::json;

namespace {

constexpr json::Field kFields[] = {
    {"versions", false}, {"signers", false},    {"unattributed", false},
    {"format", false},   {"time_floor", false}, {"log_hwm", false},
};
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

json::Json map_json(const std::map<std::string, uint64_t>& m) {
  json::Json o = json::Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

}  // namespace

Result<std::string> encode_state(const PersistState& state) {
  json::Json doc = json::Json::object();
  doc["versions"] = map_json(state.versions);
  if (!state.signers.empty()) doc["signers"] = map_json(state.signers);
  if (!state.unattributed.empty()) doc["unattributed"] = map_json(state.unattributed);
  doc["format"] = state.format;
  doc["time_floor"] = state.time_floor;
  doc["log_hwm"] = state.log_hwm;
  return json::dump_indented(doc);
}

Result<PersistState> decode_state(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc.error()));
  PersistState st;
  auto r = json::read_record(doc->root(), kSpec, [&](size_t field, json::Node v) -> Result<void> {
    switch (field) {
      case 0:
      case 1:
      case 2: {
        auto m = read_map(v);
        if (!m) return fail(std::move(m.error()));
        (field == 0 ? st.versions : field == 1 ? st.signers : st.unattributed) = std::move(*m);
        return {};
      }
      case 3: {
        auto f = json::read_int<uint8_t>(v);
        if (!f) return fail(std::move(f.error()));
        st.format = *f;
        return {};
      }
      case 4: {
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
  if (!r) return fail(std::move(r.error()));
  return st;
}

}  // namespace ostrem_enforcer::store
