#pragma once
// The request spool of `run`: "requests.jsonl" in the inbox, one evaluation request per line.

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace ostrem_enforcer {

// One request: an object with `surface` and `path` (text), `sha256_hex` and `publisher` (text
// or null, optional); unknown members are ignored, a member given twice is an error. An array
// of the values in that order (the last two optional) reads the same.
struct RequestLine {
  std::string surface;
  std::string path;
  std::optional<std::string> sha256_hex;
  std::optional<std::string> publisher;
};

// Parses one trimmed spool line holding one JSON value. Errors carry the context
// "parse spool line" over the reader's message.
ostrem_platform::Result<RequestLine> parse_request_line(std::string_view line);

// The host id of data directory `data`: its file "host_id" read whole (no symbolic link
// followed, at most 64 KiB; any failure or non-UTF-8 text counts as empty), trimmed, filtered
// to ASCII letters, digits, '-', '.' and '_' (at most 64), "standalone" when nothing is left.
std::string read_host_id(const std::string& data);

}  // namespace ostrem_enforcer
