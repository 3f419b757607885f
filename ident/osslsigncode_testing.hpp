#pragma once
// osslsigncode's Authenticode digests of an unsigned PE file, for the tests that hold ours
// against an outside implementation.
//
// Only `sign` and `verify` are used, and only the output that every osslsigncode we meet prints
// alike: 2.5 (Debian 12's own) has no `extract-data`, and its `extract-signature` writes the
// certificate-table entry with its 8-byte header where later versions write the bare PKCS #7.
// So the file is signed with a throw-away key, and the digests are read from the signed copy:
// the message digest as `verify` calculates it (and as the signature carries it), and the page
// hash from the page-hash table inside the signature, which `verify` has checked. The signed
// copy's digest covers the zero bytes that signing puts between the file's end and the
// certificate table; the copy is checked to hold exactly the (-L) mod 8 zero bytes that the
// Authenticode digest of an unsigned file of length L ends with, and no other change outside
// the checksum and the security directory entry, so the digest read from it is the unsigned
// file's.

#include <algorithm>
#include <expected>
#include <string>

#include "ident/testing.hpp"

namespace ostrem_ident::testing {

// The hex digits after `label` and its colon in a tool's output, after skipping `skip`
// characters; empty when the label is not there.
inline std::string field_hex(const std::string& text, const std::string& label, size_t skip = 0) {
  size_t at = text.find(label);
  if (at == std::string::npos) return "";
  at = text.find(':', at + label.size());
  if (at == std::string::npos) return "";
  at = text.find_first_not_of(' ', at + 1);
  if (at == std::string::npos) return "";
  at += skip;
  size_t end = text.find_first_not_of("0123456789ABCDEFabcdef", at);
  return text.substr(at, end - at);
}

// A throw-away RSA key k.pem and its self-signed certificate c.pem in `dir`, made unless
// already there. False when openssl fails.
inline bool throwaway_signer(const TempDir& dir) {
  if (::access((dir / "k.pem").c_str(), R_OK) == 0 && ::access((dir / "c.pem").c_str(), R_OK) == 0)
    return true;
  return sh("cd '" + dir.path() +
            "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem "
            "-subj /CN=Throwaway -days 2 2>/dev/null")
             .code == 0;
}

struct ReferenceDigests {
  std::string digest;     // the Authenticode digest, upper-case hex
  std::string page_hash;  // the first page's hash (the table's entry for offset 0), upper-case hex
};

// osslsigncode's Authenticode digest and first-page hash of the unsigned PE `file` with `hash`
// ("sha256" or "sha1"); scratch files (the key, the signed copy) go into `dir`. The error says
// which step failed, with the tool's output.
inline std::expected<ReferenceDigests, std::string> osslsigncode_digests(const std::string& file,
                                                                         const std::string& hash,
                                                                         const TempDir& dir) {
  const size_t hex_len = hash == "sha1" ? 40 : 64;
  if (!throwaway_signer(dir)) return std::unexpected("openssl could not make a throw-away key");
  const std::string signed_copy = dir / "reference-signed.exe";
  ::unlink(signed_copy.c_str());
  const Run signing =
      sh("cd '" + dir.path() + "' && osslsigncode sign -certs c.pem -key k.pem -h " + hash +
         " -ph -in '" + file + "' -out '" + signed_copy + "' 2>&1");
  if (signing.code != 0) return std::unexpected("osslsigncode sign failed: " + signing.out);
  const Run verified = sh("cd '" + dir.path() + "' && osslsigncode verify -CAfile c.pem -in '" +
                          signed_copy + "' 2>&1");
  if (verified.code != 0) return std::unexpected("osslsigncode verify failed: " + verified.out);

  ReferenceDigests ref;
  ref.digest = field_hex(verified.out, "Calculated message digest");
  if (ref.digest.size() != hex_len ||
      field_hex(verified.out, "Current message digest") != ref.digest)
    return std::unexpected("no calculated digest equal to the signed one: " + verified.out);

  // The signed copy is the file, its checksum and security entry aside, then the padding, then
  // the certificate table at a multiple of 8 up to the end.
  const Bytes original = read_file(file);
  const Bytes image = read_file(signed_copy);
  const size_t length = original.size();
  if (length < 0x40 || image.size() < length)
    return std::unexpected("the signed copy is shorter than the file");
  const size_t checksum = get32(original, 0x3C) + 88;
  const size_t security = security_dir(original);
  for (size_t i = 0; i < length; ++i) {
    const bool excluded =
        (i >= checksum && i < checksum + 4) || (i >= security && i < security + 8);
    if (!excluded && image[i] != original[i])
      return std::unexpected("signing changed byte " + std::to_string(i) + " of the file");
  }
  const size_t table = get32(image, security);
  if (table != (length + 7) / 8 * 8 || table + get32(image, security + 4) != image.size())
    return std::unexpected("the certificate table of the signed copy is at " +
                           std::to_string(table) + ", not right after the padding of a file of " +
                           std::to_string(length) + " bytes");
  for (size_t i = length; i < table; ++i)
    if (image[i] != 0) return std::unexpected("signing padded with a byte that is not zero");

  // The page-hash table (1.3.6.1.4.1.311.2.3.1 for SHA-1, .2 for SHA-256) sits in the
  // serialized object of the signed data, which `openssl asn1parse` dumps as hex: the OID, the
  // SET and OCTET STRING headers, then the entries (offset, hash), the first for offset 0.
  const size_t entry = get32(image, table);
  if (entry < 8 || table + entry > image.size())
    return std::unexpected("the certificate table's first entry is damaged");
  write_file(dir / "reference.p7", Bytes(image.begin() + table + 8, image.begin() + table + entry));
  const std::string parsed =
      sh("openssl asn1parse -inform DER -in '" + dir / "reference.p7" + "'").out;
  const std::string oid = hash == "sha1" ? "2B060104018237020301" : "2B060104018237020302";
  const size_t at = parsed.find(oid);
  const size_t first = at == std::string::npos ? at : parsed.find("00000000", at + oid.size());
  if (first == std::string::npos || first > at + oid.size() + 16 ||
      parsed.size() < first + 8 + hex_len)
    return std::unexpected("no page-hash table in the signature: " + parsed);
  ref.page_hash = parsed.substr(first + 8, hex_len);
  // `verify` shows the start of the table that it calculated (offset, then the first hash).
  const std::string shown = field_hex(verified.out, "Calculated page hash");
  const std::string table_start = "00000000" + ref.page_hash;
  const size_t n = std::min(shown.size(), table_start.size());
  if (shown.size() < 8 + 32 || shown.compare(0, n, table_start, 0, n) != 0)
    return std::unexpected("the calculated page hash is not the signed one: " + verified.out);
  return ref;
}

}  // namespace ostrem_ident::testing
