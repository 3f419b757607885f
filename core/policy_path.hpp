#pragma once
// Path patterns and canonical paths: the three path functions every component shares, so a
// pattern is judged the same way by the engine, the linter and the administrator's tool.
//
// Paths and patterns are bytes (UTF-8 text). '/' and '\' are both separators everywhere.
// Case folding applies to Windows paths only and covers the ASCII letters alone. All three
// functions are total, keep no state and are safe on any thread.

#include <string_view>

namespace ostrem_core::policy {

// True for a Windows UNC path (begins with two backslashes) or drive path (an ASCII letter,
// ':' and a separator). "C:", "C:foo", "//x" and "\x" are not Windows paths.
bool is_windows_path(std::string_view path);

// Whether `pattern` matches the whole of `path`. In the pattern a run of one '*' matches any
// bytes except separators, a run of two or more '*' matches any bytes, '?' matches one byte
// that is not a separator, a separator matches either separator, and every other byte matches
// itself (ASCII letters in either case when `path` is a Windows path). There is no escape.
// Never backtracks: time is linear in the path length for a given pattern.
bool glob_match(std::string_view pattern, std::string_view path);

// Whether `path` is in the one spelling under which a path rule can match it: not empty, no
// NUL, no "." or ".." segment, no empty segment beyond the leading ones, no segment ending in
// a dot or space; for Windows paths also no reserved character, device name or 8.3 short name,
// and a UNC path names at least a server and a share. Relative paths are canonical.
bool path_is_canonical(std::string_view path);

}  // namespace ostrem_core::policy
