#include "enforcer/stage_update.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "connector/files.hpp"
#include "core/crypto.hpp"

namespace ostrem_enforcer {

using ostrem_core::package::PackageDoc;
using ostrem_core::package::Platform;
using ostrem_platform::Error;
using ostrem_platform::fail;
using ostrem_platform::Result;

const Platform& build_platform() {
  static const Platform p{"macos", "x86_64"};
  return p;
}

namespace {

// What was read of an artifact: its SHA-256 and how many bytes it gave.
struct Hashed {
  ostrem_core::crypto::Digest32 sha256{};
  uint64_t bytes = 0;
};

// SHA-256 of the rest of the file in 64 KiB reads, repeating interrupted ones; reads at most
// `limit` + 1 bytes, so that a file longer than `limit` (one that keeps growing too) is told
// apart without being read to its end.
Result<Hashed> hash_fd(int fd, const std::filesystem::path& shown, uint64_t limit) {
  ostrem_core::crypto::Sha256 h;
  std::vector<uint8_t> buf(65536);
  const uint64_t most = limit == UINT64_MAX ? limit : limit + 1;
  uint64_t bytes = 0;
  while (bytes < most) {
    const auto len = static_cast<size_t>(std::min<uint64_t>(buf.size(), most - bytes));
    ssize_t n = ::read(fd, buf.data(), len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os().context(fmt::format("hash {}", shown.string())));
    }
    if (n == 0) break;
    h.update(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    bytes += static_cast<uint64_t>(n);
  }
  return Hashed{h.finish(), bytes};
}

}  // namespace

Result<std::string> stage_update(const std::optional<PackageDoc>& pending,
                                 const std::filesystem::path& artifact, uint64_t installed_version,
                                 int64_t now, const std::function<void(int)>& status_taken) {
  if (!pending) {
    return fail("no verified agent-update descriptor is pending (offer a signed update.ozb first)");
  }
  const PackageDoc& doc = *pending;
  auto opened = ostrem_connector::open_regular(artifact);
  if (!opened) return fail(std::move(opened.error()));
  if (!*opened) return fail("{} not found", artifact.string());
  ostrem_platform::UniqueFd fd = std::move(**opened);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(Error::last_os());
  auto size = static_cast<uint64_t>(st.st_size);
  if (status_taken) status_taken(fd.get());
  std::optional<ostrem_core::crypto::Digest32> digest;
  if (size == doc.artifact_bytes) {
    auto h = hash_fd(fd.get(), artifact, doc.artifact_bytes);
    if (!h) return fail(std::move(h.error()));
    // A file that changed while it was read is judged by what it gave: more (or fewer) bytes
    // than signed do not match.
    size = h->bytes;
    if (size == doc.artifact_bytes) digest = h->sha256;
  }
  fd.reset();
  auto verdict = doc.check_stageable(build_platform(), size, digest, installed_version, now);
  if (!verdict) return fail("NOT stageable: {}", verdict.error().display());
  return fmt::format(
      "STAGEABLE: {} v{} (agent {}) for {}/{} - artifact matches the signed descriptor\n"
      "applying the artifact (binary swap) is the packaging layer's deliberate, reversible step; "
      "this command only verifies.\n",
      doc.package_id, doc.version, doc.agent_version, doc.platform.os, doc.platform.arch);
}

}  // namespace ostrem_enforcer
