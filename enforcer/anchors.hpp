#pragma once
// Trust-anchor loading and the vetting of the reader group: everything start-up trusts
// before it opens the store.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/bundle.hpp"
#include "core/trust.hpp"
#include "enforcer/apply.hpp"
#include "enforcer/common.hpp"
#include "enforcer/store.hpp"
#include "platform/error.hpp"

namespace ostrem_enforcer::anchors {

using ostrem_platform::Result;

using ostrem_core::trust::AnchorCaps;
using ostrem_core::trust::TrustAnchors;

// Refuses a trust file or directory that a less privileged user could have changed: mode
// bits with group or other write (0022), or an owner other than root and `euid`.
Result<void> trustworthy_meta(mode_t mode, uid_t owner, const std::filesystem::path& path,
                              uid_t euid = ::geteuid());

// One account of the account database as the group vetting sees it.
struct Account {
  std::string name;  // lossy UTF-8
  uint32_t uid = 0;
  uint32_t gid = 0;                // primary group
  std::vector<uint32_t> groups;    // its group list (at most the first 1024 ids)
};

// The group and account databases (a test seam; system_databases() is the real one).
struct Databases {
  // The id of the group called `name`, nothing when there is none, or the lookup's error.
  std::function<Result<std::optional<uint32_t>>(const std::string& name)> group_id;
  // Every account of the account database.
  std::function<std::vector<Account>()> accounts;
};

// getgrnam_r (buffer from 1024 bytes doubled up to 1048576 on ERANGE) and the
// setpwent/getpwent/getgrouplist walk.
Databases system_databases();

// Vets the reader group `name`: it must exist and be dedicated (gid not 0, at most one
// primary member, none with uid 500 or more, no supplementary member; root is not counted).
// Returns its gid, or the start-up refusal.
Result<uint32_t> vet_reader_group(const std::string& name,
                                  const Databases& db = system_databases());

// Loads the trust anchors: the key files ("*.pub", 32 raw bytes, with an optional "*.caps"
// capability file) of the trust directory `dir` in listing order, then, unless `euid` is 0,
// the comma-separated hexadecimal keys of `env_value` (OSTREM_ANCHORS); at most 32 anchors.
// A missing trust directory is skipped; a trust directory that is a symbolic link, writable
// by group or others or owned by another user refuses the start, as does having no anchor at
// all. Problems with single files are warnings and the file is skipped.
Result<TrustAnchors> load(const std::filesystem::path& dir,
                          const std::optional<std::string>& env_value, uid_t euid);

}  // namespace ostrem_enforcer::anchors

namespace ostrem_enforcer {

using ostrem_platform::Result;

// What start-up hands to every subcommand but `verify-log`.
struct Ctx {
  // What the first reconciliation put in force.
  apply::InForce in_force;
  // The writer store, holding the data directory's lock for the life of the process.
  store::Store store;
  // The bundle source over the inbox.
  ostrem_connector::LocalConnector connector;
  // The loaded anchors, in loading order; never reloaded.
  anchors::TrustAnchors anchors;
  // The bundle source sends nothing off the host.
  bool egresses = false;
};

// What start-up takes from the process besides the options; the defaults are the real ones
// (tests inject their own).
struct Environment {
  uid_t euid = ::geteuid();
  // OSTREM_ANCHORS as set (its raw bytes), nothing when unset.
  std::optional<std::string> anchors_var = read_env("OSTREM_ANCHORS");
  anchors::Databases databases = anchors::system_databases();
  // Wall-clock seconds since the epoch, 0 before it.
  std::function<int64_t()> now = wall_seconds;

  static std::optional<std::string> read_env(const char* name);
  static int64_t wall_seconds();
};

// The start-up sequence of every daemon subcommand but `verify-log`: trust anchors (trust
// directory, then OSTREM_ANCHORS), the reader group when one is given, the store opened as
// the single writer, and the reconciliation at the current wall-clock time. Its errors refuse
// the start. With no anchor and no --trust-dir, a data directory that does not exist or is not
// a directory is the outermost message of the refusal (data_dir_fault).
Result<Ctx> bootstrap(const Common& options, const Environment& env = {});

}  // namespace ostrem_enforcer
