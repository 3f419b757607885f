#include "enforcer/cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace ostrem_enforcer::cli {
namespace {

using ostrem_platform::cli::append_rows;
using ostrem_platform::cli::closest;
using ostrem_platform::cli::Row;
using ostrem_platform::cli::Style;
using ostrem_platform::cli::styled;

constexpr std::string_view kProgram = "ostrem-enforcer";
constexpr std::string_view kAbout = "Ostrem default-deny enforcement daemon";

// How one option is declared, shown and converted; one table drives the parser and the help.
enum class Kind { Text, Path, Unsigned, Flag };

struct OptSpec {
  std::string_view name;   // "--data"
  std::string_view alias;  // visible alias or empty
  std::string_view value;  // value name, empty for a flag
  Kind kind;
  bool required;
  std::string_view default_text;  // shown in help; empty for none
  uint64_t min = 0;               // range of an unsigned value
  uint64_t max = UINT64_MAX;
  std::string_view help;
};

constexpr std::array<OptSpec, 7> kCommon = {{
    {"--data", "", "DATA", Kind::Path, false, "./ostrem-data", 0, UINT64_MAX,
     "Durable, privileged state (rollback floor, re-verifiable cache, event log)"},
    {"--inbox", "", "INBOX", Kind::Path, false, "./ostrem-inbox", 0, UINT64_MAX,
     "Where signed bundles arrive (the untrusted air-gap inbox)"},
    {"--trust-dir", "", "TRUST_DIR", Kind::Path, false, "", 0, UINT64_MAX,
     "Trust anchors directory. MUST be more privileged than --inbox. Defaults to <data>/trust "
     "so anchors never share the bundle channel"},
    {"--max-log-bytes", "", "MAX_LOG_BYTES", Kind::Unsigned, false, "", 0, UINT64_MAX,
     "Rotate the active event log once it would exceed this many bytes (default 8 MiB). "
     "Archives chain unbroken; verify-log walks them as one chain"},
    {"--retain-days", "", "RETAIN_DAYS", Kind::Unsigned, false, "", 1, 36500,
     "Retention: at each rotation, prune sealed archives whose newest record is older than "
     "this many days. A checkpoint record keeps the rest verifiable"},
    {"--retain-bytes", "", "RETAIN_BYTES", Kind::Unsigned, false, "", 1, UINT64_MAX,
     "Retention: at each rotation, prune the oldest sealed archives while the log exceeds "
     "this many bytes (the active segment is never pruned)"},
    {"--reader-group", "--reader-account", "READER_GROUP", Kind::Text, false, "", 0, UINT64_MAX,
     "Share <data> and the event log (never state/ or trust/) read-only with this group "
     "(Unix: 0750/0640) or account, group or SID (Windows: read ACEs), e.g. the forwarder's. "
     "Unset: private (0700/0600). Unknown: refuse to start"},
}};

constexpr std::array<OptSpec, 5> kEval = {{
    {"--surface", "", "SURFACE", Kind::Text, true, "", 0, UINT64_MAX, "`exec` or `write`"},
    {"--path", "", "PATH", Kind::Text, true, "", 0, UINT64_MAX, ""},
    {"--hash", "", "HASH", Kind::Text, false, "", 0, UINT64_MAX, ""},
    {"--publisher", "", "PUBLISHER", Kind::Text, false, "", 0, UINT64_MAX, ""},
    {"--assume-verified", "", "", Kind::Flag, false, "", 0, UINT64_MAX,
     "Treat `--publisher` as a cryptographically VERIFIED signer (testing only). Without "
     "this, an asserted publisher string never satisfies a publisher allow - matching the "
     "live paths, which always pass unverified"},
}};

constexpr std::array<OptSpec, 2> kWatch = {{
    {"--replay", "", "REPLAY", Kind::Path, false, "", 0, UINT64_MAX,
     "Drive the pipeline from a JSONL file of observations instead of the live platform "
     "backend (one {\"pid\",\"image_path\"[,\"ppid\",\"ts\"]} per line)"},
    {"--max", "", "MAX", Kind::Unsigned, false, "", 0, UINT64_MAX,
     "Stop after this many observations (default: run until the source ends)"},
}};

constexpr std::array<OptSpec, 2> kStageUpdate = {{
    {"--artifact", "", "ARTIFACT", Kind::Path, true, "", 0, UINT64_MAX,
     "The downloaded update artifact to verify against the signed descriptor"},
    {"--installed-version", "", "INSTALLED_VERSION", Kind::Unsigned, false, "0", 0, UINT64_MAX,
     "Package `version` of the currently installed agent, for the update's "
     "`min_installed_version` gate. Defaults to 0 (no floor claimed)"},
}};

struct SubSpec {
  std::string_view name;
  std::string_view help;
  std::span<const OptSpec> own;
};

const std::array<SubSpec, 6> kSubcommands = {{
    {"run", "Reconcile the policy, then process any queued request spool (requests.jsonl)", {}},
    {"eval", "Judge one operation against the active policy", kEval},
    {"status", "Print the in-force posture", {}},
    {"verify-log", "Recompute the event-log hash chain and check it against the high-water mark",
     {}},
    {"watch",
     "Observe process starts in real time (or replay a captured stream) and log a verdict for "
     "each. Observe-only: nothing is blocked here",
     kWatch},
    {"stage-update",
     "Verify a downloaded agent-update artifact against the pending signed descriptor: hash + "
     "size + platform + version gate. Verification only - it never swaps the running binary "
     "(that is the packaging layer's step)",
     kStageUpdate},
}};

constexpr std::string_view kHelpCommandHelp = "Print this help, or the help of the given subcommand";

Row option_row(const OptSpec& o, const Style& s) {
  std::string left = "    " + styled(s.literal, o.name, s);
  size_t width = 4 + o.name.size();
  if (!o.value.empty()) {
    left += fmt::format(" <{}>", o.value);
    width += o.value.size() + 3;
  }
  std::string right(o.help);
  if (!o.default_text.empty()) {
    right += fmt::format("{}[default: {}]", right.empty() ? "" : " ", o.default_text);
  }
  if (!o.alias.empty()) {
    right += fmt::format("{}[aliases: {}]", right.empty() ? "" : " ", o.alias);
  }
  return {std::move(left), width, std::move(right)};
}

std::string usage_line(std::string_view prog, const SubSpec* sub, const Style& s) {
  if (sub == nullptr) {
    return fmt::format("{} {} <COMMAND>", styled(s.heading, "Usage:", s), styled(s.literal, prog, s));
  }
  std::string out = fmt::format("{} {} [OPTIONS]", styled(s.heading, "Usage:", s),
                                styled(s.literal, fmt::format("{} {}", prog, sub->name), s));
  for (const OptSpec& o : sub->own) {
    if (o.required) out += fmt::format(" {} <{}>", styled(s.literal, o.name, s), o.value);
  }
  return out;
}

std::string top_help(std::string_view prog, const Style& s) {
  std::string out = fmt::format("{}\n\n{}\n\n{}\n", kAbout, usage_line(prog, nullptr, s),
                                styled(s.heading, "Commands:", s));
  std::vector<Row> rows;
  for (const SubSpec& sub : kSubcommands) {
    rows.push_back({styled(s.literal, sub.name, s), sub.name.size(), std::string(sub.help)});
  }
  rows.push_back({styled(s.literal, "help", s), 4, std::string(kHelpCommandHelp)});
  append_rows(out, rows);
  out += fmt::format("\n{}\n", styled(s.heading, "Options:", s));
  append_rows(out, {{fmt::format("{}, {}", styled(s.literal, "-h", s), styled(s.literal, "--help", s)),
                     10, "Print help"},
                    {fmt::format("{}, {}", styled(s.literal, "-V", s),
                                 styled(s.literal, "--version", s)),
                     13, "Print version"}});
  return out;
}

std::string sub_help(std::string_view prog, const SubSpec& sub, const Style& s) {
  std::string out =
      fmt::format("{}\n\n{}\n\n{}\n", sub.help, usage_line(prog, &sub, s), styled(s.heading, "Options:", s));
  std::vector<Row> rows;
  for (const OptSpec& o : kCommon) rows.push_back(option_row(o, s));
  for (const OptSpec& o : sub.own) rows.push_back(option_row(o, s));
  rows.push_back({fmt::format("{}, {}", styled(s.literal, "-h", s), styled(s.literal, "--help", s)),
                  10, "Print help"});
  append_rows(out, rows);
  return out;
}

std::vector<std::string> subcommand_names() {
  std::vector<std::string> out;
  for (const SubSpec& sub : kSubcommands) out.emplace_back(sub.name);
  out.emplace_back("help");
  return out;
}

std::vector<std::string> option_names(const SubSpec* sub) {
  std::vector<std::string> out;
  auto add = [&](std::span<const OptSpec> specs) {
    for (const OptSpec& o : specs) {
      out.emplace_back(o.name);
      if (!o.alias.empty()) out.emplace_back(o.alias);
    }
  };
  if (sub == nullptr) {
    out = {"--help", "--version"};
    return out;
  }
  add(kCommon);
  add(sub->own);
  out.emplace_back("--help");
  return out;
}

const SubSpec* find_sub(std::string_view name) {
  for (const SubSpec& sub : kSubcommands) {
    if (sub.name == name) return &sub;
  }
  return nullptr;
}

// A usage error: the message, an optional hint line, the usage and where to find more.
Exit usage_error(std::string_view prog, const SubSpec* sub, std::string_view message,
                 std::string_view hint, const Style& s) {
  std::string err = fmt::format("{} {}\n", styled(s.error, "error:", s), message);
  if (!hint.empty()) err += fmt::format("\n  {}\n", hint);
  err += fmt::format("\n{}\n\n", usage_line(prog, sub, s));
  std::string more = sub == nullptr ? fmt::format("{} --help", prog)
                                    : fmt::format("{} {} --help", prog, sub->name);
  err += fmt::format("For more information, run '{}'.\n", styled(s.literal, more, s));
  return Exit{2, "", std::move(err)};
}

// The error for the first argument the parser could not place.
Exit unexpected_argument(std::string_view prog, const SubSpec* sub, const std::string& arg,
                         const Style& s) {
  bool is_option = arg.starts_with("-");
  if (sub == nullptr && !is_option) {
    auto near = closest(arg, subcommand_names());
    std::string hint = near ? fmt::format("a similar subcommand exists: '{}'", styled(s.good, *near, s))
                            : std::string();
    return usage_error(prog, nullptr,
                       fmt::format("unrecognized subcommand '{}'", styled(s.bad, arg, s)), hint, s);
  }
  std::string message = fmt::format("unexpected argument '{}'", styled(s.bad, arg, s));
  if (!is_option) {
    return usage_error(prog, sub, message, "this program takes no positional arguments", s);
  }
  std::string name = arg.substr(0, arg.find('='));
  if (sub == nullptr) {
    for (const SubSpec& any : kSubcommands) {
      auto names = option_names(&any);
      if (std::find(names.begin(), names.end(), name) != names.end()) {
        return usage_error(prog, nullptr, message,
                           fmt::format("options belong after the subcommand, as in '{} <COMMAND> {} ...'",
                                       prog, name),
                           s);
      }
    }
  }
  auto near = closest(name, option_names(sub));
  std::string hint =
      near ? fmt::format("a similar option exists: '{}'", styled(s.good, *near, s)) : std::string();
  return usage_error(prog, sub, message, hint, s);
}

const OptSpec* find_option(const SubSpec* sub, std::string_view name) {
  if (sub == nullptr) return nullptr;
  for (auto specs : {std::span<const OptSpec>(kCommon), sub->own}) {
    for (const OptSpec& o : specs) {
      if (o.name == name || o.alias == name) return &o;
    }
  }
  return nullptr;
}

std::string option_display(const OptSpec& o) {
  if (o.value.empty()) return std::string(o.name);
  return fmt::format("{} <{}>", o.name, o.value);
}

// Rewords the parser's own message about an option in the terms of the help text.
std::string reword(const std::string& message, const SubSpec* sub) {
  auto ends_with = [&](std::string_view tail) { return message.ends_with(tail); };
  if (ends_with(" is required")) {
    std::string name = message.substr(0, message.size() - std::string_view(" is required").size());
    if (const OptSpec* o = find_option(sub, name)) {
      return fmt::format("the required option '{}' was not given", option_display(*o));
    }
  }
  if (ends_with(" was given a disallowed flag override")) {
    std::string name = "--" + message.substr(0, message.find(' '));
    if (const OptSpec* o = find_option(sub, name)) {
      return fmt::format("the option '{}' takes no value", o->name);
    }
  }
  size_t colon = message.find(": ");
  if (colon != std::string::npos) {
    if (const OptSpec* o = find_option(sub, message.substr(0, colon))) {
      std::string_view rest = std::string_view(message).substr(colon + 2);
      if (rest.starts_with("At Most")) {
        return fmt::format("the option '{}' cannot be given more than once", option_display(*o));
      }
      if (rest.ends_with("missing")) {
        return fmt::format("a value is required for '{}' but none was supplied", option_display(*o));
      }
      size_t quote = rest.find("': ");
      if (rest.starts_with("invalid value '") && quote != std::string_view::npos) {
        return fmt::format("{} for '{}'{}", rest.substr(0, quote + 1), option_display(*o),
                           rest.substr(quote + 1));
      }
      return fmt::format("{} for '{}'", rest, option_display(*o));
    }
  }
  return message;
}

// The storage the parser writes into; one per parse.
struct Bound {
  std::vector<std::string> values;
  std::vector<bool> flags;
};

void add_options(CLI::App& app, std::span<const OptSpec> specs, Bound& bound,
                 std::vector<CLI::Option*>& opts) {
  for (const OptSpec& o : specs) {
    std::string names(o.name);
    if (!o.alias.empty()) names += "," + std::string(o.alias);
    size_t index = opts.size();
    CLI::Option* opt = nullptr;
    if (o.kind == Kind::Flag) {
      opt = app.add_flag(names)->disable_flag_override();
    } else {
      opt = app.add_option(names, bound.values[index], "")->type_name(std::string(o.value));
      if (o.required) opt->required();
      if (o.kind == Kind::Unsigned) {
        uint64_t min = o.min;
        uint64_t max = o.max;
        opt->check(CLI::Validator(
            [min, max](std::string& text) -> std::string {
              auto v = parse_unsigned(text);
              if (!v) {
                bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
                if (digits) return fmt::format("invalid value '{}': too large", text);
                return fmt::format("invalid value '{}': expected plain decimal digits", text);
              }
              if (*v < min || *v > max) {
                if (max == UINT64_MAX) return fmt::format("invalid value '{}': below the minimum {}", text, min);
                return fmt::format("invalid value '{}': not in the range {} to {}", text, min, max);
              }
              return std::string();
            },
            "", ""));
      }
    }
    opts.push_back(opt);
  }
}

std::optional<std::string> value_of(CLI::Option* opt, const std::string& value) {
  if (opt->count() == 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

const Common& common_of(const Cmd& cmd) {
  return std::visit([](const auto& c) -> const Common& { return c.common; }, cmd);
}

std::variant<Cmd, Exit> parse(std::span<const std::string> args, const Terminal& terminal) {
  const std::string prog = ostrem_platform::cli::program_name(args, kProgram);
  const Style out_style = Style::make(colour_for(terminal.stdout_is_tty, terminal));
  const Style err_style = Style::make(colour_for(terminal.stderr_is_tty, terminal));

  if (args.size() <= 1) return Exit{2, "", top_help(prog, err_style)};

  if (args[1] == "help") {
    if (args.size() == 2) return Exit{0, top_help(prog, out_style), ""};
    const SubSpec* sub = find_sub(args[2]);
    if (sub == nullptr) {
      if (args[2] == "help") return Exit{0, top_help(prog, out_style), ""};
      return unexpected_argument(prog, nullptr, args[2], err_style);
    }
    if (args.size() > 3) return unexpected_argument(prog, sub, args[3], err_style);
    return Exit{0, sub_help(prog, *sub, out_style), ""};
  }

  CLI::App app(std::string(kAbout), prog);
  app.set_help_flag("-h,--help", "");
  app.set_version_flag("-V,--version", fmt::format("{} {}", kProgram, kVersion), "");
  app.allow_extras();

  struct SubState {
    const SubSpec* spec;
    CLI::App* app;
    Bound bound;
    std::vector<CLI::Option*> opts;
  };
  std::vector<std::unique_ptr<SubState>> subs;
  for (const SubSpec& spec : kSubcommands) {
    auto state = std::make_unique<SubState>();
    state->spec = &spec;
    state->app = app.add_subcommand(std::string(spec.name), std::string(spec.help));
    state->app->allow_extras();
    state->bound.values.resize(kCommon.size() + spec.own.size());
    add_options(*state->app, kCommon, state->bound, state->opts);
    add_options(*state->app, spec.own, state->bound, state->opts);
    state->app->set_help_flag("-h,--help", "");
    subs.push_back(std::move(state));
  }

  std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
  std::optional<std::string> parser_error;
  bool help = false;
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    help = true;
  } catch (const CLI::CallForAllHelp&) {
    help = true;
  } catch (const CLI::CallForVersion& e) {
    return Exit{0, fmt::format("{}\n", e.what()), ""};
  } catch (const CLI::ParseError& e) {
    parser_error = e.what();
  }

  SubState* chosen = nullptr;
  for (auto& s : subs) {
    if (s->app->parsed()) chosen = s.get();
  }
  if (auto extra = app.remaining(); !extra.empty()) {
    return unexpected_argument(prog, nullptr, extra.front(), err_style);
  }
  if (chosen != nullptr) {
    if (auto extra = chosen->app->remaining(); !extra.empty()) {
      return unexpected_argument(prog, chosen->spec, extra.front(), err_style);
    }
  }
  if (help) {
    return Exit{0, chosen ? sub_help(prog, *chosen->spec, out_style) : top_help(prog, out_style), ""};
  }
  if (parser_error) {
    const SubSpec* spec = chosen ? chosen->spec : nullptr;
    return usage_error(prog, spec, reword(*parser_error, spec), "", err_style);
  }
  if (chosen == nullptr) {
    return usage_error(prog, nullptr, "a subcommand is required", "", err_style);
  }

  const auto& v = chosen->bound.values;
  const auto& o = chosen->opts;
  Common common;
  if (o[0]->count()) common.data = v[0];
  if (o[1]->count()) common.inbox = v[1];
  if (o[2]->count()) common.trust_dir = v[2];
  if (o[3]->count()) common.max_log_bytes = parse_unsigned(v[3]);
  if (o[4]->count()) common.retain_days = parse_unsigned(v[4]);
  if (o[5]->count()) common.retain_bytes = parse_unsigned(v[5]);
  common.reader_group = value_of(o[6], v[6]);
  constexpr size_t own = kCommon.size();

  std::string_view name = chosen->spec->name;
  if (name == "run") return Cmd{Run{common}};
  if (name == "status") return Cmd{Status{common}};
  if (name == "verify-log") return Cmd{VerifyLog{common}};
  if (name == "eval") {
    return Cmd{Eval{common, v[own], v[own + 1], value_of(o[own + 2], v[own + 2]),
                    value_of(o[own + 3], v[own + 3]), o[own + 4]->count() > 0}};
  }
  if (name == "watch") {
    Watch w{common, std::nullopt, std::nullopt};
    if (o[own]->count()) w.replay = v[own];
    if (o[own + 1]->count()) w.max = parse_unsigned(v[own + 1]);
    return Cmd{std::move(w)};
  }
  StageUpdate u{common, v[own], 0};
  if (o[own + 1]->count()) u.installed_version = *parse_unsigned(v[own + 1]);
  return Cmd{std::move(u)};
}

}  // namespace ostrem_enforcer::cli
