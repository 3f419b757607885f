// The terminal sanitiser against the Unicode Character Database as Debian ships it.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "platform/text.hpp"

namespace ostrem_platform {
namespace {

const std::string R = "\xEF\xBF\xBD";

std::string utf8(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return out;
}

TEST(Sanitize, ReplacesExactlyTheControlAndFormatCharactersOfTheDatabase) {
  std::ifstream in("/usr/share/unicode/UnicodeData.txt");
  if (!in) GTEST_SKIP() << "Debian's unicode-data is not installed";
  std::set<uint32_t> listed;  // Cc and Cf of the database, with U+2028 and U+2029
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string code, name, category;
    std::getline(fields, code, ';');
    std::getline(fields, name, ';');
    std::getline(fields, category, ';');
    if (category == "Cc" || category == "Cf") listed.insert(std::stoul(code, nullptr, 16));
  }
  ASSERT_GT(listed.size(), 200u);
  listed.insert(0x2028);
  listed.insert(0x2029);

  for (uint32_t cp = 0; cp <= 0x10ffff; ++cp) {
    if (cp >= 0xd800 && cp <= 0xdfff) continue;
    bool unsafe = listed.contains(cp);
    ASSERT_EQ(unsafe_char(cp), unsafe) << std::hex << "U+" << cp;
  }
  for (uint32_t cp : listed) {
    EXPECT_EQ(sanitize("a" + utf8(cp) + "b").view(), "a" + R + "b") << std::hex << cp;
    for (uint32_t near : {cp - 1, cp + 1}) {
      if (listed.contains(near) || (near >= 0xd800 && near <= 0xdfff) || near > 0x10ffff) continue;
      std::string kept = "<" + utf8(near) + ">";
      SafeText s = sanitize(kept);
      EXPECT_EQ(s.view(), kept) << std::hex << near;
      EXPECT_FALSE(s.copied()) << std::hex << near;
    }
  }
}

TEST(Sanitize, CleanTextIsNotCopiedAndInvalidBytesAreReplaced) {
  const std::string clean = "caf\xC3\xA9 \xC2\xA0 " + R + " \xF0\x9F\x98\x80 /usr/bin/ls";
  SafeText s = sanitize(clean);
  EXPECT_FALSE(s.copied());
  EXPECT_EQ(s.view().data(), clean.data());

  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a\x1b[31mb", "a" + R + "[31mb"},
      {"tab\there", "tab" + R + "here"},
      {"line\r\n", "line" + R + R},
      {"\xE2\x80\xAE"
       "evil",
       R + "evil"},                                     // U+202E
      {"zero\xE2\x80\x8Bwidth", "zero" + R + "width"},  // U+200B
      {"\xC2\x9B"
       "c1",
       R + "c1"},  // U+009B
      {"bad\xff", "bad" + R},
      {"cut\xE2\x80", "cut" + R},
      {"\xED\xA0\x80", R + R + R},  // an encoded surrogate
  };
  for (const Case& c : cases) {
    SafeText t = sanitize(c.in);
    EXPECT_EQ(t.view(), c.out) << c.in;
    EXPECT_TRUE(t.copied()) << c.in;
    EXPECT_EQ(fmt::format("[{}]", t), "[" + c.out + "]");
  }
}

}  // namespace
}  // namespace ostrem_platform
