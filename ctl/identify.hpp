#pragma once
// Two subcommands that look at one file on the administrator's machine: `identify` shows how
// the system identifies an executable (hash, size, kind, claimed publisher and, for Mach-O,
// the signing team), and `mkupdate` writes the ready-to-sign update descriptor of an artifact.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "ctl/cli.hpp"
#include "ident/publisher.hpp"
#include "platform/error.hpp"

namespace ostrem_ctl::identify {

using ostrem_platform::Result;

// The identification shown by `identify`: text with an 11-character label column, or the
// indented JSON record (path, sha256, size, kind, publisher, team_id when found), each with a
// final line feed. Fails with "identify {path}" above the identification error. The
// code-signing tool is run only for Mach-O files, on the path as written.
Result<std::string> identify_output(
    const std::string& path, bool json,
    const std::string& codesign_program = std::string(ostrem_ident::publisher::CODESIGN_PROGRAM));

// The platform the tool is built for, as update descriptors name it; nothing on a platform
// outside the accepted lists.
std::optional<std::string> build_os();
std::optional<std::string> build_arch();

// `mkupdate`: checks the platform words and the validity window before the artifact is read,
// hashes the artifact, then gives the descriptor and a line feed for standard output, or
// writes it without the final line feed to the --out file, reports on `err` and gives nothing
// for standard output. Nothing is written when a check fails.
Result<std::string> mkupdate(
    const cli::MkUpdate& args, std::ostream& err,
    const std::string& codesign_program = std::string(ostrem_ident::publisher::CODESIGN_PROGRAM));

// The two subcommand bodies: standard output through the driver's checked writer, reports on
// standard error.
Result<void> run(const cli::Identify& args);
Result<void> run(const cli::MkUpdate& args);

}  // namespace ostrem_ctl::identify
