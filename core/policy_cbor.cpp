/*
 * Reads a policy document from CBOR and writes it back in one fixed layout. Reading goes down from
 * the document to its rules, their matches and hashes, all sharing one Reader whose position moves
 * forward as items are consumed, so the order of calls is the order of the input. The document and
 * each rule go through read_record, which hands the index of a known key to a callback that must
 * consume exactly that key's value. The first error ends the read and is passed up unchanged.
 * Writing appends to a Writer, whose error is examined once, when policy_to_cbor finishes it.
 */
#include "core/policy_cbor.hpp"

#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/text.hpp"

namespace ostrem_core::policy {

namespace cbor = ostrem_platform::cbor;
using ostrem_platform::Error;
using ostrem_platform::fail;
using ostrem_platform::Result;

namespace {

// The position of a name here is the case number in read_policy_cbor's switch, and kDocRequired
// runs parallel to it. A change of order has to be made in the three places together; not_after
// and rules are the two fields that may be absent.
constexpr std::string_view kDocFields[] = {"schema",    "policy_id", "version",
                                           "issued_at", "not_after", "mode",
                                           "default_decision", "rules"};
constexpr bool kDocRequired[] = {true, true, true, true, false, true, true, false};
// Indices match the switch in read_rule; priority is the one optional field.
constexpr std::string_view kRuleFields[] = {"id", "action", "match", "surface", "priority"};
constexpr bool kRuleRequired[] = {true, true, true, true, false};
// The index selects the branch in read_match: 0 takes a hash, 1 and 2 take text, 3 takes no value.
constexpr std::string_view kMatchNames[] = {"hash", "publisher", "path", "any"};
constexpr std::string_view kHashExpected = "64 hex characters or 32 raw bytes";

// A key may have come from a byte string that is not UTF-8, so it is made printable before it goes
// into an error message.
std::string shown(std::string_view key) { return ostrem_platform::utf8_lossy(key); }

// Stores a read value in its field, or passes the error on and leaves the field untouched. The two
// types may differ: an int64_t result can be assigned to the optional not_after.
template <typename T, typename U>
Result<void> put(Result<T> r, U& out) {
  if (!r) return fail(std::move(r.error()));
  out = std::move(*r);
  return {};
}

// Walks the entries of a record map: unknown keys and repeated keys are refused at once,
// each known key's value is read by `on_field`, the first absent required field is refused.
template <size_t N, typename F>
Result<void> read_record(cbor::Reader& r, const std::string_view (&fields)[N],
                         const bool (&required)[N], F on_field) {
  auto entries = r.enter_map("map");
  if (!entries) return fail(std::move(entries.error()));
  bool seen[N] = {};
  for (;;) {
    auto more = r.more();
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    auto key = r.read_key("str or bytes");
    if (!key) return fail(std::move(key.error()));
    // N stands for "not found", since valid indices end at N - 1.
    size_t idx = N;
    for (size_t i = 0; i < N; ++i)
      if (fields[i] == *key) idx = i;
    if (idx == N)
      return fail(Error::format("unknown field `{}`, expected {}", shown(*key),
                                ostrem_platform::json::one_of(fields)));
    // Refused before the value is read, so a repeat fails even when it carries the same value as
    // the first entry.
    if (seen[idx]) return fail(Error::format("duplicate field `{}`", fields[idx]));
    seen[idx] = true;
    // The callback has to consume the whole value; otherwise the next round would take part of it
    // for a key.
    if (auto v = on_field(idx); !v) return v;
  }
  if (auto l = r.leave(); !l) return l;
  // Runs after the map has been read to its end, so a bad value is reported ahead of an absent
  // field. With several absent, the first in table order is named: without schema and mode, the
  // error names schema.
  for (size_t i = 0; i < N; ++i)
    if (required[i] && !seen[i]) return fail(Error::format("missing field `{}`", fields[i]));
  return {};
}

// A name of an enumeration or a match alternative: a definite text or byte string that fits
// the scratch buffer; another kind of item is an invalid type, expecting "enum".
Result<std::string> read_name(cbor::Reader& r) {
  // Peeking leaves the item in place, so the kind can be checked here and the same item then read
  // as a name.
  auto kind = r.peek();
  if (!kind) return fail(std::move(kind.error()));
  if (*kind != cbor::Kind::Text && *kind != cbor::Kind::Bytes)
    return fail(Error::format("invalid type: {}, expected enum", cbor::found_name(*kind)));
  return r.read_key("str or bytes");
}

template <typename E>
Result<E> read_enum(cbor::Reader& r) {
  auto name = read_name(r);
  if (!name) return fail(std::move(name.error()));
  // E{} serves to select the names_of overload; the returned order is what makes the cast from
  // index to enumerator below valid.
  auto names = names_of(E{});
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == *name) return static_cast<E>(i);
  return fail(Error::format("unknown variant `{}`, expected {}", shown(*name),
                            ostrem_platform::json::one_of(names)));
}

// Takes 32 bytes either as one byte string or as an array of 32 integers from 0 to 255; both forms
// give the same array.
Result<std::array<uint8_t, 32>> read_hash(cbor::Reader& r) {
  std::array<uint8_t, 32> out{};
  auto length_error = [](uint64_t n) {
    return fail(Error::format("invalid length {}, expected {}", n, kHashExpected));
  };
  auto kind = r.peek();
  if (!kind) return fail(std::move(kind.error()));
  if (*kind == cbor::Kind::Bytes) {
    auto b = r.read_short_bytes("bytes");
    if (!b) return fail(std::move(b.error()));
    // The length has to be checked before the copy, which would otherwise write past the 32 bytes
    // of out.
    if (b->size() != 32) return length_error(b->size());
    std::copy(b->begin(), b->end(), out.begin());
    return out;
  }
  if (*kind == cbor::Kind::Array) {
    if (auto e = r.enter_array(); !e) return fail(std::move(e.error()));
    size_t n = 0;
    for (;; ++n) {
      auto more = r.more();
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      // A 33rd element ends the read before it is stored or examined, so an array of 40 elements
      // is also reported as length 33.
      if (n == 32) return length_error(33);
      auto b = r.read_int<uint8_t>("integer");
      if (!b) return fail(std::move(b.error()));
      out[n] = *b;
    }
    // The loop ended early: an array of two integers is reported as length 2.
    if (n < 32) return length_error(n);
    if (auto l = r.leave(); !l) return fail(std::move(l.error()));
    return out;
  }
  return fail(Error::format("invalid type: {}, expected bytes", cbor::found_name(*kind)));
}

Result<Match> read_match(cbor::Reader& r) {
  auto kind = r.peek();
  if (!kind) return fail(std::move(kind.error()));
  auto lookup = [](std::string_view name) -> Result<size_t> {
    for (size_t i = 0; i < std::size(kMatchNames); ++i)
      if (kMatchNames[i] == name) return i;
    return fail(Error::format("unknown variant `{}`, expected {}", shown(name),
                              ostrem_platform::json::one_of(kMatchNames)));
  };
  if (*kind == cbor::Kind::Text) {
    auto name = r.read_key("str or bytes");
    if (!name) return fail(std::move(name.error()));
    auto i = lookup(*name);
    if (!i) return fail(std::move(i.error()));
    // A bare name is complete just for "any"; the other three need a value and so must come as a
    // map.
    if (*i != 3) return fail(Error("invalid type: unit variant, expected newtype variant"));
    return Match::any();
  }
  if (*kind != cbor::Kind::Map) {
    return fail(Error::format("invalid type: {}, expected enum", cbor::found_name(*kind)));
  }
  // The head is inspected before the map is entered, because the match must be a definite map with
  // exactly one entry; {"path": ..., "any": ...} and an indefinite map with one entry are both
  // refused.
  auto head = r.peek_head();
  if (!head) return fail(std::move(head.error()));
  if (head->indefinite || head->value != 1)
    return fail(Error("invalid type: map, expected enum"));
  if (auto e = r.enter_map(); !e) return fail(std::move(e.error()));
  auto name = r.read_key("str or bytes");
  if (!name) return fail(std::move(name.error()));
  auto i = lookup(*name);
  if (!i) return fail(std::move(i.error()));
  Match m;
  switch (*i) {
    case 0: {
      auto h = read_hash(r);
      if (!h) return fail(std::move(h.error()));
      m = Match::of_hash(*h);
      break;
    }
    case 1:
    case 2: {
      auto s = r.read_text("string");
      if (!s) return fail(std::move(s.error()));
      m = *i == 1 ? Match::of_publisher(std::move(*s)) : Match::of_path(std::move(*s));
      break;
    }
    // Index 3, "any" used as a map key: it takes no value, so the map form is refused.
    default:
      return fail(Error("invalid type: newtype variant, expected unit variant"));
  }
  // Closes the one-entry map, so that the reader stands at the rule's next key.
  if (auto l = r.leave(); !l) return fail(std::move(l.error()));
  return m;
}

Result<Rule> read_rule(cbor::Reader& r) {
  // Fields start at their defaults, so a rule without a priority keeps 0.
  Rule rule;
  auto res = read_record(r, kRuleFields, kRuleRequired, [&](size_t field) -> Result<void> {
    switch (field) {
      case 0: return put(r.read_text("string"), rule.id);
      case 1: return put(read_enum<Decision>(r), rule.action);
      case 2: return put(read_match(r), rule.match);
      case 3: return put(read_enum<Surface>(r), rule.surface);
      default: return put(r.read_int<int32_t>("integer"), rule.priority);
    }
  });
  if (!res) return fail(std::move(res.error()));
  return rule;
}

Result<std::vector<Rule>> read_rules(cbor::Reader& r) {
  if (auto e = r.enter_array("array"); !e) return fail(std::move(e.error()));
  // The vector grows as rules arrive, with no count limit applied here; kMaxRules is enforced by
  // check_bounds, which callers run separately.
  std::vector<Rule> rules;
  for (;;) {
    auto more = r.more();
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    auto rule = read_rule(r);
    if (!rule) return fail(std::move(rule.error()));
    rules.push_back(std::move(*rule));
  }
  if (auto l = r.leave(); !l) return fail(std::move(l.error()));
  return rules;
}

// Mirrors read_match: three kinds become a one-entry map from name to value, and Any becomes a
// bare text.
void write_match(cbor::Writer& w, const Match& m) {
  switch (m.kind) {
    case Match::Kind::Hash:
      w.map(1);
      w.text("hash");
      w.bytes(m.hash);
      break;
    case Match::Kind::Publisher:
      w.map(1);
      w.text("publisher");
      w.text(m.text);
      break;
    case Match::Kind::Path:
      w.map(1);
      w.text("path");
      w.text(m.text);
      break;
    case Match::Kind::Any:
      w.text("any");
      break;
  }
}

}  // namespace

Result<Surface> read_surface_cbor(cbor::Reader& r) { return read_enum<Surface>(r); }
Result<Decision> read_decision_cbor(cbor::Reader& r) { return read_enum<Decision>(r); }
Result<Mode> read_mode_cbor(cbor::Reader& r) { return read_enum<Mode>(r); }

Result<PolicyDoc> read_policy_cbor(cbor::Reader& r) {
  PolicyDoc doc;
  auto res = read_record(r, kDocFields, kDocRequired, [&](size_t field) -> Result<void> {
    switch (field) {
      case 0: return put(r.read_int<uint16_t>("integer"), doc.schema);
      case 1: return put(r.read_text("string"), doc.policy_id);
      case 2: return put(r.read_int<uint64_t>("integer"), doc.version);
      case 3: return put(r.read_int<int64_t>("integer"), doc.issued_at);
      case 4: {
        // Null is tried first; if it is not there, nothing has been consumed and the integer read
        // below sees the value. An explicit null and an absent field give equal documents.
        auto null = r.read_null_if_present();
        if (!null) return fail(std::move(null.error()));
        if (*null) {
          doc.not_after.reset();
          return {};
        }
        return put(r.read_int<int64_t>("integer"), doc.not_after);
      }
      case 5: return put(read_enum<Mode>(r), doc.mode);
      case 6: return put(read_enum<Decision>(r), doc.default_decision);
      default: return put(read_rules(r), doc.rules);
    }
  });
  if (!res) return fail(std::move(res.error()));
  return doc;
}

Result<PolicyDoc> policy_from_cbor(std::span<const uint8_t> bytes) {
  cbor::Reader r(bytes);
  return read_policy_cbor(r);
}

void write_policy_cbor(cbor::Writer& w, const PolicyDoc& doc) {
  // The count is written ahead of the entries, so it must equal the number of key and value pairs
  // that follow.
  w.map(8);
  w.text("schema");
  w.uint(doc.schema);
  w.text("policy_id");
  w.text(doc.policy_id);
  w.text("version");
  w.uint(doc.version);
  w.text("issued_at");
  w.int64(doc.issued_at);
  w.text("not_after");
  // Null keeps the pair in place, so the count of 8 holds whether or not an expiry is set.
  if (doc.not_after) w.int64(*doc.not_after);
  else w.null();
  w.text("mode");
  w.text(serialized_name(doc.mode));
  w.text("default_decision");
  w.text(serialized_name(doc.default_decision));
  w.text("rules");
  w.array(doc.rules.size());
  for (const Rule& rule : doc.rules) {
    // Priority is written even when it is 0, which keeps each rule at five pairs.
    w.map(5);
    w.text("id");
    w.text(rule.id);
    w.text("action");
    w.text(serialized_name(rule.action));
    w.text("match");
    write_match(w, rule.match);
    w.text("surface");
    w.text(serialized_name(rule.surface));
    w.text("priority");
    w.int64(rule.priority);
  }
}

CoreResult<std::vector<uint8_t>> policy_to_cbor(const PolicyDoc& doc) {
  cbor::Writer w;
  write_policy_cbor(w, doc);
  // Writes above return no status, so a text that is not valid UTF-8 surfaces here.
  auto bytes = std::move(w).finish();
  if (!bytes) return std::unexpected(CoreError::malformed("encode: " + bytes.error().message()));
  return std::move(*bytes);
}

}  // namespace ostrem_core::policy
