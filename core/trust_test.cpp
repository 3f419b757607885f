/*
 * Checks how trust anchors are identified, narrowed, compared, printed and read from JSON. Most
 * tests walk a table of cases, each holding inputs and the wanted result, and print the case on
 * failure so that the row can be found. The first group builds AnchorCaps values directly; the
 * CapsJson group gets them from text through caps_from_json. Absent and present-but-empty kinds
 * appear as separate rows, since they mean opposite things.
 */
#include "core/trust.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/signed.hpp"
#include "platform/hex.hpp"

namespace ostrem_core::trust {
namespace {

using policy::Mode;
using Kinds = std::optional<std::vector<Capability>>;
constexpr auto P = Capability::Policy;
constexpr auto U = Capability::Update;

// Keys with different fill bytes differ, which is all these tests need; they are not used to check
// signatures.
PublicKey key_of(uint8_t fill) {
  PublicKey k;
  k.fill(fill);
  return k;
}

TEST(Trust, KeyIdIsSha256Prefix) {
  const PublicKey key = key_of(7);
  // The expected digest comes from crypto::sha256 and not from key_id_of, so the id is compared
  // with a separately requested result.
  const auto digest = *crypto::sha256(std::span<const uint8_t>(key));
  const KeyId id = key_id_of(key);
  EXPECT_TRUE(std::equal(id.begin(), id.end(), digest.begin()));
  // Sixteen hex digits are the 8 bytes of the id.
  EXPECT_EQ(signed_doc::hex_id(id), ostrem_platform::hex_encode(digest).substr(0, 16));
  // Bytes below 0x10 must keep their leading zero, so 00 01 0a prints as 00010a.
  EXPECT_EQ(signed_doc::hex_id(KeyId{0x00, 0x01, 0x0a, 0x10, 0xab, 0xcd, 0xef, 0xff}),
            "00010a10abcdefff");
}

TEST(Trust, InsertNarrowsTheSameKey) {
  struct Case {
    const char* what;
    AnchorCaps first, second;
    AnchorCaps want;
  };
  // The empty list is spelled Kinds{std::vector<Capability>{}} because it has to be present and
  // hold nothing; a plain {} in that place is an absent list. The disjoint row must end in the
  // former, as falling back to absent would turn an empty intersection into permission for every
  // kind.
  const Case cases[] = {
      {"same kinds, other order", {Kinds{{P, U}}, {}}, {Kinds{{U, P}}, {}}, {Kinds{{P, U}}, {}}},
      {"disjoint kinds",
       {Kinds{{P}}, {}},
       {Kinds{{U}}, {}},
       {Kinds{std::vector<Capability>{}}, {}}},
      {"absent then present", {}, {Kinds{{U}}, Mode::Audit}, {Kinds{{U}}, Mode::Audit}},
      {"present then absent", {Kinds{{U}}, Mode::Audit}, {}, {Kinds{{U}}, Mode::Audit}},
      {"lower mode wins", {{}, Mode::Enforce}, {{}, Mode::Observe}, {{}, Mode::Observe}},
      {"lower mode first", {{}, Mode::Observe}, {{}, Mode::Enforce}, {{}, Mode::Observe}},
      {"repeats kept", {Kinds{{P, P, U}}, {}}, {Kinds{{P}}, {}}, {Kinds{{P, P}}, {}}},
      {"both unrestricted", {}, {}, {}},
  };
  for (const auto& c : cases) {
    TrustAnchors anchors;
    anchors.push_scoped(key_of(1), c.first);
    // A different key is added between the two scopes of the first, so the checks below also show
    // that narrowing keeps the entry at index 0 and leaves its neighbour alone.
    anchors.push_scoped(key_of(2), {});
    anchors.push_scoped(key_of(1), c.second);
    ASSERT_EQ(anchors.size(), 2u) << c.what;
    EXPECT_EQ(anchors.anchors()[0].key, key_of(1)) << c.what;
    EXPECT_EQ(anchors.anchors()[0].caps, c.want) << c.what;
    EXPECT_EQ(anchors.anchors()[1].caps, AnchorCaps{}) << c.what;
  }
}

TEST(Trust, DifferentKeysSharingAKeyIdStayApart) {
  TrustAnchors anchors;
  // The ids are made up to collide, which is why insert is called directly: push_scoped would
  // derive them from the keys.
  Anchor a{key_of(1), KeyId{1, 2, 3, 4, 5, 6, 7, 8}, {}};
  Anchor b{key_of(2), KeyId{1, 2, 3, 4, 5, 6, 7, 8}, {Kinds{{P}}, {}}};
  anchors.insert(a);
  anchors.insert(b);
  ASSERT_EQ(anchors.size(), 2u);
  // Compares whole anchors, so neither the scope nor the id of the first may change when the
  // second arrives.
  EXPECT_EQ(anchors.anchors()[0], a);
  EXPECT_EQ(anchors.anchors()[1], b);
}

TEST(Trust, Permits) {
  struct Case {
    AnchorCaps caps;
    std::optional<Capability> kind;
    std::optional<Mode> mode;
    bool want;
  };
  // The mode rows test the limit from above, at equality and without a limit. The rows with no
  // kind stand for release manifests: they pass under an unrestricted scope, but fail even when
  // both capabilities are listed.
  const Case cases[] = {
      {{{}, Mode::Audit}, P, Mode::Enforce, false},
      {{{}, Mode::Audit}, P, Mode::Audit, true},
      {{{}, Mode::Enforce}, P, Mode::Enforce, true},
      {{}, P, Mode::Enforce, true},
      {{Kinds{{U}}, Mode::Observe}, U, std::nullopt, true},
      {{Kinds{{U}}, {}}, P, Mode::Observe, false},
      {{}, std::nullopt, std::nullopt, true},
      {{Kinds{{P, U}}, {}}, std::nullopt, std::nullopt, false},
      {{Kinds{std::vector<Capability>{}}, {}}, std::nullopt, std::nullopt, false},
      {{Kinds{std::vector<Capability>{}}, {}}, U, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.caps.permits(c.kind, c.mode), c.want)
        << c.caps.display() << " " << display_optional(c.kind);
  }
}

TEST(Trust, Covers) {
  const AnchorCaps unrestricted{};
  const AnchorCaps policy_enforce{Kinds{{P}}, Mode::Enforce};
  struct Case {
    AnchorCaps a, b;
    bool want;
  };
  // Covering is not symmetric: the unrestricted scope covers policy_enforce, but not the other way
  // round. Lists compare as sets, so {Policy, Update} covers {Update, Update}. An absent limit in
  // b counts as wider than any limit in a, which makes the rows with only one field set fail.
  const Case cases[] = {
      {policy_enforce, {Kinds{std::vector<Capability>{}}, Mode::Observe}, true},
      {policy_enforce, {{}, Mode::Observe}, false},
      {policy_enforce, {Kinds{{P}}, {}}, false},
      {policy_enforce, policy_enforce, true},
      {unrestricted, policy_enforce, true},
      {unrestricted, unrestricted, true},
      {policy_enforce, unrestricted, false},
      {{Kinds{{P, U}}, {}}, {Kinds{{U, U}}, {}}, true},
      {{Kinds{{P}}, {}}, {Kinds{{U}}, {}}, false},
      {{{}, Mode::Audit}, {{}, Mode::Enforce}, false},
      {{{}, Mode::Audit}, {{}, Mode::Audit}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.covers(c.b), c.want) << c.a.display() << " covers " << c.b.display();
  }
}

TEST(Trust, TextForms) {
  // An absent list prints as None and an empty one as Some([]), so the two remain distinguishable
  // in messages.
  EXPECT_EQ((AnchorCaps{Kinds{{U}}, {}}).display(),
            "AnchorCaps { kinds: Some([Update]), max_mode: None }");
  EXPECT_EQ((AnchorCaps{Kinds{{P, U}}, Mode::Audit}).display(),
            "AnchorCaps { kinds: Some([Policy, Update]), max_mode: Some(Audit) }");
  EXPECT_EQ((AnchorCaps{Kinds{std::vector<Capability>{}}, {}}).display(),
            "AnchorCaps { kinds: Some([]), max_mode: None }");
  EXPECT_EQ(AnchorCaps{}.display(), "AnchorCaps { kinds: None, max_mode: None }");
  EXPECT_EQ(display_optional(P), "Some(Policy)");
  EXPECT_EQ(display_optional(std::nullopt), "None");
  EXPECT_EQ(parse_capability("update"), U);
  // Parsing takes the serialized name only; the display name with its capital is refused.
  EXPECT_EQ(parse_capability("Update"), std::nullopt);
}

}  // namespace
}  // namespace ostrem_core::trust

namespace ostrem_core::trust {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

TEST(CapsJson, Forms) {
  using policy::Mode;
  struct Case {
    std::string text;
    AnchorCaps want;
  };
  // The scope can be an object, with members in either order, or an array read by position, where
  // missing trailing values count as absent: [["update"]] sets kinds and leaves max_mode open. A
  // variant may also be written as an object with a null value, such as {"update": null}.
  const Case cases[] = {
      {"{}", {}},
      {" \n{\"kinds\": null, \"max_mode\": null}\n ", {}},
      {R"({"kinds": []})", {Kinds{std::vector<Capability>{}}, {}}},
      {R"({"max_mode": "audit", "kinds": ["update", "policy"]})", {Kinds{{U, P}}, Mode::Audit}},
      {R"({"kinds": ["policy", "policy"]})", {Kinds{{P, P}}, {}}},
      {R"({"kinds": [{"update": null}], "max_mode": {"enforce": null}})",
       {Kinds{{U}}, Mode::Enforce}},
      {"[]", {}},
      {R"([["update"]])", {Kinds{{U}}, {}}},
      {R"([null, "observe"])", {{}, Mode::Observe}},
  };
  for (const auto& c : cases) {
    auto got = caps_from_json(c.text);
    // Stops the test before the result is dereferenced, which is only valid when a value is
    // present.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().one_line();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(CapsJson, Refusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Rows with an empty error text check only that the input is refused with a position, since each
  // string contains the empty one. The others also fix the wording. Names must match exactly: a
  // capital letter or a leading space is enough for a refusal.
  const Case cases[] = {
      {R"({"kinds": ["Policy"]})", "unknown variant `Policy`, expected `policy` or `update`"},
      {R"({"kinds": "policy"})", "expected a sequence"},
      {R"({"kinds": [], "extra": 1})", "unknown field `extra`, expected `kinds` or `max_mode`"},
      {R"({"kinds": [], "kinds": []})", "duplicate field `kinds`"},
      {R"({"max_mode": "Enforce"})",
       "unknown variant `Enforce`, expected one of `observe`, `audit`, `enforce`"},
      {R"({"max_mode": " audit"})", "unknown variant ` audit`"},
      {"5", "invalid type: integer, expected struct AnchorCaps"},
      {R"(["policy"])", "expected a sequence"},
      {R"([null, null, null])", "invalid length 3, expected struct AnchorCaps with 2 elements"},
      {"{} {}", ""},
      {"{} x", ""},
      {"", ""},
      {"{", ""},
  };
  for (const auto& c : cases) {
    auto got = caps_from_json(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_THAT(got.error().one_line(), HasSubstr(c.error)) << c.text;
    // MatchesRegex has to match the whole string, so the position must come at the very end of the
    // message.
    EXPECT_THAT(got.error().one_line(), MatchesRegex(".* at line [0-9]+ column [0-9]+")) << c.text;
  }
}

}  // namespace
}  // namespace ostrem_core::trust
