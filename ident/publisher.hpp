#pragma once
// Identification of executable files: the kind (from the first bytes), the SHA-256 of the whole
// content, the size and the publisher the file claims (a macOS code signature's authority or
// team as the code-signing tool displays it, a PE file's Authenticode signer name). Nothing here
// verifies a signature: the publisher is a claim and `identify` reports it as not verified.
// No state is kept; every function may run on several threads at once.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace ostrem_ident::publisher {

using ostrem_platform::Result;

enum class FileKind : uint8_t { Pe, Elf, MachO, MachOFat, Unknown };

// "Pe", "Elf", "MachO", "MachOFat", "Unknown".
std::string_view display_name(FileKind k);
// "pe", "elf", "macho", "macho-fat", "unknown".
std::string_view serialized_name(FileKind k);

// The kind told by a file's first bytes (only the first 8 are looked at): "MZ" is Pe (two bytes
// are enough), 7F 'E' 'L' 'F' Elf, FE ED FA CE/CF and CE/CF FA ED FE MachO, CA FE BA BE
// MachOFat (Java class files begin the same way); anything else Unknown.
FileKind kind_of(std::span<const uint8_t> head);

struct Identity {
  // The claimed publisher; absent when none could be read.
  std::optional<std::string> publisher;
  // Never set by identification (the live pipeline sets it from verified signing facts).
  bool publisher_verified = false;
  // SHA-256 of the content from offset 0 to end of file.
  std::array<uint8_t, 32> sha256{};
  // Number of bytes hashed.
  uint64_t size = 0;
  FileKind kind = FileKind::Unknown;

  bool operator==(const Identity&) const = default;
};

// The macOS code-signing tool.
inline constexpr std::string_view CODESIGN_PROGRAM = "/usr/bin/codesign";

// Test seams of identification: each is empty, and not called, in production.
struct Hooks {
  // identify: after the path's status was taken, before the path is opened.
  std::function<void()> status_taken;
  // Right before the image at the path is opened (a test holds it here as a hung file system
  // would).
  std::function<void(const std::string& path)> opening;
  // With the descriptor just opened, before its own status is taken or anything is read.
  std::function<void(int fd)> opened;
  // After each chunk is hashed, with the number of bytes hashed so far.
  std::function<void(uint64_t hashed)> chunk_hashed;
};

// What identification is given besides the file.
struct Control {
  // Asked before each chunk is read (the PE signer's reads included, and before the publisher
  // is sought); true ends identification with HASH_STOPPED. The caller's stop request: no read
  // outlasts it by more than one chunk.
  std::function<bool()> stop_requested;
  // When set, the longest identification may take: past it, measured from the start of the call
  // (identify: the whole identification, the publisher's reads included) and looked at where
  // the stop request is, identification ends with HASH_TIMED_OUT. Unset, the whole file is read
  // however long that takes.
  std::optional<std::chrono::nanoseconds> time_limit;
  // The monotonic clock the time limit is measured by (steady_clock when empty; a test seam).
  std::function<std::chrono::steady_clock::time_point()> mono_now;
  Hooks hooks;
};

// The device and inode of a file.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// What is known of a file from before it was opened, from a status its opening cannot change
// (no inotify event fires on a status query): the path's status taken before the open, or the
// status a process-start event reported. The size bounds the read; the opened descriptor's own
// status cannot, as the file's owner may extend it between the open and that status.
struct Before {
  // The most bytes hashed; one byte more tells that the file has grown.
  uint64_t size = 0;
  // When known, the file the descriptor must be; another one is a file that changed.
  std::optional<FileId> file;
};

// The message of the error of a file that changed while it was hashed: it yields more bytes
// than it had before it was opened (it grows, perhaps without end), or the descriptor is
// another file than the one whose status was taken, so no digest of it names that file.
inline constexpr std::string_view CHANGED_WHILE_HASHED = "file changed while it was hashed";

// Whether `e` (or one of its causes) is the error of a file that changed while it was hashed.
bool changed_while_hashed(const ostrem_platform::Error& e);

// The message of the error of an identification that a stop request cut short.
inline constexpr std::string_view HASH_STOPPED = "hashing stopped on request";

// Whether `e` (or one of its causes) is the error of an identification cut short by a stop.
bool hash_stopped(const ostrem_platform::Error& e);

// The message of the error of an identification that ran past Control::time_limit.
inline constexpr std::string_view HASH_TIMED_OUT = "hashing ran past its time limit";

// Whether `e` (or one of its causes) is the error of an identification that ran out of time.
bool hash_timed_out(const ostrem_platform::Error& e);

// Identity of a file the caller has opened, without publisher: fails with the system error of
// the status query, "not a regular file", the system error of a failed read or seek,
// CHANGED_WHILE_HASHED, HASH_STOPPED or HASH_TIMED_OUT. Reads the kind from offset 0 and hashes
// from offset 0 in 64 KiB reads, at most `before.size` bytes (one read more tells whether the file
// has grown); leaves the position at end of file and does not close the descriptor.
Result<Identity> identify_inner(int fd, const Before& before, const Control& control = {});

// Takes the status of `path` without following a final symbolic link, then opens it read-only
// the same way and without blocking, identifies it no further than that status's size and adds
// the claimed publisher (Mach-O: the code-signing tool at `codesign_program`; PE: the
// Authenticode signer). Fails only for the path (a NUL byte in it included: EINVAL), its
// status, the open, the descriptor's status, "not a regular file", hashing reads, a file that
// changed while it was hashed (the descriptor another file than the status named included), a
// stop and the time limit; the system error comes unchanged (os_code() tells ENOENT apart). Never
// fails for the publisher itself, only for a stop or the time limit while it is sought.
Result<Identity> identify(const std::string& path,
                          const std::string& codesign_program = std::string(CODESIGN_PROGRAM),
                          const Control& control = {});

// identify after the caller took the path's status without following a final link: `before`
// holds its size and file, which the opened descriptor must be.
Result<Identity> identify_after_status(
    const std::string& path, const Before& before,
    const std::string& codesign_program = std::string(CODESIGN_PROGRAM),
    const Control& control = {});

// Resolves `path` to its canonical absolute form (every symbolic link, "." and ".." resolved)
// and identifies that. A path holding a NUL byte is refused (EINVAL) before anything is opened.
Result<Identity> identify_resolved(
    const std::string& path, const std::string& codesign_program = std::string(CODESIGN_PROGRAM),
    const Control& control = {});

// What the code-signing tool's display query says about a signature.
struct CodesignIdentity {
  // Value of the first "Authority=" line, trimmed.
  std::optional<std::string> authority;
  // Value of the last "TeamIdentifier=" line whose trimmed value is not "not set".
  std::optional<std::string> team;

  bool operator==(const CodesignIdentity&) const = default;
};

// Parses the display query's standard-error text (lines split at "\n", a "\r" before it
// dropped, values trimmed of Unicode white space).
CodesignIdentity codesign_identity(std::string_view text);

namespace pe {

// One attribute of a distinguished name. The spans point into the bytes that were parsed.
struct AttributeValue {
  uint8_t tag = 0;                 // the value's DER identifier octet
  std::span<const uint8_t> bytes;  // the value's content octets
};
struct Attribute {
  std::span<const uint8_t> type;  // content octets of the attribute type's object identifier
  AttributeValue value;
};
using RelativeName = std::vector<Attribute>;
using Name = std::vector<RelativeName>;

// Parses the complete DER encoding of an X.509 Name (SEQUENCE OF SET OF SEQUENCE {OID, ANY});
// nothing when it is not strict DER of that shape or has bytes after it.
std::optional<Name> parse_name(std::span<const uint8_t> der);

// The text of an attribute value: UTF8String when valid UTF-8, PrintableString when every byte
// is in its set, TeletexString and IA5String when every byte is below 0x80; every other type
// (BMPString, UniversalString, ...) gives nothing.
std::optional<std::string> atv_string(const AttributeValue& value);

// The first commonName (2.5.4.3) that atv_string converts, walking the names and their
// attributes in order; else the first organizationName (2.5.4.10) that converts; else nothing.
std::optional<std::string> subject_cn_or_o(const Name& name);

// The signer name of a PKCS #7 SignedData ContentInfo (one Authenticode certificate entry's
// content, strict DER, trailing bytes after the ContentInfo allowed): the subject_cn_or_o of
// the certificate named by the first SignerInfo's issuer and serial number.
std::optional<std::string> signer_of_signed_data(std::span<const uint8_t> content);

// The signer name of a PE image in memory: the first PKCS #7 entry (type 2) of its certificate
// table, at most 8 MiB of content. Nothing for anything malformed or unsupported.
std::optional<std::string> signer_of_image(std::span<const uint8_t> image);

// Reads the file (regular, at most 64 MiB, opened without following a final symbolic link
// and without blocking) and returns signer_of_image of its bytes. `go_on`, when given, is asked
// before each read of at most 1 MiB: false gives nothing.
std::optional<std::string> signer_of_file(const std::string& path,
                                          const std::function<bool()>& go_on = {});

}  // namespace pe

namespace macho {

// A finished code-signing tool run.
struct CodesignOutput {
  // Exited normally with status 0.
  bool success = false;
  // Everything it wrote to standard error (valid UTF-8).
  std::string text;

  bool operator==(const CodesignOutput&) const = default;
};

// Runs `program` with `args`, "--" and `path` (standard input and output on the null device,
// standard error piped). Nothing when `path` is not a regular file (links followed; the tool is
// then not started), the start fails, the tool still runs 3 seconds (monotonic clock) after
// the start (it is then killed and reaped), reading standard error fails or does not end by
// that deadline, or the text is not UTF-8. The child is polled every 20 ms.
std::optional<CodesignOutput> codesign(const std::vector<std::string>& args,
                                       const std::string& path,
                                       const std::string& program = std::string(CODESIGN_PROGRAM));

// The display query: arguments "-dv" "--verbose=2".
std::optional<CodesignOutput> display_query(
    const std::string& path, const std::string& program = std::string(CODESIGN_PROGRAM));

}  // namespace macho

// The designated requirement pinning a code-directory hash and a team identifier; nothing
// unless the team identifier is 10 characters of 0-9 and A-Z and the hash 40 or 64 hex digits
// of either case (written lower case).
std::optional<std::string> macos_team_requirement(std::string_view team_id,
                                                  std::string_view cdhash);

// True only when the requirement can be built and the tool, run with "--verify"
// "--ignore-resources" "--arch" `arch` "-R=<requirement>" "--" `path`, exits with status 0.
// A malformed team identifier or hash gives false without starting the tool.
bool verify_macos_team(const std::string& path, std::string_view team_id, std::string_view cdhash,
                       std::string_view arch,
                       const std::string& program = std::string(CODESIGN_PROGRAM));

}  // namespace ostrem_ident::publisher

namespace ostrem_ident {
using publisher::changed_while_hashed;
using publisher::codesign_identity;
using publisher::CodesignIdentity;
using publisher::FileKind;
using publisher::hash_stopped;
using publisher::hash_timed_out;
using publisher::identify;
using publisher::identify_after_status;
using publisher::identify_inner;
using publisher::identify_resolved;
using publisher::Identity;
using publisher::macos_team_requirement;
using publisher::verify_macos_team;
namespace pe = publisher::pe;
namespace macho = publisher::macho;
}  // namespace ostrem_ident
