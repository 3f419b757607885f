// Typed reading of fields and records from parsed values, with the system's error texts.
#include <fmt/format.h>

#include <algorithm>

#include "platform/json.hpp"

namespace ostrem_platform::json {

Error invalid_type(Node n, std::string_view expected) {
  return n.error(fmt::format("invalid type: {}, expected {}", found_name(n.type()), expected));
}

// The count picks the wording: no names gives `none` as it stands, two are joined by `or`, and
// three or more are listed with commas and no `or`.
std::string one_of(std::span<const std::string_view> names, std::string_view none) {
  switch (names.size()) {
    case 0:
      return std::string(none);
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

// A float such as 1.0 falls through to the type error, because the parsed type decides and not the
// value. A negative integer is a value error whatever `max` is.
Result<uint64_t> read_uint_in(Node n, uint64_t max, std::string_view expected) {
  if (n.type() == Type::Integer) {
    if (n.uint_value() > max)
      return fail(n.error(
          fmt::format("invalid value: integer `{}`, expected {}", n.uint_value(), expected)));
    return n.uint_value();
  }
  if (n.type() == Type::NegativeInteger)
    return fail(
        n.error(fmt::format("invalid value: integer `{}`, expected {}", n.int_value(), expected)));
  return fail(invalid_type(n, expected));
}

// The range has to include zero: a non-negative integer is held against `max` alone and a negative
// one against `min` alone. A negative `max` would become a huge unsigned bound in the cast.
Result<int64_t> read_int_in(Node n, int64_t min, int64_t max, std::string_view expected) {
  if (n.type() == Type::Integer) {
    // Compared as unsigned before the cast: 18446744073709551615 cast first would become -1 and
    // pass.
    if (n.uint_value() > static_cast<uint64_t>(max))
      return fail(n.error(
          fmt::format("invalid value: integer `{}`, expected {}", n.uint_value(), expected)));
    return static_cast<int64_t>(n.uint_value());
  }
  if (n.type() == Type::NegativeInteger) {
    if (n.int_value() < min)
      return fail(n.error(
          fmt::format("invalid value: integer `{}`, expected {}", n.int_value(), expected)));
    return n.int_value();
  }
  return fail(invalid_type(n, expected));
}

Result<std::string> read_string(Node n, std::string_view expected) {
  if (!n.is_string()) return fail(invalid_type(n, expected));
  return std::string(n.string());
}

Result<bool> read_bool(Node n) {
  if (n.type() != Type::Bool) return fail(invalid_type(n, "a boolean"));
  return n.boolean();
}

// Accepts a variant written as a string or as an object with one null member, and returns its
// index in `names`. The match is exact.
Result<size_t> read_unit_variant(Node n, std::span<const std::string_view> names) {
  auto lookup = [&](std::string_view name, Node at, bool key) -> Result<size_t> {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    std::string msg = fmt::format("unknown variant `{}`, expected {}", name,
                                  one_of(names, "there are no variants"));
    return fail(key ? at.key_error(std::move(msg)) : at.error(std::move(msg)));
  };
  if (n.is_string()) return lookup(n.string(), n, false);
  if (n.is_object() && n.size() == 1) {
    Node member = n.children()[0];
    auto idx = lookup(member.key(), member, true);
    if (!idx) return idx;
    // Tested after the name, so an unknown variant with a non-null value is reported as unknown.
    if (!member.is_null()) return fail(invalid_type(member, "unit"));
    return idx;
  }
  if (n.is_object()) return fail(n.document().error_at(n.begin(), "expected value"));
  return fail(n.document().error_at(n.begin(), "expected value"));
}

// Hands fields to `on_field` as they are met, before later members or missing fields are checked,
// so a failed read may leave the caller with part of the record.
Result<void> read_record(Node n, const RecordSpec& spec, const FieldFn& on_field) {
  const auto& fields = spec.fields;
  if (n.is_object()) {
    // Fields seen so far: a word for the usual small records, a vector beyond.
    uint64_t seen_bits = 0;
    // A shift by 64 or more is undefined, so 64 fields are the most the single word can mark; with
    // 65 fields the vector holds 65 flags.
    std::vector<bool> seen_many(fields.size() > 64 ? fields.size() : 0, false);
    auto seen = [&](size_t i) {
      return fields.size() > 64 ? bool(seen_many[i]) : ((seen_bits >> i) & 1) != 0;
    };
    auto mark = [&](size_t i) {
      if (fields.size() > 64)
        seen_many[i] = true;
      else
        seen_bits |= uint64_t{1} << i;
    };
    size_t members = n.size();
    Node m = n.first_child();
    for (size_t k = 0; k < members; ++k, m = m.next_sibling()) {
      std::string_view key = m.key();
      size_t idx = fields.size();
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == key) {
          idx = i;
          break;
        }
      }
      if (idx == fields.size()) {
        // A skipped key is not marked as seen, so a repeated unknown key passes too.
        if (spec.unknown == Unknown::Skip) continue;
        std::vector<std::string_view> names;
        for (const auto& f : fields) names.push_back(f.name);
        return fail(m.key_error(fmt::format("unknown field `{}`, expected {}", key,
                                            one_of(names, "there are no fields"))));
      }
      if (seen(idx)) return fail(m.key_error(fmt::format("duplicate field `{}`", key)));
      mark(idx);
      if (auto r = on_field(idx, m); !r) return r;
    }
    // Goes in field order, so of several missing fields the first in the spec is named.
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen(i))
        return fail(n.error(fmt::format("missing field `{}`", fields[i].name)));
    return {};
  }
  // Elements map to fields by position and `required` is not consulted: with three fields and a
  // minimum of 2, [1,2] is accepted even when the third field is required.
  if (n.is_array() && spec.min_array_len) {
    size_t elems = n.size();
    auto length_error = [&] {
      return n.error(fmt::format("invalid length {}, expected {} with {} elements", elems,
                                 spec.expecting, fields.size()));
    };
    size_t k = std::min(elems, fields.size());
    Node e = n.first_child();
    for (size_t i = 0; i < k; ++i, e = e.next_sibling())
      if (auto r = on_field(i, e); !r) return r;
    // Checked after the elements, so a bad element is reported ahead of a wrong length. Extra
    // elements are counted but not handed over.
    if (elems < *spec.min_array_len || elems > fields.size()) return fail(length_error());
    return {};
  }
  return fail(invalid_type(n, spec.expecting));
}

}  // namespace ostrem_platform::json
