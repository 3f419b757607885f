/*
 * Turns policy JSON into a PolicyDoc and back. Text is parsed into a tree of nodes, which is then
 * read from the document down through rules to matches, hashes and enumerations; the first error
 * met ends the read and is passed up, so a caller gets a whole document or none. Records are read
 * by field number: a field's place in its name table selects the switch case that stores it, so
 * table and switch have to change together. Writing goes through one function that feeds both the
 * tree and the text form.
 */
#include "core/policy_json.hpp"

#include <fmt/format.h>

#include "platform/hex.hpp"

namespace ostrem_core::policy {

namespace json = ostrem_platform::json;
using ostrem_platform::fail;
using ostrem_platform::Result;

namespace {

// Order matters twice: the index is the case number in policy_from_json, and also the field's
// place in the positional array form. False marks a field that may be missing, which then keeps
// the value PolicyDoc starts with.
constexpr json::Field kDocFields[] = {
    {"schema"},           {"policy_id"}, {"version"},          {"issued_at"},
    {"not_after", false}, {"mode"},      {"default_decision"}, {"rules", false},
};
constexpr json::Field kRuleFields[] = {
    {"id"}, {"action"}, {"match"}, {"surface"}, {"priority", false},
};
// match_from_json switches on these indexes, from 0 for hash to 3 for any, so a new name needs a
// matching case there.
constexpr std::string_view kMatchNames[] = {"hash", "publisher", "path", "any"};
constexpr std::string_view kHashExpected = "64 hex characters or 32 raw bytes";

Result<std::array<uint8_t, 32>> hash_from_json(json::Node v) {
  std::array<uint8_t, 32> out{};
  auto length_error = [&](size_t n) {
    return fail(v.error(fmt::format("invalid length {}, expected {}", n, kHashExpected)));
  };
  if (v.is_string()) {
    std::string_view s = v.string();
    if (s.size() != 64) return length_error(s.size());
    auto digits = ostrem_platform::hex_decode_array<32>(s);
    // The length is right but some character is not a hex digit; the error still reads "invalid
    // length 64".
    if (!digits) return length_error(64);
    return *digits;
  }
  if (v.is_array()) {
    auto elems = v.children();
    // Elements are read before the count is checked, so [256] fails as a u8 value and not as a
    // length of 1. The bound of 32 keeps out[i] inside the array.
    for (size_t i = 0; i < elems.size() && i < 32; ++i) {
      auto b = json::read_int<uint8_t>(elems[i]);
      if (!b) return fail(std::move(b.error()));
      out[i] = *b;
    }
    if (elems.size() < 32) return length_error(elems.size());
    // Longer arrays report 33 whatever their size: 35 elements also give "invalid length 33".
    if (elems.size() > 32) return length_error(33);
    return out;
  }
  return fail(json::invalid_type(v, kHashExpected));
}

// Returns the table size for an unknown name, so the result must be checked before it is used as
// an index.
size_t match_index(std::string_view name) {
  for (size_t i = 0; i < std::size(kMatchNames); ++i)
    if (kMatchNames[i] == name) return i;
  return std::size(kMatchNames);
}

std::string unknown_match(std::string_view name) {
  return fmt::format("unknown variant `{}`, expected {}", name, json::one_of(kMatchNames));
}

Result<Match> match_from_json(json::Node v) {
  if (v.is_string()) {
    size_t i = match_index(v.string());
    if (i == std::size(kMatchNames)) return fail(v.error(unknown_match(v.string())));
    // The name is known, but hash, publisher and path need a value that a bare string cannot
    // carry.
    if (i != 3) return fail(v.error("invalid type: unit variant, expected newtype variant"));
    return Match::any();
  }
  // The single key picks the kind, so an empty object or one with two members is refused. This
  // also guarantees that children()[0] exists.
  if (!v.is_object() || v.size() != 1)
    return fail(v.document().error_at(v.begin(), "expected value"));
  json::Node m = v.children()[0];
  size_t i = match_index(m.key());
  switch (i) {
    case 0: {
      auto h = hash_from_json(m);
      if (!h) return fail(std::move(h.error()));
      return Match::of_hash(*h);
    }
    case 1:
    case 2: {
      auto s = json::read_string(m);
      if (!s) return fail(std::move(s.error()));
      return i == 1 ? Match::of_publisher(std::move(*s)) : Match::of_path(std::move(*s));
    }
    case 3:
      if (!m.is_null()) return fail(json::invalid_type(m, "unit"));
      return Match::any();
    default:
      return fail(m.key_error(unknown_match(m.key())));
  }
}

template <typename E>
Result<E> enum_from_json(json::Node v) {
  // The index of the name is cast straight to E, so the name list has to follow the numeric values
  // of the enumerators.
  auto i = json::read_unit_variant(v, names_of(E{}));
  if (!i) return fail(std::move(i.error()));
  return static_cast<E>(*i);
}

// Stores a read value into `out`, passing an error on.
template <typename T, typename U>
Result<void> put(Result<T> r, U& out) {
  // On an error `out` keeps its old value. U may differ from T, as when an int64_t is stored in
  // the optional not_after.
  if (!r) return fail(std::move(r.error()));
  out = std::move(*r);
  return {};
}

Result<Rule> rule_from_json(json::Node v) {
  Rule rule;
  // The 4 is the shortest positional array accepted: id, action, match and surface, with priority
  // left off.
  json::RecordSpec spec{"struct Rule", kRuleFields, json::Unknown::Refuse, 4};
  auto r = json::read_record(v, spec, [&](size_t field, json::Node f) -> Result<void> {
    switch (field) {
      case 0:
        return put(json::read_string(f), rule.id);
      case 1:
        return put(decision_from_json(f), rule.action);
      case 2:
        return put(match_from_json(f), rule.match);
      case 3:
        return put(surface_from_json(f), rule.surface);
      default:
        return put(json::read_int<int32_t>(f), rule.priority);
    }
  });
  if (!r) return fail(std::move(r.error()));
  return rule;
}

Result<std::vector<Rule>> rules_from_json(json::Node v) {
  // A null is refused here, although the field itself may be left out.
  if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
  std::vector<Rule> rules;
  rules.reserve(v.size());
  for (json::Node e : v.children()) {
    auto rule = rule_from_json(e);
    if (!rule) return fail(std::move(rule.error()));
    rules.push_back(std::move(*rule));
  }
  return rules;
}

}  // namespace

Result<Surface> surface_from_json(json::Node v) { return enum_from_json<Surface>(v); }
Result<Decision> decision_from_json(json::Node v) { return enum_from_json<Decision>(v); }
Result<Mode> mode_from_json(json::Node v) { return enum_from_json<Mode>(v); }

Result<PolicyDoc> policy_from_json(json::Node v) {
  PolicyDoc doc;
  // The 7 is the shortest positional array accepted. An object may omit not_after, but an array
  // must hold its place, with null if unset, so only rules can be dropped.
  json::RecordSpec spec{"struct PolicyDoc", kDocFields, json::Unknown::Refuse, 7};
  auto r = json::read_record(v, spec, [&](size_t field, json::Node f) -> Result<void> {
    switch (field) {
      case 0:
        return put(json::read_int<uint16_t>(f), doc.schema);
      case 1:
        return put(json::read_string(f), doc.policy_id);
      case 2:
        return put(json::read_int<uint64_t>(f), doc.version);
      case 3:
        return put(json::read_int<int64_t>(f), doc.issued_at);
      case 4:
        // An explicit null means the same as a missing field, so it is handled before read_int
        // sees it.
        if (f.is_null()) {
          doc.not_after.reset();
          return {};
        }
        return put(json::read_int<int64_t>(f), doc.not_after);
      case 5:
        return put(mode_from_json(f), doc.mode);
      case 6:
        return put(decision_from_json(f), doc.default_decision);
      default:
        return put(rules_from_json(f), doc.rules);
    }
  });
  if (!r) return fail(std::move(r.error()));
  return doc;
}

Result<PolicyDoc> policy_from_json(std::string_view text) {
  auto parsed = json::parse(text, json::ParseOptions{.validate_utf8 = true, .max_depth = 128});
  if (!parsed) return fail(std::move(parsed.error()));
  // Nodes refer to their document, so `parsed` has to stay alive until this read returns.
  return policy_from_json(parsed->root());
}

// Uses the names and match forms that the readers above accept, so a written document can be read
// back.
void write(json::Emitter& w, const PolicyDoc& doc) {
  w.begin_object();
  w.member("schema", doc.schema);
  w.member("policy_id", doc.policy_id);
  w.member("version", doc.version);
  w.member("issued_at", doc.issued_at);
  w.member("not_after", doc.not_after);
  w.member("mode", serialized_name(doc.mode));
  w.member("default_decision", serialized_name(doc.default_decision));
  w.key("rules");
  w.begin_array();
  for (const Rule& r : doc.rules) {
    w.begin_object();
    w.member("id", r.id);
    w.member("action", serialized_name(r.action));
    // This key must be followed by exactly one value: a one-member object for the kinds that carry
    // data, a bare string for any.
    w.key("match");
    switch (r.match.kind) {
      case Match::Kind::Hash:
        w.begin_object();
        w.member("hash", ostrem_platform::hex_encode(r.match.hash));
        w.end_object();
        break;
      case Match::Kind::Publisher:
        w.begin_object();
        w.member("publisher", r.match.text);
        w.end_object();
        break;
      case Match::Kind::Path:
        w.begin_object();
        w.member("path", r.match.text);
        w.end_object();
        break;
      case Match::Kind::Any:
        w.value("any");
        break;
    }
    w.member("surface", serialized_name(r.surface));
    w.member("priority", r.priority);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

json::Json policy_to_json_value(const PolicyDoc& doc) {
  return json::to_tree([&](json::Emitter& w) { write(w, doc); });
}

Result<std::string> policy_to_json(const PolicyDoc& doc) {
  return json::to_text([&](json::Emitter& w) { write(w, doc); }, json::Layout::indented);
}

}  // namespace ostrem_core::policy
