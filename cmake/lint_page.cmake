# Lints the console page:  cmake -DPAGE=page.html -DXMLLINT=/usr/bin/xmllint -P lint_page.cmake
# - it parses as HTML with no error beyond the HTML5 section elements that libxml2's HTML 4
#   tables do not know;
# - it loads nothing: no src/href attribute, no url() or @import in its style;
# - its script never inserts markup (innerHTML and the like), only text.
file(READ "${PAGE}" page)

foreach(pattern "src=" "href=" "url\\(" "@import" "innerHTML" "outerHTML" "insertAdjacentHTML"
        "document\\.write" "eval\\(" "new Function")
  if(page MATCHES "${pattern}")
    message(FATAL_ERROR "${PAGE}: holds \"${pattern}\"")
  endif()
endforeach()

if(NOT XMLLINT)
  message("lint skipped: no xmllint (libxml2-utils)")
  return()
endif()
execute_process(COMMAND ${XMLLINT} --html --noout "${PAGE}"
                RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "xmllint failed (${rc}):\n${err}")
endif()
string(REGEX MATCHALL "[^\n]*(error|warning)[^\n]*" problems "${err}")
foreach(p IN LISTS problems)
  if(NOT p MATCHES "HTML parser error : Tag (header|main|section|footer) invalid$")
    message(FATAL_ERROR "${PAGE}: ${p}\n\n${err}")
  endif()
endforeach()
message("page lint: ok")
