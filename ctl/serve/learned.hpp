#pragma once
// What allow-list learning proposes for a data directory, as the console shows it: one cached
// learning run per directory and trust, the "baseline" view's body, and the drafted policy as
// a download with chosen candidates left out.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ctl/serve/views.hpp"
#include "ctl/status.hpp"
#include "platform/json_emitter.hpp"

namespace ostrem_ctl::serve {

// Most candidate ids one draft request may leave out.
inline constexpr size_t kMaxSkip = 2000;

// The learning run of `dir` under `trust`, from the cache while fresh; a miss learns under a
// heavy slot (none free: 429 "server busy; retry shortly") and stores the result only when
// the log's verification was settled both before and after learning. The log is verified as
// `opts` says.
std::expected<std::shared_ptr<const LearnedResult>, Refusal> learned(
    ViewState& state, const std::shared_ptr<std::atomic<int>>& heavy,
    const std::filesystem::path& dir, const status::Trust& trust, verify::Options opts = {});

// The "baseline" body: {"error", "observed", "candidates", "draft"}; an error text is
// redacted with `dir`. `now` is the issue time of the draft.
void write_baseline(ostrem_platform::json::Emitter& w, const LearnedResult& result,
                    const std::filesystem::path& dir, int64_t now);

// The candidate ids to leave out of a draft: every "skip=" piece of the raw query, decoded and
// split at ","; ids lower-cased. Refusals are the 400 texts of the draft route.
std::expected<std::set<std::string>, std::string> parse_skip(std::string_view query);

// "/api/draft-policy": the drafted policy, indented, with one final line feed, as an
// attachment named "draft-policy.json".
Reply draft(ViewState& state, const std::shared_ptr<std::atomic<int>>& heavy,
            const std::filesystem::path& dir, const status::Trust& trust,
            std::optional<std::string_view> query, verify::Options opts = {});

}  // namespace ostrem_ctl::serve
