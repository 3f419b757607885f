#include "sign/keygen.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/signed.hpp"
#include "core/trust.hpp"
#include "platform/file.hpp"
#include "platform/hex.hpp"
#include "sign/ed25519.hpp"
#include "sign/shared.hpp"

namespace ostrem_sign {
namespace {

using ostrem_platform::fail;
using ostrem_platform::Result;

// The directory must exist (created when missing) and be safe to hold a private key: nobody
// but its owner may write it, and that owner is us or root, so no one else can swap the keys.
Result<void> prepare_directory(const std::filesystem::path& out, uid_t euid) {
  struct stat st {};
  if (::stat(out.c_str(), &st) == 0) {
    if (key_exposed(out, 022)) {
      return fail("{} is writable by other users; a key there could be swapped", display(out));
    }
    if (st.st_uid != euid && st.st_uid != 0) {
      return fail("{} is owned by another user; a key there could be swapped", display(out));
    }
    return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  if (ec) return fail(Error::os(ec.value()).context("create " + display(out)));
  int rc;
  do rc = ::chmod(out.c_str(), 0700);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::last_os());
  return {};
}

Result<void> create_new(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                        mode_t mode, bool flush) {
  auto fd = ostrem_platform::open_fd(path.native(), O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!fd) return fail(std::move(fd.error()).context("create " + display(path)));
  if (auto w = ostrem_platform::write_all(fd->get(), bytes); !w) {
    // A short public key is reported under the file's name; the private key's write and
    // flush failures are the system error alone.
    if (flush) return fail(std::move(w.error()));
    return fail(std::move(w.error()).context("create " + display(path)));
  }
  if (flush) {
    for (;;) {
      auto f = ostrem_platform::full_fsync(fd->get());
      if (f) break;
      if (f.error().os_code() != EINTR) return fail(std::move(f.error()));
    }
  }
  return {};
}

}  // namespace

Result<std::string> keygen(const std::filesystem::path& out, uid_t euid) {
  if (auto dir = prepare_directory(out, euid); !dir) return fail(std::move(dir.error()));

  SecretBytes<32> seed;
  if (auto r = fill_random(seed.span()); !r) return fail(std::move(r.error()));
  SigningKey key(seed.span());

  const std::filesystem::path private_path = out / kPrivateKeyName;
  const std::filesystem::path public_path = out / kPublicKeyName;
  // Public half first: a failure later leaves no private key without its public half.
  if (auto r = create_new(public_path, key.public_key(), 0666, false); !r)
    return fail(std::move(r.error()));
  if (auto r = create_new(private_path, seed.span(), 0600, true); !r)
    return fail(std::move(r.error()));

  return fmt::format(
      "key id : {}\npublic : {}\nprivate: {} (protect this file)\n\nBake the public key into "
      "enforcer trust anchors; keep the private key offline.\n",
      ostrem_core::signed_doc::hex_id(ostrem_core::trust::key_id_of(key.public_key())),
      ostrem_platform::hex_encode(key.public_key()), display(private_path));
}

}  // namespace ostrem_sign
