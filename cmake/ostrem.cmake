# One library per component folder: every .cpp below the folder except tests and main.cpp.
# A main.cpp in the folder makes the program PROGRAM from it; *_test.cpp files make one
# GoogleTest program "<folder>_test" run by CTest.
#
#   ostrem_component(DIR core LIBRARY ostrem_core DEPS ostrem_platform ... [PROGRAM name])

# Data the tests check our code against that nobody on this project wrote (tests/vectors/README.md).
set(OSTREM_VECTORS_DIR "${CMAKE_SOURCE_DIR}/tests/vectors")

function(ostrem_component)
  cmake_parse_arguments(C "" "DIR;LIBRARY;PROGRAM" "DEPS;TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/${C_DIR})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(lib_sources)
  set(test_sources)
  foreach(f ${all})
    get_filename_component(name ${f} NAME)
    if(name MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${f})
    elseif(NOT name STREQUAL "main.cpp")
      list(APPEND lib_sources ${f})
    endif()
  endforeach()

  add_library(${C_LIBRARY} STATIC ${lib_sources})
  target_include_directories(${C_LIBRARY} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${C_LIBRARY} PUBLIC ${C_DEPS})

  if(C_PROGRAM AND EXISTS ${dir}/main.cpp AND NOT OSTREM_FUZZ)
    add_executable(${C_PROGRAM} ${dir}/main.cpp)
    target_link_libraries(${C_PROGRAM} PRIVATE ${C_LIBRARY})
  endif()

  if(OSTREM_TESTS AND test_sources)
    add_executable(${C_DIR}_test ${test_sources})
    target_link_libraries(${C_DIR}_test PRIVATE ${C_LIBRARY} ${C_TEST_DEPS} GTest::gtest_main GTest::gmock)
    target_compile_definitions(${C_DIR}_test PRIVATE
      OSTREM_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      OSTREM_BINARY_DIR="${CMAKE_BINARY_DIR}"
      OSTREM_VECTORS_DIR="${OSTREM_VECTORS_DIR}")
    gtest_discover_tests(${C_DIR}_test DISCOVERY_TIMEOUT 120
      PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1")
  endif()
endfunction()
