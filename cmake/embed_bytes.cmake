# Turns a file into a C++ source holding its bytes, for resources compiled into a program.
#   cmake -DINPUT=page.html -DOUTPUT=page_bytes.cpp -DNAMESPACE=ostrem_ctl::serve
#         -DFUNCTION=page_html -DHEADER=ctl/serve/page.hpp -P embed_bytes.cmake
# The source defines `std::string_view FUNCTION()` in NAMESPACE, declared in HEADER.
foreach(var INPUT OUTPUT NAMESPACE FUNCTION HEADER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_bytes: ${var} not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
# Sixteen bytes a line, each as 0xNN.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x..," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
get_filename_component(name "${INPUT}" NAME)

set(text "// Generated at build time from ${name} by cmake/embed_bytes.cmake; edit ${name} instead.
#include \"${HEADER}\"

namespace ${NAMESPACE} {
namespace {
// One more byte than the file, so an empty file still makes a valid array.
constexpr unsigned char kBytes[${size} + 1] = {
    ${bytes}0x00};
}  // namespace

std::string_view ${FUNCTION}() {
  return {reinterpret_cast<const char*>(kBytes), ${size}};
}

}  // namespace ${NAMESPACE}
")

# Rewrite only on a change, so an unchanged page does not rebuild the program.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
