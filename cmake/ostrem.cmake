# One library per component folder: every .cpp below the folder except tests and main.cpp.
# A main.cpp in the folder makes the program PROGRAM from it; *_test.cpp files make one
# GoogleTest program "<folder>_test" run by CTest. A "<name>_alloc_test.cpp" file is a program
# "<name>_alloc_test" of its own, built with the failing allocator of testing/fail_alloc.hpp
# (which replaces the global operator new, so it cannot share a program with other tests).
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
  set(alloc_tests)
  foreach(f ${all})
    get_filename_component(name ${f} NAME)
    if(name MATCHES "_alloc_test\\.cpp$")
      list(APPEND alloc_tests ${f})
    elseif(name MATCHES "_test\\.cpp$")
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

  if(OSTREM_TESTS)
    foreach(f ${alloc_tests})
      get_filename_component(prog ${f} NAME_WE)
      add_executable(${prog} ${f})
      target_link_libraries(${prog} PRIVATE ${C_LIBRARY} ${C_TEST_DEPS} ostrem_fail_alloc
                                             GTest::gtest_main)
      target_compile_definitions(${prog} PRIVATE OSTREM_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
      # Symbols exported, so the allocator can name the functions on a failing allocation's stack.
      set_target_properties(${prog} PROPERTIES ENABLE_EXPORTS ON)
      gtest_discover_tests(${prog} DISCOVERY_TIMEOUT 120
        PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1")
    endforeach()
  endif()
endfunction()
