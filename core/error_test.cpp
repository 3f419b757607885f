/*
 * Checks the exact message of each kind of error and that equality looks at both kind and text.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace ostrem_core::error {
namespace {

TEST(CoreError, DisplayTexts) {
  struct Case {
    CoreError error;
    std::string_view text;
  };
  // 0 and 255 are the ends of uint8_t: the algorithm must print as a number, not as a character.
  Case cases[] = {
      {CoreError::bad_signature(), "signature verification failed"},
      {CoreError::unknown_key(), "no trust anchor for this key id"},
      {CoreError::unsupported_algo(0), "unsupported signature algorithm 0"},
      {CoreError::unsupported_algo(255), "unsupported signature algorithm 255"},
      {CoreError::malformed("decode: missing field `algo`"),
       "malformed document: decode: missing field `algo`"},
      {CoreError::schema_mismatch(1, 2), "schema mismatch: expected 1, got 2"},
      {CoreError::out_of_scope("kind policy"), "signer not authorized: kind policy"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
  EXPECT_EQ(CoreError::malformed("x"), CoreError::malformed("x"));
  // The text is the same, so only the kind can tell these two apart.
  EXPECT_NE(CoreError::malformed("x"), CoreError::out_of_scope("x"));
}

}  // namespace
}  // namespace ostrem_core::error
