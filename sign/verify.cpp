/*
 * Checks a signed release manifest and the files it lists, or describes a sealed bundle without
 * checking it. Verification runs in a fixed order: the minimum version is parsed, then the key and
 * the manifest are read, the signature is checked, and only then are the version, the required
 * names and the file digests looked at. The first failure ends the run, so success means that each
 * step held. Inspection shares the capped read and the envelope decoding but never consults a key,
 * which is why it sanitises the texts it prints. Both return their output as one string and leave
 * printing to the caller.
 */
#include "sign/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/package.hpp"
#include "core/policy.hpp"
#include "core/signed.hpp"
#include "core/trust.hpp"
#include "platform/file.hpp"
#include "platform/text.hpp"
#include "sign/shared.hpp"

namespace ostrem_sign {
namespace {

namespace sd = ostrem_core::signed_doc;
using ostrem_core::release::ReleaseDoc;
using ostrem_platform::fail;
using ostrem_platform::Result;

// Exactly the size of the key, so a longer file is already refused by the capped read.
constexpr uint64_t kAnchorCap = 32;
// 2 MiB for a manifest to verify; the inspection limit below is twice that.
constexpr uint64_t kManifestCap = 2097152;
constexpr uint64_t kInspectCap = 4194304;

// Whether a manifest of version `have` satisfies the minimum `want`.
bool at_least(const Version& have, const Version& want) {
  // Tuples compare field by field as numbers, so 1.10.0 beats 1.9.9. Differing numbers settle the
  // matter before any pre-release is looked at: 2.0.0-rc.1 satisfies 1.2.3.
  auto a = std::tie(have.major, have.minor, have.patch);
  auto b = std::tie(want.major, want.minor, want.patch);
  if (a != b) return a > b;
  // Equal numbers: a release passes; a pre-release only when the minimum names the same one.
  return !have.pre || have.pre == want.pre;
}

// SHA-256 of a regular file, opened without following a final link and without blocking,
// streamed in 64 KiB reads. Errors are the system's (or "not a regular file") alone.
Result<ostrem_core::crypto::Digest32> file_digest(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO put in place of a listed file would wait for a writer.
  auto fd = ostrem_platform::open_fd(path.native(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return fail(std::move(fd.error()));
  struct stat st {};
  // The status comes from the open descriptor, not the path, so the object tested is the one that
  // is read even if the path is replaced meanwhile.
  if (::fstat(fd->get(), &st) != 0) return fail(Error::last_os());
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  ostrem_core::crypto::Sha256 hash;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the call before it read anything, so trying again loses no bytes.
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) break;
    // Reads may be short, so only the n bytes just filled in are hashed; the rest of the buffer is
    // stale.
    hash.update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
  }
  return hash.finish();
}

// Lines of a listing as a reader counts them: empty ones included, a last line without a line
// end counted, CR LF one line end.
size_t line_count(std::string_view text) {
  // "x\r\n\r\ny" has two '\n' and an unfinished "y", which makes 3; an empty text gives 0.
  size_t n = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

std::filesystem::path listing_dir(const cli::VerifyRelease& cmd) {
  if (cmd.dir) return *cmd.dir;
  // No directory part at all (a bare root) reads as the current directory; a bare file name
  // has an empty one, so names resolve relative to the current directory either way.
  if (!cmd.input.has_relative_path()) return ".";
  return cmd.input.parent_path();
}

}  // namespace

std::string release_label(const ReleaseDoc& doc) {
  // The version is sanitised here because inspect passes documents whose signature nobody has
  // checked.
  return fmt::format("version {} issued_at {}",
                     doc.version ? ostrem_platform::sanitize(*doc.version).str() : "<none>",
                     doc.issued_at ? std::to_string(*doc.issued_at) : "<none>");
}

Result<std::string> verify_release(const cli::VerifyRelease& cmd) {
  std::optional<Version> minimum;
  if (cmd.min_version) {
    auto v = parse_version(*cmd.min_version);
    if (!v) return fail(std::move(v.error()));
    minimum = *v;
  }
  const std::filesystem::path dir = listing_dir(cmd);

  // A 33-byte file fails in this read; the size test below is left to catch shorter ones, such as
  // 31 bytes.
  auto key = read_capped(cmd.anchor, kAnchorCap);
  if (!key) return fail(std::move(key.error()));
  if (key->size() != 32) return fail("{} is not a 32-byte public key", display(cmd.anchor));
  ostrem_core::trust::TrustAnchors anchors;
  ostrem_core::crypto::PublicKey public_key{};
  std::copy(key->begin(), key->end(), public_key.begin());
  anchors.push_scoped(public_key, {});

  auto bytes = read_capped(cmd.input, kManifestCap);
  if (!bytes) return fail(std::move(bytes.error()));
  auto envelope = sd::decode_payload<sd::SignedDocument>(
      std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  if (!envelope) return fail(to_anyhow(envelope.error()));
  // The payload's content is first used after this call succeeds; before it, only the envelope has
  // been decoded.
  auto accepted = sd::verify_and_decode_by<ReleaseDoc>(*envelope, anchors);
  if (!accepted) {
    return fail("{}: signature not valid for this key: {}", display(cmd.input),
                accepted.error().display());
  }
  const ReleaseDoc& doc = accepted->doc;

  if (minimum) {
    // A manifest without a version passes when no minimum is asked for, but cannot be compared
    // with one, not even 0.0.0.
    if (!doc.version) return fail("signed manifest carries no version; refused under a minimum");
    auto have = parse_version(*doc.version);
    if (!have) return fail(std::move(have.error()));
    if (!at_least(*have, *minimum)) {
      return fail("release {} is older than the required minimum", *doc.version);
    }
  }

  auto entries = doc.entries();
  // An empty listing has to fail here, or the loop below would have nothing to compare and the
  // release would be reported as OK.
  if (!entries || entries->empty()) return fail("signed manifest is malformed");
  for (const std::string& name : cmd.require) {
    bool listed = std::any_of(entries->begin(), entries->end(),
                              [&](const auto& e) { return e.name == name; });
    if (!listed) return fail("{} is not in the signed manifest", name);
  }

  // The views point at names owned by the entries or the document; both outlive this list and stay
  // unchanged.
  std::vector<std::string_view> skipped;
  for (const auto& entry : *entries) {
    const std::filesystem::path path = dir / std::string(entry.name);
    bool required =
        std::find(cmd.require.begin(), cmd.require.end(), entry.name) != cmd.require.end();
    // Required names never take the skip path, so an absent one reaches file_digest and fails with
    // the system's error.
    if (cmd.ignore_missing && !required) {
      struct stat st {};
      // lstat looks at a link itself, so a dangling link counts as present and is then refused by
      // file_digest. Errors other than ENOENT also fall through to it.
      if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        skipped.push_back(entry.name);
        continue;
      }
    }
    auto digest = file_digest(path);
    if (!digest) return fail(std::move(digest.error()).context("read " + display(path)));
    if (*digest != entry.digest)
      return fail("{} does not match the signed manifest", display(path));
  }

  std::string out;
  for (std::string_view name : skipped) out += fmt::format("skipped (not downloaded): {}\n", name);
  out += fmt::format("release OK: {}, signature valid, {} file(s) match\n", release_label(doc),
                     entries->size() - skipped.size());
  return out;
}

Result<std::string> inspect(const cli::Inspect& cmd) {
  auto bytes = read_capped(cmd.input, kInspectCap);
  if (!bytes) return fail(std::move(bytes.error()));
  auto envelope = sd::decode_payload<sd::SignedDocument>(
      std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  if (!envelope) return fail(to_anyhow(envelope.error()));

  // Nothing here is verified: every text from the bundle is sanitised before it is shown.
  using ostrem_platform::sanitize;
  std::string out =
      fmt::format("signer key id: {}\nalgorithm    : {}\npayload bytes: {}\n",
                  sd::hex_id(envelope->key_id), envelope->algo, envelope->payload.size());
  const auto& payload = envelope->payload;
  // Decoding is tried in a fixed order, and a failed attempt just moves on to the next type.
  if (auto p = sd::decode_payload<ostrem_core::policy::PolicyDoc>(payload)) {
    out += fmt::format("body: policy {} v{} mode {} rules {}\n", sanitize(p->policy_id), p->version,
                       ostrem_core::policy::display_name(p->mode), p->rules.size());
  } else if (auto u = sd::decode_payload<ostrem_core::package::PackageDoc>(payload)) {
    out += fmt::format("body: update {} v{} agent {} {}/{}\n", sanitize(u->package_id), u->version,
                       sanitize(u->agent_version), sanitize(u->platform.os),
                       sanitize(u->platform.arch));
  } else if (auto r = sd::decode_payload<ReleaseDoc>(payload)) {
    // The listing's lines are counted without being parsed, so a manifest that verify_release
    // would call malformed can still be described.
    out += fmt::format("body: release manifest {}, {} line(s)\n", release_label(*r),
                       line_count(r->sums));
  } else {
    // An unknown body is still a successful result, because the envelope's own fields have been
    // shown.
    out += "body: <unrecognized>\n";
  }
  return out;
}

}  // namespace ostrem_sign
