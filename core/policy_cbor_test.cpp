/*
 * Checks the CBOR form of a policy from three sides: hand-built input that must be accepted or
 * refused with an exact message, the layout and round trip of written documents, and agreement
 * with Python's json and cbor2. Inputs are assembled as hex strings, where small helpers encode
 * single items and larger ones join them into rules and documents. The entry lists stay editable
 * until doc_of joins them, so a case can change one key or value while the map head still matches
 * the count. Most checks go through read_hex, which turns the outcome into one string to compare.
 */
#include "core/policy_cbor.hpp"

#include <gtest/gtest.h>

#include "core/policy_json.hpp"
#include "platform/hex.hpp"
#include "platform/spawn.hpp"
#include "platform/test_python.hpp"

namespace ostrem_core::policy {
namespace {

namespace cbor = ostrem_platform::cbor;
using ostrem_platform::hex_decode;
using ostrem_platform::hex_encode;

// Hex of single items, for building inputs by hand.
std::string t(std::string_view s) {
  // The encoded item includes its head: t("any") gives "63616e79", a text head of length 3 and
  // then the three letters.
  cbor::Writer w;
  w.text(s);
  return hex_encode(*std::move(w).finish());
}
std::string u(uint64_t v) {
  // The writer picks the shortest head, so u(7) is "07" and u(65536) is "1a00010000".
  cbor::Writer w;
  w.uint(v);
  return hex_encode(*std::move(w).finish());
}
std::string i(int64_t v) {
  // A negative n is stored as -1 - n: i(-100) carries 99, giving "3863".
  cbor::Writer w;
  w.int64(v);
  return hex_encode(*std::move(w).finish());
}
std::string bytes_of(size_t n, uint8_t fill = 0xab) {
  // The fill byte is arbitrary, as the tests using this helper depend on length and kind:
  // bytes_of(3) is "43ababab".
  cbor::Writer w;
  w.bytes(std::vector<uint8_t>(n, fill));
  return hex_encode(*std::move(w).finish());
}
std::string map_head(size_t n) {
  // Gives the head alone, "a1" for one entry; the caller must append that many keys and values.
  cbor::Writer w;
  w.map(n);
  return hex_encode(*std::move(w).finish());
}
std::string array_head(size_t n) {
  // Gives the head alone, "80" for an empty array; the elements are appended by the caller.
  cbor::Writer w;
  w.array(n);
  return hex_encode(*std::move(w).finish());
}

using Entries = std::vector<std::pair<std::string, std::string>>;  // key hex, value hex

// Builds a rule from the four required fields around the given match. Extra entries go at the end,
// where they can add a priority or an unknown key, and drop_id leaves out the first field. The
// head is computed after these edits, so the map stays well formed and just the intended rule is
// broken.
std::string rule_map(const std::string& match, Entries extra = {}, bool drop_id = false) {
  Entries e = {{t("id"), t("r1")}, {t("action"), t("allow")}, {t("match"), match},
               {t("surface"), t("exec")}};
  if (drop_id) e.erase(e.begin());
  e.insert(e.end(), extra.begin(), extra.end());
  std::string out = map_head(e.size());
  for (auto& [k, v] : e) out += k + v;
  return out;
}

// A complete document in field order. Tests address entries by position, such as 1 for policy_id,
// 4 for not_after, 5 for mode and 7 for rules, so the order here must not change without them.
// "f6" is CBOR null.
Entries doc_entries(const std::string& rules_hex) {
  return {{t("schema"), u(1)},     {t("policy_id"), t("p")},
          {t("version"), u(7)},    {t("issued_at"), i(-100)},
          {t("not_after"), "f6"},  {t("mode"), t("audit")},
          {t("default_decision"), t("deny")}, {t("rules"), rules_hex}};
}

// The head counts the entries actually given, so a list with one added or removed still makes a
// valid map.
std::string doc_of(const Entries& e) {
  std::string out = map_head(e.size());
  for (auto& [k, v] : e) out += k + v;
  return out;
}

// Places one rule in an otherwise valid document, so an error can be traced to that rule.
std::string with_rule(const std::string& rule) { return doc_of(doc_entries(array_head(1) + rule)); }

// Returns "ok" or the reader's bare message. The contents of an accepted document are not looked
// at here; tests that care about them compare the document itself.
std::string read_hex(const std::string& hex, cbor::Limits limits = {}) {
  auto bytes = hex_decode(hex);
  EXPECT_TRUE(bytes) << hex;
  cbor::Reader r(*bytes, limits);
  auto doc = read_policy_cbor(r);
  return doc ? "ok" : doc.error().message();
}

// The tail of an unknown-field message for the document, with the names in table order.
const std::string kDocNames =
    "one of `schema`, `policy_id`, `version`, `issued_at`, `not_after`, `mode`, "
    "`default_decision`, `rules`";
const std::string kAny = t("any");
// The plain form of a hash match: a one-entry map holding a 32-byte string.
const std::string kHashMatch = map_head(1) + t("hash") + bytes_of(32);

TEST(PolicyCborRead, StrictnessTable) {
  // The repeated version carries the same value, 7, to show that the repeat itself is refused and
  // not a conflict of values.
  Entries dup = doc_entries(array_head(0));
  dup.push_back({t("version"), u(7)});
  Entries extra = doc_entries(array_head(0));
  extra.push_back({t("zzz"), "f6"});
  Entries missing = doc_entries(array_head(0));
  // The higher index goes first, since erasing entry 0 would move mode from 5 to 4. With two
  // fields gone, the expected error names schema, the first in field order.
  missing.erase(missing.begin() + 5);  // mode
  missing.erase(missing.begin());      // schema
  Entries no_decision = doc_entries(array_head(0));
  no_decision.erase(no_decision.begin() + 6);
  // Swaps one value and keeps its key, so a case isolates the type or range check of that field.
  auto replaced = [](size_t index, std::string value) {
    Entries e = doc_entries(array_head(0));
    e[index].second = std::move(value);
    return doc_of(e);
  };
  struct Case {
    std::string hex;
    std::string error;
  };
  // Numeric cases sit one step outside the range: 65536 for u16, 2147483648 for i32, and
  // 1b8000000000000000, which is 2^63, for i64. The value f93c00 is the half-precision float 1.0,
  // refused although it is whole. The chunks "au" and "dit" would spell a valid mode, but a name
  // must be a definite string. Offsets count bytes from the start: the first 20 hex digits are 10
  // bytes, ending with the head of "policy_id" at offset 9, whose text is then absent.
  Case cases[] = {
      {doc_of(doc_entries(array_head(0))), "ok"},
      {with_rule(rule_map(kHashMatch)), "ok"},
      {doc_of(extra), "unknown field `zzz`, expected " + kDocNames},
      {with_rule(rule_map(kAny, {{t("note"), t("x")}})),
       "unknown field `note`, expected one of `id`, `action`, `match`, `surface`, `priority`"},
      {doc_of(dup), "duplicate field `version`"},
      {doc_of(missing), "missing field `schema`"},
      {doc_of(no_decision), "missing field `default_decision`"},
      {with_rule(rule_map(kAny, {}, true)), "missing field `id`"},
      {"80", "invalid type: sequence, expected map"},
      {"f6", "invalid type: null, expected map"},
      {replaced(0, u(65536)), "invalid value: integer `65536`, expected u16"},
      {replaced(0, i(-1)), "invalid value: integer `-1`, expected u16"},
      {replaced(0, t("1")), "invalid type: string, expected integer"},
      {replaced(0, "f93c00"), "invalid type: floating point, expected integer"},
      {replaced(2, i(-1)), "invalid value: integer `-1`, expected u64"},
      {replaced(3, "1b8000000000000000"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {replaced(1, u(1)), "invalid type: integer, expected string"},
      {replaced(1, bytes_of(1)), "invalid type: byte array, expected string"},
      {replaced(4, t("never")), "invalid type: string, expected integer"},
      {replaced(5, t("Enforce")),
       "unknown variant `Enforce`, expected one of `observe`, `audit`, `enforce`"},
      {replaced(6, t("deny ")), "unknown variant `deny `, expected `allow` or `deny`"},
      {replaced(5, u(2)), "invalid type: integer, expected enum"},
      {replaced(5, "7f" + t("au") + t("dit") + "ff"),
       "invalid type: indefinite-length string, expected str or bytes"},
      {replaced(7, map_head(0)), "invalid type: map, expected array"},
      {replaced(7, "f6"), "invalid type: null, expected array"},
      {with_rule(u(1)), "invalid type: integer, expected map"},
      {with_rule(rule_map(kAny, {{t("priority"), u(2147483648)}})),
       "invalid value: integer `2147483648`, expected i32"},
      {with_rule(rule_map(t("hash"))), "invalid type: unit variant, expected newtype variant"},
      {with_rule(rule_map(t("every"))),
       "unknown variant `every`, expected one of `hash`, `publisher`, `path`, `any`"},
      {with_rule(rule_map(map_head(1) + t("any") + "f6")),
       "invalid type: newtype variant, expected unit variant"},
      {with_rule(rule_map(map_head(2) + t("path") + t("/a") + t("any") + "f6")),
       "invalid type: map, expected enum"},
      {with_rule(rule_map("bf" + t("path") + t("/a") + "ff")), "invalid type: map, expected enum"},
      {with_rule(rule_map(bytes_of(3))), "invalid type: byte array, expected enum"},
      {with_rule(rule_map(u(0))), "invalid type: integer, expected enum"},
      {with_rule(rule_map(map_head(1) + t("path") + u(1))),
       "invalid type: integer, expected string"},
      {with_rule(rule_map(map_head(1) + t("hash") + bytes_of(31))),
       "invalid length 31, expected 64 hex characters or 32 raw bytes"},
      {with_rule(rule_map(map_head(1) + t("hash") + bytes_of(33))),
       "invalid length 33, expected 64 hex characters or 32 raw bytes"},
      {with_rule(rule_map(map_head(1) + t("hash") + t(std::string(64, 'a')))),
       "invalid type: string, expected bytes"},
      {with_rule(rule_map(map_head(1) + t("hash") + "5f" + bytes_of(16) + bytes_of(16) + "ff")),
       "invalid type: indefinite-length byte array, expected bytes"},
      {with_rule(rule_map(map_head(1) + t("hash") + array_head(2) + u(1) + u(2))),
       "invalid length 2, expected 64 hex characters or 32 raw bytes"},
      {with_rule(rule_map(map_head(1) + t("hash") + array_head(1) + u(256))),
       "invalid value: integer `256`, expected u8"},
      // Truncated input and malformed items fail at that point.
      {doc_of(doc_entries(array_head(0))).substr(0, 20), "unexpected end of input at offset 9"},
      {map_head(1) + "7f" + t("a") + "ff" + u(1),
       "invalid type: indefinite-length string, expected str or bytes"},
      {map_head(1) + "62c328" + u(1), "invalid UTF-8 in a text string at offset 1"},
      {replaced(1, "62c328"), "invalid UTF-8 in a text string at offset 19"},
  };
  // The input hex is attached to a failure, because the table entries have no names.
  for (const auto& c : cases) EXPECT_EQ(read_hex(c.hex), c.error) << c.hex;
}

TEST(PolicyCborRead, HashAsArrayOfIntegers) {
  std::string array32 = array_head(32), array33 = array_head(33), indefinite = "9f";
  // Values from 24 up take two bytes each, such as "1818" for 24, but still count as one element.
  for (int k = 0; k < 32; ++k) {
    array32 += u(k);
    array33 += u(k);
    indefinite += u(k);
  }
  // The 33rd element agrees with the head of 33, so this array is well formed and fails purely on
  // its length.
  array33 += u(0);
  auto doc = policy_from_cbor(*hex_decode(with_rule(rule_map(map_head(1) + t("hash") + array32))));
  ASSERT_TRUE(doc) << doc.error().message();
  std::array<uint8_t, 32> want;
  for (int k = 0; k < 32; ++k) want[k] = static_cast<uint8_t>(k);
  // Comparing with a hash made by hand shows that element k lands in byte k.
  EXPECT_EQ(doc->rules[0].match, Match::of_hash(want));
  EXPECT_EQ(read_hex(with_rule(rule_map(map_head(1) + t("hash") + indefinite + "ff"))), "ok");
  EXPECT_EQ(read_hex(with_rule(rule_map(map_head(1) + t("hash") + array33))),
            "invalid length 33, expected 64 hex characters or 32 raw bytes");
  // An indefinite array declares no length up front, so its excess element is found while reading;
  // the message is the same as for the definite array.
  EXPECT_EQ(read_hex(with_rule(rule_map(map_head(1) + t("hash") + indefinite + u(1) + "ff"))),
            "invalid length 33, expected 64 hex characters or 32 raw bytes");
}

// Inputs that no writer produces but the reader accepts, each equal to the plain document.
TEST(PolicyCborRead, LeniencyTable) {
  // The reference comes from the plain encoding through the same reader, so the table shows that
  // variants are equivalent to it.
  PolicyDoc want = *policy_from_cbor(*hex_decode(with_rule(rule_map(kHashMatch))));
  auto indefinite_text = [](std::string_view a, std::string_view b) {
    return "7f" + t(a) + t(b) + "ff";
  };
  // A short text key's hex with its major type turned into a byte string's.
  auto bytes_key = [](std::string k) {
    // Lowering the first hex digit by 2 changes the major type and keeps the length: "schema" goes
    // from 0x66 to 0x46, and the 16-byte "default_decision" from 0x70 to 0x50.
    k[0] = static_cast<char>(k[0] - 2);  // 0x6N/0x7N -> 0x4N/0x5N
    return k;
  };
  Entries base = doc_entries(array_head(1) + rule_map(kHashMatch));
  // Works on a copy of base, so a change does not carry over into the next case; doc_of then
  // recomputes the map head.
  auto variant = [&](auto change) {
    Entries e = base;
    change(e);
    return doc_of(e);
  };
  struct Case {
    std::string name;
    std::string hex;
  };
  // The rewritten numbers keep their values: "390063" is -1 - 99 = -100 in a longer head than
  // needed, "c2420001" is a positive bignum of two bytes equal to 1, and "c34163" is a negative
  // bignum, again -1 - 99. "f7" is CBOR undefined, read like null. The last case adds bytes that
  // would not parse, which shows that reading stops after the policy item.
  Case cases[] = {
      {"indefinite document map",
       [&] {
         std::string s = "bf";
         for (auto& [k, v] : base) s += k + v;
         return s + "ff";
       }()},
      {"indefinite rule list and rule map",
       variant([&](Entries& e) {
         // The rule map and the list around it both end with "ff" instead of giving a count.
         std::string rule = "bf" + t("id") + t("r1") + t("action") + t("allow") + t("match") +
                            kHashMatch + t("surface") + t("exec") + "ff";
         e[7].second = "9f" + rule + "ff";
       })},
      {"indefinite text values",
       variant([&](Entries& e) {
         // An empty first chunk is legal and adds nothing, so the chunks join to "p".
         e[1].second = indefinite_text("", "p");
       })},
      {"byte-string keys", variant([&](Entries& e) {
         // Changes the document's own keys; those inside the rule stay text.
         for (auto& entry : e) entry.first = bytes_key(entry.first);
       })},
      {"tags before values", variant([&](Entries& e) {
         // Puts tags 42, 0 and 55799 before an integer, a text and an enumeration name; the reader
         // skips them in these places.
         e[0].second = "d82a" + e[0].second;
         e[1].second = "c0" + e[1].second;
         e[5].second = "d9d9f7" + e[5].second;
       })},
      {"long integer heads", variant([&](Entries& e) {
         e[0].second = "1b0000000000000001";
         e[2].second = "1a00000007";
         e[3].second = "390063";
       })},
      {"bignums that fit", variant([&](Entries& e) {
         e[0].second = "c2420001";
         e[2].second = "c24107";
         e[3].second = "c34163";
       })},
      {"undefined for not_after", variant([&](Entries& e) { e[4].second = "f7"; })},
      {"not_after absent", variant([&](Entries& e) { e.erase(e.begin() + 4); })},
      {"fields in another order", variant([&](Entries& e) { std::swap(e[0], e[7]); })},
      {"bytes after the item", doc_of(base) + "ffff00"},
  };
  for (const auto& c : cases) {
    auto doc = policy_from_cbor(*hex_decode(c.hex));
    ASSERT_TRUE(doc) << c.name << ": " << doc.error().message();
    // Compares whole documents, as being accepted is not enough: a value misread on the way would
    // show up here.
    EXPECT_EQ(*doc, want) << c.name;
  }
}

TEST(PolicyCborRead, KeyLimitsAndNesting) {
  Entries base = doc_entries(array_head(0));
  // The added key comes last, after eight valid fields, so the result depends on that key alone.
  // Its null value is not reached, because the key is refused first.
  auto with_key = [&](std::string key_hex) {
    Entries e = base;
    e.push_back({std::move(key_hex), "f6"});
    return doc_of(e);
  };
  // A key that fits the scratch buffer is read (and refused as unknown); one byte more is not.
  EXPECT_EQ(read_hex(with_key(t(std::string(4096, 'k')))),
            "unknown field `" + std::string(4096, 'k') + "`, expected " + kDocNames);
  // One byte over the limit changes the kind of error: the key is refused for its length and does
  // not appear in the message.
  EXPECT_EQ(read_hex(with_key(t(std::string(4097, 'k')))),
            "invalid type: string of 4097 bytes, expected str or bytes of at most 4096 bytes");
  // The chunks spell "mode", which is already present, yet the string form is refused before
  // duplicates are considered.
  EXPECT_EQ(read_hex(with_key("7f" + t("mo") + t("de") + "ff")),
            "invalid type: indefinite-length string, expected str or bytes");
  // A byte-string key that is not UTF-8 is shown with replacement characters.
  EXPECT_EQ(read_hex(with_key("43ff6162")), "unknown field `\xef\xbf\xbd" "ab`, expected " + kDocNames);
  // The policy needs five levels at most (document, rules, rule, match, hash array).
  std::string hash_array = array_head(32);
  // A hash given as an array adds a nesting level that a byte string would not, and that is needed
  // to reach the maximum.
  for (int k = 0; k < 32; ++k) hash_array += u(k);
  std::string deep = with_rule(rule_map(map_head(1) + t("hash") + hash_array));
  EXPECT_EQ(read_hex(deep, cbor::Limits{.max_depth = 5}), "ok");
  // Four levels are used up by the document, the rule list, the rule and the match, so the failure
  // falls on the head of the hash array, at byte 125.
  EXPECT_EQ(read_hex(deep, cbor::Limits{.max_depth = 4}), "recursion limit exceeded at offset 125");
}

// Has one rule for each kind of match, with values that differ from the defaults so that a field
// lost in the round trip shows. A single Rule is edited and copied in, so settings carry over: the
// "any" rule keeps Deny, Both and 300 from the path rule.
PolicyDoc sample() {
  PolicyDoc doc;
  doc.policy_id = "corp-base";
  doc.version = 42;
  doc.issued_at = 1700000000;
  doc.not_after = 1800000000;
  doc.mode = Mode::Enforce;
  doc.default_decision = Decision::Deny;
  Rule r;
  r.id = "h";
  // The remaining 29 bytes are zero, so the written hash is still 32 bytes long.
  r.match = Match::of_hash({1, 2, 3});
  doc.rules.push_back(r);
  r.id = "pub";
  r.match = Match::of_publisher("Example Corp");
  // A negative priority exercises the signed encoding.
  r.priority = -7;
  doc.rules.push_back(r);
  r.id = "path";
  r.match = Match::of_path("/usr/bin/*");
  r.surface = Surface::Both;
  r.action = Decision::Deny;
  r.priority = 300;
  doc.rules.push_back(r);
  r.id = "any";
  r.match = Match::any();
  doc.rules.push_back(r);
  return doc;
}

TEST(PolicyCborWrite, LayoutAndRoundTrip) {
  PolicyDoc doc = sample();
  auto bytes = policy_to_cbor(doc);
  ASSERT_TRUE(bytes);
  std::string hex = hex_encode(*bytes);
  // Eight bytes are 16 hex digits: the map head a8, the text head 66 and the six letters.
  EXPECT_EQ(hex.substr(0, 16), "a866736368656d61");  // map of 8, "schema"
  // The schema keeps its default of 1, which fits in a single byte.
  EXPECT_EQ(hex.substr(16, 2), "01");
  // A one-entry map, the text "hash", then 5820, the head of a 32-byte string, followed by the
  // first three hash bytes.
  EXPECT_NE(hex.find("a164686173685820" "010203"), std::string::npos);
  // The text "any" directly follows its key, with no map head between them.
  EXPECT_NE(hex.find(t("match") + t("any")), std::string::npos);
  EXPECT_EQ(*policy_from_cbor(*bytes), doc);
  // Encoding the decoded document again must give identical bytes, which equality of the documents
  // alone would not show.
  EXPECT_EQ(*policy_to_cbor(*policy_from_cbor(*bytes)), *bytes);

  doc.not_after.reset();
  doc.rules.clear();
  bytes = policy_to_cbor(doc);
  EXPECT_NE(hex_encode(*bytes).find(t("not_after") + "f6"), std::string::npos);
  // Rules are the last field, so an empty list makes the final byte 80.
  EXPECT_EQ(hex_encode(*bytes).substr(hex_encode(*bytes).size() - 2), "80");

  // A lone lead byte is not valid UTF-8. The message shows the prefix "encode: " that
  // policy_to_cbor puts before the writer's error.
  doc.policy_id = "\xc3";
  auto bad = policy_to_cbor(doc);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "malformed document: encode: text string is not valid UTF-8");
}

// Documents with every field present in field order, as both Python and we write them.
const char* const kOutsideDocs[] = {
    R"j({"schema":1,"policy_id":"p","version":0,"issued_at":0,"not_after":null,"mode":"observe","default_decision":"allow","rules":[]})j",
    R"j({"schema":65535,"policy_id":"D\u00e9veloppeur \u2713 \"q\" \\ \u0001\t\n\u007f\u2028 \ud83d\ude00","version":18446744073709551615,"issued_at":-9223372036854775808,"not_after":9223372036854775807,"mode":"enforce","default_decision":"deny","rules":[{"id":"h","action":"allow","match":{"hash":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"},"surface":"exec","priority":0},{"id":"pub","action":"deny","match":{"publisher":"Example Corp (\u00c5)"},"surface":"write","priority":-2147483648},{"id":"path","action":"allow","match":{"path":"C:\\Program Files\\*\\app.exe"},"surface":"both","priority":2147483647},{"id":"any","action":"deny","match":"any","surface":"exec","priority":-24}]})j",
    R"j({"schema":24,"policy_id":"aaaaaaaaaaaaaaaaaaaaaaaa","version":256,"issued_at":-25,"not_after":-1,"mode":"audit","default_decision":"deny","rules":[{"id":"","action":"allow","match":{"path":""},"surface":"exec","priority":65536}]})j",
};

// Prints one JSON line per argument: a pair of the indented JSON text and the CBOR hex. The
// indented text is made first, because hashes are then turned into bytes, which json cannot
// serialize but cbor2 writes as byte strings. The isinstance test passes over a match that is the
// plain string "any". Newlines inside the indented text are escaped by the outer dumps, so a
// document stays on one line.
const char* const kPythonScript = R"(
import sys, json, cbor2
for text in sys.argv[1:]:
    doc = json.loads(text)
    indented = json.dumps(doc, indent=2, ensure_ascii=False)
    for rule in doc["rules"]:
        m = rule["match"]
        if isinstance(m, dict) and "hash" in m:
            m["hash"] = bytes.fromhex(m["hash"])
    print(json.dumps([indented, cbor2.dumps(doc).hex()]))
)";

TEST(PolicyOutsideCheck, BytesEqualPythonCbor2AndJsonDumps) {
  // Without cbor2 there is nothing to compare with, so the test is skipped and does not fail.
  if (auto why = ostrem_testing::python_lacks({"cbor2"}); !why.empty()) GTEST_SKIP() << why;
  using namespace ostrem_platform;
  SpawnOptions opt;
  opt.program = "/usr/bin/python3";
  // The documents follow the script as separate arguments, so they arrive in sys.argv[1:] in table
  // order.
  opt.args = {"-c", kPythonScript};
  opt.args.insert(opt.args.end(), std::begin(kOutsideDocs), std::end(kOutsideDocs));
  opt.stdout_mode = Stdio::Pipe;
  // Python's error output goes to the test's own stderr, where a traceback can be read.
  opt.stderr_mode = Stdio::Inherit;
  auto child = ChildProcess::spawn(opt);
  ASSERT_TRUE(child) << child.error().message();
  // The output is read to its end before waiting for the child: if the pipe filled up while this
  // side waited, neither process could go on.
  auto out = read_to_end_until(child->stdout_pipe().get(),
                               MonotonicClock::now() + std::chrono::seconds(60), 1 << 20);
  ASSERT_TRUE(out) << out.error().message();
  auto status = child->wait();
  ASSERT_TRUE(status && status->success()) << "python3 with cbor2 failed";

  size_t line_start = 0;
  // Relies on the script printing its lines in the order of the inputs; line_start moves past each
  // newline to reach the next one.
  for (const char* input : kOutsideDocs) {
    size_t nl = out->find('\n', line_start);
    ASSERT_NE(nl, std::string::npos);
    auto line = json::parse(std::string_view(*out).substr(line_start, nl - line_start));
    line_start = nl + 1;
    ASSERT_TRUE(line) << line.error().message();
    auto expected = line->root().children();
    ASSERT_EQ(expected.size(), 2u);

    auto doc = policy_from_json(input);
    ASSERT_TRUE(doc) << doc.error().message();
    // Element 0 is Python's text with an indent of 2 and characters left unescaped, which our JSON
    // must equal byte for byte.
    EXPECT_EQ(*policy_to_json(*doc), expected[0].string());
    auto bytes = policy_to_cbor(*doc);
    ASSERT_TRUE(bytes);
    // Equality needs the same key order and integer widths on both sides. Python keeps the order
    // of the input, which is why the documents list their fields in field order.
    EXPECT_EQ(hex_encode(*bytes), expected[1].string()) << input;
  }
}

}  // namespace
}  // namespace ostrem_core::policy
