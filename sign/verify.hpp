#pragma once
// `verify-release` and `inspect`: the read-only subcommands. Neither writes a file.

#include <string>

#include "core/release.hpp"
#include "platform/error.hpp"
#include "sign/cli.hpp"

namespace ostrem_sign {

// "version {} issued_at {}", each absent value shown as "<none>".
std::string release_label(const ostrem_core::release::ReleaseDoc& doc);

// Checks the sealed manifest against the one public key in `--anchor`, then every listed file
// in the directory (`--dir`, else the manifest's own) against its signed digest. Files are
// opened without following a final link. Returns the lines to print.
ostrem_platform::Result<std::string> verify_release(const cli::VerifyRelease& cmd);

// The envelope's signer, algorithm and payload size, and the body as the first document type
// it decodes as; the signature is not checked. Returns the lines to print.
ostrem_platform::Result<std::string> inspect(const cli::Inspect& cmd);

}  // namespace ostrem_sign
