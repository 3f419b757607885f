/*
 * Carries a failure as a plain value, a kind plus the details that kind needs, which CoreResult
 * returns in place of a result. The named factories all start from make and then fill in their own
 * details, so unrelated fields keep their defaults.
 */
#pragma once
// The core library's single error type.

#include <cstdint>
#include <expected>
#include <string>

namespace ostrem_core::error {

struct CoreError {
  enum class Kind : uint8_t {
    BadSignature,
    UnknownKey,
    UnsupportedAlgo,
    Malformed,
    SchemaMismatch,
    OutOfScope,
  };

  Kind kind = Kind::Malformed;
  uint8_t algo = 0;       // UnsupportedAlgo
  uint16_t expected = 0;  // SchemaMismatch
  uint16_t got = 0;       // SchemaMismatch
  std::string text;       // Malformed, OutOfScope

  static CoreError bad_signature() { return make(Kind::BadSignature); }
  static CoreError unknown_key() { return make(Kind::UnknownKey); }
  static CoreError unsupported_algo(uint8_t a) {
    CoreError e = make(Kind::UnsupportedAlgo);
    e.algo = a;
    return e;
  }
  static CoreError malformed(std::string t) { return make(Kind::Malformed, std::move(t)); }
  static CoreError schema_mismatch(uint16_t e, uint16_t g) {
    CoreError r = make(Kind::SchemaMismatch);
    r.expected = e;
    r.got = g;
    return r;
  }
  static CoreError out_of_scope(std::string t) {
    return make(Kind::OutOfScope, std::move(t));
  }

  // The numeric fields stay zero here; factories that need them set them afterwards.
  static CoreError make(Kind k, std::string t = {}) {
    CoreError e;
    e.kind = k;
    e.text = std::move(t);
    return e;
  }

  // The display text, e.g. "malformed document: decode: ...".
  std::string display() const;

  // Compares the fields a kind does not use as well, which works because the factories leave those
  // at their defaults.
  bool operator==(const CoreError&) const = default;
};

template <typename T>
using CoreResult = std::expected<T, CoreError>;

}  // namespace ostrem_core::error

namespace ostrem_core {
using error::CoreError;
using error::CoreResult;
}  // namespace ostrem_core
