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
// heavy slot on a thread of its own (heavy.hpp: 429 "server busy; retry shortly" when none is
// free, when the directory has a heavy computation running, or when the run is not done by
// `answer_by`) and stores the result only when every verification it learned from was settled.
// The log is verified as `opts` says; the run's settledness is added to `opts.settled`. A caller
// that read the directory's stamp for the same request passes it as `read` (beside very many
// files a reading costs seconds, so it is not read twice); without it the stamp is read here.
std::expected<std::shared_ptr<const LearnedResult>, Refusal> learned(
    ViewState& state, const std::shared_ptr<std::atomic<int>>& heavy,
    const std::filesystem::path& dir, const status::Trust& trust, verify::Options opts = {},
    Clock::time_point answer_by = kNoLimit, const StampReading* read = nullptr);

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
            std::optional<std::string_view> query, verify::Options opts = {},
            Clock::time_point answer_by = kNoLimit);

}  // namespace ostrem_ctl::serve
