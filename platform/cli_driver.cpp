/*
 * Turns a table of subcommands and options (ProgramSpec) into a working command line. parse builds
 * a CLI11 parser from the table, runs it, and returns either a Parsed with the chosen subcommand's
 * values or an Exit holding a status and the text for each output stream. Help and error texts are
 * rendered here from the same table, and the parser's messages are reworded to match. Parsing
 * prints nothing: finish writes an Exit or reports the result of the program's work, and run_main
 * joins the steps in order. Parsed keeps pointers into the table, so the table must outlive it.
 */
#include "platform/cli_driver.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "platform/process.hpp"
#include "platform/text.hpp"

namespace ostrem_platform::cli {

// A name that is present with an empty list counts as not given. A given flag passes because
// collect stores one empty string per occurrence.
bool Parsed::has(std::string_view name) const {
  auto it = given.find(name);
  return it != given.end() && !it->second.empty();
}

// Falls back from the first given value to the table's default text, and to an empty string for a
// name the subcommand does not have. A given flag also yields an empty string, so ask has() about
// flags.
std::string Parsed::value(std::string_view name) const {
  if (has(name)) return given.at(name).front();
  auto it = specs.find(name);
  return it == specs.end() ? std::string() : std::string(it->second->default_text);
}

// Ignores the default, which lets a caller tell "not given" from "given with the default's text".
std::optional<std::string> Parsed::optional(std::string_view name) const {
  if (!has(name)) return std::nullopt;
  return given.at(name).front();
}

// Defaults play no part here: an option that was not given yields an empty list.
std::vector<std::string> Parsed::list(std::string_view name) const {
  auto it = given.find(name);
  return it == given.end() ? std::vector<std::string>{} : it->second;
}

// Goes through value(), so a default takes part in the conversion. Typed values were checked by
// check_values before the Parsed was built, but default texts were not, so nullopt can also mean a
// default that is empty or not a number.
std::optional<uint64_t> Parsed::unsigned_value(std::string_view name) const {
  std::string v = value(name);
  return parse_unsigned(v);
}

std::optional<int64_t> Parsed::signed_value(std::string_view name) const {
  std::string v = value(name);
  return parse_signed(v);
}

// Accepts plain decimal digits over the whole text and nothing else: "", "+5", " 5" and "12k" all
// give nullopt. Leading zeros are allowed, so "007" is 7.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Digits alone can still overflow: 18446744073709551615 converts, while 18446744073709551616
  // sets ec and gives nullopt.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// The sign is removed for the digit check only; the conversion sees the whole text. That way
// -9223372036854775808 fits, although its digits without the sign would overflow. "-", "--5" and
// "+5" are refused.
std::optional<int64_t> parse_signed(std::string_view text) {
  std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

namespace {

// One parse: the tree, the program name as invoked and the two styles.
struct Ctx {
  // A reference, so a Ctx must not outlive the table it was made from.
  const ProgramSpec& spec;
  std::string prog;
  // Two styles because one stream may be a terminal while the other is redirected: requested help
  // uses `out`, errors use `err`.
  Style out;
  Style err;
};

// Every option of a subcommand in help order: the common ones, then its own.
std::vector<const OptSpec*> all_opts(const ProgramSpec& spec, const SubSpec& sub) {
  std::vector<const OptSpec*> out;
  // The pointers lead into the table itself and stay good as long as the table's lists are
  // unchanged.
  for (const OptSpec& o : spec.common) out.push_back(&o);
  for (const OptSpec& o : sub.opts) out.push_back(&o);
  return out;
}

// The unstyled form used in messages: "<FILE>" for a positional, "--all" for an option without a
// value, "--out <FILE>" for one with a value.
std::string option_display(const OptSpec& o) {
  if (o.positional) return fmt::format("<{}>", o.value);
  if (o.value.empty()) return std::string(o.name);
  return fmt::format("{} <{}>", o.name, o.value);
}

// The width is counted from the plain text, because styling can add characters that take no room
// on screen. For "--out" with value "FILE" it is 4 + 5 + 4 + 3 = 16, the length of "    --out
// <FILE>".
Row option_row(const OptSpec& o, const Style& s) {
  std::string left;
  size_t width = 0;
  if (o.positional) {
    left = fmt::format("<{}>", o.value);
    width = left.size();
  } else {
    // The four spaces match the length of "-h, ", so long names line up under "--help".
    left = "    " + styled(s.literal, o.name, s);
    width = 4 + o.name.size();
    if (!o.value.empty()) {
      left += fmt::format(" <{}>", o.value);
      // The 3 covers the space and the two angle brackets.
      width += o.value.size() + 3;
    }
  }
  std::string right(o.help);
  // Puts a space before a note only when text precedes it, so an option without help text starts
  // directly with its bracket.
  auto add = [&](std::string piece) {
    if (!right.empty()) right += ' ';
    right += piece;
  };
  if (!o.default_text.empty()) add(fmt::format("[default: {}]", o.default_text));
  if (!o.choices.empty()) {
    add(fmt::format("[possible values: {}]", fmt::join(o.choices, ", ")));
  }
  if (!o.alias.empty()) add(fmt::format("[aliases: {}]", o.alias));
  return {std::move(left), width, std::move(right)};
}

Row help_flag_row(const Style& s) {
  // 10 is the length of "-h, --help" without styling; it must change along with the text.
  return {fmt::format("{}, {}", styled(s.literal, "-h", s), styled(s.literal, "--help", s)), 10,
          "Print help"};
}

// Builds a line such as "Usage: prog copy [OPTIONS] --to <DIR> <SRC> [DST]". Required options are
// spelled out, so "[OPTIONS]" appears only when the table has an optional one; the help flag alone
// does not bring it in. A null sub gives the top-level form.
std::string usage_line(const Ctx& c, const SubSpec* sub, const Style& s) {
  if (sub == nullptr) {
    return fmt::format("{} {} <COMMAND>", styled(s.heading, "Usage:", s),
                       styled(s.literal, c.prog, s));
  }
  auto opts = all_opts(c.spec, *sub);
  bool optional = std::any_of(opts.begin(), opts.end(),
                              [](const OptSpec* o) { return !o->positional && !o->required; });
  std::string out = fmt::format("{} {}{}", styled(s.heading, "Usage:", s),
                                styled(s.literal, fmt::format("{} {}", c.prog, sub->name), s),
                                optional ? " [OPTIONS]" : "");
  // Two passes over the same list put required options ahead of positionals, whatever their order
  // in the table.
  for (const OptSpec* o : opts) {
    if (!o->positional && o->required) {
      out += fmt::format(" {} <{}>", styled(s.literal, o->name, s), o->value);
    }
  }
  for (const OptSpec* o : opts) {
    if (o->positional) {
      out += o->required ? fmt::format(" <{}>", o->value) : fmt::format(" [{}]", o->value);
    }
  }
  return out;
}

std::string top_help(const Ctx& c, const Style& s) {
  std::string out = fmt::format("{}\n\n{}\n\n{}\n", c.spec.about, usage_line(c, nullptr, s),
                                styled(s.heading, "Commands:", s));
  std::vector<Row> rows;
  for (const SubSpec& sub : c.spec.subs) {
    rows.push_back({styled(s.literal, sub.name, s), sub.name.size(), std::string(sub.help)});
  }
  // `help` has no entry in the table, since parse handles it before CLI11 is involved, so its row
  // is added by hand.
  rows.push_back({styled(s.literal, "help", s), 4, std::string(c.spec.help_command_help)});
  append_rows(out, rows);
  out += fmt::format("\n{}\n", styled(s.heading, "Options:", s));
  // 13 is the unstyled length of "-V, --version".
  append_rows(
      out, {help_flag_row(s),
            {fmt::format("{}, {}", styled(s.literal, "-V", s), styled(s.literal, "--version", s)),
             13, "Print version"}});
  if (!c.spec.after_help.empty()) out += fmt::format("\n{}\n", c.spec.after_help);
  return out;
}

std::string sub_help(const Ctx& c, const SubSpec& sub, const Style& s) {
  std::string out = fmt::format("{}\n\n{}\n", sub.help, usage_line(c, &sub, s));
  auto opts = all_opts(c.spec, sub);
  std::vector<Row> positional;
  std::vector<Row> rows;
  // Splits one list into two sections while keeping the table's order within each. The
  // "Arguments:" section is left out when it would be empty.
  for (const OptSpec* o : opts) (o->positional ? positional : rows).push_back(option_row(*o, s));
  rows.push_back(help_flag_row(s));
  if (!positional.empty()) {
    out += fmt::format("\n{}\n", styled(s.heading, "Arguments:", s));
    append_rows(out, positional);
  }
  out += fmt::format("\n{}\n", styled(s.heading, "Options:", s));
  append_rows(out, rows);
  return out;
}

// The help of the `help` subcommand itself.
std::string help_help(const Ctx& c, const Style& s) {
  std::string out = fmt::format(
      "{}\n\n{} {} [COMMAND]\n\n{}\n", c.spec.help_command_help, styled(s.heading, "Usage:", s),
      styled(s.literal, fmt::format("{} help", c.prog), s), styled(s.heading, "Arguments:", s));
  append_rows(out, {{"[COMMAND]", 9, "The subcommand whose help to print"}});
  out += fmt::format("\n{}\n", styled(s.heading, "Options:", s));
  append_rows(out, {help_flag_row(s)});
  return out;
}

bool is_help_flag(std::string_view arg) { return arg == "-h" || arg == "--help"; }

// The candidates for a spelling hint. "help" is added by hand because it is not in the table.
std::vector<std::string> subcommand_names(const ProgramSpec& spec) {
  std::vector<std::string> out;
  for (const SubSpec& sub : spec.subs) out.emplace_back(sub.name);
  out.emplace_back("help");
  return out;
}

// The candidates for a spelling hint about an option. Positionals are skipped, since their names
// are not typed on the command line.
std::vector<std::string> option_names(const ProgramSpec& spec, const SubSpec* sub) {
  if (sub == nullptr) return {"--help", "--version"};
  std::vector<std::string> out;
  for (const OptSpec* o : all_opts(spec, *sub)) {
    if (o->positional) continue;
    out.emplace_back(o->name);
    if (!o->alias.empty()) out.emplace_back(o->alias);
  }
  out.emplace_back("--help");
  return out;
}

// Returns nullptr for "help" as well, so callers that accept it must test for it themselves.
const SubSpec* find_sub(const ProgramSpec& spec, std::string_view name) {
  for (const SubSpec& sub : spec.subs) {
    if (sub.name == name) return &sub;
  }
  return nullptr;
}

// Matches the full name, dashes included, or the alias. Positionals are found by their table name,
// which reword relies on. A null sub finds nothing, so callers may pass it on without a test.
const OptSpec* find_option(const ProgramSpec& spec, const SubSpec* sub, std::string_view name) {
  if (sub == nullptr) return nullptr;
  for (const OptSpec* o : all_opts(spec, *sub)) {
    // Without the test for an empty alias, an empty name would match the first option that has
    // none.
    if (o->name == name || (!o->alias.empty() && o->alias == name)) return o;
  }
  return nullptr;
}

bool has_positionals(const ProgramSpec& spec, const SubSpec& sub) {
  auto opts = all_opts(spec, sub);
  return std::any_of(opts.begin(), opts.end(), [](const OptSpec* o) { return o->positional; });
}

// A usage error: the message, an optional hint line, the usage and where to find more.
Exit usage_error(const Ctx& c, const SubSpec* sub, std::string_view message,
                 std::string_view hint) {
  const Style& s = c.err;
  std::string err = fmt::format("{} {}\n", styled(s.error, "error:", s), message);
  if (!hint.empty()) err += fmt::format("\n  {}\n", hint);
  err += fmt::format("\n{}\n\n", usage_line(c, sub, s));
  std::string more = sub == nullptr ? fmt::format("{} --help", c.prog)
                                    : fmt::format("{} {} --help", c.prog, sub->name);
  err += fmt::format("For more information, run '{}'.\n", styled(s.literal, more, s));
  // Status 2 marks a usage error; a failure while running or writing ends with 1 in finish.
  return Exit{2, "", std::move(err)};
}

// The error for the first argument the parser could not place. `typed` is the subcommand
// named later on the line when `arg` came before any; `positional` is set for an argument
// after "--", which is never an option.
Exit unexpected_argument(const Ctx& c, const SubSpec* sub, const std::string& arg,
                         const SubSpec* typed = nullptr, bool positional = false) {
  const Style& s = c.err;
  // Outside text: nothing unsafe reaches the terminal.
  const std::string shown = sanitize(arg).str();
  if (arg == "--" && !positional && sub == nullptr) {
    // "--" ends a subcommand's options; before the subcommand it has no place. It names no
    // option, so no option is offered as a likely meaning.
    std::string hint;
    if (typed != nullptr && has_positionals(c.spec, *typed)) {
      hint = fmt::format("'--' belongs after the subcommand, as in '{} {} -- ...'", c.prog,
                         typed->name);
    }
    return usage_error(c, nullptr, fmt::format("unexpected argument '{}'", styled(s.bad, shown, s)),
                       hint);
  }
  // "--" is never an option, wherever it is left over.
  bool is_option = !positional && arg.starts_with("-") && arg.size() > 1 && arg != "--";
  // With no subcommand yet, a plain word can only be meant as one, so the hint is sought among
  // subcommand names.
  if (sub == nullptr && !is_option) {
    auto near = closest(arg, subcommand_names(c.spec));
    std::string hint =
        near ? fmt::format("a similar subcommand exists: '{}'", styled(s.good, *near, s))
             : std::string();
    return usage_error(c, nullptr,
                       fmt::format("unrecognized subcommand '{}'", styled(s.bad, shown, s)), hint);
  }
  std::string message = fmt::format("unexpected argument '{}'", styled(s.bad, shown, s));
  // A surplus word gets an explanation only if the subcommand takes no positionals at all;
  // otherwise there were simply too many.
  if (!is_option) {
    if (sub != nullptr && !has_positionals(c.spec, *sub)) {
      return usage_error(
          c, sub, message,
          fmt::format("the subcommand '{}' takes no positional arguments", sub->name));
    }
    return usage_error(c, sub, message, "");
  }
  // Cuts off an attached value, so "--size=3" is looked up as "--size". Without "=" the search
  // gives npos and the whole argument is kept.
  std::string name = arg.substr(0, arg.find('='));
  if (sub == nullptr) {
    // The example names the subcommand given on the line when it takes the option, else the
    // first that does.
    const SubSpec* home = typed != nullptr && find_option(c.spec, typed, name) ? typed : nullptr;
    // A home taken from `typed` survives this loop; otherwise the first match in table order is
    // kept.
    for (const SubSpec& any : c.spec.subs) {
      if (home == nullptr && find_option(c.spec, &any, name) != nullptr) home = &any;
    }
    if (home != nullptr) {
      return usage_error(c, nullptr, message,
                         fmt::format("options belong after the subcommand, as in '{} {} {} ...'",
                                     c.prog, home->name, sanitize(name)));
    }
  }
  auto near = closest(name, option_names(c.spec, sub));
  // A known name in the wrong place is not a misspelling of itself.
  if (near == name) near.reset();
  std::string hint =
      near ? fmt::format("a similar option exists: '{}'", styled(s.good, *near, s)) : std::string();
  return usage_error(c, sub, message, hint);
}

// Rewords the parser's own message about an option in the terms of the help text.
std::string reword(const Ctx& c, const std::string& message, const SubSpec* sub) {
  // These branches depend on the wording of CLI11's messages. A text that matches none of them, or
  // names an option not found in the table, falls through to the last line and is shown as it
  // came, sanitized.
  if (message.ends_with(" is required")) {
    // "--out is required" leaves "--out", which is then looked up in the table.
    std::string name = message.substr(0, message.size() - std::string_view(" is required").size());
    if (const OptSpec* o = find_option(c.spec, sub, name)) {
      return fmt::format("the required {} '{}' was not given",
                         o->positional ? "argument" : "option", option_display(*o));
    }
  }
  if (message.ends_with(" was given a disallowed flag override")) {
    // The lookup compares names with their dashes, so they are put back: "all was given a
    // disallowed flag override" is looked up as "--all".
    std::string name = "--" + message.substr(0, message.find(' '));
    if (const OptSpec* o = find_option(c.spec, sub, name)) {
      return fmt::format("the option '{}' takes no value", o->name);
    }
  }
  // The remaining messages of interest have the form "name: problem", for example "--out: 1
  // required FILE missing". The part before the first ": " must be a known option for the
  // rewording to apply.
  size_t colon = message.find(": ");
  if (colon != std::string::npos) {
    if (const OptSpec* o = find_option(c.spec, sub, message.substr(0, colon))) {
      std::string_view rest = std::string_view(message).substr(colon + 2);
      if (rest.starts_with("At Most")) {
        return fmt::format("the option '{}' cannot be given more than once", option_display(*o));
      }
      if (rest.ends_with("missing")) {
        return fmt::format("a value is required for '{}' but none was supplied",
                           option_display(*o));
      }
      return fmt::format("{} for '{}'", sanitize(rest), option_display(*o));
    }
  }
  return sanitize(message).str();
}

// What the parser stored for one subcommand, by option name.
struct Bound {
  // CLI11 writes through references to these strings and lists. A std::map does not move its
  // elements when others are added, so references taken for earlier options stay valid.
  std::map<std::string_view, std::string> single;
  std::map<std::string_view, std::vector<std::string>> many;
  // Has an entry for each option, flags included, and its count() tells whether the option was
  // given. Flags have no entry in `single` or `many`, so check the kind before using at() on
  // those.
  std::map<std::string_view, CLI::Option*> opts;
};

// Registers the options with CLI11 as plain text. Conversion is left to check_value, which keeps
// the wording of value errors in one place. `bound` must stay alive until parsing is over.
void add_options(CLI::App& app, const std::vector<const OptSpec*>& specs, Bound& bound) {
  for (const OptSpec* o : specs) {
    std::string names(o->name);
    // CLI11 takes several names for one option as a comma-separated list, such as "--out,-o".
    if (!o->alias.empty()) names += "," + std::string(o->alias);
    CLI::Option* opt = nullptr;
    if (o->kind == Kind::Flag) {
      // Makes CLI11 refuse a value attached to a flag; the form it still accepts is caught in
      // check_values.
      opt = app.add_flag(names)->disable_flag_override();
    } else if (o->repeatable) {
      // One value per occurrence: "--opt a b" leaves b unplaced.
      opt = app.add_option(names, bound.many[o->name], "")
                ->type_name(std::string(o->value))
                ->allow_extra_args(false);
    } else {
      opt = app.add_option(names, bound.single[o->name], "")->type_name(std::string(o->value));
    }
    // A missing required option surfaces as a ParseError from app.parse, which reword then
    // rephrases.
    if (o->required) opt->required();
    bound.opts[o->name] = opt;
  }
}

// The value's problem, when it does not convert to its kind.
std::optional<std::string> check_value(const OptSpec& o, const std::string& v) {
  const std::string shown = sanitize(v).str();
  const std::string where = option_display(o);
  switch (o.kind) {
    // Text must be valid UTF-8. A Path gets no such check and is passed on as typed.
    case Kind::Text:
      if (!is_valid_utf8(v)) {
        return fmt::format("invalid UTF-8 was detected in the value {} for '{}'",
                           sanitize(quote_debug(v)), where);
      }
      return std::nullopt;
    case Kind::Unsigned: {
      auto n = parse_unsigned(v);
      if (!n) {
        // Tells overflow from bad form: "99999999999999999999" is all digits and so "too large",
        // while "12k" and an empty value get the message about digits.
        bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
        return fmt::format("invalid value '{}' for '{}': {}", shown, where,
                           digits ? "too large" : "expected plain decimal digits");
      }
      if (*n < o.min || *n > o.max) {
        // With no real upper limit only the minimum can be violated, so the message names just
        // that: with min 1, a value of 0 is "below the minimum 1".
        if (o.max == UINT64_MAX) {
          return fmt::format("invalid value '{}' for '{}': below the minimum {}", shown, where,
                             o.min);
        }
        return fmt::format("invalid value '{}' for '{}': not in the range {} to {}", shown, where,
                           o.min, o.max);
      }
      return std::nullopt;
    }
    case Kind::Signed: {
      if (parse_signed(v)) return std::nullopt;
      // Drops one leading '-' to tell overflow from bad form. "-" alone leaves nothing and counts
      // as bad form.
      std::string_view digits = std::string_view(v).substr(v.starts_with('-') ? 1 : 0);
      bool plain = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
      return fmt::format(
          "invalid value '{}' for '{}': {}", shown, where,
          plain ? "out of range" : "expected decimal digits with an optional leading '-'");
    }
    case Kind::Choice:
      // The match is exact, including letter case.
      if (std::find(o.choices.begin(), o.choices.end(), v) != o.choices.end()) return std::nullopt;
      return fmt::format("invalid value '{}' for '{}': possible values are {}", shown, where,
                         fmt::join(o.choices, ", "));
    case Kind::Path:
    case Kind::Flag:
      return std::nullopt;
  }
  return std::nullopt;
}

// Checks that are ours rather than the parser's: a flag takes no value in any form, no option
// but a list is given twice, values convert to their kinds, conflicting options.
std::optional<std::string> check_values(const Ctx& c, const SubSpec& sub, const Bound& b,
                                        std::span<const std::string> args) {
  // The checks run in a fixed order and the first problem found is returned: form of flags,
  // repeats, values, conflicts, then needs.
  auto opts = all_opts(c.spec, sub);
  for (const OptSpec* o : opts) {
    if (o->kind != Kind::Flag) continue;
    // The parser lets "--flag=true" through.
    for (const std::string& a : args.subspan(1)) {
      // Words after "--" are positional, so "--all=x" there is no use of the flag.
      if (a == "--") break;
      for (std::string_view name : {o->name, o->alias}) {
        // The "=" must follow the name directly: "--all=true" matches "--all", but "--allow=1"
        // does not, because the next character is 'o'.
        if (!name.empty() && a.starts_with(name) && a.size() > name.size() &&
            a[name.size()] == '=') {
          return fmt::format("the option '{}' takes no value", o->name);
        }
      }
    }
  }
  for (const OptSpec* o : opts) {
    if (!o->repeatable && b.opts.at(o->name)->count() > 1) {
      return fmt::format("the option '{}' cannot be given more than once", option_display(*o));
    }
  }
  for (const OptSpec* o : opts) {
    // Options that were not given are skipped, so default texts are not validated here.
    if (b.opts.at(o->name)->count() == 0) continue;
    std::vector<std::string> values;
    if (o->repeatable) {
      values = b.many.at(o->name);
    } else if (o->kind != Kind::Flag) {
      values = {b.single.at(o->name)};
    }
    // For a flag the list is empty and nothing is checked; for a repeatable option the first bad
    // value is reported.
    for (const std::string& v : values) {
      if (auto problem = check_value(*o, v)) return problem;
    }
  }
  // The table must use option names, not aliases, that this subcommand has: `opts` is keyed by
  // name, and at() throws for an unknown one.
  for (const Conflict& k : sub.conflicts) {
    if (b.opts.at(k.a)->count() > 0 && b.opts.at(k.b)->count() > 0) {
      const OptSpec* a = find_option(c.spec, &sub, k.a);
      const OptSpec* other = find_option(c.spec, &sub, k.b);
      return fmt::format("the argument '{}' cannot be used with '{}'", option_display(*a),
                         option_display(*other));
    }
  }
  // A need runs one way: `a` requires `b`, while `b` alone is fine.
  for (const Conflict& k : sub.needs) {
    if (b.opts.at(k.a)->count() > 0 && b.opts.at(k.b)->count() == 0) {
      const OptSpec* a = find_option(c.spec, &sub, k.a);
      const OptSpec* other = find_option(c.spec, &sub, k.b);
      return fmt::format("the argument '{}' cannot be used without '{}'", option_display(*a),
                         option_display(*other));
    }
  }
  return std::nullopt;
}

// Copies the parser's results out, since Bound ends with parse. It expects check_values to have
// passed and does no checking of its own.
Parsed collect(const ProgramSpec& spec, const SubSpec& sub, const Bound& b) {
  Parsed p;
  p.sub = &sub;
  for (const OptSpec* o : all_opts(spec, sub)) {
    // Recorded even when the option was not given, because Parsed::value finds the default through
    // it.
    p.specs[o->name] = o;
    size_t count = b.opts.at(o->name)->count();
    if (count == 0) continue;
    if (o->kind == Kind::Flag) {
      // One empty string per occurrence, so has() is true and the list's size is the number of
      // times the flag was given.
      p.given[o->name] = std::vector<std::string>(count);
    } else if (o->repeatable) {
      p.given[o->name] = b.many.at(o->name);
    } else {
      p.given[o->name] = {b.single.at(o->name)};
    }
  }
  return p;
}

}  // namespace

// Expects the program name in args[0]. Once CLI11 has run, the outcome is decided in this order:
// version, unplaced arguments, help, the parser's error, a missing subcommand, then the checks on
// values. Moving a step changes which message a user sees when several things are wrong.
std::variant<Parsed, Exit> parse(const ProgramSpec& spec, std::span<const std::string> args,
                                 const Terminal& terminal) {
  Ctx c{spec, program_name(args, spec.name),
        Style::make(colour_for(terminal.stdout_is_tty, terminal)),
        Style::make(colour_for(terminal.stderr_is_tty, terminal))};

  // Nothing was asked for, so the help counts as an error: standard error and status 2. The test
  // also covers an empty span, which makes args[1] below valid.
  if (args.size() <= 1) return Exit{2, "", top_help(c, c.err)};

  if (args[1] == "help") {
    // `help [COMMAND]`: `help` names itself too, and a help flag asks the same question again
    // (with nothing else, about `help`). "--" ends the options here too: what follows it is a
    // word, a help flag included.
    bool flag = false;
    std::optional<size_t> marked;  // the index in `words` of the first word after "--"
    std::vector<std::string> words;
    for (const std::string& a : args.subspan(2)) {
      // Only the first "--" is a marker; a second one becomes an ordinary word.
      if (!marked && a == "--") {
        // For "help -- copy" this stores 0, and "copy" becomes words[0], so after_mark(0) is true.
        marked = words.size();
      } else if (!marked && is_help_flag(a)) {
        flag = true;
      } else {
        words.push_back(a);
      }
    }
    auto after_mark = [&](size_t i) { return marked && i >= *marked; };
    // Plain "help" prints the top-level help, "help --help" the help of `help` itself.
    if (words.empty()) return Exit{0, flag ? help_help(c, c.out) : top_help(c, c.out), ""};
    const SubSpec* sub = find_sub(spec, words[0]);
    if (sub == nullptr && words[0] != "help")
      return unexpected_argument(c, nullptr, words[0], nullptr, after_mark(0));
    if (words.size() > 1) {
      // An option word may be a misspelling; any other word is one too many for `help`.
      const std::string& extra = words[1];
      // Here the subcommand is known, so "help copy --otu" can get a spelling hint from copy's own
      // options.
      if (sub != nullptr && !after_mark(1) && extra.starts_with("-") && extra != "--")
        return unexpected_argument(c, sub, extra);
      return usage_error(
          c, sub,
          fmt::format("unexpected argument '{}'", styled(c.err.bad, sanitize(extra), c.err)), "");
    }
    return Exit{0, sub ? sub_help(c, *sub, c.out) : help_help(c, c.out), ""};
  }

  CLI::App app(std::string(spec.about), c.prog);
  // The flags are registered so that CLI11 throws when it meets them. Their descriptions are empty
  // because the help text is rendered by the functions above.
  app.set_help_flag("-h,--help", "");
  app.set_version_flag("-V,--version", fmt::format("{} {}", spec.name, spec.version), "");
  // Leftovers are collected instead of raising an error, so that unexpected_argument can word the
  // message and add a hint.
  app.allow_extras();

  struct SubState {
    const SubSpec* spec;
    CLI::App* app;
    Bound bound;
  };
  // Each state has its own allocation, so it keeps its address as the vector grows.
  std::vector<std::unique_ptr<SubState>> subs;
  for (const SubSpec& sub : spec.subs) {
    auto state = std::make_unique<SubState>();
    state->spec = &sub;
    state->app = app.add_subcommand(std::string(sub.name), std::string(sub.help));
    state->app->allow_extras();
    add_options(*state->app, all_opts(spec, sub), state->bound);
    state->app->set_help_flag("-h,--help", "");
    subs.push_back(std::move(state));
  }

  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
  std::optional<std::string> parser_error;
  bool help = false;
  // The help and version classes derive from ParseError, so the general handler has to come last.
  try {
    // The list holds no program name, as this overload of parse expects.
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // Help is only noted here: arguments that could not be placed are reported first.
    help = true;
  } catch (const CLI::CallForAllHelp&) {
    help = true;
  } catch (const CLI::CallForVersion& e) {
    return Exit{0, fmt::format("{}\n", e.what()), ""};
  } catch (const CLI::ParseError& e) {
    // Kept for later, so that a misspelled option is reported ahead of the required option that
    // seems missing because of it.
    parser_error = e.what();
  }

  SubState* chosen = nullptr;
  for (auto& s : subs) {
    if (s->app->parsed()) chosen = s.get();
  }
  // "--" ends the options: what follows it is positional. The parser lists that "--" among
  // the subcommand's extras while the subcommand still takes positionals, and otherwise hands
  // what follows back to the top level.
  std::vector<std::string> top_extra = app.remaining();
  std::vector<std::string> sub_extra;
  bool marked = false;
  if (chosen != nullptr) {
    sub_extra = chosen->app->remaining();
    auto name = std::find(args.begin() + 1, args.end(), chosen->spec->name);
    // The search starts at the subcommand's name, so a "--" before it does not count.
    marked = std::find(name, args.end(), "--") != args.end();
    if (auto mark = std::find(sub_extra.begin(), sub_extra.end(), "--");
        marked && mark != sub_extra.end()) {
      // Removes just the first marker; a further "--" stays and is reported as unexpected.
      sub_extra.erase(mark);
    }
    // Only arguments before the subcommand's name are extras of the top level proper.
    if (marked && name == args.begin() + 1 && !top_extra.empty()) {
      // With the subcommand's name as the first argument, whatever the top level holds must have
      // come after it, so the error is given in the subcommand's terms and the word is treated as
      // positional.
      return unexpected_argument(c, chosen->spec, top_extra.front(), nullptr, true);
    }
  }
  if (!top_extra.empty()) {
    // Passing the chosen subcommand lets the hint use it: for "prog --size 3 copy" it reads "as in
    // 'prog copy --size ...'" if copy takes --size.
    return unexpected_argument(c, nullptr, top_extra.front(), chosen ? chosen->spec : nullptr);
  }
  if (!sub_extra.empty()) {
    // A known option the parser left unplaced came after "--".
    const std::string& arg = sub_extra.front();
    // An unknown name leaves this false, so it is still treated as a misspelled option and can get
    // a hint.
    bool after_mark =
        marked && find_option(c.spec, chosen->spec, arg.substr(0, arg.find('='))) != nullptr;
    return unexpected_argument(c, chosen->spec, arg, nullptr, after_mark);
  }
  if (help) {
    return Exit{0, chosen ? sub_help(c, *chosen->spec, c.out) : top_help(c, c.out), ""};
  }
  if (parser_error) {
    const SubSpec* sub = chosen ? chosen->spec : nullptr;
    return usage_error(c, sub, reword(c, *parser_error, sub), "");
  }
  if (chosen == nullptr) return usage_error(c, nullptr, "a subcommand is required", "");
  if (auto problem = check_values(c, *chosen->spec, chosen->bound, args)) {
    return usage_error(c, chosen->spec, *problem, "");
  }
  return collect(spec, *chosen->spec, chosen->bound);
}

// Success may mean only that the text reached stdio's buffer; a full disk or closed pipe can show
// up as late as flush_stdout.
Result<void> write_stdout(std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
    return fail(Error::last_os().context("write standard output"));
  }
  return {};
}

Result<void> flush_stdout() {
  // Cleared so that the error reported below cannot be a leftover from an earlier call.
  errno = 0;
  if (std::fflush(stdout) != 0) return fail(Error::last_os().context("write standard output"));
  // The stream's error flag stays set after a failed write, even if this flush succeeds, so output
  // lost earlier is still noticed.
  if (std::ferror(stdout)) {
    // The failed write was earlier; its cause is gone by now.
    return fail("write standard output");
  }
  return {};
}

namespace {

// Unless line feeds are to be replaced, the message is cut at each one, the pieces are sanitized
// separately and the line feeds put back: "a\nb" passes through as "a" and "b".
std::string safe_message(std::string_view message, LineFeeds line_feeds) {
  if (line_feeds == LineFeeds::Replace) return sanitize(message).str();
  std::string out;
  for (size_t start = 0;;) {
    size_t end = message.find('\n', start);
    // On the last piece `end` is npos; the huge count that results is clamped by substr to the
    // rest of the message.
    out += sanitize(message.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    out += '\n';
    start = end + 1;
  }
}

}  // namespace

// Rebuilds the error with each message sanitized, starting from the last in the chain and wrapping
// the earlier ones around it, which restores the original order. The chain must not be empty.
void print_failure(const Error& error, LineFeeds line_feeds) {
  const auto& chain = error.chain();
  Error safe(safe_message(chain.back(), line_feeds));
  // The decrement is part of the test: for a chain of 3 the body sees i = 1, then 0, and for a
  // chain of 1 it does not run.
  for (size_t i = chain.size() - 1; i-- > 0;) {
    safe = std::move(safe).context(safe_message(chain[i], line_feeds));
  }
  std::string text = safe.report();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The flush is tried only after a successful write, so the first failure is the one reported. A
// failure on standard output replaces the intended status with 1, even for help text.
int finish(const Exit& exit) {
  auto written = write_stdout(exit.out);
  if (written) written = flush_stdout();
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  if (!written) {
    print_failure(written.error(), LineFeeds::Replace);
    return 1;
  }
  return exit.status;
}

int finish(const Result<void>& result, LineFeeds line_feeds) {
  // Flushed before anything else, even when the work failed, so that output already produced goes
  // out ahead of the message on standard error.
  auto flushed = flush_stdout();
  if (!result) {
    print_failure(result.error(), line_feeds);
    return 1;
  }
  // Reached only if the work succeeded; otherwise its own error is reported and a flush failure is
  // not.
  if (!flushed) {
    print_failure(flushed.error(), line_feeds);
    return 1;
  }
  return 0;
}

// parse_args returns an Exit to stop or monostate to go on. `run` receives no arguments, so
// parse_args must leave what it parsed where `run` can reach it, such as in captured variables.
int run_main(int argc, char** argv,
             const std::function<std::variant<std::monostate, Exit>(std::span<const std::string>,
                                                                    const Terminal&)>& parse_args,
             const std::function<Result<void>()>& run, LineFeeds line_feeds) {
  process_start();
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_args(args, Terminal::of_process());
  // Help, version and usage errors end here, before `run` is called.
  if (auto* exit = std::get_if<Exit>(&parsed)) return finish(*exit);
  Result<void> result;
  try {
    result = run();
  } catch (const std::system_error& e) {
    // fmt's print throws when a write fails (a closed pipe): a failure like any other.
    result = fail("{}", e.what());
  }
  return finish(result, line_feeds);
}

}  // namespace ostrem_platform::cli
