#include "enforcer/identities.hpp"

#include <gtest/gtest.h>

namespace ostrem_enforcer::identities {
namespace {

ImageKey key(uint64_t ino) { return ImageKey{1, ino, 10, 1700000000, 5}; }

Remembered hashed(uint8_t b) {
  Remembered r;
  r.sha256 = ostrem_core::crypto::Digest32{};
  (*r.sha256)[0] = b;
  return r;
}

// The least recently used image is forgotten first, a lookup counting as a use; every member of
// the key tells images apart; a memory of no entries remembers nothing.
TEST(RememberedImages, TheLeastRecentlyUsedIsForgottenFirst) {
  RememberedImages memory(3);
  for (uint64_t i : {1, 2, 3}) memory.remember(key(i), hashed(static_cast<uint8_t>(i)));
  ASSERT_NE(memory.find(key(1)), nullptr);
  memory.remember(key(4), hashed(4));
  EXPECT_EQ(memory.size(), 3u);
  EXPECT_EQ(memory.find(key(2)), nullptr) << "the least recently used";
  for (uint64_t i : {1, 3, 4}) {
    const Remembered* r = memory.find(key(i));
    ASSERT_NE(r, nullptr) << i;
    EXPECT_EQ((*r->sha256)[0], i);
  }
  // Remembered again, an image takes its new value and counts as used.
  memory.remember(key(1), Remembered{});
  memory.remember(key(5), hashed(5));
  ASSERT_NE(memory.find(key(1)), nullptr);
  EXPECT_FALSE(memory.find(key(1))->sha256) << "timed out now";
  EXPECT_EQ(memory.find(key(3)), nullptr);

  for (auto change : {+[](ImageKey& k) { ++k.dev; }, +[](ImageKey& k) { ++k.size; },
                      +[](ImageKey& k) { ++k.ctime_sec; }, +[](ImageKey& k) { ++k.ctime_nsec; }}) {
    ImageKey other = key(4);
    change(other);
    EXPECT_EQ(memory.find(other), nullptr);
  }

  RememberedImages none(0);
  none.remember(key(1), hashed(1));
  EXPECT_EQ(none.find(key(1)), nullptr);
  EXPECT_EQ(none.size(), 0u);
}

}  // namespace
}  // namespace ostrem_enforcer::identities
