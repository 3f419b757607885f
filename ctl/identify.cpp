/*
 * Identifies a single file and either describes it, as labelled text or JSON, or puts its hash and
 * size into an update descriptor. Both ways go through identify_resolved, and a failure there
 * gains a context line naming the path. The functions that build the text return it, and the run
 * overloads hand it to the checked standard output writer. mkupdate can also write the descriptor
 * to a file and report on the stream its caller passes.
 */
#include "ctl/identify.hpp"

#include <fcntl.h>

#include <array>
#include <iostream>
#include <string_view>

#include <fmt/format.h>

#include "core/package.hpp"
#include "ctl/util.hpp"
#include "platform/cli_driver.hpp"
#include "platform/file.hpp"
#include "platform/hex.hpp"
#include "platform/json_writer.hpp"
#include "platform/text.hpp"

namespace ostrem_ctl::identify {
namespace {

using ostrem_ident::FileKind;
using ostrem_platform::Error;
using ostrem_platform::fail;

// Words are compared exactly, so MacOS or arm64 is refused. The refusal messages in mkupdate spell
// both lists out by hand, and build_os and build_arch return words from them, so a new platform
// means changing all of these together.
constexpr std::array<std::string_view, 3> OSES = {"linux", "macos", "windows"};
constexpr std::array<std::string_view, 4> ARCHES = {"x86_64", "aarch64", "x86", "arm"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view w) {
  for (auto x : words)
    if (x == w) return true;
  return false;
}

}  // namespace

Result<std::string> identify_output(const std::string& path, bool json,
                                    const std::string& codesign_program) {
  auto id = ostrem_ident::identify_resolved(path, codesign_program);
  if (!id) return fail(std::move(id.error()).context(fmt::format("identify {}", path)));

  std::optional<std::string> team;
  if (id->kind == FileKind::MachO || id->kind == FileKind::MachOFat) {
    // The team is an extra: when the tool cannot be run or reports failure, the field is left out
    // and the identification still succeeds.
    auto run = ostrem_ident::macho::display_query(path, codesign_program);
    if (run && run->success) team = ostrem_ident::codesign_identity(run->text).team;
  }

  const std::string hex = ostrem_platform::hex_encode(id->sha256);
  const std::string_view kind = ostrem_ident::publisher::serialized_name(id->kind);
  if (json) {
    ostrem_platform::json::Json doc;
    // A path on disk can hold arbitrary bytes, while JSON strings have to be valid Unicode, so
    // malformed sequences are replaced here. The text form prints the path unchanged.
    doc["path"] = ostrem_platform::utf8_lossy(path);
    doc["sha256"] = hex;
    doc["size"] = id->size;
    doc["kind"] = kind;
    if (id->publisher) {
      ostrem_platform::json::Json publisher;
      publisher["subject"] = *id->publisher;
      publisher["verified"] = id->publisher_verified;
      doc["publisher"] = std::move(publisher);
    } else {
      // The publisher key stays in the record as null when there is none, whereas team_id is left
      // out altogether.
      doc["publisher"] = nullptr;
    }
    if (team) doc["team_id"] = *team;
    auto text = ostrem_platform::json::dump_indented(doc);
    if (!text) return fail(std::move(text.error()));
    return *text + "\n";
  }

  std::string out =
      fmt::format("path       {}\nsha256     {}\nsize       {} bytes\nkind       {}\n", path, hex,
                  id->size, kind);
  if (id->publisher)
    out += fmt::format("publisher  {} (verified: {})\n", util::sanitize(*id->publisher),
                       id->publisher_verified);
  else
    out += "publisher  \u2013\n";
  if (team)
    out += fmt::format("team id    {} (macOS publisher rules match this)\n", util::sanitize(*team));
  return out;
}

std::optional<std::string> build_os() {
#if defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#else
  return std::nullopt;
#endif
}

std::optional<std::string> build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#else
  return std::nullopt;
#endif
}

Result<std::string> mkupdate(const cli::MkUpdate& args, std::ostream& err,
                             const std::string& codesign_program) {
  // On a build platform outside the known ones the fallback is an empty string. That is in neither
  // list, so without --os or --arch the command is refused as unknown instead of writing a
  // descriptor with a blank platform.
  const std::string os = args.os ? *args.os : build_os().value_or("");
  if (!one_of(OSES, os))
    return fail("unknown --os {} (expected linux, macos, or windows)",
                ostrem_platform::quote_debug(os));
  const std::string arch = args.arch ? *args.arch : build_arch().value_or("");
  if (!one_of(ARCHES, arch))
    return fail("unknown --arch {} (expected x86_64, aarch64, x86, or arm)",
                ostrem_platform::quote_debug(arch));
  // Equal bounds pass, so 100 and 100 is a valid window and 101 with 100 is not. With either bound
  // absent there is nothing to compare.
  if (args.not_before && args.not_after && *args.not_before > *args.not_after)
    return fail("--not-before is after --not-after: the update could never stage");

  const std::string artifact = args.artifact.string();
  auto id = ostrem_ident::identify_resolved(artifact, codesign_program);
  if (!id) return fail(std::move(id.error()).context(fmt::format("read artifact {}", artifact)));

  ostrem_core::package::PackageDoc doc;
  doc.schema = 1;
  doc.package_id = args.package_id;
  doc.version = args.version;
  doc.agent_version = args.agent_version;
  doc.platform = {os, arch};
  doc.artifact_sha256 = id->sha256;
  doc.artifact_bytes = id->size;
  doc.min_installed_version = args.min_installed;
  doc.not_before = args.not_before;
  doc.not_after = args.not_after;
  auto text = ostrem_core::package::package_to_json(doc);
  if (!text) return fail(std::move(text.error()).context("serialize update descriptor"));

  if (!args.out) return *text + "\n";
  const std::string path = args.out->string();
  auto written = util::write_output_file(path, *text);
  if (!written) return fail(std::move(written.error()).context(fmt::format("write {}", path)));
  // Reached after the file has been written, so a failed write leaves no report. The signing hint
  // repeats the path just written as its input.
  err << fmt::format("wrote {} - sha256 {} ({} bytes) for {}/{} v{}.\n", path,
                     ostrem_platform::hex_encode(id->sha256), id->size, os, arch, args.version)
      << fmt::format(
             "Sign with: ostrem-sign update --key <key> --input {} --output inbox/update.ozb\n",
             path);
  err.flush();
  return std::string();
}

Result<void> run(const cli::Identify& args) {
  auto text = identify_output(args.path.string(), args.json);
  if (!text) return std::unexpected(std::move(text.error()));
  return ostrem_platform::cli::write_stdout(*text);
}

Result<void> run(const cli::MkUpdate& args) {
  // The report goes to standard error, so redirected standard output holds the descriptor and
  // nothing else. After a write to --out the text is empty.
  auto text = mkupdate(args, std::cerr);
  if (!text) return std::unexpected(std::move(text.error()));
  return ostrem_platform::cli::write_stdout(*text);
}

}  // namespace ostrem_ctl::identify
