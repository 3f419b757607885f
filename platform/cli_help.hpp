#pragma once
// Pieces shared by the programs' command lines: whether help is coloured, the ANSI styles,
// aligned help tables, suggestions for mistyped names and the program name shown in usage.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrem_platform::cli {

// What decides whether help and usage texts are coloured.
struct Terminal {
  bool stdout_is_tty = false;
  bool stderr_is_tty = false;
  // Environment lookup; nothing for an unset variable.
  std::function<std::optional<std::string>(const char*)> env;

  // The process's own terminal state and environment.
  static Terminal of_process();
};

// Whether text for a stream is coloured: NO_COLOR (non-empty) never, CLICOLOR_FORCE (not "0")
// always, CLICOLOR "0" never; otherwise only on a terminal whose TERM is set and not "dumb",
// or when CLICOLOR is set or CI is set.
bool colour_for(bool is_tty, const Terminal& terminal);

// ANSI styles of help and usage texts; all empty without colour.
struct Style {
  std::string_view heading, literal, error, good, bad, reset;
  static Style make(bool colour);
};

// `text` wrapped in `style` and the reset sequence; unchanged for an empty style.
std::string styled(std::string_view style, std::string_view text, const Style& s);

// A help table row: `width` is the plain (unstyled) width of the left cell.
struct Row {
  std::string left;
  size_t width;
  std::string right;
};

// Appends the rows indented by two blanks, the right cells aligned two blanks after the
// widest left cell; a row without a right cell ends after its left cell.
void append_rows(std::string& out, const std::vector<Row>& rows);

// Jaro-Winkler similarity of two texts, 0 to 1.
double similarity(std::string_view a, std::string_view b);

// The candidate most similar to `word`, when one scores above 0.8.
std::optional<std::string> closest(std::string_view word,
                                   const std::vector<std::string>& candidates);

// The file name of args[0], or `fallback` when there is none.
std::string program_name(std::span<const std::string> args, std::string_view fallback);

}  // namespace ostrem_platform::cli
