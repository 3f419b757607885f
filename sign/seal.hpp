#pragma once
// `policy`, `update` and `release`: check one document completely, then read the private key
// and write the sealed bundle. A document that would be refused never causes the key to be
// read.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "sign/cli.hpp"

namespace ostrem_sign {

// What a sealing command reports: `out` on success, `err` for the exposed-key warning (which
// may precede a failure).
struct SealOutput {
  std::string& out;
  std::string& err;
};

// The wall clock in whole seconds since the Unix epoch; nothing when it is before 1970.
using Clock = std::function<ostrem_platform::Result<int64_t>()>;
ostrem_platform::Result<int64_t> system_seconds();

ostrem_platform::Result<void> seal_policy(const cli::Policy& cmd, SealOutput io);
ostrem_platform::Result<void> seal_update(const cli::Update& cmd, SealOutput io);
// `now` stamps the manifest's issued_at.
ostrem_platform::Result<void> seal_release(const cli::Release& cmd, SealOutput io,
                                           const Clock& now = system_seconds);

// Why bytes are not UTF-8, as "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}"; nothing for valid UTF-8.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace ostrem_sign
