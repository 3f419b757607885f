// The terminal sanitiser and the quoted text form against the Unicode Character Database as
// Debian ships it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/text.hpp"

namespace ostrem_platform {
namespace {

// UTF-8 of U+FFFD, the replacement character expected in place of each rejected character.
const std::string R = "\xEF\xBF\xBD";

// Encodes by range in one to four bytes and does not refuse surrogates, so callers skip them.
// U+00E9 gives 0xc0 | 3 and 0x80 | 0x29, the bytes C3 A9.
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

// The code points of the database in the given general categories; empty when it is missing.
std::set<uint32_t> database_categories(std::initializer_list<std::string_view> wanted) {
  std::ifstream in("/usr/share/unicode/UnicodeData.txt");
  std::set<uint32_t> listed;
  // A file that could not be opened ends this loop at once, which leaves the set empty and lets
  // the callers skip.
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string code, name, category;
    std::getline(fields, code, ';');
    std::getline(fields, name, ';');
    std::getline(fields, category, ';');
    if (std::find(wanted.begin(), wanted.end(), category) != wanted.end())
      listed.insert(std::stoul(code, nullptr, 16));
  }
  return listed;
}

// First compares the predicate with the database over the whole code space, then sanitises each
// listed character and its unlisted neighbours, where a range bound that is off by one would show.
TEST(Sanitize, ReplacesExactlyTheControlAndFormatCharactersOfTheDatabase) {
  // Cc and Cf of the database, with U+2028 and U+2029
  std::set<uint32_t> listed = database_categories({"Cc", "Cf"});
  if (listed.empty()) GTEST_SKIP() << "Debian's unicode-data is not installed";
  // Guards against a truncated or misread database: the 65 control characters alone would not
  // pass.
  ASSERT_GT(listed.size(), 200u);
  listed.insert(0x2028);
  listed.insert(0x2029);

  for (uint32_t cp = 0; cp <= 0x10ffff; ++cp) {
    // Surrogates have no valid UTF-8 form.
    if (cp >= 0xd800 && cp <= 0xdfff) continue;
    bool unsafe = listed.contains(cp);
    ASSERT_EQ(unsafe_char(cp), unsafe) << std::hex << "U+" << cp;
  }
  for (uint32_t cp : listed) {
    EXPECT_EQ(sanitize(fmt::format("a{}b", utf8(cp))).view(), fmt::format("a{}b", R))
        << std::hex << cp;
    // For code point 0, cp - 1 wraps to 0xffffffff, which the upper bound below filters out.
    for (uint32_t near : {cp - 1, cp + 1}) {
      if (listed.contains(near) || (near >= 0xd800 && near <= 0xdfff) || near > 0x10ffff) continue;
      std::string kept = fmt::format("<{}>", utf8(near));
      SafeText s = sanitize(kept);
      EXPECT_EQ(s.view(), kept) << std::hex << near;
      EXPECT_FALSE(s.copied()) << std::hex << near;
    }
  }
}

// Every control, format and separator character and every noncharacter (U+FDD0 to U+FDEF,
// U+xxFFFE and U+xxFFFF) is escaped as \u{hex}, except tab, CR, LF and NUL with their short
// escapes; every other code point but '"' and '\\' is shown as itself.
TEST(QuoteDebug, EscapesExactlyTheControlFormatSeparatorAndNoncharacters) {
  std::set<uint32_t> listed = database_categories({"Cc", "Cf", "Zl", "Zp"});
  if (listed.empty()) GTEST_SKIP() << "Debian's unicode-data is not installed";
  // Requires a database recent enough to list U+1343F; an older one stops the test here instead of
  // in a mismatch further down.
  ASSERT_TRUE(listed.contains(0x1343f));
  size_t nonchars = 0;
  for (uint32_t cp = 0xfdd0; cp <= 0xfdef; ++cp, ++nonchars) listed.insert(cp);
  for (uint32_t plane = 0; plane <= 0x10; ++plane, nonchars += 2) {
    listed.insert(plane << 16 | 0xfffe);
    listed.insert(plane << 16 | 0xffff);
  }
  // 32 from U+FDD0 to U+FDEF plus two in each of 17 planes makes 66.
  ASSERT_EQ(nonchars, 66u);

  const std::map<uint32_t, std::string> short_forms = {
      {'\t', "\\t"}, {'\r', "\\r"}, {'\n', "\\n"}, {0, "\\0"}};
  for (uint32_t cp = 0; cp <= 0x10ffff; ++cp) {
    if (cp >= 0xd800 && cp <= 0xdfff) continue;
    std::string want;
    if (auto it = short_forms.find(cp); it != short_forms.end()) {
      want = it->second;
    } else if (cp == '"' || cp == '\\') {
      want = fmt::format("\\{}", utf8(cp));
    } else if (listed.contains(cp)) {
      want = fmt::format("\\u{{{:x}}}", cp);
    } else {
      want = utf8(cp);
    }
    ASSERT_EQ(quote_debug(utf8(cp)), "\"" + want + "\"") << std::hex << "U+" << cp;
    // The predicate follows the listed set alone: true for tab despite its short form, false for
    // the quote and the backslash although they get a backslash.
    ASSERT_EQ(is_escaped_codepoint(cp), listed.contains(cp)) << std::hex << "U+" << cp;
  }
  // The literal is split before b, which would otherwise be read as another hex digit of the
  // escape.
  EXPECT_EQ(quote_debug("a\xEF\xBF\xBE\xF4\x8F\xBF\xBF" "b"), "\"a\\u{fffe}\\u{10ffff}b\"");
}

TEST(Sanitize, CleanTextIsNotCopiedAndInvalidBytesAreReplaced) {
  // Includes a no-break space, just past the C1 controls, and a U+FFFD already in the input, which
  // must not count as a change.
  const std::string clean = "caf\xC3\xA9 \xC2\xA0 " + R + " \xF0\x9F\x98\x80 /usr/bin/ls";
  SafeText s = sanitize(clean);
  EXPECT_FALSE(s.copied());
  // The view points into the input itself, so clean has to outlive s.
  EXPECT_EQ(s.view().data(), clean.data());

  struct Case {
    std::string in, out;
  };
  // A truncated sequence is replaced as one unit, so E2 80 gives one U+FFFD; ED A0 80 gives three,
  // because A0 cannot follow ED and each byte is then invalid by itself.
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
