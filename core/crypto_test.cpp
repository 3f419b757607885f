#include "core/crypto.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>
#include <nlohmann/json.hpp>

#include "platform/hex.hpp"

namespace ostrem_core::crypto {
namespace {

using Kind = CoreError::Kind;

template <size_t N>
std::array<uint8_t, N> hx(std::string_view text) {
  auto v = ostrem_platform::hex_decode_array<N>(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(std::array<uint8_t, N>{});
}

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The result kind of verify_ed25519, or nothing on success.
std::optional<Kind> outcome(std::span<const uint8_t, 32> key, std::span<const uint8_t> msg,
                            std::span<const uint8_t, 64> sig) {
  auto r = verify_ed25519(key, msg, sig);
  if (r) return std::nullopt;
  return r.error().kind;
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(ostrem_platform::hex_encode(*sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ostrem_platform::hex_encode(*sha256(std::string_view(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

Digest32 set_digest(const std::vector<std::string>& elements) {
  SetDigest d;
  for (const std::string& e : elements) d.add(e);
  auto out = d.finish();
  EXPECT_TRUE(out.has_value());
  return out.value_or(Digest32{});
}

// The digest of `elements` as anyone could make it from the elements alone: the set digest's
// construction (the sum of one SHA-256 per element over its length and bytes, then a SHA-256
// of the sum and the count) without its key.
Digest32 unkeyed_set_digest(const std::vector<std::string>& elements) {
  std::array<uint64_t, 4> sum{};
  for (const std::string& e : elements) {
    std::string framed;
    for (int i = 0; i < 8; ++i) framed.push_back(static_cast<char>(uint64_t(e.size()) >> (8 * i)));
    framed += e;
    const Digest32 term = sha256(framed).value_or(Digest32{});
    uint64_t carry = 0;
    for (size_t limb = 0; limb < 4; ++limb) {
      uint64_t v = 0;
      for (size_t i = 0; i < 8; ++i) v |= uint64_t(term[limb * 8 + i]) << (8 * i);
      const uint64_t partial = sum[limb] + v;
      const uint64_t total = partial + carry;
      carry = (partial < v || total < carry) ? 1 : 0;
      sum[limb] = total;
    }
  }
  uint8_t bytes[40];
  for (size_t limb = 0; limb < 4; ++limb)
    for (size_t i = 0; i < 8; ++i) bytes[limb * 8 + i] = static_cast<uint8_t>(sum[limb] >> (8 * i));
  for (size_t i = 0; i < 8; ++i) bytes[32 + i] = static_cast<uint8_t>(elements.size() >> (8 * i));
  return sha256(std::span<const uint8_t>(bytes, sizeof bytes)).value_or(Digest32{});
}

// A set digest does not depend on the order of its elements, counts an element added twice,
// and tells element boundaries apart.
TEST(SetDigest, OrderFreeAndCounted) {
  EXPECT_EQ(set_digest({"a", "b", "c"}), set_digest({"c", "a", "b"}));
  EXPECT_EQ(set_digest({}), set_digest({}));
  const std::vector<std::vector<std::string>> differ = {
      {}, {"a"}, {"a", "a"}, {"ab"}, {"a", "b"}, {"a", "b", "b"}, {"b", "b"}, {""}, {"", ""},
  };
  for (size_t i = 0; i < differ.size(); ++i)
    for (size_t j = i + 1; j < differ.size(); ++j)
      EXPECT_NE(set_digest(differ[i]), set_digest(differ[j])) << i << " " << j;
}

// The terms are keyed with a secret drawn for the process, so no one outside it can compute an
// element's term, and so no one can choose changes (names, contents, metadata) whose terms
// cancel in the sum: with unkeyed terms every digest is known from the elements alone, and
// changes that keep it are a search over known numbers away.
TEST(SetDigest, TermsAreKeyed) {
  const std::vector<std::vector<std::string>> sets = {
      {"a"},
      {"a", "b"},
      {"a", "a"},
      {""},
      {"/srv/h1/events.log.1", "/srv/h1/events.log", "/srv/h1/trust"},
  };
  for (const auto& set : sets) {
    const std::string keyed = ostrem_platform::hex_encode(set_digest(set));
    EXPECT_NE(keyed, ostrem_platform::hex_encode(unkeyed_set_digest(set)))
        << set.size() << " element(s), first " << set[0];
    EXPECT_EQ(ostrem_platform::hex_encode(set_digest(set)), keyed)
        << "the key stays for the process";
  }
}

// RFC 8032 section 7.1, tests 1 to 3 and SHA(abc).
TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    std::string key, msg_hex, sig;
  };
  const Case cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
       "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
       "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
       "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3"
       "feebbd454d4423643ce80e2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c6"
       "6431e0303dca179c138ac17ad9bef1177331a704"},
  };
  for (const auto& c : cases) {
    auto key = hx<32>(c.key);
    auto msg = ostrem_platform::hex_decode(c.msg_hex).value();
    auto sig = hx<64>(c.sig);
    EXPECT_EQ(outcome(key, msg, sig), std::nullopt) << c.key;
    EXPECT_EQ(point_decodes(key), true);
    // Any single flipped bit of message or signature is refused.
    if (!msg.empty()) {
      auto bad = msg;
      bad.back() ^= 0x01;
      EXPECT_EQ(outcome(key, bad, sig), Kind::BadSignature) << c.key;
    }
    for (size_t bit : {0u, 100u, 255u, 256u, 300u, 511u}) {
      auto bad = sig;
      bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      EXPECT_EQ(outcome(key, msg, bad), Kind::BadSignature) << c.key << " bit " << bit;
    }
  }
}

// The outside collection of edge cases: a case verifies exactly when it carries none of the
// refusing flags; non-canonical keys are refused too (our choice).
TEST(Ed25519, EdgeCaseVectors) {
  std::ifstream in(std::string(OSTREM_VECTORS_DIR) + "/ed25519/ed25519vectors.json");
  ASSERT_TRUE(in) << "missing " << OSTREM_VECTORS_DIR;
  const auto doc = nlohmann::json::parse(in);
  ASSERT_EQ(doc.size(), 914u);
  const std::set<std::string> refusing = {"low_order_A",       "low_order_R", "non_canonical_R",
                                          "low_order_residue", "reencoded_k", "non_canonical_A"};
  size_t accepted = 0;
  for (const auto& c : doc) {
    bool expect_ok = true;
    if (c["flags"].is_array()) {
      for (const auto& f : c["flags"])
        expect_ok = expect_ok && !refusing.contains(f.get<std::string>());
    }
    auto key = hx<32>(c["key"].get<std::string>());
    auto sig = hx<64>(c["sig"].get<std::string>());
    auto msg = bytes_of(c["msg"].get<std::string>());
    auto got = outcome(key, msg, sig);
    EXPECT_EQ(!got.has_value(), expect_ok) << "case " << c["number"];
    if (got) {
      EXPECT_EQ(*got, point_decodes(key) == true ? Kind::BadSignature : Kind::UnknownKey);
    } else {
      ++accepted;
    }
  }
  EXPECT_EQ(accepted, 43u);
}

TEST(Ed25519, PointDecoding) {
  struct Case {
    const char* what;
    std::string key;
    bool decodes;
  };
  const std::string zeros62(62, '0');
  const Case cases[] = {
      {"neutral point", "01" + zeros62, true},
      {"neutral with sign bit", "01" + std::string(60, '0') + "80", false},
      {"y = p - 1, order 2", "ec" + std::string(60, 'f') + "7f", true},
      {"y = p - 1 with sign bit", "ec" + std::string(60, 'f') + "ff", false},
      {"y = 0, order 4", "00" + zeros62, true},
      {"y = p, not reduced", "ed" + std::string(60, 'f') + "7f", false},
      {"y = p + 1, not reduced", "ee" + std::string(60, 'f') + "7f", false},
      {"y = 2 has no x", "02" + zeros62, false},
      {"all ones", std::string(64, 'f'), false},
      {"base point", "5866666666666666666666666666666666666666666666666666666666666666", true},
      {"RFC key", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(point_decodes(hx<32>(c.key)), std::optional(c.decodes)) << c.what;
}

// Cross-check of the point test against RFC 8032's decoding written in Python, over random
// encodings (about half decode) with random sign bits.
TEST(Ed25519, PointDecodingMatchesReference) {
  const char* script = R"PY(
import sys
p = 2**255 - 19
d = (-121665 * pow(121666, p - 2, p)) % p
for line in sys.stdin:
    b = bytes.fromhex(line.strip())
    y = int.from_bytes(b, "little")
    sign = y >> 255
    y &= (1 << 255) - 1
    ok = y < p
    if ok:
        x2 = (y * y - 1) * pow(d * y * y + 1, p - 2, p) % p
        if x2 == 0:
            ok = sign == 0
        else:
            x = pow(x2, (p + 3) // 8, p)
            if (x * x - x2) % p != 0:
                x = x * pow(2, (p - 1) // 4, p) % p
            ok = (x * x - x2) % p == 0
    print(1 if ok else 0)
)PY";
  std::mt19937_64 rng(20240611);
  std::vector<std::array<uint8_t, 32>> keys(400);
  for (auto& k : keys) {
    for (auto& b : k) b = static_cast<uint8_t>(rng());
  }
  keys[0].fill(0xff);  // above p
  keys[1].fill(0);
  char dir[] = "/tmp/ostrem-crypto-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string in_path = std::string(dir) + "/keys", py_path = std::string(dir) + "/ref.py";
  {
    std::ofstream py(py_path);
    py << script;
    std::ofstream out(in_path);
    for (const auto& k : keys) out << ostrem_platform::hex_encode(k) << "\n";
  }
  const std::string cmd = "/usr/bin/python3 " + py_path + " < " + in_path;
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ASSERT_EQ(pclose(pipe), 0);
  std::istringstream lines(out);
  size_t i = 0, decoded = 0;
  for (std::string line; std::getline(lines, line); ++i) {
    ASSERT_LT(i, keys.size());
    EXPECT_EQ(point_decodes(keys[i]), std::optional(line == "1"))
        << ostrem_platform::hex_encode(keys[i]);
    decoded += line == "1";
  }
  EXPECT_EQ(i, keys.size());
  EXPECT_GT(decoded, 100u);
  EXPECT_LT(decoded, 300u);
  std::remove(in_path.c_str());
  std::remove(py_path.c_str());
  rmdir(dir);
}

TEST(Ed25519, StrictRules) {
  // A key with a valid RFC signature, then broken in the ways the strict rules refuse.
  auto key = hx<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = hx<64>(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b");
  const std::vector<uint8_t> empty;
  ASSERT_EQ(outcome(key, empty, sig), std::nullopt);

  // S + l satisfies the equation after reduction but is not canonical.
  const auto l = hx<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  auto big = sig;
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    unsigned s = big[32 + i] + l[i] + carry;
    big[32 + i] = static_cast<uint8_t>(s);
    carry = s >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_EQ(outcome(key, empty, big), Kind::BadSignature);
  // S = l exactly and S with its top bit set.
  auto s_is_l = sig;
  std::copy(l.begin(), l.end(), s_is_l.begin() + 32);
  EXPECT_EQ(outcome(key, empty, s_is_l), Kind::BadSignature);
  auto top = sig;
  top[63] |= 0x80;
  EXPECT_EQ(outcome(key, empty, top), Kind::BadSignature);

  // The neutral point as key is small order: a bad signature, not an unknown key.
  auto neutral = hx<32>("0100000000000000000000000000000000000000000000000000000000000000");
  EXPECT_EQ(outcome(neutral, empty, sig), Kind::BadSignature);
  // Key bytes that are no point.
  auto no_point = hx<32>("0200000000000000000000000000000000000000000000000000000000000000");
  EXPECT_EQ(outcome(no_point, empty, sig), Kind::UnknownKey);
  EXPECT_FALSE(ed25519_verifies(no_point, empty, sig));
}

}  // namespace
}  // namespace ostrem_core::crypto
