/*
 * Drives the publisher reader with byte strings whose right answer is known, and compares the name
 * that comes back. Most inputs are assembled from DER pieces by the shared test helpers, while
 * others are signed on the spot with command-line tools or taken from signed boot files. The
 * pieces nest: a certificate and a signer entry form a SignedData, which goes straight to the
 * reader or is placed in the certificate table of a small PE image. Several tests then write the
 * image to a temporary directory and run it through `identify` too, so the file route must agree
 * with the in-memory one.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "core/crypto.hpp"
#include "ident/der.hpp"
#include "ident/publisher.hpp"
#include "ident/testing.hpp"
#include "platform/hex.hpp"

using namespace ostrem_ident;
using namespace ostrem_ident::testing;

namespace {

using Publisher = std::optional<std::string>;

namespace der = ostrem_ident::der;

// Two relative names with one attribute each, the country as PrintableString (0x13) and the common
// name as UTF8String (0x0C). Names are matched on grouping, tags and bytes, so the matching test
// derives its near misses from exactly this shape.
const Bytes kIssuer =
    name({{{OID_C, 0x13, text_bytes("ZZ")}}, {{OID_CN, 0x0C, text_bytes("Test CA")}}});
// Content octets only, without tag and length. The reader compares serials as raw bytes, so the
// same number with an extra leading zero does not match.
const Bytes kSerial = {0x01, 0x23, 0x45};

Bytes subject_cn(const std::string& cn) { return simple_name(cn); }

// A SignedData whose only signer is named by issuer kIssuer and serial kSerial, with one
// certificate for it whose subject is `subject`.
Bytes good_signed_data(const Bytes& subject = subject_cn("Publisher One")) {
  // The certificate and the signer entry must share issuer and serial, or the lookup finds nothing
  // and each subject tried through this helper would read as no publisher.
  return signed_data(std::vector<Bytes>{certificate(kSerial, kIssuer, subject)},
                     {signer_info(kIssuer, kSerial)});
}

Publisher read_signed_data(const Bytes& b) { return pe::signer_of_signed_data(b); }
Publisher read_image(const Bytes& b) { return pe::signer_of_image(b); }

// The content octets of the element that `b` encodes.
Bytes content_of(const Bytes& b) {
  // Gives an empty result when `b` does not parse. The octets are copied out so that a test can
  // wrap them again behind a differently encoded length.
  auto t = der::parse_one(b);
  return t ? Bytes(t->value.begin(), t->value.end()) : Bytes{};
}

// Makes a certificate for `subject` with `openssl req` (string mask and subject text as
// given), signs `image` with it using osslsigncode and returns the signed file's bytes.
// `asn1` receives the `openssl asn1parse` listing of the certificate.
Bytes sign_image(const TempDir& dir, const Bytes& image, const std::string& mask,
                 const std::string& subject, std::string* asn1 = nullptr) {
  // The string mask decides which ASN.1 string type openssl picks for each subject value. The
  // `[dn]` section stays empty because the subject comes from `-subj`, but `req` still wants the
  // section to be named.
  write_file(dir / "req.cnf", "[req]\ndistinguished_name=dn\nstring_mask=" + mask + "\n[dn]\n");
  // The directory is reused from case to case, so the previous `out.exe` is removed next;
  // otherwise a failed signing could return the earlier case's file.
  write_file(dir / "in.exe", image);
  ::unlink((dir / "out.exe").c_str());
  // `-utf8` makes openssl read the subject as UTF-8, and `-nodes` leaves the key unencrypted so
  // that no passphrase is asked for. The subject sits inside single quotes in the shell command,
  // so it must not contain one itself.
  auto made = sh("cd '" + dir.path() +
                 "' && openssl req -config req.cnf -utf8 -x509 -newkey ec -pkeyopt "
                 "ec_paramgen_curve:prime256v1 -nodes -keyout key.pem -out cert.pem -days 30 "
                 "-subj '" +
                 subject +
                 "' 2>&1 && osslsigncode sign -certs cert.pem -key key.pem "
                 "-in in.exe -out out.exe 2>&1");
  // An EXPECT, since the ASSERT macros need a function that returns void. The caller stops on an
  // empty result instead.
  EXPECT_EQ(made.code, 0) << made.out;
  if (asn1) *asn1 = sh("openssl asn1parse -in '" + dir / "cert.pem" + "'").out;
  return read_file(dir / "out.exe");
}

// The content of the first type-2 entry of an image's certificate table and the number of
// type-2 entries (an independent, simpler walk than the one under test).
std::pair<Bytes, int> pkcs7_entries(const Bytes& pe) {
  // The directory entry holds the table's file offset and, four bytes later, its size. The end is
  // clamped to the file, as in the reader, so an overlong declared size does not lead past the
  // buffer.
  size_t dir = security_dir(pe);
  size_t off = get32(pe, dir), end = std::min<size_t>(off + get32(pe, dir + 4), pe.size());
  Bytes first;
  int count = 0;
  while (off + 8 <= end) {
    uint32_t len = get32(pe, off);
    // A length under 8 cannot cover the entry's own header, and a zero length at an aligned offset
    // would keep the walk in place for good.
    if (len < 8 || off + len > end) break;
    // The type is a little-endian 16-bit field at offset 6. Only the first match is copied, but
    // the walk goes on so that later ones are counted.
    if (pe[off + 6] == 2 && pe[off + 7] == 0) {
      if (count++ == 0) first.assign(pe.begin() + off + 8, pe.begin() + off + len);
    }
    // Entries start at multiples of 8: one of 20 bytes at 0x200 ends at 0x214, and the next starts
    // at 0x218.
    off = (off + len + 7) / 8 * 8;
  }
  return {first, count};
}

// The rest of the line after the first `label` at or after `from`.
std::string field_after(const std::string& text, size_t from, const std::string& label) {
  // An absent label gives an empty string, and so does a `from` of npos, which lets callers pass
  // on a failed search unchecked.
  size_t at = text.find(label, from);
  if (at == std::string::npos) return {};
  at += label.size();
  // On a last line without a newline, `find` gives npos; npos minus `at` is still at least the
  // remaining length, so the rest of the text is taken.
  return text.substr(at, text.find('\n', at) - at);
}

// The first CN value of a name printed as "C=.., O=.., CN=..": a ", " starts a new attribute
// only when a "KEY=" follows it.
std::string first_cn(const std::string& printed) {
  // For "O=Foo, Inc., CN=Bar" the pieces are "O=Foo", "Inc." and "CN=Bar". The second has no key,
  // so it is joined back on, leaving "O=Foo, Inc." and "CN=Bar".
  std::vector<std::string> parts;
  size_t pos = 0;
  for (;;) {
    size_t comma = printed.find(", ", pos);
    std::string part = printed.substr(pos, comma == std::string::npos ? comma : comma - pos);
    size_t eq = part.find('=');
    // A key is a nonempty run of letters, digits and dots right up to the first '='; the dots
    // admit numeric identifiers. In "a b=c" the space comes before the '=', so that piece
    // continues the previous value.
    bool key = eq != std::string::npos && eq > 0 &&
               part.find_first_not_of(
                   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.") == eq;
    // The first piece is stored even without a key, so `parts.back()` has something to refer to
    // afterwards.
    if (key || parts.empty())
      parts.push_back(part);
    else
      parts.back() += ", " + part;
    if (comma == std::string::npos) break;
    pos = comma + 2;
  }
  // The first CN in printed order is taken, matching the reader, which returns the first common
  // name it can decode.
  for (const auto& p : parts)
    if (p.starts_with("CN=")) return p.substr(3);
  return {};
}

}  // namespace

// The subjects cover a UTF-8 name, a printable one, a fallback and no usable name. Under the
// default mask the Greek capital forces a BMPString, which the reader does not decode, so the
// organization "Bmp Org" is expected instead.
TEST(PeSigner, SignedByOsslsigncodeInNameVariants) {
  struct Case {
    std::string mask;
    std::string subject;
    Publisher publisher;
    std::string cn_type;  // how the certificate really encodes it, per asn1parse
  } cases[] = {
      {"utf8only", "/O=Ünï Org/CN=Ünïcode Signer", "Ünïcode Signer",
       "UTF8STRING        :Ünïcode Signer"},
      {"default", "/C=ZZ/O=Plain Org/CN=Plain Signer", "Plain Signer",
       "PRINTABLESTRING   :Plain Signer"},
      {"default", "/O=Bmp Org/CN=Ωmega Signer", "Bmp Org", "BMPSTRING"},
      {"utf8only", "/OU=Unit Only/C=ZZ", std::nullopt, "UTF8STRING        :Unit Only"},
  };
  TempDir dir;
  // The two formats keep the directory count at different offsets, 132 bytes after the PE
  // signature for PE32+ and 116 for PE32, so each subject goes through both.
  for (bool plus : {true, false}) {
    for (const auto& c : cases) {
      std::string asn1;
      Bytes signed_pe = sign_image(dir, minimal_pe(plus), c.mask, c.subject, &asn1);
      ASSERT_FALSE(signed_pe.empty());
      // Confirms the premise of the case: had openssl chosen another string type, the expected
      // publisher could appear without the intended branch being run.
      EXPECT_NE(asn1.find(c.cn_type), std::string::npos) << asn1;
      EXPECT_EQ(read_image(signed_pe), c.publisher) << c.subject << (plus ? " PE32+" : " PE32");
      write_file(dir / "signed.exe", signed_pe);
      auto id = identify(dir / "signed.exe");
      ASSERT_TRUE(id) << id.error().one_line();
      EXPECT_EQ(id->kind, FileKind::Pe);
      EXPECT_EQ(id->publisher, c.publisher);
      // Reading the signer checks neither the signature nor a certificate chain, so even this
      // self-signed certificate yields a name, and the result has to stay marked as unverified.
      EXPECT_FALSE(id->publisher_verified);
      // This hash covers the whole file including the certificate table, unlike the Authenticode
      // digest, which leaves the table out.
      EXPECT_EQ(id->sha256, *ostrem_core::sha256(std::span<const uint8_t>(signed_pe)));
    }
  }
}

// Real Authenticode-signed PE32+ files: the publisher is the common name of the certificate
// that the first SignerInfo names, as `openssl pkcs7 -print` shows it.
TEST(PeSigner, RealSignedFilesFromShimSigned) {
  TempDir dir;
  const auto found = shim_signed_files(dir);
  // The files may be unavailable on the machine, in which case the test is skipped and not failed.
  if (!found) GTEST_SKIP() << SHIM_SIGNED_SKIP;
  int files = 0;
  for (const std::string& f : *found) {
    ++files;
    Bytes image = read_file(f);
    auto [entry, count] = pkcs7_entries(image);
    ASSERT_FALSE(entry.empty()) << f;
    // With two entries present, the test also shows that the publisher comes from the first one.
    EXPECT_GE(count, 2) << f << ": these files carry two signature entries";
    write_file(dir / "entry.p7", entry);
    // openssl decodes the entry independently, so the expected name does not depend on the DER
    // reader under test.
    auto printed = sh("openssl pkcs7 -inform DER -in '" + dir / "entry.p7" + "' -print");
    ASSERT_EQ(printed.code, 0) << printed.out;

    // The first SignerInfo's issuer and serial, then the certificate with both.
    const std::string& text = printed.out;
    // Certificates precede the signer entries in SignedData and in the printout, so this position
    // also bounds the certificate search below.
    const size_t signer_at = text.find("signer_info:");
    ASSERT_NE(signer_at, std::string::npos) << text;
    const std::string issuer = field_after(text, signer_at, "issuer: ");
    // The search starts at the signer's own issuer line, so the serial belongs to the same
    // SignerInfo.
    const std::string serial = field_after(text, text.find("issuer: ", signer_at), "serial: ");
    std::string subject;
    // When no certificate is left, `find` returns npos, which is not below `signer_at`, and the
    // loop ends.
    for (size_t at = text.find("serialNumber: "); at < signer_at;
         at = text.find("serialNumber: ", at + 1)) {
      size_t issuer_at = text.find("issuer: ", at);
      // Issuer and serial must both agree, because a serial is unique only within one issuer.
      if (field_after(text, at, "serialNumber: ") == serial &&
          field_after(text, at, "issuer: ") == issuer) {
        subject = field_after(text, issuer_at, "subject: ");
        break;
      }
    }
    ASSERT_FALSE(subject.empty()) << "no certificate for the signer in\n" << text;
    const std::string cn = first_cn(subject);
    ASSERT_FALSE(cn.empty()) << subject;

    auto id = identify(f);
    ASSERT_TRUE(id) << id.error().one_line();
    EXPECT_EQ(id->kind, FileKind::Pe);
    EXPECT_EQ(id->publisher, cn) << f;
    // A separate tool confirms the format; "PE32+" is five characters, and a plain PE32 file would
    // fail here.
    EXPECT_EQ(sh("file -b '" + f + "'").out.substr(0, 5), "PE32+");
  }
  // An empty list would otherwise pass without a single check.
  EXPECT_GT(files, 0);
}

TEST(PeSigner, SignerAndCertificateMatching) {
  // Differs from `kIssuer` only in the tag of the common name, 0x13 in place of 0x0C, with the
  // same text.
  const Bytes issuer_printable =
      name({{{OID_C, 0x13, text_bytes("ZZ")}}, {{OID_CN, 0x13, text_bytes("Test CA")}}});
  // The same two attributes as in `kIssuer`, but in one relative name, so the comparison already
  // fails on the count, 1 against 2.
  const Bytes issuer_one_rdn =
      name({{{OID_C, 0x13, text_bytes("ZZ")}, {OID_CN, 0x0C, text_bytes("Test CA")}}});
  // Shares the issuer with the wanted certificate, leaving the serial alone to tell them apart.
  const Bytes other_cert = certificate({0x09}, kIssuer, subject_cn("Other"));
  // Tag 0xA1 is one of the certificate choices [0] to [3], which are passed over without a look
  // inside.
  const Bytes attribute_cert = tlv(0xA1, seq({tlv(0x02, {0x01})}));
  const Bytes wanted = certificate(kSerial, kIssuer, subject_cn("Wanted"));
  const Bytes info = signer_info(kIssuer, kSerial);
  // Two kinds of failure are mixed here. Some blobs are well formed but have no certificate for
  // the first signer; others are malformed, and one bad or unknown certificate element rejects the
  // whole blob even when the wanted certificate is next to it. Later signers are parsed but never
  // used for the lookup.
  struct Case {
    const char* what;
    Bytes blob;
    Publisher publisher;
  } cases[] = {
      {"one certificate", good_signed_data(), "Publisher One"},
      {"matching certificate after others",
       signed_data(std::vector<Bytes>{other_cert, attribute_cert, wanted}, {info}), "Wanted"},
      {"serial differs", signed_data(std::vector<Bytes>{other_cert}, {info}), std::nullopt},
      {"serial with a leading zero byte",
       signed_data(
           std::vector<Bytes>{certificate({0x00, 0x01, 0x23, 0x45}, kIssuer, subject_cn("X"))},
           {info}),
       std::nullopt},
      {"issuer differs only in the value's string type",
       signed_data(std::vector<Bytes>{certificate(kSerial, issuer_printable, subject_cn("X"))},
                   {info}),
       std::nullopt},
      {"same attributes in one relative name",
       signed_data(std::vector<Bytes>{certificate(kSerial, issuer_one_rdn, subject_cn("X"))},
                   {info}),
       std::nullopt},
      {"string type mismatch skipped, exact match taken",
       signed_data(
           std::vector<Bytes>{certificate(kSerial, issuer_printable, subject_cn("X")), wanted},
           {info}),
       "Wanted"},
      {"first signer by subject key identifier",
       signed_data(std::vector<Bytes>{wanted}, {signer_info_by_key_id(), info}), std::nullopt},
      {"second signer is not tried",
       signed_data(std::vector<Bytes>{wanted, other_cert}, {signer_info(kIssuer, {0x77}), info}),
       std::nullopt},
      {"no signer", signed_data(std::vector<Bytes>{wanted}, {}), std::nullopt},
      {"no certificates field", signed_data(std::nullopt, {info}), std::nullopt},
      {"empty certificate set", signed_data(std::vector<Bytes>{}, {info}), std::nullopt},
      {"only attribute certificates", signed_data(std::vector<Bytes>{attribute_cert}, {info}),
       std::nullopt},
      {"unknown certificate choice",
       signed_data(std::vector<Bytes>{tlv(0x04, {1}), wanted}, {info}), std::nullopt},
      {"malformed other certificate",
       signed_data(std::vector<Bytes>{seq({tlv(0x02, {1})}), wanted}, {info}), std::nullopt},
      {"padding after the ContentInfo", cat({good_signed_data(), Bytes(7, 0)}), "Publisher One"},
      {"bytes after SignedData inside [0]",
       seq({tlv(0x06, OID_SIGNED_DATA),
            tlv(0xA0,
                cat({signed_data_sequence(std::vector<Bytes>{wanted}, {info}), tlv(0x05, {})}))}),
       std::nullopt},
      {"empty input", {}, std::nullopt},
  };
  // `what` names the failing row. The padding row uses seven zeros, the most that rounding up to 8
  // can add.
  for (const auto& c : cases) EXPECT_EQ(read_signed_data(c.blob), c.publisher) << c.what;
}

TEST(PeSigner, StrictDerForms) {
  const Bytes good = good_signed_data();
  // The unaltered blob has to read correctly first, so that each empty result below can be put
  // down to the alteration.
  ASSERT_EQ(read_signed_data(good), "Publisher One");
  // The whole blob with its outer length in a needlessly long form (leading zero byte).
  const Bytes value = content_of(good);
  // Only two significant length bytes are written below, so a larger value would be encoded with a
  // wrong length and fail for another reason.
  ASSERT_LT(value.size(), 0x10000u);
  // 0x83 announces three length bytes. A size of 0x0123 becomes 83 00 01 23, where DER requires 82
  // 01 23.
  Bytes outer_long = {0x30, 0x83, 0x00, static_cast<uint8_t>(value.size() >> 8),
                      static_cast<uint8_t>(value.size())};
  outer_long.insert(outer_long.end(), value.begin(), value.end());
  // The subject's common name with a long-form length for three bytes.
  Bytes bad_subject = tlv(
      0x30, tlv(0x31, tlv(0x30, cat({tlv(0x06, OID_CN), Bytes{0x0C, 0x81, 0x03, 'P', 'u', 'b'}}))));
  // The same information with an indefinite outer length (BER).
  Bytes indefinite = {0x30, 0x80};
  // The length byte 0x80 leaves the end open until the two zero bytes added after the content. BER
  // allows this and DER does not.
  indefinite.insert(indefinite.end(), value.begin(), value.end());
  indefinite.insert(indefinite.end(), {0x00, 0x00});
  // One 0x2A and 38 bytes of 0x01 make 39. Each byte has its high bit clear and so is a complete
  // subidentifier, which leaves length as the only difference from the 40-byte form.
  Bytes oid39 = {0x2A};
  oid39.resize(39, 0x01);
  Bytes oid40 = oid39;
  oid40.push_back(0x01);
  const Bytes sd_only =
      tlv(0xA0, signed_data_sequence(
                    std::vector<Bytes>{certificate(kSerial, kIssuer, subject_cn("Publisher One"))},
                    {signer_info(kIssuer, kSerial)}));
  // The content type is checked for form and length but not for its value, hence the made-up
  // 39-byte identifier is accepted. The bytes 2A 86 fail because the last one has its high bit set
  // and so promises another.
  struct Case {
    const char* what;
    Bytes blob;
    Publisher publisher;
  } cases[] = {
      {"outer length not minimal", outer_long, std::nullopt},
      {"subject attribute length not minimal", good_signed_data(bad_subject), std::nullopt},
      {"indefinite length", indefinite, std::nullopt},
      {"content type of 39 bytes", seq({tlv(0x06, oid39), sd_only}), "Publisher One"},
      {"content type of 40 bytes", seq({tlv(0x06, oid40), sd_only}), std::nullopt},
      {"content type not a valid identifier", seq({tlv(0x06, {0x2A, 0x86}), sd_only}),
       std::nullopt},
      {"content not explicitly tagged", seq({tlv(0x06, OID_SIGNED_DATA), tlv(0x30, {})}),
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_signed_data(c.blob), c.publisher) << c.what;
  // Damaged copies never crash and, cut anywhere, never read a publisher.
  for (size_t n = 0; n < good.size(); ++n)
    EXPECT_FALSE(read_signed_data(Bytes(good.begin(), good.begin() + static_cast<long>(n)))) << n;
  // Results are discarded here, as a flipped bit may fall in a field that does not affect the
  // name, or may change the name to another valid one.
  for (size_t i = 0; i < good.size(); ++i) {
    // Shifting 0x80 left in a `uint8_t` gives 0, which ends the loop after eight bits.
    for (uint8_t bit = 1; bit; bit <<= 1) {
      Bytes b = good;
      b[i] ^= bit;
      (void)read_signed_data(b);
    }
  }
}

TEST(PeSigner, SubjectNameRules) {
  auto cn = [](uint8_t tag, const std::string& v) { return Atv{OID_CN, tag, text_bytes(v)}; };
  auto o = [](uint8_t tag, const std::string& v) { return Atv{OID_O, tag, text_bytes(v)}; };
  // Two 16-bit big-endian characters, the BMPString form of "Bm".
  const Bytes bmp = {0x00, 'B', 0x00, 'm'};
  // The outer list holds relative names and the inner one their attributes. An undecodable common
  // name is passed over for the next one, and an organization counts only if no common name
  // decodes. An empty common name does decode, so the result is an empty string and not a missing
  // one.
  struct Case {
    const char* what;
    std::vector<std::vector<Atv>> rdns;
    Publisher publisher;
  } cases[] = {
      {"UTF8String CN", {{cn(0x0C, "Caf\xC3\xA9")}}, "Caf\xC3\xA9"},
      {"PrintableString CN", {{cn(0x13, "A-z 0'()+,./:=?")}}, "A-z 0'()+,./:=?"},
      {"PrintableString CN with '*'", {{cn(0x13, "A*B")}, {o(0x0C, "Org")}}, "Org"},
      {"PrintableString CN with '@'", {{cn(0x13, "a@b")}}, std::nullopt},
      {"IA5String CN", {{cn(0x16, "mail@x_y")}}, "mail@x_y"},
      {"TeletexString CN", {{cn(0x14, "T61 text")}}, "T61 text"},
      {"TeletexString CN with a high byte", {{cn(0x14, "T\xE9")}, {o(0x13, "Org")}}, "Org"},
      {"BMPString CN with an O", {{Atv{OID_CN, 0x1E, bmp}}, {o(0x13, "Bmp Org")}}, "Bmp Org"},
      {"UniversalString CN", {{Atv{OID_CN, 0x1C, {0, 0, 0, 'A'}}}}, std::nullopt},
      {"VisibleString CN", {{cn(0x1A, "Visible")}}, std::nullopt},
      {"NumericString CN", {{cn(0x12, "123")}}, std::nullopt},
      {"invalid UTF-8 CN, then a good CN", {{cn(0x0C, "\xC3")}, {cn(0x0C, "Second")}}, "Second"},
      {"O before CN: CN wins", {{o(0x0C, "Org")}, {cn(0x0C, "Name")}}, "Name"},
      {"first decodable O", {{o(0x1E, "xx")}, {o(0x0C, "First")}, {o(0x0C, "Second")}}, "First"},
      {"CN inside a multi-valued name", {{o(0x0C, "Org"), cn(0x0C, "Multi")}}, "Multi"},
      {"empty CN", {{cn(0x0C, "")}}, ""},
      {"neither CN nor O",
       {{Atv{OID_OU, 0x0C, text_bytes("Unit")}}, {Atv{OID_C, 0x13, text_bytes("ZZ")}}},
       std::nullopt},
      {"no names", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    Bytes encoded = name(c.rdns);
    auto parsed = pe::parse_name(encoded);
    // Parsing must succeed even where no publisher is expected, because it keeps tags and raw
    // bytes; string types are judged only when the publisher is picked.
    ASSERT_TRUE(parsed) << c.what;
    EXPECT_EQ(pe::subject_cn_or_o(*parsed), c.publisher) << c.what;
    // The same name as a certificate's subject must give the same answer through the full path.
    EXPECT_EQ(read_signed_data(good_signed_data(encoded)), c.publisher) << c.what;
  }
  // Three malformed names: a byte left over after the sequence, an attribute with a type but no
  // value, and a relative name tagged as SEQUENCE (0x30) where a SET (0x31) is required.
  EXPECT_FALSE(pe::parse_name(cat({simple_name("x"), Bytes{0}})));
  EXPECT_FALSE(pe::parse_name(tlv(0x30, tlv(0x31, seq({tlv(0x06, OID_CN)})))));
  EXPECT_FALSE(pe::parse_name(tlv(0x30, tlv(0x30, {}))));
}

TEST(PeSigner, CertificateTableWalk) {
  const Bytes blob = good_signed_data();
  const Bytes unsigned_pe = minimal_pe(true);
  const Bytes one = with_table(unsigned_pe, cert_entry(2, blob));
  // `dir` is where the image stores the table's offset and size, and `table` is where the first
  // entry begins. The patches below alter one or the other.
  const size_t dir = security_dir(one);
  const size_t table = get32(one, dir);
  // Offset of the PE signature in the minimal image. The patches count from it: magic at 0x18,
  // PE32+ directory count at 0x84, directory table at 0x88.
  const size_t e = 0x80;
  // Edits a fresh copy, so no case sees another's change.
  auto patched = [&](auto&& edit) {
    Bytes b = one;
    edit(b);
    return b;
  };
  auto cut = [&](size_t n) { return Bytes(one.begin(), one.begin() + static_cast<long>(n)); };
  // An 8 MiB entry: the blob followed by zeros, at the limit and one byte over it.
  auto big = [&](size_t content) {
    Bytes c = blob;
    // With the 8-byte header, 0x800000 bytes of content give an entry of 0x800008, the largest
    // accepted. The zeros do no harm because the reader looks only at the first DER element.
    c.resize(content, 0);
    return with_table(unsigned_pe, cert_entry(2, c));
  };
  // Several rows sit right at a limit. The security directory has index 4, so a count of 5 is the
  // least that includes it. It ends 0x28 bytes into the directory table, so a cut at 0x27 loses
  // its last byte. A type 1 entry with 5 bytes of content is 13 long, which puts the next one at
  // 16.
  struct Case {
    const char* what;
    Bytes image;
    Publisher publisher;
  } cases[] = {
      {"PE32+ with one entry", one, "Publisher One"},
      {"PE32 with one entry", with_table(minimal_pe(false), cert_entry(2, blob)), "Publisher One"},
      {"type 1 then type 2 at the next multiple of 8",
       with_table(unsigned_pe, cat({cert_entry(1, {1, 2, 3, 4, 5}), cert_entry(2, blob)})),
       "Publisher One"},
      {"only the first type 2 entry",
       with_table(unsigned_pe,
                  cat({cert_entry(2, signed_data(std::vector<Bytes>{}, {})), cert_entry(2, blob)})),
       std::nullopt},
      {"type 1 only", with_table(unsigned_pe, cert_entry(1, blob)), std::nullopt},
      {"no room for the next entry", with_table(unsigned_pe, cert_entry(1, {1, 2, 3, 4, 5}, false)),
       std::nullopt},
      {"no certificate table", unsigned_pe, std::nullopt},
      {"declared size past the end of the file",
       patched([&](Bytes& b) { put32(b, dir + 4, 0xFFFFFF00); }), "Publisher One"},
      {"table offset past the end", patched([&](Bytes& b) { put32(b, dir, 0xFFFFFFF0); }),
       std::nullopt},
      {"table size 0", patched([&](Bytes& b) { put32(b, dir + 4, 0); }), std::nullopt},
      {"table shorter than an entry header", patched([&](Bytes& b) { put32(b, dir + 4, 7); }),
       std::nullopt},
      {"entry longer than the table", patched([&](Bytes& b) { put32(b, dir + 4, 16); }),
       std::nullopt},
      {"entry length under 8", patched([&](Bytes& b) { put32(b, table, 7); }), std::nullopt},
      {"entry running past the end of the file", cut(one.size() - 8), std::nullopt},
      {"entry of 8 MiB plus header", big(0x800000), "Publisher One"},
      {"entry over 8 MiB", big(0x800001), std::nullopt},
      {"not MZ", patched([&](Bytes& b) { b[1] = 'X'; }), std::nullopt},
      {"shorter than 64 bytes", cut(63), std::nullopt},
      {"PE header offset past the end", patched([&](Bytes& b) { put32(b, 0x3C, 0xFFFFFFF0); }),
       std::nullopt},
      {"no PE signature", patched([&](Bytes& b) { b[e + 2] = 'X'; }), std::nullopt},
      {"file ends inside the optional header magic", cut(e + 0x19), std::nullopt},
      {"unknown optional header magic", patched([&](Bytes& b) { put16(b, e + 0x18, 0x107); }),
       std::nullopt},
      {"PE32 magic on a PE32+ layout", patched([&](Bytes& b) { put16(b, e + 0x18, 0x10B); }),
       std::nullopt},
      {"directory count 4", patched([&](Bytes& b) { put32(b, e + 0x84, 4); }), std::nullopt},
      {"directory count 5", patched([&](Bytes& b) { put32(b, e + 0x84, 5); }), "Publisher One"},
      {"file ends inside the count", cut(e + 0x86), std::nullopt},
      {"file ends inside the security directory", cut(e + 0x88 + 0x27), std::nullopt},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    EXPECT_EQ(read_image(c.image), c.publisher) << c.what;
    // The same through identify: never an error, only the publisher differs.
    write_file(tmp / "image", c.image);
    auto id = identify(tmp / "image");
    // Broken headers and tables must still give a successful identification, since a missing
    // publisher is an ordinary outcome.
    ASSERT_TRUE(id) << c.what << ": " << id.error().one_line();
    EXPECT_EQ(id->publisher, c.publisher) << c.what;
    EXPECT_EQ(id->size, c.image.size());
  }
}

// Files over 64 MiB are hashed in full but their signer is not read.
TEST(PeSigner, FileSizeLimit) {
  TempDir dir;
  Bytes image = with_table(minimal_pe(true), cert_entry(2, good_signed_data()));
  // The first size is the largest whose signer is read, and the second is one byte more.
  for (uint64_t size : {uint64_t{64} << 20, (uint64_t{64} << 20) + 1}) {
    write_file(dir / "big.exe", image);
    // Extending the file fills it with zeros and leaves headers and table where they were, so the
    // signer stays readable and only the size decides.
    ASSERT_EQ(::truncate((dir / "big.exe").c_str(), static_cast<off_t>(size)), 0);
    auto id = identify(dir / "big.exe");
    ASSERT_TRUE(id) << id.error().one_line();
    EXPECT_EQ(id->size, size);
    EXPECT_EQ(id->publisher,
              size == (uint64_t{64} << 20) ? Publisher("Publisher One") : std::nullopt);
    // `cut` keeps the 64 hex digits and ends the line, which is why a newline is added to the
    // encoded hash below.
    auto sum = sh("sha256sum '" + dir / "big.exe" + "' | cut -c1-64").out;
    EXPECT_EQ(ostrem_platform::hex_encode(id->sha256) + "\n", sum);
  }
}
