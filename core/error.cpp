/*
 * Turns a CoreError into its message, reading only the fields that belong to its kind.
 */
#include "core/error.hpp"

#include <fmt/format.h>

namespace ostrem_core::error {

std::string CoreError::display() const {
  switch (kind) {
    case Kind::BadSignature:
      return "signature verification failed";
    case Kind::UnknownKey:
      return "no trust anchor for this key id";
    case Kind::UnsupportedAlgo:
      return fmt::format("unsupported signature algorithm {}", algo);
    case Kind::Malformed:
      return fmt::format("malformed document: {}", text);
    case Kind::SchemaMismatch:
      return fmt::format("schema mismatch: expected {}, got {}", expected, got);
    case Kind::OutOfScope:
      return fmt::format("signer not authorized: {}", text);
  }
  // Reached only when kind holds no enumerator's value. Without a default label, compilers can
  // warn about a kind that has no text.
  return {};
}

}  // namespace ostrem_core::error
