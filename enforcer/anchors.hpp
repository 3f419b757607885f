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

#include "platform/error.hpp"

namespace ostrem_enforcer::anchors {

using ostrem_platform::Result;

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

}  // namespace ostrem_enforcer::anchors
