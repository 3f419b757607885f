/*
 * Checks the PE layout, the digests and the directory walk, first on small images built in memory
 * and then against outside tools. The expected Authenticode values come from `authenticode_input`,
 * which writes the digest input out byte by byte and hashes it in one call, so they do not depend
 * on the chunk arithmetic of `Pass`. Images linked and signed on the spot, and signed files from a
 * Debian package, compare the same digests with what osslsigncode and openssl report; these tests
 * skip when a tool or file is absent. The walk tests build a small tree with copies, links and a
 * FIFO, and use inotify to see which files were opened.
 */
#include "ident/authenticode.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/crypto.hpp"
#include "ident/osslsigncode_testing.hpp"
#include "ident/testing.hpp"
#include "platform/fd.hpp"
#include "platform/hex.hpp"

namespace ostrem_ident::authenticode {
namespace {

using namespace ostrem_ident::testing;
using ostrem_platform::hex_encode;
using ostrem_platform::UniqueFd;

// The osslsigncode output is compared as upper-case text, while `hex_encode` output is raised
// here. The cast to unsigned char is needed because toupper is undefined for negative values.
std::string upper_hex(std::span<const uint8_t> b) {
  std::string s = hex_encode(b);
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Passes an open error on as a result, so a test can assert on it; `digests` gets a fresh
// descriptor that stands at offset 0, where its head read has to begin.
Result<FileDigests> digests_of_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(ostrem_platform::Error::last_os());
  return digests(fd.get());
}

// Goes through a real file because `digests` needs a descriptor it can seek. A failure here ends
// the test program, so it suits only content that must be readable.
FileDigests digests_of(const Bytes& bytes) {
  TempDir dir;
  write_file(dir / "f", bytes);
  auto d = digests_of_file(dir / "f");
  OSTREM_CHECK(d.has_value());
  return *d;
}

// The digest input written out in full: the bytes outside `excluded`, then `pad` zero bytes.
Bytes authenticode_input(const Bytes& file, const std::vector<Range>& excluded, size_t pad) {
  Bytes out;
  for (size_t i = 0; i < file.size(); ++i) {
    // Tests each byte against every range, so neither the order of the ranges nor an overlap
    // affects the result, unlike in the code under test.
    bool skip = false;
    for (const Range& r : excluded) skip = skip || (i >= r.begin && i < r.end);
    if (!skip) out.push_back(file[i]);
  }
  out.insert(out.end(), pad, 0);
  return out;
}

std::array<uint8_t, 20> sha1_of(const Bytes& b) {
  std::array<uint8_t, 20> out{};
  unsigned len = 0;
  EVP_Digest(b.data(), b.size(), out.data(), &len, EVP_sha1(), nullptr);
  return out;
}

const size_t E = 0x80;  // PE header offset of minimal_pe

// ---- Header recognition: damaged and edge-case headers ----

TEST(PeLayout, HeaderTable) {
  const Bytes plus = minimal_pe(true);
  const Bytes pe32 = minimal_pe(false);
  // The directory table starts 16 bytes later in PE32+ than in PE32: 264 against 248 with E = 128.
  // The security entry is the fifth entry of 8 bytes, hence the + 32 in the expected ranges.
  const size_t dirs_plus = E + 136;
  const size_t dirs_32 = E + 120;
  struct Case {
    std::string name;
    Bytes bytes;
    std::optional<PeLayout> want;
  };
  // Takes the image by value, so each case changes a copy and `plus` and `pe32` stay intact for
  // the next one.
  auto edit = [](Bytes b, auto f) {
    f(b);
    return b;
  };
  const Range checksum{E + 88, E + 92};
  // The cut cases sit one step short of a bound: E + 25 bytes miss the end of the magic by one,
  // and dirs_plus + 39 bytes miss the end of the security entry by one. Adding that last byte
  // gives a layout again, but without page hashes, because SizeOfHeaders 0x200 (512) then exceeds
  // the 304-byte head.
  const std::vector<Case> cases = {
      {"PE32+, no certificate table", plus,
       PeLayout{{checksum, {dirs_plus + 32, dirs_plus + 40}}, false, 0x200}},
      {"PE32, no certificate table", pe32,
       PeLayout{{checksum, {dirs_32 + 32, dirs_32 + 40}}, false, 0x200}},
      {"too short for a DOS header", Bytes(plus.begin(), plus.begin() + 63), std::nullopt},
      {"no MZ", edit(plus, [](Bytes& b) { b[1] = 'Y'; }), std::nullopt},
      {"PE offset past the end (no 32-bit wrap)",
       edit(plus, [](Bytes& b) { put32(b, 0x3C, 0xFFFFFFFE); }), std::nullopt},
      {"PE offset just inside, signature cut",
       edit(plus, [](Bytes& b) { put32(b, 0x3C, static_cast<uint32_t>(b.size() - 2)); }),
       std::nullopt},
      {"bad signature", edit(plus, [](Bytes& b) { b[E + 2] = 1; }), std::nullopt},
      {"truncated before the magic (e + 26 > H)", Bytes(plus.begin(), plus.begin() + E + 25),
       std::nullopt},
      {"unknown magic", edit(plus, [](Bytes& b) { put16(b, E + 24, 0x107); }), std::nullopt},
      {"count field cut", Bytes(plus.begin(), plus.begin() + E + 134), std::nullopt},
      {"count 4: checksum only", edit(plus, [](Bytes& b) { put32(b, E + 132, 4); }),
       PeLayout{{checksum}, false, 0x200}},
      {"count 0 on PE32: checksum only", edit(pe32, [](Bytes& b) { put32(b, E + 116, 0); }),
       PeLayout{{checksum}, false, 0x200}},
      {"count 5 but directory table cut (d + 40 > H)",
       Bytes(plus.begin(), plus.begin() + dirs_plus + 39), std::nullopt},
      {"16 directories, head cut after the security entry",
       Bytes(plus.begin(), plus.begin() + dirs_plus + 40),
       PeLayout{{checksum, {dirs_plus + 32, dirs_plus + 40}}, false, std::nullopt}},
      {"SizeOfHeaders 1024", edit(plus, [](Bytes& b) { put32(b, E + 84, 1024); }),
       PeLayout{{checksum, {dirs_plus + 32, dirs_plus + 40}}, false, 1024}},
      {"SizeOfHeaders 4096 beyond the head", edit(plus, [](Bytes& b) { put32(b, E + 84, 4096); }),
       PeLayout{{checksum, {dirs_plus + 32, dirs_plus + 40}}, false, std::nullopt}},
      {"SizeOfHeaders 8192", edit(plus, [](Bytes& b) { put32(b, E + 84, 8192); }),
       PeLayout{{checksum, {dirs_plus + 32, dirs_plus + 40}}, false, std::nullopt}},
      {"certificate table inside", with_table(plus, cert_entry(2, {1, 2, 3})),
       PeLayout{{checksum, {dirs_plus + 32, dirs_plus + 40}, {0x400, 0x400 + 16}}, true, 0x200}},
      {"zero-size security entry",
       edit(with_table(plus, cert_entry(2, {1})), [&](Bytes& b) { put32(b, dirs_plus + 36, 0); }),
       PeLayout{{checksum, {dirs_plus + 32, dirs_plus + 40}}, false, 0x200}},
      {"table past the end",
       edit(with_table(plus, cert_entry(2, {1})),
            [&](Bytes& b) { put32(b, dirs_plus + 36, 0x100); }),
       PeLayout{{checksum, {dirs_plus + 32, dirs_plus + 40}}, false, 0x200}},
      {"table size wraps 32 bits",
       edit(plus,
            [&](Bytes& b) {
              // In 32 bits the sum would wrap to 0x200 and look as if it lay inside the file; in
              // 64 bits it is 0x100000200, far past the end, so no table range is expected.
              put32(b, dirs_plus + 32, 0x300);
              put32(b, dirs_plus + 36, 0xFFFFFF00);
            }),
       PeLayout{{checksum, {dirs_plus + 32, dirs_plus + 40}}, false, 0x200}},
      {"table inside the directory table",
       edit(plus,
            [&](Bytes& b) {
              // Begins at 303, one byte before the security entry ends at 304. With size 8 it
              // would end well inside the file, so only the lower bound on the table offset turns
              // it down.
              put32(b, dirs_plus + 32, static_cast<uint32_t>(dirs_plus + 39));
              put32(b, dirs_plus + 36, 8);
            }),
       PeLayout{{checksum, {dirs_plus + 32, dirs_plus + 40}}, false, 0x200}},
  };
  for (const auto& c : cases) {
    // Cuts the head the way `digests` does, while the second argument stays the full length, since
    // a table may lie beyond the head.
    const size_t h = std::min(c.bytes.size(), HEAD_BYTES);
    EXPECT_EQ(pe_layout({c.bytes.data(), h}, c.bytes.size()), c.want) << c.name;
    // The whole file path gives the same answer and never fails.
    auto d = digests_of(c.bytes);
    EXPECT_EQ(d.authenticode.has_value(), c.want.has_value()) << c.name;
    EXPECT_EQ(d.sha256, *ostrem_core::sha256(std::span<const uint8_t>(c.bytes))) << c.name;
  }
}

// ---- The digests of one file against the input written out in full ----

TEST(Digests, PaddingOnlyWithoutAnExcludedTable) {
  struct Case {
    std::string name;
    Bytes file;
    size_t pad;
  };
  // 1001 leaves a remainder of 1 when divided by 8, which calls for 7 zero bytes.
  Bytes odd = minimal_pe();
  odd.resize(1001, 0xEE);
  // The unpadded entry has 8 + 3 = 11 bytes, so the file is 1035 long and 1035 % 8 = 3. Once the
  // size field is zeroed the table counts as ordinary data: its 11 bytes are hashed and 5 zeros
  // follow.
  Bytes zero_entry = with_table(minimal_pe(), cert_entry(2, {9, 9, 9}, false));
  put32(zero_entry, security_dir(zero_entry) + 4, 0);
  Bytes signed_odd = with_table(minimal_pe(), cert_entry(2, {1, 2, 3}, false));
  // With a length that is a multiple of 8 the last case would pass whether or not padding was
  // skipped.
  ASSERT_NE(signed_odd.size() % 8, 0u);
  const std::vector<Case> cases = {
      {"1001 bytes, no table: 7 zero bytes", odd, 7},
      {"1024 bytes, no table: none", minimal_pe(), 0},
      {"zero-size entry: padded", zero_entry, 5},
      {"table excluded, odd length: no padding", signed_odd, 0},
  };
  for (const auto& c : cases) {
    // The ranges come from the code under test here; their correctness is the concern of the
    // header table test above, and this one checks what is hashed around them.
    const auto layout = pe_layout(c.file, c.file.size());
    ASSERT_TRUE(layout) << c.name;
    const Bytes input = authenticode_input(c.file, layout->excluded, c.pad);
    auto d = digests_of(c.file);
    ASSERT_TRUE(d.authenticode) << c.name;
    EXPECT_EQ(d.authenticode->sha256, *ostrem_core::sha256(std::span<const uint8_t>(input)))
        << c.name;
    EXPECT_EQ(d.authenticode->sha1, sha1_of(input)) << c.name;
  }
}

TEST(Digests, SignedTableIsIgnored) {
  // At 1024 bytes the unsigned image needs no padding. That matters for the comparison with
  // `plain`, since a signed image gets none and an unsigned one of another length would end in
  // extra zeros.
  const Bytes plain = minimal_pe();
  const Bytes a = with_table(plain, cert_entry(2, {1, 2, 3}));
  Bytes b = with_table(plain, cert_entry(2, Bytes(100, 0x55)));
  put32(b, E + 88, 0x12345678);  // a checksum of its own
  const auto da = digests_of(a).authenticode;
  const auto db = digests_of(b).authenticode;
  const auto dp = digests_of(plain).authenticode;
  ASSERT_TRUE(da && db && dp);
  EXPECT_EQ(da->sha256, db->sha256);
  EXPECT_EQ(da->sha1, db->sha1);
  // The unsigned file (a multiple of 8 long, security entry zero) has the same digest.
  EXPECT_EQ(da->sha256, dp->sha256);
  // The whole record is equal, page hashes included, because these also leave out the checksum and
  // the security entry, the only header bytes in which the files differ.
  EXPECT_EQ(*da, *dp);
}

TEST(Digests, PageHashesCoverTheHeadersOnly) {
  Bytes pe = minimal_pe();
  // Raises the header size from 512 to 1024, so the page hash takes in bytes past the original
  // headers. The input is 1024 - 12 = 1012 file bytes plus 3072 zeros, 4084 in all.
  put32(pe, E + 84, 1024);
  auto d = digests_of(pe);
  ASSERT_TRUE(d.authenticode && d.authenticode->page_hashes);
  // [0, 1024) without the checksum and the security entry, then 3072 zero bytes.
  const size_t dir = security_dir(pe);
  Bytes input = authenticode_input(Bytes(pe.begin(), pe.begin() + 1024),
                                   {{E + 88, E + 92}, {dir, dir + 8}}, 3072);
  EXPECT_EQ(d.authenticode->page_sha256, *ostrem_core::sha256(std::span<const uint8_t>(input)));
  EXPECT_EQ(d.authenticode->page_sha1, sha1_of(input));

  // Above the 4096 limit the file is still a PE with full digests, but `page_hashes` returns early
  // and the page fields keep their initial zeros.
  put32(pe, E + 84, 8192);
  d = digests_of(pe);
  ASSERT_TRUE(d.authenticode);
  EXPECT_FALSE(d.authenticode->page_hashes);
  EXPECT_EQ(d.authenticode->page_sha256, Digest32{});
}

// Excluded ranges that cross 64 KiB read boundaries, and any chunking of the stream.
TEST(Digests, RangesAcrossReadBoundaries) {
  Bytes pe = minimal_pe();
  pe.resize(HEAD_BYTES - 3, 0);
  // A changing pattern instead of zeros, so that a cut shifted by a byte alters the digest.
  for (size_t i = 0x400; i < pe.size(); ++i) pe[i] = static_cast<uint8_t>(i * 7);
  // A certificate table from 3 bytes before the first boundary to past the second.
  Bytes table = cert_entry(2, Bytes(HEAD_BYTES + 20, 0x5A), false);
  Bytes file = pe;
  file.insert(file.end(), table.begin(), table.end());
  const size_t dir = security_dir(file);
  put32(file, dir, static_cast<uint32_t>(pe.size()));
  put32(file, dir + 4, static_cast<uint32_t>(table.size()));
  for (int i = 0; i < 11; ++i) file.push_back(static_cast<uint8_t>(i));  // data after the table

  const auto layout = pe_layout({file.data(), HEAD_BYTES}, file.size());
  ASSERT_TRUE(layout && layout->table_excluded);
  // No padding although the file's 131108 bytes are not a multiple of 8: the excluded table
  // switches it off.
  const Bytes input = authenticode_input(file, layout->excluded, 0);
  const auto want = *ostrem_core::sha256(std::span<const uint8_t>(input));

  auto d = digests_of(file);
  ASSERT_TRUE(d.authenticode);
  EXPECT_EQ(d.authenticode->sha256, want);
  EXPECT_EQ(d.authenticode->sha1, sha1_of(input));
  EXPECT_EQ(d.sha256, *ostrem_core::sha256(std::span<const uint8_t>(file)));

  // One byte per feed puts a chunk edge at each range bound, 7 never lines up with the 8-byte
  // fields, and 65537 is one more than the read size of `digests`. All must give the digests of
  // the normal path.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{65537}}) {
    Pass pass(layout);
    for (size_t at = 0; at < file.size(); at += chunk)
      pass.feed({file.data() + at, std::min(chunk, file.size() - at)});
    Authenticode out;
    EXPECT_EQ(pass.finish(out), d.sha256) << chunk;
    EXPECT_EQ(out.sha256, want) << chunk;
  }
}

TEST(Digests, NotAPeOnlyPlainHash) {
  auto d = digests_of(text_bytes("#!/bin/sh\necho hi\n"));
  EXPECT_FALSE(d.authenticode);
  EXPECT_EQ(d.sha256, *ostrem_core::sha256(std::string_view("#!/bin/sh\necho hi\n")));
  // An empty file has an empty head and feeds no chunk at all; the result is the SHA-256 of no
  // input, not an error.
  auto empty = digests_of(Bytes{});
  EXPECT_FALSE(empty.authenticode);
  EXPECT_EQ(empty.sha256, *ostrem_core::sha256(std::string_view("")));
}

// A directory can be opened for reading, but read() on it fails with EISDIR. The error therefore
// arises in the head read, before any seek or hashing, and must come out with its code unchanged.
TEST(Digests, ReadErrorIsTheResult) {
  TempDir dir;
  ::mkdir((dir / "d").c_str(), 0755);
  UniqueFd fd(::open((dir / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  auto d = digests(fd.get());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().os_code(), EISDIR);
}

// ---- Outside checks: images linked by lld-link and signed by osslsigncode ----

bool have(const std::string& program) {
  return sh("command -v " + program + " >/dev/null 2>&1").code == 0;
}

// Builds one 64-bit and one 32-bit image for each test, so that both header forms, PE32+ and PE32,
// are checked by tools that share no code with this module. GTEST_SKIP in SetUp also keeps the
// test body from running, so a missing tool does not count as a failure.
class Osslsigncode : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"clang-16", "lld-link", "osslsigncode", "openssl"})
      if (!have(tool)) GTEST_SKIP() << tool << " is not installed (tools/setup installs it)";
    // A function without any library call, so that it links with /nodefaultlib and `start` as the
    // entry point.
    write_file(dir_ / "t.c", std::string("int start(void) { return 42; }\n"));
    for (const auto& [name, target, machine] :
         {std::tuple{"f64.exe", "x86_64-pc-windows-msvc", "x64"},
          std::tuple{"f32.exe", "i686-pc-windows-msvc", "x86"}}) {
      const std::string obj = dir_ / (std::string(name) + ".obj");
      ASSERT_EQ(
          sh("clang-16 --target=" + std::string(target) + " -c '" + dir_ / "t.c" + "' -o '" + obj +
             "' && lld-link /nodefaultlib /entry:start " +
             "/subsystem:console /machine:" + machine + " /out:'" + dir_ / name + "' '" + obj + "'")
              .code,
          0);
    }
    // The signing commands read c.pem and k.pem from this directory, so the signer has to be in
    // place before a test body runs.
    ASSERT_TRUE(throwaway_signer(dir_));
  }

  TempDir dir_;
};

TEST_F(Osslsigncode, DigestsOfSignedAndUnsignedFiles) {
  for (const std::string image : {"f64.exe", "f32.exe"}) {
    const std::string f = dir_ / image;
    // Five characters are needed to tell the two apart: "PE32" alone is a prefix of both.
    EXPECT_EQ(sh("file -b '" + f + "'").out.substr(0, 5), image == "f64.exe" ? "PE32+" : "PE32 ");
    // Unsigned, also at lengths that need 3 and 5 zero bytes of padding.
    for (size_t extra : {0, 3, 5}) {
      const std::string g = dir_ / ("g" + std::to_string(extra) + image);
      Bytes bytes = read_file(f);
      // The appended bytes are not zero, so they count as file content and cannot be mistaken for
      // the padding that follows them.
      bytes.insert(bytes.end(), extra, 0xA5);
      write_file(g, bytes);
      auto ours = digests_of_file(g);
      ASSERT_TRUE(ours && ours->authenticode) << g;
      const Authenticode& a = *ours->authenticode;
      EXPECT_TRUE(a.page_hashes) << g;
      const auto sha256 = osslsigncode_digests(g, "sha256", dir_);
      ASSERT_TRUE(sha256) << g << ": " << sha256.error();
      EXPECT_EQ(upper_hex(a.sha256), sha256->digest) << g;
      EXPECT_EQ(upper_hex(a.page_sha256), sha256->page_hash) << g;
      const auto sha1 = osslsigncode_digests(g, "sha1", dir_);
      ASSERT_TRUE(sha1) << g << ": " << sha1.error();
      EXPECT_EQ(upper_hex(a.sha1), sha1->digest) << g;
      EXPECT_EQ(upper_hex(a.page_sha1), sha1->page_hash) << g;
    }
    auto unsigned_digests = digests_of_file(f);
    ASSERT_TRUE(unsigned_digests && unsigned_digests->authenticode);
    const Authenticode& plain = *unsigned_digests->authenticode;

    struct Signing {
      std::string hash;
      bool page_hashes;
    };
    // Covers both digest algorithms, and SHA-256 once more without -ph, since page hashes in the
    // signature must not change the file digest.
    for (const Signing& s :
         {Signing{"sha256", true}, Signing{"sha1", true}, Signing{"sha256", false}}) {
      const std::string out = dir_ / ("s-" + s.hash + image);
      ::unlink(out.c_str());
      // Runs inside the directory because the certificate and key are given by relative names; the
      // image paths are passed in full.
      ASSERT_EQ(
          sh("cd '" + dir_.path() + "' && osslsigncode sign -certs c.pem -key k.pem -h " + s.hash +
             (s.page_hashes ? " -ph" : "") + " -in '" + f + "' -out '" + out + "' >/dev/null")
              .code,
          0);
      const std::string verified =
          sh("cd '" + dir_.path() + "' && osslsigncode verify -CAfile c.pem -in '" + out + "' 2>&1")
              .out;
      auto ours = digests_of_file(out);
      ASSERT_TRUE(ours && ours->authenticode) << out;
      const Authenticode& a = *ours->authenticode;
      const bool sha256 = s.hash == "sha256";
      const std::string digest = field_hex(verified, "Calculated message digest");
      // If the tool's wording changed, both fields could come back empty and compare equal; this
      // stops the test first.
      ASSERT_FALSE(digest.empty()) << verified;
      // One digest is what the tool computes from the file, the other what the signature holds.
      // Their agreement shows that the value compared with ours belongs to an intact signature.
      EXPECT_EQ(digest, field_hex(verified, "Current message digest")) << verified;
      EXPECT_EQ(sha256 ? upper_hex(a.sha256) : upper_hex(a.sha1), digest) << out;
      // The signed file and the unsigned one have the same Authenticode digests.
      EXPECT_EQ(a.sha256, plain.sha256) << out;
      EXPECT_EQ(a.sha1, plain.sha1) << out;
      if (s.page_hashes) {
        // The first entry: offset 0 (8 hex digits), then the first page's hash; the tool shows
        // only the first 32 bytes of the table.
        const std::string page = field_hex(verified, "Calculated page hash", 8);
        const std::string ours_hex = sha256 ? upper_hex(a.page_sha256) : upper_hex(a.page_sha1);
        // 32 shown bytes are 64 hex digits, less 8 for the offset leaves 56. So 56 of the 64
        // digits of a SHA-256 can be compared, and all 40 of a SHA-1, where the min() keeps the
        // following table entry out. Fewer than 40 would mean that the output was not understood.
        ASSERT_GE(page.size(), 40u) << verified;
        EXPECT_EQ(ours_hex.substr(0, std::min(page.size(), ours_hex.size())),
                  page.substr(0, std::min(page.size(), ours_hex.size())))
            << out;
        EXPECT_EQ(a.page_sha256, plain.page_sha256);
        EXPECT_EQ(a.page_sha1, plain.page_sha1);
      }
    }
  }
}

// The Authenticode digest that the PKCS #7 entry at `at` of `image` carries: the first
// 32-byte OCTET STRING of its SpcIndirectDataContent, as `openssl asn1parse` shows it.
std::string carried_digest(const Bytes& image, size_t at, const TempDir& dir) {
  // An entry starts with its own length, which counts the 8 header bytes, so the PKCS #7 data is
  // [at + 8, at + len). The caller makes sure that len is at least 8 and that the entry ends
  // inside the table.
  const size_t len = get32(image, at);
  write_file(dir / "entry.p7", Bytes(image.begin() + at + 8, image.begin() + at + len));
  const std::string parsed = sh("openssl asn1parse -inform DER -in '" + dir / "entry.p7" + "'").out;
  size_t from = parsed.find("1.3.6.1.4.1.311.2.1.4");
  // An empty string never equals a 64-digit digest, so a structure that is not found fails the
  // caller's comparison and is not passed over.
  if (from == std::string::npos) return "";
  from = parsed.find("l=  32 prim: OCTET STRING", from);
  if (from == std::string::npos) return "";
  return field_hex(parsed.substr(from), "[HEX DUMP]");
}

// A real signed PE from Debian: our Authenticode SHA-256 is the digest that each of its
// signatures carries.
TEST(RealSigned, ShimSignedDigestMatchesItsSignatures) {
  if (!have("openssl")) GTEST_SKIP() << "openssl is not installed";
  TempDir dir;
  const auto files = shim_signed_files(dir);
  if (!files) GTEST_SKIP() << SHIM_SIGNED_SKIP;
  int signatures = 0;
  for (const std::string& f : *files) {
    auto ours = digests_of_file(f);
    ASSERT_TRUE(ours && ours->authenticode) << f;
    const Bytes image = read_file(f);
    const size_t dir_at = security_dir(image);
    const size_t va = get32(image, dir_at);
    const size_t end = va + get32(image, dir_at + 4);
    ASSERT_LE(end, image.size()) << f;
    // Entries start at multiples of 8 from the table's start, so a length of 1035 moves on by
    // 1040. A length below 8 ends the loop; without that test a zero length would never advance.
    for (size_t at = va; at + 8 <= end && get32(image, at) >= 8;
         at += (get32(image, at) + 7) / 8 * 8) {
      ASSERT_LE(at + get32(image, at), end) << f;
      // Type 2 marks PKCS #7 signed data; other entry types carry nothing that `carried_digest`
      // can read.
      if (image[at + 6] != 2) continue;
      ++signatures;
      EXPECT_EQ(upper_hex(ours->authenticode->sha256), carried_digest(image, at, dir)) << f;
    }
  }
  // Without this, files in which no signature was recognised would let the test pass with nothing
  // compared.
  EXPECT_GT(signatures, 0);
}

// ---- The walk ----

// Counts the files opened under a directory while it is watched.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_.get(), dir.c_str(), IN_OPEN);
  }
  // Names of the files opened so far (not the directory itself).
  std::vector<std::string> opened() {
    std::vector<std::string> names;
    alignas(inotify_event) char buf[4096];
    // The descriptor is non-blocking, so read() fails once the queue is empty and the loop ends.
    // Reading uses events up: a second call reports only later opens.
    for (ssize_t n; (n = ::read(fd_.get(), buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        // An event for the watched directory itself has no name (len 0), and opening a
        // subdirectory sets IN_ISDIR. The watch does not reach into subdirectories, so files in
        // `tree/sub` are not reported.
        if (ev->len && !(ev->mask & IN_ISDIR)) names.emplace_back(ev->name);
        // Records vary in size: `len` counts the name with its NUL padding, so the next record
        // starts right after it.
        p += sizeof(inotify_event) + ev->len;
      }
    }
    return names;
  }

 private:
  UniqueFd fd_;
};

// The tree holds three regular files (two copies of one PE and a script), a link to b.dll and a
// FIFO. The real b.dll lies outside it, so finding its hash from `tree` alone would prove that a
// link was followed.
class Walk : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir_ / "tree").c_str(), 0755);
    ::mkdir((dir_ / "tree/sub").c_str(), 0755);
    pe_a_ = minimal_pe(true);
    pe_b_ = minimal_pe(false);
    write_file(dir_ / "tree/sub/a.exe", pe_a_);
    write_file(dir_ / "tree/a-copy.exe", pe_a_);
    write_file(dir_ / "b.dll", pe_b_);
    write_file(dir_ / "tree/script.sh", script_);
    ::symlink((dir_ / "tree").c_str(), (dir_ / "tree-link").c_str());
    ::symlink((dir_ / "b.dll").c_str(), (dir_ / "tree/b-link.dll").c_str());
    ::mkfifo((dir_ / "tree/fifo").c_str(), 0644);
  }
  Digest32 hash(const Bytes& b) { return *ostrem_core::sha256(std::span<const uint8_t>(b)); }
  Digest32 hash(const std::string& s) { return *ostrem_core::sha256(std::string_view(s)); }
  // For PE images only: it dereferences the optional record without a test.
  Authenticode record(const Bytes& b) { return *digests_of(b).authenticode; }

  TempDir dir_;
  Bytes pe_a_, pe_b_;
  std::string script_ = "#!/bin/sh\nexit 0\n";
};

TEST_F(Walk, ResolvesPeFilesOnly) {
  // The script's hash can never be resolved, so the walk cannot stop early and must pass every
  // entry, the FIFO and the missing path included.
  const std::set<Digest32> wanted = {hash(pe_a_), hash(pe_b_), hash(script_)};
  auto map = resolve({dir_ / "tree", dir_ / "b.dll", dir_ / "missing"}, wanted);
  // Two copies of a.exe give one entry; the script is hashed but not stored; the FIFO does not
  // block the walk.
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(hash(pe_a_)), record(pe_a_));
  EXPECT_EQ(map.at(hash(pe_b_)), record(pe_b_));
  EXPECT_FALSE(map.contains(hash(script_)));
}

TEST_F(Walk, SymbolicLinksAreNeverFollowed) {
  const std::set<Digest32> wanted = {hash(pe_a_), hash(pe_b_)};
  // A search path that is a link to a directory, and a link inside a searched directory.
  EXPECT_TRUE(resolve({dir_ / "tree-link"}, wanted).empty());
  auto map = resolve({dir_ / "tree"}, wanted);
  // Only b.dll's content is missing: the one way to it from here is `b-link.dll`, which lstat
  // reports as a link and the walk drops.
  EXPECT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.contains(hash(pe_a_)));
}

TEST_F(Walk, StopsWhenResolvedOrOutOfBudget) {
  const std::set<Digest32> only_b = {hash(pe_b_)};
  {
    // The last search path is visited first; b.dll resolves everything, so nothing else opens.
    OpenWatch watch(dir_ / "tree");
    // The paths go onto a stack, so the last is taken first. One match equals the one wanted hash,
    // and the loop ends with `tree` still on the stack.
    auto map = resolve({dir_ / "tree", dir_ / "b.dll"}, only_b);
    EXPECT_EQ(map.size(), 1u);
    EXPECT_TRUE(watch.opened().empty());
  }
  {
    // With an empty wanted set nothing is opened at all.
    OpenWatch watch(dir_ / "tree");
    EXPECT_TRUE(resolve({dir_ / "tree"}, {}).empty());
    EXPECT_TRUE(watch.opened().empty());
  }
  {
    // A budget of one regular file: only b.dll (visited first) is opened.
    const std::set<Digest32> both = {hash(pe_a_), hash(pe_b_)};
    auto map = resolve({dir_ / "tree", dir_ / "b.dll"}, both, 1);
    // b.dll uses up the budget of 1, so the loop stops before `tree` is listed, though one hash is
    // still open.
    EXPECT_EQ(map.size(), 1u);
    EXPECT_TRUE(map.contains(hash(pe_b_)));
    // Directories, links and FIFOs take no budget: with budget 3 the tree's three regular
    // files are reached.
    map = resolve({dir_ / "tree"}, both, 3);
    // Both copies have the same hash and share one entry; b.dll's hash stays unresolved, as
    // nothing under `tree` but a link leads to it.
    EXPECT_EQ(map.size(), 1u);
    EXPECT_TRUE(map.contains(hash(pe_a_)));
  }
}

TEST_F(Walk, UnreadableEntriesAreSkipped) {
  // Permission bits do not stop root, so the chmod variant below would find everything and prove
  // nothing.
  if (::geteuid() == 0) {
    // Root reads everything; a path with a NUL byte and a missing path stand in.
    auto map = resolve({std::string("b.dll\0x", 7), dir_ / "nope", dir_ / "b.dll"}, {hash(pe_b_)});
    EXPECT_EQ(map.size(), 1u);
    return;
  }
  ::chmod((dir_ / "b.dll").c_str(), 0);
  ::chmod((dir_ / "tree/sub").c_str(), 0);
  // lstat still succeeds on both entries, so the failure comes later, when the file or directory
  // is opened. The copy in `tree` stays readable and must be found all the same.
  auto map = resolve({dir_ / "tree", dir_ / "b.dll"}, {hash(pe_a_), hash(pe_b_)});
  ::chmod((dir_ / "tree/sub").c_str(), 0755);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.contains(hash(pe_a_)));
}

}  // namespace
}  // namespace ostrem_ident::authenticode
