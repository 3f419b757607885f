/*
 * Hands a parsed subcommand to the module that carries it out. The cryptographic library is
 * initialised first, and a failure there ends the command before any body runs. The variant's
 * active type then selects one thin function, which unpacks the parsed options into the arguments
 * its module takes and returns that module's result unchanged.
 */
#include "ctl/dispatch.hpp"

#include <type_traits>
#include <variant>

#include "core/crypto.hpp"
#include "ctl/compliance.hpp"
#include "ctl/diff.hpp"
#include "ctl/explain.hpp"
#include "ctl/fleet.hpp"
#include "ctl/identify.hpp"
#include "ctl/learn.hpp"
#include "ctl/serve/routes.hpp"
#include "ctl/status.hpp"
#include "ctl/validate.hpp"
#include "ctl/verify.hpp"
#include "ctl/wdac.hpp"

namespace ostrem_ctl {
// Each body calls into its module.
Result<void> run_report(const cli::Report& a) {
  // The json flag wins over the format option: with both given, the report is JSON.
  return compliance::command(a.data, cli::format_name(a.json ? cli::Format::Json : a.format),
                             a.anchors);
}
Result<void> run_learn(const cli::Learn& a) {
  return learn::command(a.inbox, a.data, a.out, a.skip_risky);
}
Result<void> run_validate(const cli::Validate& a) { return validate::run(a); }
Result<void> run_diff(const cli::Diff& a) { return diff::run(a); }
Result<void> run_explain(const cli::Explain& a) {
  // The braces fill the options by position, so this order has to follow the order of the fields;
  // two swapped strings would still compile.
  return explain::explain_command(
      {a.input, a.surface, a.path, a.hash, a.publisher, a.publisher_verified, a.json});
}
Result<void> run_identify(const cli::Identify& args) { return identify::run(args); }
// Shares its name with the identify body; the overload is chosen by the argument type.
Result<void> run_mkupdate(const cli::MkUpdate& args) { return identify::run(args); }
Result<void> run_verify_log(const cli::VerifyLog& a) {
  return verify::verify_log_command(a.data, a.trust_base, a.json);
}
Result<void> run_status(const cli::Status& a) { return status::status_command(a.data, a.json); }
Result<void> run_fleet(const cli::Fleet& a) {
  return fleet::fleet_command(
      {a.fleet, a.anchors, a.json, a.stale_after, a.state, a.platform, a.q, a.stale});
}
Result<void> run_serve(const cli::Serve& a) {
  return serve::run({a.data, a.fleet, a.addr, a.allow_hosts, a.stale_after, a.anchors});
}
Result<void> run_wdac(const cli::Wdac& args) { return wdac::run(args); }

Result<void> dispatch(const cli::Cmd& cmd) {
  // Before any thread hashes (the console's handlers, the fleet's workers): OpenSSL is set up
  // once here, never by a request that may find memory short.
  if (auto ready = ostrem_core::crypto::init(); !ready)
    return ostrem_platform::fail(std::move(ready.error()).context("start-up"));
  // The explicit return type gives the visitor one result type for every alternative, as
  // std::visit requires.
  return std::visit(
      [](const auto& args) -> Result<void> {
        using T = std::decay_t<decltype(args)>;
        // With if constexpr, calls that do not fit T are discarded instead of compiled. A new
        // alternative of the variant needs its own line here, or the lambda would reach its end
        // without returning a value.
        if constexpr (std::is_same_v<T, cli::Report>) return run_report(args);
        if constexpr (std::is_same_v<T, cli::Learn>) return run_learn(args);
        if constexpr (std::is_same_v<T, cli::Validate>) return run_validate(args);
        if constexpr (std::is_same_v<T, cli::Diff>) return run_diff(args);
        if constexpr (std::is_same_v<T, cli::Explain>) return run_explain(args);
        if constexpr (std::is_same_v<T, cli::Identify>) return run_identify(args);
        if constexpr (std::is_same_v<T, cli::MkUpdate>) return run_mkupdate(args);
        if constexpr (std::is_same_v<T, cli::VerifyLog>) return run_verify_log(args);
        if constexpr (std::is_same_v<T, cli::Status>) return run_status(args);
        if constexpr (std::is_same_v<T, cli::Fleet>) return run_fleet(args);
        if constexpr (std::is_same_v<T, cli::Serve>) return run_serve(args);
        if constexpr (std::is_same_v<T, cli::Wdac>) return run_wdac(args);
      },
      cmd);
}

}  // namespace ostrem_ctl
