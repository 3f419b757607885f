/*
 * Turns a policy, an update descriptor or a release listing into a signed bundle on disk. Each
 * command reads its input into memory, parses and checks it, then hands sign_and_write a tag and a
 * callback that encodes the document. That tail reads the key, encodes and signs the payload,
 * wraps it in an envelope and opens the output last. So a refused document stops before the key is
 * touched, and a bad key or a failed encoding leaves an existing output as it was.
 */
#include "sign/seal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "core/lint.hpp"
#include "core/package.hpp"
#include "core/policy_json.hpp"
#include "core/release.hpp"
#include "core/signed.hpp"
#include "core/trust.hpp"
#include "platform/file.hpp"
#include "platform/text.hpp"
#include "sign/ed25519.hpp"
#include "sign/shared.hpp"

namespace ostrem_sign {
namespace {

using ostrem_core::signed_doc::Bytes;
using ostrem_platform::fail;
using ostrem_platform::Result;

constexpr uint64_t kListingCap = 1048576;
constexpr std::array<std::string_view, 3> kOses = {"linux", "macos", "windows"};
constexpr std::array<std::string_view, 4> kArches = {"x86_64", "aarch64", "x86", "arm"};

// The document text: the whole file, which must be UTF-8.
Result<std::string> read_document(const std::filesystem::path& input) {
  auto text = read_capped(input, UINT64_MAX);
  if (!text) return fail(std::move(text.error()));
  if (!ostrem_platform::is_valid_utf8(*text)) {
    return fail(Error("stream did not contain valid UTF-8").context("read " + display(input)));
  }
  return text;
}

// `["a", "b"]`: how the allowed names are listed in a refusal.
template <size_t N>
std::string name_list(const std::array<std::string_view, N>& names) {
  std::string out = "[";
  for (size_t i = 0; i < N; ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", names[i]);
  return out + "]";
}

template <size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view v) {
  for (std::string_view n : names) {
    if (n == v) return true;
  }
  return false;
}

// The private key file: at most one byte more than a seed is read, so a device or a huge file
// given as the key is refused without reading it whole. The bytes are zeroed however the command
// ends. The file's identity is kept so the bundle is never written over it.
class KeyFile {
 public:
  static constexpr size_t kSeedBytes = 32;

  KeyFile() = default;
  KeyFile(const KeyFile&) = delete;
  KeyFile& operator=(const KeyFile&) = delete;
  // The array lives inside the object, so a move copies the seed, and the source must be wiped or
  // a second copy would stay in memory. With size_ at 0 the source fails is_seed().
  KeyFile(KeyFile&& o) noexcept : bytes_(o.bytes_), size_(o.size_), st_(o.st_) {
    wipe(o.bytes_.data(), o.bytes_.size());
    o.size_ = 0;
  }
  ~KeyFile() { wipe(bytes_.data(), bytes_.size()); }

  static Result<KeyFile> read(const std::filesystem::path& path) {
    auto context = [&](Error e) { return fail(std::move(e).context("read key " + display(path))); };
    auto fd = ostrem_platform::open_fd(path.native(), O_RDONLY);
    if (!fd) return context(std::move(fd.error()));
    KeyFile key;
    if (::fstat(fd->get(), &key.st_) != 0) return context(Error::last_os());
    // A read may return fewer bytes than asked, so this loops until end of file or a full buffer.
    // A longer file stops at 33 bytes, which is_seed() rejects.
    while (key.size_ < key.bytes_.size()) {
      ssize_t n = ::read(fd->get(), key.bytes_.data() + key.size_, key.bytes_.size() - key.size_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return context(Error::last_os());
      }
      if (n == 0) break;
      key.size_ += static_cast<size_t>(n);
    }
    return key;
  }

  bool is_seed() const { return size_ == kSeedBytes; }
  // Call only after is_seed(): a shorter file would leave zero bytes at the end. The span points
  // into this object and must not outlive it.
  std::span<const uint8_t, kSeedBytes> seed() const {
    return std::span<const uint8_t, kSeedBytes>(bytes_.data(), kSeedBytes);
  }
  // The size a refusal names: the bytes read, or the file's size when there are more.
  std::string size_text() const {
    // A 31-byte file gives "31". For longer ones size_ stops at 33, so a regular file of 100000
    // bytes takes its number from fstat, and a device gives "more than 32".
    if (size_ <= kSeedBytes) return std::to_string(size_);
    if (S_ISREG(st_.st_mode)) return std::to_string(st_.st_size);
    return fmt::format("more than {}", kSeedBytes);
  }
  // Device and inode together identify a file whatever path led to it, so links compare equal and
  // a copy does not.
  bool same_file(const struct stat& other) const {
    return st_.st_dev == other.st_dev && st_.st_ino == other.st_ino;
  }

 private:
  std::array<uint8_t, kSeedBytes + 1> bytes_{};
  size_t size_ = 0;
  struct stat st_ {};
};

// Opens the output as a plain create-or-truncate write would, but truncates only after checking
// that it is not the key file itself (links and other names of it included).
Result<ostrem_platform::UniqueFd> open_output(const std::filesystem::path& output,
                                              const std::filesystem::path& key_path,
                                              const KeyFile& key) {
  auto context = [&](Error e) { return fail(std::move(e).context("write " + display(output))); };
  // No O_TRUNC here: it would empty the file during the open, before same_file() could tell that
  // it is the key.
  auto fd = ostrem_platform::open_fd(output.native(), O_WRONLY | O_CREAT, 0666);
  if (!fd) return context(std::move(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return context(Error::last_os());
  if (key.same_file(st)) {
    return fail("refusing to write {}: it is the signing key {}", display(output),
                display(key_path));
  }
  // Pipes and terminals can't be truncated, so a failure counts only for a regular file, where old
  // bytes could otherwise remain after a shorter bundle.
  if (::ftruncate(fd->get(), 0) != 0 && S_ISREG(st.st_mode)) return context(Error::last_os());
  return fd;
}

// The shared tail: key, signature, envelope, output file, report line.
Result<void> sign_and_write(const std::filesystem::path& key_path,
                            const std::filesystem::path& output, std::string_view tag,
                            const std::function<ostrem_core::CoreResult<Bytes>()>& encode,
                            SealOutput io) {
  auto key_file = KeyFile::read(key_path);
  if (!key_file) return fail(std::move(key_file.error()));
  // This only warns, and comes before the size check, so a key of the wrong size can give both the
  // warning and the refusal.
  if (key_exposed(key_path, 077)) {
    io.err +=
        fmt::format("warning: {} is accessible to other users; chmod 600 it\n", display(key_path));
  }
  if (!key_file->is_seed())
    return fail("signing key must be a 32-byte seed, got {}", key_file->size_text());
  SigningKey key(key_file->seed());

  auto payload = encode();
  if (!payload) return fail(to_anyhow(payload.error()));
  ostrem_core::signed_doc::SignedDocument envelope;
  envelope.key_id = ostrem_core::trust::key_id_of(key.public_key());
  envelope.algo = ostrem_core::signed_doc::kAlgoEd25519;
  // The signature covers the message built from the tag and the payload, not the bare payload, so
  // a verifier must rebuild it with the same tag. Sign before the payload is moved away below.
  auto signature = key.sign(ostrem_core::signed_doc::signing_message(tag, *payload));
  envelope.signature.assign(signature.begin(), signature.end());
  envelope.payload = std::move(*payload);
  auto bytes = ostrem_core::signed_doc::encode_payload(envelope);
  if (!bytes) return fail(to_anyhow(bytes.error()));

  auto fd = open_output(output, key_path, *key_file);
  if (!fd) return fail(std::move(fd.error()));
  if (auto w = ostrem_platform::write_all(fd->get(), *bytes); !w) {
    return fail(std::move(w.error()).context("write " + display(output)));
  }
  // Some write errors surface only at close, so its result is checked before success is reported.
  // release() gives up ownership first, to avoid a second close.
  if (::close(fd->release()) != 0)
    return fail(Error::last_os().context("write " + display(output)));
  io.out += fmt::format("signed -> {} ({} bytes, signer {})\n", display(output), bytes->size(),
                        ostrem_core::signed_doc::hex_id(envelope.key_id));
  return {};
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (auto c = ostrem_platform::utf8_next(bytes.substr(i))) {
      i += c->len;
      continue;
    }
    // The longest prefix at i that could still start a valid sequence.
    auto b = [&](size_t k) { return static_cast<uint8_t>(bytes[i + k]); };
    const uint8_t lead = b(0);
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    // Some leads narrow the next byte: E0 and F0 rule out overlong forms, ED rules out surrogates
    // and F4 rules out values above U+10FFFF. A lead outside these ranges keeps need at 0 and is
    // reported as 1 byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    }
    // Counts the lead and the continuation bytes that fit. For 61 E2 82 78, i is 1, 82 fits and 78
    // does not, giving 2 bytes from index 1. If the input ends first, as in 61 F0 9F 98, the
    // sequence is incomplete instead.
    size_t valid = 1;
    for (size_t k = 1; k <= need; ++k) {
      if (i + k >= bytes.size())
        return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      uint8_t c = b(k);
      bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++valid;
    }
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", valid, i);
  }
  return std::nullopt;
}

Result<int64_t> system_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // Tested on the raw count, since the cast to whole seconds rounds toward zero and would turn
  // half a second before 1970 into 0.
  if (since.count() < 0) {
    auto behind = std::chrono::duration_cast<std::chrono::duration<double>>(-since).count();
    return fail(Error::format("the clock reads {:.3}s before the epoch", behind)
                    .context("system clock is before 1970"));
  }
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

Result<void> seal_policy(const cli::Policy& cmd, SealOutput io) {
  auto text = read_document(cmd.input);
  if (!text) return fail(std::move(text.error()));
  auto doc = ostrem_core::policy::policy_from_json(*text);
  if (!doc) return fail(std::move(doc.error()).context("parse " + display(cmd.input)));

  auto findings = ostrem_core::lint::lint_policy(*doc);
  if (!findings.empty()) {
    std::string message = fmt::format(
        "refusing to sign: {} error(s) (ostrem-ctl validate reports the same):", findings.size());
    for (const auto& f : findings) message += "\n  - " + f.display();
    return fail(Error(std::move(message)));
  }
  return sign_and_write(
      cmd.key, cmd.output, ostrem_core::signed_doc::kPolicyTag,
      [&] { return ostrem_core::signed_doc::encode_payload(*doc); }, io);
}

Result<void> seal_update(const cli::Update& cmd, SealOutput io) {
  auto text = read_document(cmd.input);
  if (!text) return fail(std::move(text.error()));
  auto doc = ostrem_core::package::package_from_json(*text);
  if (!doc) return fail(std::move(doc.error()).context("parse " + display(cmd.input)));

  if (!one_of(kOses, doc->platform.os)) {
    return fail("platform.os {} is not one of {}", ostrem_platform::quote_debug(doc->platform.os),
                name_list(kOses));
  }
  if (!one_of(kArches, doc->platform.arch)) {
    return fail("platform.arch {} is not one of {}",
                ostrem_platform::quote_debug(doc->platform.arch), name_list(kArches));
  }
  if (doc->artifact_bytes == 0) return fail("artifact_bytes must be non-zero");
  // Either bound may be absent, which skips this check, and equal bounds pass: 5 to 5 is accepted,
  // 10 to 9 is not.
  if (doc->not_before && doc->not_after && *doc->not_after < *doc->not_before) {
    return fail("not_before {} is after not_after {}", *doc->not_before, *doc->not_after);
  }
  if (doc->schema != 1) {
    return fail("document schema {} is not supported by this build (expected {})", doc->schema, 1);
  }
  return sign_and_write(
      cmd.key, cmd.output, ostrem_core::signed_doc::kUpdateTag,
      [&] { return ostrem_core::signed_doc::encode_payload(*doc); }, io);
}

Result<void> seal_release(const cli::Release& cmd, SealOutput io, const Clock& now) {
  // Only validity is checked here: the parsed numbers are dropped and the text is signed as
  // passed, so "01.2.3-rc.1" keeps its leading zero.
  if (auto v = parse_version(cmd.version); !v) return fail(std::move(v.error()));
  auto text = read_capped(cmd.input, kListingCap);
  if (!text) return fail(std::move(text.error()));
  if (auto bad = utf8_error(*text)) {
    return fail(Error(*bad).context(fmt::format("{} is not UTF-8", display(cmd.input))));
  }
  auto issued_at = now();
  if (!issued_at) return fail(std::move(issued_at.error()));

  ostrem_core::release::ReleaseDoc doc;
  doc.schema = 1;
  doc.sums = std::move(*text);
  doc.version = cmd.version;
  doc.issued_at = *issued_at;
  // entries() works from the listing held in doc, so sums must be set first. A listing with no
  // entries is refused like a malformed one.
  auto entries = doc.entries();
  if (!entries || entries->empty()) {
    return fail("{} is not a sha256sum listing of bare file names", display(cmd.input));
  }
  return sign_and_write(
      cmd.key, cmd.output, ostrem_core::signed_doc::kReleaseTag,
      [&] { return ostrem_core::signed_doc::encode_payload(doc); }, io);
}

}  // namespace ostrem_sign
