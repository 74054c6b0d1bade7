# Heavy library headers compiled once per target instead of once per source
# file. Off by default: with GCC 12 each object has to load a precompiled
# header of up to 250 MB, which cost more than parsing the headers saved in
# our sources (measured: small files took two to four times as long, the big
# test files as long as before). MIRELANE_PCH=ON turns it on.
option(MIRELANE_PCH "Precompile the heavy library headers" OFF)
function(_mirelane_pch target)
  if(MIRELANE_PCH AND ARGN)
    target_precompile_headers(${target} PRIVATE ${ARGN})
    # GCC 12 loses the system-header status of libstdc++ code that comes
    # from a precompiled header, and then reports its false object-size
    # warnings in inlined std::string code (array bounds, string overreads
    # and overflows, restrict). Only those builds drop these warnings.
    target_compile_options(${target} PRIVATE
      $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-array-bounds;-Wno-stringop-overread;-Wno-stringop-overflow;-Wno-restrict>)
  endif()
endfunction()

# Test code is compiled with light optimisation: the test files are the
# largest part of the build (assertion macros, fixtures, Qt test helpers),
# -O1 compiles them in about two thirds of the time -O2 takes, and the code
# under test keeps its own flags.
function(mirelane_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
endfunction()

# mirelane_library(NAME DIR <dir> [DEPS ...] [PRIVATE_DEPS ...] [EXCLUDE <regex>] [PCH <header> ...])
# One static library per module; its sources are every .cpp below DIR (except
# the platform backends, which their own targets pick up).
function(mirelane_library name)
  cmake_parse_arguments(ARG "" "DIR;EXCLUDE" "DEPS;PRIVATE_DEPS;PCH" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  list(FILTER _sources EXCLUDE REGEX "/main\\.cpp$")
  if(ARG_EXCLUDE)
    # Matched against the path below DIR (with a leading "/"), so that the
    # folders the checkout itself sits in never count.
    set(_kept)
    foreach(_source IN LISTS _sources)
      file(RELATIVE_PATH _relative ${ARG_DIR} ${_source})
      if(NOT "/${_relative}" MATCHES "${ARG_EXCLUDE}")
        list(APPEND _kept ${_source})
      endif()
    endforeach()
    set(_sources ${_kept})
  endif()
  if(NOT _sources)
    # A module whose code has not landed yet: headers and dependencies only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${_sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  _mirelane_pch(${name} ${ARG_PCH})
endfunction()

# mirelane_test(NAME DIR <dir> DEPS ... [ROOT_TESTS <gtest filter>] [PCH <header> ...]):
# one GoogleTest binary per module; GoogleTest's header is always precompiled.
# The tests ROOT_TESTS matches carry the label root-required (they need root
# and skip with a message without it).
function(mirelane_test name)
  cmake_parse_arguments(ARG "" "DIR;ROOT_TESTS" "DEPS;PCH" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(NOT _sources)
    return()
  endif()
  add_executable(${name} ${_sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} MirelaneTestSupport GTest::gmock GTest::gtest_main)
  mirelane_test_code(${name})
  _mirelane_pch(${name} <gtest/gtest.h> <gmock/gmock.h> ${ARG_PCH})
  target_compile_definitions(${name} PRIVATE
    MIRELANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    MIRELANE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(ARG_ROOT_TESTS)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      TEST_FILTER "-${ARG_ROOT_TESTS}"
      PROPERTIES ENVIRONMENT "TZ=UTC")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      TEST_FILTER "${ARG_ROOT_TESTS}"
      PROPERTIES ENVIRONMENT "TZ=UTC" LABELS root-required)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "TZ=UTC")
  endif()
endfunction()

# mirelane_bench(NAME SOURCE DEPS ...)
function(mirelane_bench name source)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
