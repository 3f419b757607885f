#pragma once
// `keygen`: a new Ed25519 key pair in a directory, "signing.pub" (32 raw public-key bytes) and
// "signing.key" (the 32-byte seed, mode 0600, flushed), never overwriting either.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/error.hpp"

namespace ostrem_sign {

inline constexpr std::string_view kPrivateKeyName = "signing.key";
inline constexpr std::string_view kPublicKeyName = "signing.pub";

// Makes the key pair in `out` and returns what the command prints. An existing `out` must not
// be writable by group or others and must be owned by `euid` or root (links resolved); a
// missing one is created with its parents and gets mode 0700. Every copy of the seed is zeroed
// before returning.
ostrem_platform::Result<std::string> keygen(const std::filesystem::path& out,
                                            uid_t euid = ::geteuid());

}  // namespace ostrem_sign
