#include "sign/cli.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "platform/text.hpp"

namespace ostrem_sign::cli {
namespace {

using ostrem_platform::cli::append_rows;
using ostrem_platform::cli::closest;
using ostrem_platform::cli::colour_for;
using ostrem_platform::cli::Row;
using ostrem_platform::cli::Style;
using ostrem_platform::cli::styled;

constexpr std::string_view kAbout =
    "Offline signing tool: seals Ostrem policy and agent-update documents (and release "
    "manifests) with an Ed25519 key";

// How one option is declared and shown; one table drives the parser and the help.
enum class Kind { Path, Text, Flag };

struct OptSpec {
  std::string_view name;   // "--out"
  std::string_view value;  // value name, empty for a flag
  Kind kind;
  bool required;
  bool repeatable;
  std::string_view default_text;  // the default, shown in help; empty for none
  std::string_view help;
};

constexpr OptSpec kKey{"--key", "KEY", Kind::Path, true, false, "", ""};
constexpr OptSpec kInput{"--input", "INPUT", Kind::Path, true, false, "", ""};
constexpr OptSpec kOutput{"--output", "OUTPUT", Kind::Path, true, false, "", ""};

constexpr std::array<OptSpec, 1> kKeygenOpts = {
    {{"--out", "OUT", Kind::Path, true, false, "", ""}}};
constexpr std::array<OptSpec, 3> kSealOpts = {kKey, kInput, kOutput};
constexpr std::array<OptSpec, 4> kReleaseOpts = {
    kKey, kInput, kOutput,
    OptSpec{"--version", "VERSION", Kind::Text, false, false, kVersion,
            "Release version stamped into the signed manifest (MAJOR.MINOR.PATCH[-PRE])"}};
constexpr std::array<OptSpec, 6> kVerifyOpts = {{
    {"--anchor", "ANCHOR", Kind::Path, true, false, "",
     "The signer's 32-byte public key (`signing.pub`)"},
    kInput,
    {"--dir", "DIR", Kind::Path, false, false, "", ""},
    {"--require", "REQUIRE", Kind::Text, false, true, "",
     "Fail unless the manifest lists this file name (repeatable)"},
    {"--min-version", "MIN_VERSION", Kind::Text, false, false, "",
     "Refuse a manifest older than this version, or one carrying no version"},
    {"--ignore-missing", "", Kind::Flag, false, false, "",
     "Skip listed files absent from --dir (a partial download); needs --require, and every "
     "required file must be present"},
}};
constexpr std::array<OptSpec, 1> kInspectOpts = {kInput};

struct SubSpec {
  std::string_view name;
  std::string_view help;
  std::span<const OptSpec> opts;
};

const std::array<SubSpec, 6> kSubcommands = {{
    {"keygen", "Generate a signing keypair. Guard the private key", kKeygenOpts},
    {"policy", "Sign a policy JSON into a sealed .ozb bundle", kSealOpts},
    {"update",
     "Sign an agent-update descriptor JSON into a sealed .ozb bundle. Pins the artifact hash; "
     "the enforcer verifies the on-disk artifact before staging",
     kSealOpts},
    {"release", "Sign a `sha256sum` manifest (e.g. a release's SHA256SUMS) into a sealed .ozb",
     kReleaseOpts},
    {"verify-release",
     "Verify a signed release manifest against a public key, then every file it lists (in "
     "--dir, default: the manifest's directory)",
     kVerifyOpts},
    {"inspect", "Show a .ozb bundle's signer and body (no verification)", kInspectOpts},
}};

constexpr std::string_view kHelpCommandHelp =
    "Print this message or the help of the given subcommand(s)";

std::string option_display(const OptSpec& o) {
  if (o.value.empty()) return std::string(o.name);
  return fmt::format("{} <{}>", o.name, o.value);
}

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
  return {std::move(left), width, std::move(right)};
}

std::string usage_line(std::string_view prog, const SubSpec* sub, const Style& s) {
  if (sub == nullptr) {
    return fmt::format("{} {} <COMMAND>", styled(s.heading, "Usage:", s),
                       styled(s.literal, prog, s));
  }
  bool optional =
      std::any_of(sub->opts.begin(), sub->opts.end(), [](const OptSpec& o) { return !o.required; });
  std::string out = fmt::format("{} {}{}", styled(s.heading, "Usage:", s),
                                styled(s.literal, fmt::format("{} {}", prog, sub->name), s),
                                optional ? " [OPTIONS]" : "");
  for (const OptSpec& o : sub->opts) {
    if (o.required) out += fmt::format(" {} <{}>", styled(s.literal, o.name, s), o.value);
  }
  return out;
}

Row help_flag_row(const Style& s) {
  return {fmt::format("{}, {}", styled(s.literal, "-h", s), styled(s.literal, "--help", s)), 10,
          "Print help"};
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
  append_rows(
      out, {help_flag_row(s),
            {fmt::format("{}, {}", styled(s.literal, "-V", s), styled(s.literal, "--version", s)),
             13, "Print version"}});
  return out;
}

std::string sub_help(std::string_view prog, const SubSpec& sub, const Style& s) {
  std::string out = fmt::format("{}\n\n{}\n\n{}\n", sub.help, usage_line(prog, &sub, s),
                                styled(s.heading, "Options:", s));
  std::vector<Row> rows;
  for (const OptSpec& o : sub.opts) rows.push_back(option_row(o, s));
  rows.push_back(help_flag_row(s));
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
  if (sub == nullptr) return {"--help", "--version"};
  std::vector<std::string> out;
  for (const OptSpec& o : sub->opts) out.emplace_back(o.name);
  out.emplace_back("--help");
  return out;
}

const SubSpec* find_sub(std::string_view name) {
  for (const SubSpec& sub : kSubcommands) {
    if (sub.name == name) return &sub;
  }
  return nullptr;
}

const OptSpec* find_option(const SubSpec* sub, std::string_view name) {
  if (sub == nullptr) return nullptr;
  for (const OptSpec& o : sub->opts) {
    if (o.name == name) return &o;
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
  // The argument is shown as text; bytes that are not UTF-8 must not reach the terminal raw.
  const std::string shown = ostrem_platform::utf8_lossy(arg);
  bool is_option = arg.starts_with("-");
  if (sub == nullptr && !is_option) {
    auto near = closest(arg, subcommand_names());
    std::string hint =
        near ? fmt::format("a similar subcommand exists: '{}'", styled(s.good, *near, s))
             : std::string();
    return usage_error(prog, nullptr,
                       fmt::format("unrecognized subcommand '{}'", styled(s.bad, shown, s)), hint,
                       s);
  }
  std::string message = fmt::format("unexpected argument '{}'", styled(s.bad, shown, s));
  if (!is_option) {
    return usage_error(prog, sub, message, "this program takes no positional arguments", s);
  }
  std::string name = arg.substr(0, arg.find('='));
  if (sub == nullptr) {
    for (const SubSpec& any : kSubcommands) {
      if (find_option(&any, name) != nullptr) {
        return usage_error(prog, nullptr, message,
                           fmt::format("options belong after the subcommand, as in '{} {} {} ...'",
                                       prog, any.name, name),
                           s);
      }
    }
  }
  auto near = closest(name, option_names(sub));
  std::string hint =
      near ? fmt::format("a similar option exists: '{}'", styled(s.good, *near, s)) : std::string();
  return usage_error(prog, sub, message, hint, s);
}

// Rewords the parser's own message about an option in the terms of the help text.
std::string reword(const std::string& message, const SubSpec* sub) {
  if (message.ends_with(" is required")) {
    std::string name = message.substr(0, message.size() - std::string_view(" is required").size());
    if (const OptSpec* o = find_option(sub, name)) {
      return fmt::format("the required option '{}' was not given", option_display(*o));
    }
  }
  if (message.ends_with(" was given a disallowed flag override")) {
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
        return fmt::format("a value is required for '{}' but none was supplied",
                           option_display(*o));
      }
      return fmt::format("{} for '{}'", rest, option_display(*o));
    }
  }
  return ostrem_platform::utf8_lossy(message);
}

// What the parser stored for one subcommand, by option name.
struct Bound {
  std::map<std::string_view, std::string> single;
  std::map<std::string_view, std::vector<std::string>> many;
  std::map<std::string_view, CLI::Option*> opts;

  bool given(std::string_view name) const { return opts.at(name)->count() > 0; }
  std::optional<std::string> value(std::string_view name) const {
    if (!given(name)) return std::nullopt;
    return single.at(name);
  }
};

void add_options(CLI::App& app, std::span<const OptSpec> specs, Bound& bound) {
  for (const OptSpec& o : specs) {
    std::string names(o.name);
    CLI::Option* opt = nullptr;
    if (o.kind == Kind::Flag) {
      opt = app.add_flag(names)->disable_flag_override();
    } else if (o.repeatable) {
      // One value per occurrence: "--require a b" leaves b unplaced.
      opt = app.add_option(names, bound.many[o.name], "")
                ->type_name(std::string(o.value))
                ->allow_extra_args(false);
    } else {
      opt = app.add_option(names, bound.single[o.name], "")->type_name(std::string(o.value));
    }
    if (o.required) opt->required();
    bound.opts[o.name] = opt;
  }
}

// Checks that are ours rather than the parser's: text values must be UTF-8, and skipping
// missing files is only allowed when some files are required.
std::optional<std::string> check_values(const SubSpec& sub, const Bound& b,
                                        std::span<const std::string> args) {
  for (const OptSpec& o : sub.opts) {
    if (o.kind != Kind::Flag) continue;
    // The parser lets "--flag=true" through; a flag takes no value at all.
    std::string with_value = std::string(o.name) + "=";
    for (const std::string& a : args) {
      if (a.starts_with(with_value)) return fmt::format("the option '{}' takes no value", o.name);
    }
  }
  for (const OptSpec& o : sub.opts) {
    if (o.kind != Kind::Text || !b.given(o.name)) continue;
    std::vector<std::string> values;
    if (o.repeatable) {
      values = b.many.at(o.name);
    } else {
      values = {b.single.at(o.name)};
    }
    for (const std::string& v : values) {
      if (!ostrem_platform::is_valid_utf8(v)) {
        return fmt::format("invalid UTF-8 was detected in the value {} for '{}'",
                           ostrem_platform::quote_debug(v), option_display(o));
      }
    }
  }
  if (sub.name == "verify-release" && b.given("--ignore-missing") && !b.given("--require")) {
    return "the argument '--ignore-missing' cannot be used without '--require <REQUIRE>'";
  }
  return std::nullopt;
}

Cmd build(const SubSpec& sub, const Bound& b) {
  auto path = [&](std::string_view name) { return Path(b.single.at(name)); };
  std::string_view name = sub.name;
  if (name == "keygen") return Keygen{path("--out")};
  if (name == "policy") return Policy{path("--key"), path("--input"), path("--output")};
  if (name == "update") return Update{path("--key"), path("--input"), path("--output")};
  if (name == "release") {
    Release r;
    r.key = path("--key");
    r.input = path("--input");
    r.output = path("--output");
    if (auto v = b.value("--version")) r.version = *v;
    return r;
  }
  if (name == "inspect") return Inspect{path("--input")};
  VerifyRelease v;
  v.anchor = path("--anchor");
  v.input = path("--input");
  if (b.given("--dir")) v.dir = path("--dir");
  v.require = b.many.at("--require");
  v.min_version = b.value("--min-version");
  v.ignore_missing = b.given("--ignore-missing");
  return v;
}

}  // namespace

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
  };
  std::vector<std::unique_ptr<SubState>> subs;
  for (const SubSpec& spec : kSubcommands) {
    auto state = std::make_unique<SubState>();
    state->spec = &spec;
    state->app = app.add_subcommand(std::string(spec.name), std::string(spec.help));
    state->app->allow_extras();
    add_options(*state->app, spec.opts, state->bound);
    state->app->set_help_flag("-h,--help", "");
    subs.push_back(std::move(state));
  }

  // CLI11 takes the arguments last first.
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
    return Exit{0, chosen ? sub_help(prog, *chosen->spec, out_style) : top_help(prog, out_style),
                ""};
  }
  if (parser_error) {
    const SubSpec* spec = chosen ? chosen->spec : nullptr;
    return usage_error(prog, spec, reword(*parser_error, spec), "", err_style);
  }
  if (chosen == nullptr) {
    return usage_error(prog, nullptr, "a subcommand is required", "", err_style);
  }
  if (auto problem = check_values(*chosen->spec, chosen->bound, args)) {
    return usage_error(prog, chosen->spec, *problem, "", err_style);
  }
  return build(*chosen->spec, chosen->bound);
}

}  // namespace ostrem_sign::cli
