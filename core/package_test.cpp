/*
 * Tests the update descriptor in three parts: the staging decision with its reject texts, the CBOR
 * form, and the JSON form. Each format is checked both by writing a sample and reading it back and
 * by a table of inputs that pairs a text or byte string with either the expected descriptor or a
 * fragment of the expected error. The CBOR inputs are assembled by hand from entries, so the
 * reader is also tested apart from encode_payload.
 */
#include "core/package.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/signed.hpp"
#include "core/signed_test_util.hpp"

namespace ostrem_core::package {
namespace {

using K = UpdateReject::Kind;

// The size and the digest both describe the 8 bytes of "artifact". The minimum of 5 and the window
// from 1000 to 2000 are the edges that the cases below step across.
PackageDoc descriptor() {
  PackageDoc d;
  d.package_id = "ostrem-agent";
  d.version = 7;
  d.agent_version = "0.0.2";
  d.platform = {"macos", "x86_64"};
  d.artifact_sha256 = *crypto::sha256(std::string_view("artifact"));
  d.artifact_bytes = 8;
  d.min_installed_version = 5;
  d.not_before = 1000;
  d.not_after = 2000;
  return d;
}

TEST(Package, CheckStageableOrder) {
  const Platform mac{"macos", "x86_64"};
  const auto right = *crypto::sha256(std::string_view("artifact"));
  // Differs in one letter but has the same length, so only the digest comparison can catch it.
  const auto wrong = *crypto::sha256(std::string_view("artifacT"));
  struct Case {
    const char* what;
    Platform running;
    uint64_t size;
    std::optional<crypto::Digest32> digest;
    uint64_t installed;
    int64_t now;
    std::optional<UpdateReject> want;
  };
  // Several rows break more than one condition to fix the order of the checks. The second one
  // fails platform, size, digest, minimum version and start time at once and must still report the
  // platform. A row with version 3 at time 5000 must report the minimum, not the expiry.
  const Case cases[] = {
      {"stageable", mac, 8, right, 5, 1500, std::nullopt},
      {"linux descriptor on mac, wrong artifact first reports platform",
       {"linux", "x86_64"},
       7,
       wrong,
       0,
       0,
       UpdateReject::of(K::WrongPlatform)},
      {"arch differs", {"macos", "aarch64"}, 8, right, 5, 1500, UpdateReject::of(K::WrongPlatform)},
      {"os compared byte for byte",
       {"MacOS", "x86_64"},
       8,
       right,
       5,
       1500,
       UpdateReject::of(K::WrongPlatform)},
      {"one byte short, not hashed", mac, 7, std::nullopt, 5, 1500,
       UpdateReject::of(K::ArtifactMismatch)},
      {"one changed byte", mac, 8, wrong, 5, 1500, UpdateReject::of(K::ArtifactMismatch)},
      {"right size, digest not given", mac, 8, std::nullopt, 5, 1500,
       UpdateReject::of(K::ArtifactMismatch)},
      {"below minimum", mac, 8, right, 3, 1500, UpdateReject::below_minimum(5, 3)},
      {"below minimum before window checks", mac, 8, right, 3, 5000,
       UpdateReject::below_minimum(5, 3)},
      {"at not_before", mac, 8, right, 5, 1000, std::nullopt},
      {"before not_before", mac, 8, right, 5, 999, UpdateReject::of(K::NotYetValid)},
      {"at not_after", mac, 8, right, 5, 2000, std::nullopt},
      {"after not_after", mac, 8, right, 5, 2001, UpdateReject::of(K::Expired)},
  };
  const PackageDoc d = descriptor();
  for (const auto& c : cases) {
    auto r = d.check_stageable(c.running, c.size, c.digest, c.installed, c.now);
    if (c.want) {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), *c.want) << c.what;
    } else {
      EXPECT_TRUE(r.has_value()) << c.what;
    }
  }
  // With no bounds and a minimum of 0, the smallest and largest times and an installed version of
  // 0 must all pass.
  PackageDoc open = d;
  open.min_installed_version = 0;
  open.not_before.reset();
  open.not_after.reset();
  EXPECT_TRUE(open.check_stageable(mac, 8, right, 0, INT64_MIN).has_value());
  EXPECT_TRUE(open.check_stageable(mac, 8, right, 0, INT64_MAX).has_value());
}

TEST(Package, RejectTexts) {
  EXPECT_EQ(UpdateReject::of(K::WrongPlatform).display(), "package is for a different platform");
  EXPECT_EQ(UpdateReject::of(K::ArtifactMismatch).display(),
            "on-disk artifact does not match the signed hash/size");
  // The factory takes the minimum first, while the text names the installed version first: (5, 3)
  // reads "installed v3" and "minimum v5". Swapped arguments would show up here.
  EXPECT_EQ(UpdateReject::below_minimum(5, 3).display(),
            "installed v3 is below the package's minimum v5 for this upgrade");
  EXPECT_EQ(UpdateReject::of(K::NotYetValid).display(), "package is not yet valid");
  EXPECT_EQ(UpdateReject::of(K::Expired).display(), "package validity window has passed");
}

}  // namespace
}  // namespace ostrem_core::package

// ---- CBOR form

namespace ostrem_core::signed_doc {
namespace {

using namespace test_util;
using package::PackageDoc;
using ::testing::HasSubstr;

using Entries = std::vector<std::pair<std::string, Bytes>>;

// Encodes the seven required fields only. The minimum version and the two times are left out, so a
// descriptor matches its decoded entries only if those three hold their defaults.
Entries package_entries(const PackageDoc& d) {
  Entries e = {
      {"schema", cbor_uint(d.schema)},
      {"package_id", cbor_text(d.package_id)},
      {"version", cbor_uint(d.version)},
      {"agent_version", cbor_text(d.agent_version)},
      {"platform",
       cbor_map({{"os", cbor_text(d.platform.os)}, {"arch", cbor_text(d.platform.arch)}})},
      {"artifact_sha256", cbor_array_of(Bytes(d.artifact_sha256.begin(), d.artifact_sha256.end()))},
      {"artifact_bytes", cbor_uint(d.artifact_bytes)}};
  return e;
}

// Takes the list by value, so the caller's entries stay whole and can serve the next case.
Entries without(Entries e, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) std::erase_if(e, [&](const auto& p) { return p.first == k; });
  return e;
}

// Replaces the value in place when the key exists and appends the pair otherwise, so it never adds
// a second copy of a key.
Entries with(Entries e, std::string key, Bytes value) {
  for (auto& p : e) {
    if (p.first == key) {
      p.second = std::move(value);
      return e;
    }
  }
  e.emplace_back(std::move(key), std::move(value));
  return e;
}

TEST(PackageCbor, WrittenForm) {
  PackageDoc d = sample_package();
  // The changes add up over the passes, since d is not reset: first both times are present, then
  // only not_after, then neither.
  for (int present = 0; present < 3; ++present) {
    if (present == 1) d.not_before.reset();
    if (present == 2) d.not_after.reset();
    const Bytes bytes = encode_payload(d).value();
    // The first byte of a small CBOR map is 0xa0 plus its number of entries, so 10, 9 and 8
    // entries give 0xaa, 0xa9 and 0xa8. This ties the count in the header to the optional fields
    // written.
    EXPECT_EQ(bytes[0], present == 0 ? 0xaa : present == 1 ? 0xa9 : 0xa8);
    auto back = decode_payload<PackageDoc>(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, d);
  }
}

TEST(PackageCbor, Reader) {
  PackageDoc base = sample_package();
  // Sets the three fields that package_entries omits to what the reader leaves when they are
  // missing, so base is the expected result for the plain entries.
  base.min_installed_version = 0;
  base.not_before.reset();
  base.not_after.reset();
  const Entries e = package_entries(base);
  const std::string ten =
      "one of `schema`, `package_id`, `version`, `agent_version`, `platform`, `artifact_sha256`, "
      "`artifact_bytes`, `min_installed_version`, `not_before`, `not_after`";
  auto doc_with = [&](auto f) {
    PackageDoc d = base;
    f(d);
    return d;
  };
  struct Case {
    const char* what;
    Bytes input;
    std::optional<PackageDoc> want;
    std::string error;
  };
  // In the raw bytes, 0xf6 is null, 0xf7 is undefined, and 0x24 is a negative integer worth -1 - 4
  // = -5. Where package_id and platform are both missing, the error names package_id, the earlier
  // one in the field table. The value 65536 is one more than a 16-bit schema can hold, and must be
  // refused rather than cut down to 0.
  const Case cases[] = {
      {"required fields only", cbor_map(e), base, ""},
      {"null times", cbor_map(with(with(e, "not_before", {0xf6}), "not_after", {0xf7})), base, ""},
      {"negative start", cbor_map(with(e, "not_before", {0x24})),
       doc_with([](PackageDoc& d) { d.not_before = -5; }), ""},
      {"extra key", cbor_map(with(e, "extra", cbor_uint(1))), std::nullopt,
       "unknown field `extra`, expected " + ten},
      {"platform with a third key",
       cbor_map(with(e, "platform",
                     cbor_map({{"os", cbor_text("macos")},
                               {"arch", cbor_text("x86_64")},
                               {"abi", cbor_text("gnu")}}))),
       std::nullopt, "unknown field `abi`, expected `os` or `arch`"},
      {"platform missing arch", cbor_map(with(e, "platform", cbor_map({{"os", cbor_text("x")}}))),
       std::nullopt, "missing field `arch`"},
      {"platform not a map", cbor_map(with(e, "platform", cbor_text("macos"))), std::nullopt,
       "invalid type: string, expected struct Platform"},
      {"document not a map", cbor_array_of({1}), std::nullopt,
       "invalid type: sequence, expected struct PackageDoc"},
      {"missing artifact_bytes", cbor_map(without(e, {"artifact_bytes"})), std::nullopt,
       "missing field `artifact_bytes`"},
      {"missing package_id and platform", cbor_map(without(e, {"platform", "package_id"})),
       std::nullopt, "missing field `package_id`"},
      {"digest of 31", cbor_map(with(e, "artifact_sha256", cbor_array_of(Bytes(31, 1)))),
       std::nullopt, "invalid length 31, expected an array of length 32"},
      {"digest of 33", cbor_map(with(e, "artifact_sha256", cbor_array_of(Bytes(33, 1)))),
       std::nullopt, "invalid length 33, expected an array of length 32"},
      {"digest as a byte string", cbor_map(with(e, "artifact_sha256", cbor_bytes(Bytes(32, 1)))),
       std::nullopt, "invalid type: byte array"},
      {"schema 65536", cbor_map(with(e, "schema", cbor_uint(65536))), std::nullopt, "u16"},
  };
  for (const auto& c : cases) {
    auto got = decode_payload<PackageDoc>(c.input);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().display();
      EXPECT_EQ(*got, *c.want) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_THAT(got.error().text, HasSubstr(c.error)) << c.what;
      // Searching backwards from position 0 can match only at the start, so this checks that the
      // text begins with "decode: ".
      EXPECT_EQ(got.error().text.rfind("decode: ", 0), 0u) << c.what;
    }
  }
  // A key given twice is refused.
  Entries twice = e;
  // Appended directly because with() would replace the existing version instead of repeating it.
  twice.emplace_back("version", cbor_uint(1));
  auto dup = decode_payload<PackageDoc>(cbor_map(twice));
  ASSERT_FALSE(dup.has_value());
  EXPECT_THAT(dup.error().text, HasSubstr("duplicate field `version`"));
}

}  // namespace
}  // namespace ostrem_core::signed_doc

// ---- JSON form

namespace ostrem_core::package {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Builds an array of n numbers, the first one chosen and the rest 7. A single argument thus yields
// a wrong length, and the other puts one out-of-range number such as 256 into an array of the
// right length.
std::string digest_json(size_t n, int first = 0) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += std::to_string(i == 0 ? first : 7);
  }
  return out + "]";
}

TEST(PackageJson, WriterAndReader) {
  PackageDoc d = signed_doc::test_util::sample_package();
  auto text = package_to_json(d);
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(
      *text, ::testing::StartsWith(
                 "{\n  \"schema\": 1,\n  \"package_id\": \"ostrem-agent\",\n  \"version\": 9,\n"
                 "  \"agent_version\": \"0.0.2\",\n  \"platform\": {\n    \"os\": \"macos\",\n  "));
  EXPECT_THAT(*text, HasSubstr("\"artifact_sha256\": [\n    0,\n    9,\n    18,\n"));
  // The closing brace straight after not_after shows that it is the last member.
  EXPECT_THAT(*text, HasSubstr("\"min_installed_version\": 3,\n  \"not_before\": -5,\n"
                               "  \"not_after\": 1900000000\n}"));
  // The text ends with the brace; a caller that wants a final line feed has to add it.
  EXPECT_NE(text->back(), '\n');
  auto back = package_from_json(*text);
  ASSERT_TRUE(back.has_value()) << back.error().one_line();
  EXPECT_EQ(*back, d);

  d.not_before.reset();
  d.not_after.reset();
  text = package_to_json(d);
  // Both time keys start with "not_" and no other key contains it, so one search proves that
  // neither was written, not even as null.
  EXPECT_THAT(*text, ::testing::Not(HasSubstr("not_")));
  EXPECT_EQ(package_from_json(*text).value(), d);
}

TEST(PackageJson, Reader) {
  const std::string head = R"("schema": 1, "package_id": "p", "version": 2, "agent_version": "a", )"
                           R"("platform": {"os": "linux", "arch": "arm"}, )";
  const std::string sha = R"("artifact_sha256": )" + digest_json(32, 255);
  // Left without its closing brace, so a case can append members and then close the object.
  const std::string base = "{" + head + sha + R"(, "artifact_bytes": 10)";
  PackageDoc want;
  want.package_id = "p";
  want.version = 2;
  want.agent_version = "a";
  want.platform = {"linux", "arch"};
  want.platform.arch = "arm";
  want.artifact_sha256.fill(7);
  want.artifact_sha256[0] = 255;
  want.artifact_bytes = 10;
  // not_before stays absent. The object form of this descriptor omits the member, while the
  // positional form has to hold its place with null to reach not_after.
  PackageDoc timed = want;
  timed.min_installed_version = 4;
  timed.not_after = -1;

  struct Case {
    const char* what;
    std::string text;
    std::optional<PackageDoc> want;
    std::string error;
  };
  // Seven elements are the fewest allowed: the required fields in table order, with the platform
  // as an array too. Dropping the last one gives the six-element case, which fails on its length.
  const std::string positional7 =
      R"([1, "p", 2, "a", ["linux", "arm"], )" + digest_json(32, 255) + ", 10]";
  // Many of the failing texts also lack required members. They still expect the error of the bad
  // value, because a value is refused as it is read, before the check for missing members. The
  // case with trailing "{}" shows that a second value after the document is refused, while the
  // space after the closing brace in "all fields" is accepted.
  const Case cases[] = {
      {"required only", base + "}", want, ""},
      {"null times", base + R"(, "not_before": null, "not_after": null})", want, ""},
      {"all fields", base + R"(, "min_installed_version": 4, "not_after": -1} )", timed, ""},
      {"positional, seven elements", positional7, want, ""},
      {"positional, ten elements",
       R"([1, "p", 2, "a", ["linux", "arm"], )" + digest_json(32, 255) + ", 10, 4, null, -1]",
       timed, ""},
      {"positional, six elements", R"([1, "p", 2, "a", ["linux", "arm"], )" + digest_json(32) + "]",
       std::nullopt, "invalid length 6, expected struct PackageDoc with 10 elements"},
      {"short platform array", "{" + sha + R"(, "platform": ["linux"]})", std::nullopt,
       "invalid length 1, expected struct Platform with 2 elements"},
      {"extra key", base + R"(, "extra": 1})", std::nullopt,
       "unknown field `extra`, expected one of `schema`, `package_id`, `version`, "
       "`agent_version`, `platform`, `artifact_sha256`, `artifact_bytes`, "
       "`min_installed_version`, `not_before`, `not_after`"},
      {"platform third key", R"({"platform": {"os": "x", "arch": "y", "abi": "z"}})", std::nullopt,
       "unknown field `abi`, expected `os` or `arch`"},
      {"platform a string", R"({"platform": "linux"})", std::nullopt, "expected struct Platform"},
      {"missing artifact_bytes", "{" + head + sha + "}", std::nullopt,
       "missing field `artifact_bytes`"},
      {"missing package_id and platform", R"({"schema": 1})", std::nullopt,
       "missing field `package_id`"},
      {"digest of 31", R"({"artifact_sha256": )" + digest_json(31) + "}", std::nullopt,
       "invalid length 31, expected an array of length 32"},
      {"digest of 33", R"({"artifact_sha256": )" + digest_json(33) + "}", std::nullopt,
       "invalid length 33, expected an array of length 32"},
      {"digest element 256", R"({"artifact_sha256": )" + digest_json(32, 256) + "}", std::nullopt,
       "u8"},
      {"digest as hex text", R"({"artifact_sha256": "00"})", std::nullopt,
       "expected an array of length 32"},
      {"duplicate", R"({"schema": 1, "schema": 1})", std::nullopt, "duplicate field `schema`"},
      {"second value", base + "} {}", std::nullopt, ""},
      {"not an object", "\"x\"", std::nullopt, "expected struct PackageDoc"},
  };
  for (const auto& c : cases) {
    auto got = package_from_json(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().one_line();
      EXPECT_EQ(*got, *c.want) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_THAT(got.error().one_line(), HasSubstr(c.error)) << c.what;
      // The pattern has to match the whole text, so the line and column must be present in each
      // error and must come last.
      EXPECT_THAT(got.error().one_line(), MatchesRegex(".* at line [0-9]+ column [0-9]+"))
          << c.what;
    }
  }
}

}  // namespace
}  // namespace ostrem_core::package
