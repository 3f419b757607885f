/*
 * Loads a policy document from a JSON file and renders a rule's match as one `kind:value` string.
 * The two functions are independent of each other and keep no state.
 */
#pragma once
// Stand-ins for util::read_policy_json and diff::describe until they land.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/policy.hpp"
#include "core/policy_json.hpp"
#include "platform/error.hpp"
#include "platform/hex.hpp"

namespace ostrem_ctl::util {
inline ostrem_platform::Result<ostrem_core::policy::PolicyDoc> read_policy_json(
    const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return ostrem_platform::fail("read {}", p.string());
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = ostrem_core::policy::policy_from_json(ss.str());
  // The parser's own error is kept and gains the path as context, so a bad file can be told from
  // one that did not open.
  if (!doc) return ostrem_platform::fail(std::move(doc.error()).context("parse " + p.string()));
  return doc;
}
}  // namespace ostrem_ctl::util

namespace ostrem_ctl::diff {
inline std::string describe(const ostrem_core::policy::Match& m) {
  using K = ostrem_core::policy::Match::Kind;
  switch (m.kind) {
    case K::Hash:
      return "hash:" + ostrem_platform::hex_encode(m.hash);
    case K::Publisher:
      return "publisher:" + m.text;
    case K::Path:
      return "path:" + m.text;
    case K::Any:
      // Leaves the switch for the return below, which a value outside the listed kinds reaches
      // too.
      break;
  }
  return "any";
}
}  // namespace ostrem_ctl::diff
