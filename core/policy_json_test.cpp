/*
 * Tests the policy JSON reader and writer through their public functions. The reading tests build
 * small documents from text templates and compare either the resulting fields or the exact error
 * message, with the position split off and checked separately. The writing tests compare whole
 * output text, then read it back to show that nothing is lost. Because messages are compared word
 * for word, a change of wording or of the order in which checks run shows up here.
 */
#include "core/policy_json.hpp"

#include "platform/hex.hpp"

#include <gtest/gtest.h>

namespace ostrem_core::policy {
namespace {

const std::string kHashLower(64, 'a');

// A valid document with `rule` as its only rule and `extra` spliced before the closing brace.
std::string doc_with(std::string_view rule, std::string_view extra = "") {
  // Doubled braces are format escapes for single ones; the two plain pairs take `rule` and
  // `extra`. Since `extra` is pasted in as it stands, it has to begin with a comma.
  return fmt::format(
      "{{\"schema\":1,\"policy_id\":\"p\",\"version\":7,\"issued_at\":100,\"not_after\":null,"
      "\"mode\":\"audit\",\"default_decision\":\"deny\",\"rules\":[{}]{}}}",
      rule, extra);
}

// Builds a rule without a priority. `match` is raw JSON, so a string needs its own quotes:
// "\"any\"" and not "any".
std::string rule_with(std::string_view match, std::string_view extra = "") {
  return fmt::format(
      "{{\"id\":\"r1\",\"action\":\"allow\",\"match\":{},\"surface\":\"exec\"{}}}", match, extra);
}

// The error message without its position, after checking the position is there.
std::string message_of(std::string_view text) {
  auto r = policy_from_json(text);
  if (r) return "ok";
  std::string m = r.error().message();
  // Searches from the end, because the position comes last and the message before it may quote
  // input text.
  size_t at = m.rfind(" at line ");
  size_t line = 0, column = 0;
  // Both numbers must be present and at least 1. The check is non-fatal, since a fatal gtest
  // assertion cannot be used in a function that returns a value.
  EXPECT_TRUE(at != std::string::npos &&
              std::sscanf(m.c_str() + at, " at line %zu column %zu", &line, &column) == 2 &&
              line >= 1 && column >= 1)
      << m;
  // Without a position the whole message is returned, so the caller's comparison still shows what
  // was reported.
  return at == std::string::npos ? m : m.substr(0, at);
}

// Same order as the reader's field table, because the message lists the names in that order.
const char* const kDocNames =
    "one of `schema`, `policy_id`, `version`, `issued_at`, `not_after`, `mode`, "
    "`default_decision`, `rules`";

// Many rows are fragments that lack required fields. They work because a bad value is reported as
// soon as it is met, while missing fields are looked for only at the end: {"mode":1} gives
// "expected value" and not a missing schema.
TEST(PolicyJsonRead, StrictnessTable) {
  std::string any = rule_with("\"any\"");
  struct Case {
    std::string text;
    std::string error;
  };
  // Number rows sit just past a limit: 65536 is one above the u16 maximum. 9223372036854775808
  // (2^63) still reads as an integer but is too big for i64, while 18446744073709551616 (2^64)
  // exceeds u64 and is reported as floating point. The 28-character prefix ends right after the
  // comma behind policy_id, so the object is cut off between members. 129 brackets are one level
  // more than the limit of 128, and the \xc3 row fails as invalid UTF-8 before any hash is read.
  Case cases[] = {
      {doc_with(any), "ok"},
      {doc_with(any, ",\"extra\":1"), fmt::format("unknown field `extra`, expected {}", kDocNames)},
      {doc_with(rule_with("\"any\"", ",\"x\":[]")),
       "unknown field `x`, expected one of `id`, `action`, `match`, `surface`, `priority`"},
      {doc_with(any, ",\"version\":7"), "duplicate field `version`"},
      {doc_with(rule_with("\"any\"", ",\"id\":\"r1\"")), "duplicate field `id`"},
      {"{\"policy_id\":\"p\",\"version\":1,\"issued_at\":0,\"default_decision\":\"deny\"}",
       "missing field `schema`"},
      {"{\"schema\":1,\"policy_id\":\"p\",\"version\":1,\"issued_at\":0,\"mode\":\"audit\"}",
       "missing field `default_decision`"},
      {doc_with("{\"id\":\"r\",\"action\":\"deny\",\"surface\":\"exec\"}"),
       "missing field `match`"},
      {"[1,\"p\",1,0,null,\"audit\"]", "invalid length 6, expected struct PolicyDoc with 8 elements"},
      {"[1,\"p\",1,0,null,\"audit\",\"deny\",[],5]",
       "invalid length 9, expected struct PolicyDoc with 8 elements"},
      {doc_with("[\"r\",\"deny\",\"any\"]"), "invalid length 3, expected struct Rule with 5 elements"},
      {"\"policy\"", "invalid type: string, expected struct PolicyDoc"},
      {doc_with("5"), "invalid type: integer, expected struct Rule"},
      {"{\"rules\":{}}", "invalid type: map, expected a sequence"},
      {"{\"rules\":null}", "invalid type: null, expected a sequence"},
      {"{\"schema\":65536}", "invalid value: integer `65536`, expected u16"},
      {"{\"schema\":-1}", "invalid value: integer `-1`, expected u16"},
      {"{\"schema\":1.0}", "invalid type: floating point, expected u16"},
      {"{\"schema\":1e0}", "invalid type: floating point, expected u16"},
      {"{\"version\":18446744073709551616}", "invalid type: floating point, expected u64"},
      {"{\"issued_at\":9223372036854775808}",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"{\"policy_id\":7}", "invalid type: integer, expected a string"},
      {doc_with(rule_with("\"any\"", ",\"priority\":2147483648")),
       "invalid value: integer `2147483648`, expected i32"},
      {doc_with(rule_with("\"any\"", ",\"priority\":-2147483649")),
       "invalid value: integer `-2147483649`, expected i32"},
      {"{\"mode\":\"Enforce\"}",
       "unknown variant `Enforce`, expected one of `observe`, `audit`, `enforce`"},
      {"{\"default_decision\":\"Allow\"}", "unknown variant `Allow`, expected `allow` or `deny`"},
      {"{\"mode\":1}", "expected value"},
      {"{\"mode\":{\"audit\":0}}", "invalid type: integer, expected unit"},
      {doc_with(rule_with("\"hash\"")), "invalid type: unit variant, expected newtype variant"},
      {doc_with(rule_with("\"all\"")),
       "unknown variant `all`, expected one of `hash`, `publisher`, `path`, `any`"},
      {doc_with(rule_with("{\"file\":\"x\"}")),
       "unknown variant `file`, expected one of `hash`, `publisher`, `path`, `any`"},
      {doc_with(rule_with("{\"path\":\"/a\",\"any\":null}")), "expected value"},
      {doc_with(rule_with("[]")), "expected value"},
      {doc_with(rule_with("{\"any\":1}")), "invalid type: integer, expected unit"},
      {doc_with(rule_with("{\"path\":1}")), "invalid type: integer, expected a string"},
      {doc_with(rule_with("{\"hash\":\"" + std::string(63, 'a') + "\"}")),
       "invalid length 63, expected 64 hex characters or 32 raw bytes"},
      {doc_with(rule_with("{\"hash\":\"" + std::string(63, 'a') + "g\"}")),
       "invalid length 64, expected 64 hex characters or 32 raw bytes"},
      {doc_with(rule_with("{\"hash\":\"" + std::string(32, '\xc3') + "\"}")),
       "invalid unicode code point"},
      {doc_with(rule_with("{\"hash\":5}")),
       "invalid type: integer, expected 64 hex characters or 32 raw bytes"},
      {doc_with(any) + " ", "ok"},
      {doc_with(any) + "\n\t\r ", "ok"},
      {doc_with(any) + " x", "trailing characters"},
      {doc_with(any) + "{}", "trailing characters"},
      {doc_with(any).substr(0, 28), "EOF while parsing an object"},
      {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded"},
  };
  // The input is printed on a mismatch, which identifies the failing row.
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text), c.error) << c.text;
}

TEST(PolicyJsonRead, HashForms) {
  std::array<uint8_t, 32> want;
  // Gives 0, 8, 16 up to 248, all distinct and within a byte, so swapped or dropped bytes would be
  // noticed. Values such as f8 contain letters, which makes the upper-case form differ from the
  // lower-case one.
  for (size_t i = 0; i < 32; ++i) want[i] = static_cast<uint8_t>(i * 8);
  std::string lower = ostrem_platform::hex_encode(want);
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The closing bracket is left off on purpose: the loop below adds it for the valid form, and the
  // error cases append further elements first.
  std::string array = "[";
  for (size_t i = 0; i < 32; ++i) {
    if (i) array += ',';
    array += std::to_string(want[i]);
  }
  for (const std::string& form : {"\"" + lower + "\"", "\"" + upper + "\"", array + "]"}) {
    auto doc = policy_from_json(doc_with(rule_with("{\"hash\":" + form + "}")));
    // Stops the test on failure, because the next lines dereference the result.
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(doc->rules[0].match, Match::of_hash(want));
    // Written back in lower case whatever form it was read from.
    EXPECT_NE(policy_to_json(*doc)->find(lower), std::string::npos);
  }
  struct Case {
    std::string array;
    std::string error;
  };
  // The first two rows have 33 and 35 elements yet report 33, as counting stops one past the
  // limit. [256] and ["a"] are too short as well, but their elements are read first, so the
  // element error wins.
  Case cases[] = {
      {array + ",1]", "invalid length 33, expected 64 hex characters or 32 raw bytes"},
      {array + ",1,2,3]", "invalid length 33, expected 64 hex characters or 32 raw bytes"},
      {"[1,2]", "invalid length 2, expected 64 hex characters or 32 raw bytes"},
      {"[256]", "invalid value: integer `256`, expected u8"},
      {"[\"a\"]", "invalid type: string, expected u8"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message_of(doc_with(rule_with("{\"hash\":" + c.array + "}"))), c.error) << c.array;
}

// The object lists its members in reverse field order, which shows that order does not matter in
// that form. Schema and version carry the largest u16 and u64 values.
TEST(PolicyJsonRead, DefaultsAndLenientForms) {
  // No rules, no not_after, no priority; enumeration values in the one-member object form.
  auto doc = policy_from_json(
      "{\"default_decision\":{\"allow\":null},\"mode\":{\"enforce\":null},\"issued_at\":-5,"
      "\"version\":18446744073709551615,\"policy_id\":\"p\",\"schema\":65535}");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->schema, 65535);
  EXPECT_EQ(doc->version, UINT64_MAX);
  EXPECT_EQ(doc->issued_at, -5);
  // A missing not_after leaves the optional empty, the same result as an explicit null.
  EXPECT_FALSE(doc->not_after);
  EXPECT_EQ(doc->mode, Mode::Enforce);
  EXPECT_EQ(doc->default_decision, Decision::Allow);
  EXPECT_TRUE(doc->rules.empty());

  auto with_rule = policy_from_json(doc_with(rule_with("{\"any\":null}")));
  ASSERT_TRUE(with_rule);
  // rule_with adds no priority, so this is the default of a new Rule.
  EXPECT_EQ(with_rule->rules[0].priority, 0);
  EXPECT_EQ(with_rule->rules[0].match, Match::any());
  EXPECT_EQ(with_rule->rules[0].surface, Surface::Exec);

  // The lowest i32 value is accepted; the strictness table refuses the value one below it.
  auto priority = policy_from_json(doc_with(rule_with("\"any\"", ",\"priority\":-2147483648")));
  ASSERT_TRUE(priority);
  EXPECT_EQ(priority->rules[0].priority, INT32_MIN);

  // The positional forms, with trailing defaulted fields left off.
  auto positional = policy_from_json(
      "[1,\"p\",2,3,4,\"observe\",\"deny\",[[\"r\",\"deny\",{\"path\":\"/x\"},\"write\"],"
      "[\"s\",\"allow\",\"any\",\"both\",9]]]");
  ASSERT_TRUE(positional) << positional.error().message();
  // The fifth element is not_after, which is followed by mode, default_decision and rules.
  EXPECT_EQ(positional->not_after, 4);
  ASSERT_EQ(positional->rules.size(), 2u);
  EXPECT_EQ(positional->rules[0].match, Match::of_path("/x"));
  // The first rule has four elements and falls back to priority 0; the second has a fifth, 9.
  EXPECT_EQ(positional->rules[0].priority, 0);
  EXPECT_EQ(positional->rules[1].priority, 9);
  // Seven elements is the minimum. The null has to stay to keep mode in sixth place, so only rules
  // is dropped.
  auto no_rules = policy_from_json("[1,\"p\",2,3,null,\"observe\",\"deny\"]");
  ASSERT_TRUE(no_rules) << no_rules.error().message();
  EXPECT_TRUE(no_rules->rules.empty());
}

// Columns count from 1. In the third line two spaces come first, then "bogus" with its quotes
// fills columns 3 to 9, so an unknown field is reported at the closing quote of its key.
TEST(PolicyJsonRead, ErrorPositionsAreOneBased) {
  auto r = policy_from_json("{\n  \"schema\": 1,\n  \"bogus\": 2\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("unknown field `bogus`, expected {} at line 3 column 9",
                                             kDocNames));
  // A missing field is reported at the closing brace, the twelfth character here. Several are
  // missing, and policy_id is named because it comes first in field order.
  r = policy_from_json("{\"schema\":1}");
  EXPECT_EQ(r.error().message(), "missing field `policy_id` at line 1 column 12");
}

TEST(PolicyJsonWrite, IndentedLayoutAndRoundTrip) {
  PolicyDoc doc;
  doc.schema = 1;
  // The quotes and the line feed have to come out escaped, and turn back into the same characters
  // when read.
  doc.policy_id = "corp \"base\"\n";
  doc.version = 3;
  doc.issued_at = -1;
  doc.mode = Mode::Audit;
  doc.default_decision = Decision::Deny;
  Rule r;
  r.id = "h";
  r.action = Decision::Allow;
  // Only the first byte is given; the other 31 are zero, hence "ab" followed by 62 zeros in the
  // expected text.
  r.match = Match::of_hash({0xab});
  r.surface = Surface::Both;
  doc.rules.push_back(r);
  // push_back stored a copy, so `r` can be changed for the second rule, which keeps the action and
  // surface set above. The first rule keeps its unset priority, written as 0.
  r.id = "a";
  r.match = Match::any();
  r.priority = -3;
  doc.rules.push_back(r);
  std::string want =
      "{\n"
      "  \"schema\": 1,\n"
      "  \"policy_id\": \"corp \\\"base\\\"\\n\",\n"
      "  \"version\": 3,\n"
      "  \"issued_at\": -1,\n"
      "  \"not_after\": null,\n"
      "  \"mode\": \"audit\",\n"
      "  \"default_decision\": \"deny\",\n"
      "  \"rules\": [\n"
      "    {\n"
      "      \"id\": \"h\",\n"
      "      \"action\": \"allow\",\n"
      "      \"match\": {\n"
      "        \"hash\": \"ab" + std::string(62, '0') + "\"\n"
      "      },\n"
      "      \"surface\": \"both\",\n"
      "      \"priority\": 0\n"
      "    },\n"
      "    {\n"
      "      \"id\": \"a\",\n"
      "      \"action\": \"allow\",\n"
      "      \"match\": \"any\",\n"
      "      \"surface\": \"both\",\n"
      "      \"priority\": -3\n"
      "    }\n"
      "  ]\n"
      "}";
  auto text = policy_to_json(doc);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, want);
  // Reading back must also restore what was never set: null becomes an empty not_after again.
  EXPECT_EQ(*policy_from_json(*text), doc);

  doc.rules.clear();
  doc.not_after = 9;
  text = policy_to_json(doc);
  EXPECT_NE(text->find("\"not_after\": 9,"), std::string::npos);
  // An empty list stays on one line, and rules is the last member before the closing brace.
  EXPECT_NE(text->find("\"rules\": []\n}"), std::string::npos);

  // The byte 0xff cannot occur in UTF-8, so producing text has to fail and not emit it.
  doc.policy_id = "\xff";
  EXPECT_FALSE(policy_to_json(doc));
}

TEST(PolicyJsonEnums, CompactForm) {
  ostrem_platform::json::Json j = ostrem_platform::json::Json::object();
  j["mode"] = to_json(Mode::Enforce);
  j["surface"] = to_json(Surface::Write);
  j["decision"] = to_json(Decision::Deny);
  // Members appear in the order they were inserted, not sorted by name: decision comes last
  // although it is first in the alphabet.
  EXPECT_EQ(*ostrem_platform::json::dump_compact(j),
            "{\"mode\":\"enforce\",\"surface\":\"write\",\"decision\":\"deny\"}");
}

}  // namespace
}  // namespace ostrem_core::policy
