#pragma once
// The console's one HTML page (page.html beside this file), compiled into the program at build
// time by cmake/embed_bytes.cmake.

#include <string_view>

namespace ostrem_ctl::serve {

// The bytes of page.html, served at "/".
std::string_view page_html();

}  // namespace ostrem_ctl::serve
