/*
 * Turns the enforcer's persisted state into indented JSON and back. Encoding names the members
 * here, while decoding leaves parsing to the connector's reader and only moves its fields across,
 * so a member renamed here must be renamed there too.
 */
#include "connector/state_file.hpp"
#include "enforcer/store.hpp"
#include "platform/json.hpp"
#include "platform/json_writer.hpp"

namespace ostrem_enforcer::store {

using ostrem_platform::fail;
namespace json = ostrem_platform::json;

namespace {

json::Json map_json(const std::map<std::string, uint64_t>& m) {
  json::Json o = json::Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

}  // namespace

Result<std::string> encode_state(const PersistState& state) {
  json::Json doc = json::Json::object();
  doc["versions"] = map_json(state.versions);
  // An empty signers or unattributed map is left out, whereas versions is written even when empty,
  // as {}.
  if (!state.signers.empty()) doc["signers"] = map_json(state.signers);
  if (!state.unattributed.empty()) doc["unattributed"] = map_json(state.unattributed);
  doc["format"] = state.format;
  doc["time_floor"] = state.time_floor;
  doc["log_hwm"] = state.log_hwm;
  return json::dump_indented(doc);
}

Result<PersistState> decode_state(std::string_view text) {
  namespace state_file = ostrem_connector::state_file;
  auto read = state_file::read_state(text);
  if (!read) return fail(std::move(read.error()));
  // Fields are matched by position: swapping two of the maps would still compile and mix up their
  // counters.
  return PersistState{std::move(read->versions),
                      std::move(read->signers),
                      std::move(read->unattributed),
                      read->format,
                      read->time_floor,
                      read->log_hwm};
}

}  // namespace ostrem_enforcer::store
