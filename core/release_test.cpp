/*
 * Tests a release's checksum listing in two layers. First, raw text goes through `parse` into
 * `ReleaseDoc::entries()`, taken from a table of hand-written listings and from real `sha256sum`
 * runs, which ties the parser to what the tool really prints. Then the CBOR form is checked:
 * `decode_payload<ReleaseDoc>` against expected documents or error texts, and `encode_payload`
 * against exact bytes. The layers are independent, as decoding does not parse the listing: a
 * `sums` of "x" decodes, though it is no valid line.
 */
#include "core/release.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/signed.hpp"
#include "core/signed_test_util.hpp"
#include "platform/hex.hpp"

namespace ostrem_core::release {
namespace {

const std::string kA = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kB = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

crypto::Digest32 digest_of(const std::string& hex) {
  return ostrem_platform::hex_decode_array<32>(hex).value();
}

// Owns its strings, because the entries' names refer to characters of the `ReleaseDoc` local to
// `parse`, which no longer exists when results are compared.
struct Pair {
  std::string hex;
  std::string name;
};

// An empty optional is a refused listing, while an empty vector is an accepted listing with no
// entries; the table below depends on the difference.
std::optional<std::vector<Pair>> parse(std::string sums) {
  ReleaseDoc doc;
  doc.sums = std::move(sums);
  auto e = doc.entries();
  if (!e) return std::nullopt;
  std::vector<Pair> out;
  for (const auto& x : *e) {
    EXPECT_GE(x.name.data(), doc.sums.data());  // names point into the listing
    out.push_back({ostrem_platform::hex_encode(x.digest), std::string(x.name)});
  }
  return out;
}

// `EXPECT_EQ` on the optional vectors comes down to this, element by element, so order and
// duplicates count.
bool operator==(const Pair& a, const Pair& b) { return a.hex == b.hex && a.name == b.name; }

TEST(Release, Listings) {
  // The same digits as `kA`: its row expects `kA` back, since the digest passes through bytes and
  // is encoded again in lower case.
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  const std::vector<Pair> two = {{kA, "a.tar.gz"}, {kB, "b.pkg"}};
  struct Case {
    const char* what;
    std::string sums;
    std::optional<std::vector<Pair>> want;
  };
  // A line is 64 hex digits, two spaces or a space and an asterisk, then the name. `kA.substr(1)`
  // has 63 digits and `kA + "0"` has 65, so both sides of the length are tried. A carriage return
  // is dropped only right before a line feed: `a\r\n` gives `a`, but a final `a\r` is refused.
  const Case cases[] = {
      {"text and binary markers", kA + "  a.tar.gz\n" + kB + " *b.pkg\n", two},
      {"CRLF line ends", kA + "  a.tar.gz\r\n" + kB + " *b.pkg\r\n", two},
      {"no final line feed", kA + "  a.tar.gz\n" + kB + " *b.pkg", two},
      {"blank lines skipped", "\n" + kA + "  a.tar.gz\n\n\r\n" + kB + " *b.pkg\n\n", two},
      {"empty listing", "", std::vector<Pair>{}},
      {"only line feeds", "\n\r\n\n", std::vector<Pair>{}},
      {"line of spaces", kA + "  a.tar.gz\n   \n", std::nullopt},
      {"63 digits", kA.substr(1) + "  a\n", std::nullopt},
      {"65 digits", kA + "0  a\n", std::nullopt},
      {"non-hex digit", "g" + kA.substr(1) + "  a\n", std::nullopt},
      {"upper-case hex", upper + "  a\n", std::vector<Pair>{{kA, "a"}}},
      {"dot", kA + "  .\n", std::nullopt},
      {"dot dot", kA + "  ..\n", std::nullopt},
      {"slash", kA + "  dir/file\n", std::nullopt},
      {"space in name", kA + " *a b\n", std::nullopt},
      {"three dots", kA + "  ...\n", std::vector<Pair>{{kA, "..."}}},
      {"odd characters", kA + "  -x_+.y\n", std::vector<Pair>{{kA, "-x_+.y"}}},
      {"trailing text after two spaces", kA + "  a  b\n", std::nullopt},
      {"no separator", kA + " a\n", std::nullopt},
      {"empty name", kA + "  \n", std::nullopt},
      {"carriage return inside a line", kA + "  a\rb\n", std::nullopt},
      {"carriage return at end without line feed", kA + "  a\r", std::nullopt},
      {"duplicates kept", kA + "  a\n" + kB + "  a\n", std::vector<Pair>{{kA, "a"}, {kB, "a"}}},
      {"one bad line spoils all", kA + "  a\nnot a line\n" + kB + "  b\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.sums), c.want) << c.what;
}

// Listings exactly as the sha256sum tool writes them, in text and in binary mode.
TEST(Release, Sha256sumOutput) {
  // `mkdtemp` overwrites the X's in place, so this has to be a writable array.
  char dir[] = "/tmp/ostrem-release-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::vector<std::string> names = {"a.tar.gz", "b.pkg", "-x_+.y"};
  // The temporary stream closes at the end of the statement, so the content is in the file before
  // `sha256sum` runs.
  for (const auto& n : names) std::ofstream(std::string(dir) + "/" + n) << "content of " << n;
  for (const char* mode : {"-t", "-b"}) {
    // Changing directory first makes the tool print bare names; a path would contain a slash,
    // which the parser refuses. The `--` keeps `-x_+.y` from being read as an option.
    const std::string cmd =
        std::string("cd ") + dir + " && sha256sum " + mode + " -- a.tar.gz b.pkg -x_+.y";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ASSERT_EQ(pclose(p), 0);
    auto got = parse(out);
    ASSERT_TRUE(got.has_value()) << out;
    ASSERT_EQ(got->size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ((*got)[i].name, names[i]);
      EXPECT_EQ(digest_of((*got)[i].hex), *crypto::sha256("content of " + names[i]));
    }
  }
  for (const auto& n : names) unlink((std::string(dir) + "/" + n).c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace ostrem_core::release

// ---- CBOR form

namespace ostrem_core::signed_doc {
namespace {

using namespace test_util;
using release::ReleaseDoc;
using ::testing::HasSubstr;

// `nested_arrays(2)` is 81 81 00. As a map value it sits one level down, so 31 arrays reach level
// 32 and 32 arrays reach level 33, one past the limit.
Bytes nested_arrays(size_t levels) {
  Bytes out(levels, 0x81);  // each an array of one element
  out.push_back(0x00);
  return out;
}

TEST(ReleaseCbor, Reader) {
  const ReleaseDoc full = sample_release();
  ReleaseDoc bare;
  bare.sums = "x";
  bare.version.reset();
  bare.issued_at.reset();
  const Bytes schema = cbor_uint(1), sums = cbor_text("x");
  struct Case {
    const char* what;
    Bytes input;
    std::optional<ReleaseDoc> want;
    std::string error;
  };
  const Case cases[] = {
      {"written form", encode_payload(full).value(), full, ""},
      {"no version, no time", cbor_map({{"schema", schema}, {"sums", sums}}), bare, ""},
      {"nulls",
       cbor_map({{"schema", schema}, {"sums", sums}, {"version", {0xf6}}, {"issued_at", {0xf6}}}),
       bare, ""},
      {"unknown key ignored",
       cbor_map({{"notes", cbor_map({{"any", cbor_array_of({1, 2})}})},
                 {"schema", schema},
                 {"sums", sums}}),
       bare, ""},
      {"unknown key nesting to level 32",
       cbor_map({{"schema", schema}, {"sums", sums}, {"deep", nested_arrays(31)}}), bare, ""},
      {"unknown key nesting to level 33",
       cbor_map({{"schema", schema}, {"sums", sums}, {"deep", nested_arrays(32)}}), std::nullopt,
       "recursion limit"},
      {"missing sums", cbor_map({{"schema", schema}}), std::nullopt, "missing field `sums`"},
      {"missing schema and sums", cbor_map({{"version", cbor_text("1")}}), std::nullopt,
       "missing field `schema`"},
      {"duplicate schema", cbor_map({{"schema", schema}, {"sums", sums}, {"schema", schema}}),
       std::nullopt, "duplicate field `schema`"},
      {"not a map", cbor_text("x"), std::nullopt, "invalid type: string, expected map"},
      {"sums not text", cbor_map({{"schema", schema}, {"sums", cbor_bytes({1})}}), std::nullopt,
       "invalid type: byte array"},
  };
  for (const auto& c : cases) {
    auto got = decode_payload<ReleaseDoc>(c.input);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().display();
      EXPECT_EQ(*got, *c.want) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_THAT(got.error().text, HasSubstr(c.error)) << c.what;
      // `rfind` from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(got.error().text.rfind("decode: ", 0), 0u) << c.what;
    }
  }
}

TEST(ReleaseCbor, WrittenForm) {
  // Unset optionals are written as null (f6), not left out, so the map head is a4, four pairs,
  // even with only `sums` set.
  ReleaseDoc d;
  d.sums = "s";
  const Bytes want = cat({{0xa4},
                          cbor_text("schema"),
                          {0x01},
                          cbor_text("sums"),
                          cbor_text("s"),
                          cbor_text("version"),
                          {0xf6},
                          cbor_text("issued_at"),
                          {0xf6}});
  EXPECT_EQ(hex(encode_payload(d).value()), hex(want));
}

}  // namespace
}  // namespace ostrem_core::signed_doc
