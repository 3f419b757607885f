#include <nlohmann/json.hpp>

#include "enforcer/store.hpp"

namespace ostrem_enforcer::store {

using ostrem_platform::fail;

Result<std::string> encode_state(const PersistState& state) {
  using Json = nlohmann::ordered_json;
  auto map = [](const std::map<std::string, uint64_t>& m) {
    Json o = Json::object();
    for (const auto& [k, v] : m) o[k] = v;
    return o;
  };
  try {
    Json doc = Json::object();
    doc["versions"] = map(state.versions);
    if (!state.signers.empty()) doc["signers"] = map(state.signers);
    if (!state.unattributed.empty()) doc["unattributed"] = map(state.unattributed);
    doc["format"] = state.format;
    doc["time_floor"] = state.time_floor;
    doc["log_hwm"] = state.log_hwm;
    return doc.dump(2);
  } catch (const std::exception& e) {
    return fail("{}", e.what());
  }
}

Result<PersistState> decode_state(std::string_view) { return fail("state reader not built"); }

}  // namespace ostrem_enforcer::store
