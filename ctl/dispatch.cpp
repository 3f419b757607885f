#include "ctl/dispatch.hpp"

#include <type_traits>
#include <variant>

#include "ctl/identify.hpp"
#include "ctl/wdac.hpp"

namespace ostrem_ctl {
namespace {

ostrem_platform::Error not_built(std::string_view name) {
  return ostrem_platform::Error::format("{}: not built yet", name);
}

}  // namespace

// Each body calls into its module; a subcommand still to come fails with "not built yet".
Result<void> run_report(const cli::Report&) { return std::unexpected(not_built("report")); }
Result<void> run_learn(const cli::Learn&) { return std::unexpected(not_built("learn")); }
Result<void> run_validate(const cli::Validate&) { return std::unexpected(not_built("validate")); }
Result<void> run_diff(const cli::Diff&) { return std::unexpected(not_built("diff")); }
Result<void> run_explain(const cli::Explain&) { return std::unexpected(not_built("explain")); }
Result<void> run_identify(const cli::Identify& args) { return identify::run(args); }
Result<void> run_mkupdate(const cli::MkUpdate& args) { return identify::run(args); }
Result<void> run_verify_log(const cli::VerifyLog&) {
  return std::unexpected(not_built("verify-log"));
}
Result<void> run_status(const cli::Status&) { return std::unexpected(not_built("status")); }
Result<void> run_fleet(const cli::Fleet&) { return std::unexpected(not_built("fleet")); }
Result<void> run_serve(const cli::Serve&) { return std::unexpected(not_built("serve")); }
Result<void> run_wdac(const cli::Wdac& args) { return wdac::run(args); }

Result<void> dispatch(const cli::Cmd& cmd) {
  return std::visit(
      [](const auto& args) -> Result<void> {
        using T = std::decay_t<decltype(args)>;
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
