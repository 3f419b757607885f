#pragma once
// Reading CBOR maps as records with named fields: the shared rules of the signed-document
// readers (keys as text or byte strings, each field at most once, unknown keys refused or
// skipped, the first missing required field named) and the byte-sequence forms they accept.

#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/cbor.hpp"
#include "platform/error.hpp"

namespace ostrem_core::cbor_record {

namespace cbor = ostrem_platform::cbor;
using ostrem_platform::Error;
using ostrem_platform::Result;

enum class Unknown : uint8_t { Refuse, Skip };

inline constexpr size_t kMaxFields = 16;

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// A key's bytes as text, each invalid UTF-8 sequence shown as U+FFFD.
std::string lossy_text(std::string_view bytes);

// Reads the map at the reader (after tags) field by field. For each known key, `on_field` is
// called with the field's index and must read the value. Unknown keys are refused ("unknown
// field `k`, expected one of ...") or skipped with their values; a key given twice is refused
// ("duplicate field `k`"). `expected` names the record in the error for a non-map. Returns the
// set of fields seen.
template <typename OnField>
Result<std::bitset<kMaxFields>> read_fields(cbor::Reader& r,
                                            std::span<const std::string_view> names,
                                            Unknown unknown, std::string_view expected,
                                            OnField&& on_field) {
  std::bitset<kMaxFields> seen;
  if (auto m = r.enter_map(expected); !m) return std::unexpected(std::move(m.error()));
  while (true) {
    auto more = r.more();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto key = r.read_key();
    if (!key) return std::unexpected(std::move(key.error()));
    size_t idx = 0;
    while (idx < names.size() && names[idx] != *key) ++idx;
    if (idx == names.size()) {
      if (unknown == Unknown::Refuse) {
        return ostrem_platform::fail("unknown field `{}`, expected {}", lossy_text(*key),
                                     one_of(names));
      }
      if (auto s = r.skip(); !s) return std::unexpected(std::move(s.error()));
      continue;
    }
    if (seen[idx]) return ostrem_platform::fail("duplicate field `{}`", names[idx]);
    seen[idx] = true;
    if (Result<void> v = on_field(idx); !v) return std::unexpected(std::move(v.error()));
  }
  if (auto l = r.leave(); !l) return std::unexpected(std::move(l.error()));
  return seen;
}

// The first of `required` (indexes into `names`, in the order to test) not in `seen`:
// "missing field `x`".
Result<void> require(const std::bitset<kMaxFields>& seen, std::span<const std::string_view> names,
                     std::span<const size_t> required);

// An array of exactly N unsigned integers 0 to 255; another count: "invalid length {n},
// expected an array of length N". With `bytes_prefix`, a byte string of at least N bytes is
// also taken (its first N bytes).
template <size_t N>
Result<std::array<uint8_t, N>> read_byte_array(cbor::Reader& r, bool bytes_prefix);

// Bytes as a byte string or as an array of integers 0 to 255.
Result<std::vector<uint8_t>> read_bytes_or_array(cbor::Reader& r);

// An integer in T's range, or absent for null or undefined.
template <typename T>
Result<std::optional<T>> read_optional_int(cbor::Reader& r) {
  auto null = r.read_null_if_present();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) return std::optional<T>();
  auto v = r.read_int<T>();
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<T>(*v);
}

// Wraps a reader result into the typed setter used by read_fields callbacks.
template <typename T, typename Dest>
Result<void> assign(Result<T>&& v, Dest& dest) {
  if (!v) return std::unexpected(std::move(v.error()));
  dest = std::move(*v);
  return {};
}

// Nesting and key-scratch limits of every signed-document decode.
inline constexpr cbor::Limits kDecodeLimits{32, 4096};

// Runs `read` (cbor::Reader& -> Result<T>) on the leading item of `bytes` under the decode
// limits; a failure becomes Malformed "decode: {reason}".
template <typename T, typename Read>
CoreResult<T> decode_with(std::span<const uint8_t> bytes, Read&& read) {
  cbor::Reader r(bytes, kDecodeLimits);
  Result<T> v = read(r);
  if (!v) return std::unexpected(CoreError::malformed("decode: " + v.error().one_line()));
  return std::move(*v);
}

// Runs `write` (cbor::Writer&) and returns the bytes; a writer failure becomes Malformed
// "encode: {reason}".
template <typename Write>
CoreResult<std::vector<uint8_t>> encode_with(Write&& write) {
  cbor::Writer w;
  write(w);
  auto out = std::move(w).finish();
  if (!out) return std::unexpected(CoreError::malformed("encode: " + out.error().one_line()));
  return std::move(*out);
}

}  // namespace ostrem_core::cbor_record
