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

# Unity builds: the sources of a target are compiled a few at a time, each
# batch as one translation unit, so the standard library, GoogleTest,
# nlohmann-json, Asio and Qt headers are parsed, and their templates
# instantiated and compiled, once per batch instead of once per file
# (measured on a cold build: the test objects took 55 % less processor time,
# the library objects 38 % less). A batch only ever holds files of one folder
# of one target: at most MIRELANE_UNITY_FILES of them, in name order.
#
# A batch shares one anonymous namespace, so cmake/unity_batches.py keeps two
# files apart when a name one declares for itself (anonymous namespace,
# `static`, a namespace-scope constant, a type, an alias, a macro) is declared
# or used by the other; new files need no care. Its reading is heuristic:
# should a clash still get through (a compile error naming both files, such
# as a file-local name that hides one a header declares), rename the helper or
# set SKIP_UNITY_BUILD_INCLUSION on the file. In a batch, a file also sees the
# includes of the files before it: each file must still include what it uses
# (-DMIRELANE_UNITY=OFF builds file by file and shows a missing include).
#
# The batch files are our own rather than CMake's UNITY_BUILD ones: they name
# their sources relative to the top of the tree (found through an include
# directory), not by absolute path, so that ccache (CCACHE_BASEDIR) shares
# their results between checkouts.
option(MIRELANE_UNITY "Compile each target's sources in batches (unity build)" ON)
set(MIRELANE_UNITY_FILES 8 CACHE STRING "The most source files one unity batch holds")
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# Records the target's sources; _mirelane_unity_batches() splits every
# target's at once when the whole tree has been read.
function(mirelane_unity target)
  if(NOT MIRELANE_UNITY)
    return()
  endif()
  get_target_property(_sources ${target} SOURCES)
  get_target_property(_source_dir ${target} SOURCE_DIR)
  set(_requests)
  foreach(_source IN LISTS _sources)
    if(NOT _source MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(_path ${_source} ABSOLUTE BASE_DIR ${_source_dir})
    get_source_file_property(_skip ${_path} SKIP_UNITY_BUILD_INCLUSION)
    file(RELATIVE_PATH _relative ${CMAKE_SOURCE_DIR} ${_path})
    # Generated sources (in the build folder) are compiled by themselves.
    string(FIND "${_path}" "${CMAKE_BINARY_DIR}/" _generated)
    if(_skip OR _relative MATCHES "^\\.\\." OR _generated EQUAL 0)
      continue()
    endif()
    string(APPEND _requests "${target} ${_relative}\n")
    # The batches follow from what the files declare: an edited file splits
    # them again (cached, it costs a fraction of a second).
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_path})
  endforeach()
  set_property(GLOBAL APPEND_STRING PROPERTY MIRELANE_UNITY_REQUESTS "${_requests}")
  get_property(_deferred GLOBAL PROPERTY MIRELANE_UNITY_DEFERRED)
  if(NOT _deferred)
    set_property(GLOBAL PROPERTY MIRELANE_UNITY_DEFERRED ON)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _mirelane_unity_batches)
  endif()
endfunction()

function(_mirelane_unity_batches)
  set(_dir ${CMAKE_BINARY_DIR}/unity)
  get_property(_requests GLOBAL PROPERTY MIRELANE_UNITY_REQUESTS)
  file(CONFIGURE OUTPUT ${_dir}/requests.txt CONTENT "${_requests}" @ONLY)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/unity_batches.py
      --root ${CMAKE_SOURCE_DIR} --max ${MIRELANE_UNITY_FILES} --requests ${_dir}/requests.txt
      --out ${_dir}/batches.cmake --cache ${_dir}/declarations.cache
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cmake/unity_batches.py failed (${_rc})")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/unity_batches.py)
  include(${_dir}/batches.cmake)
  string(REGEX MATCHALL "[^ \n]+ " _targets "${_requests}")
  list(REMOVE_DUPLICATES _targets)
  foreach(_target IN LISTS _targets)
    string(STRIP "${_target}" _target)
    set(_batch_sources)
    foreach(_batch IN LISTS MIRELANE_UNITY_${_target})
      set(_content "// Generated by mirelane_unity(): one batch of ${_target}.\n")
      foreach(_file IN LISTS MIRELANE_UNITY_${_target}_${_batch})
        string(APPEND _content "#include \"${_file}\"\n")
        set_source_files_properties(${CMAKE_SOURCE_DIR}/${_file} TARGET_DIRECTORY ${_target}
          PROPERTIES HEADER_FILE_ONLY ON)
      endforeach()
      # Written only when its text changes, so a new configure rebuilds nothing.
      file(CONFIGURE OUTPUT ${_dir}/${_target}/${_batch}.cpp CONTENT "${_content}" @ONLY)
      list(APPEND _batch_sources ${_dir}/${_target}/${_batch}.cpp)
    endforeach()
    if(_batch_sources)
      # GCC takes a .cpp included by a batch for a header, and then warns of
      # each class that holds a type of the file's anonymous namespace (the
      # file-local helper types of a fixture or an implementation). Built file
      # by file, as MIRELANE_UNITY=OFF builds, the warning stays on.
      set_source_files_properties(${_batch_sources} TARGET_DIRECTORY ${_target}
        PROPERTIES COMPILE_OPTIONS -Wno-subobject-linkage)
      target_sources(${_target} PRIVATE ${_batch_sources})
      target_include_directories(${_target} PRIVATE ${CMAKE_SOURCE_DIR})
    endif()
  endforeach()
endfunction()

# Test code is compiled with -Og: the test files are the largest part of the
# build (assertion macros, fixtures, Qt test helpers); -Og compiles them in
# about two thirds of the time -O2 takes and a fifth less than -O1, keeps the
# warnings that need data-flow analysis, and the code under test keeps its own
# flags.
function(mirelane_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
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
  mirelane_unity(${name})
endfunction()

# mirelane_test(NAME DIR <dir> DEPS ... [ROOT_TESTS <gtest filter>] [PCH <header> ...]):
# one GoogleTest binary per module; GoogleTest's header is always precompiled.
# The tests ROOT_TESTS matches carry the label root-required (they need root
# and skip with a message without it). Those of them LOCKED_TESTS matches also
# hold the ctest resource lock LOCK: a machine-wide setting they change or
# depend on (never two of them at once under ctest -j). The tests
# SERIAL_TESTS matches run alone (label run-alone): those that measure how
# long others wait beside an attack against a measure taken before it, and
# the heaviest, whose load would be the others' (beside the whole suite a
# core is shared tenfold, and a before and an after no longer compare).
function(mirelane_test name)
  cmake_parse_arguments(ARG "" "DIR;ROOT_TESTS;LOCKED_TESTS;LOCK;SERIAL_TESTS" "DEPS;PCH" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(NOT _sources)
    return()
  endif()
  add_executable(${name} ${_sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} MirelaneTestSupport GTest::gmock GTest::gtest_main)
  mirelane_test_code(${name})
  _mirelane_pch(${name} <gtest/gtest.h> <gmock/gmock.h> ${ARG_PCH})
  mirelane_unity(${name})
  target_compile_definitions(${name} PRIVATE
    MIRELANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    MIRELANE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # Each test is discovered once: the serial ones first, left out of the rest.
  set(_serial "")
  set(_locked "${ARG_LOCKED_TESTS}")
  if(ARG_SERIAL_TESTS)
    set(_serial ":${ARG_SERIAL_TESTS}")
    string(APPEND _locked "-${ARG_SERIAL_TESTS}")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      TEST_FILTER "${ARG_SERIAL_TESTS}"
      PROPERTIES ENVIRONMENT "TZ=UTC" LABELS run-alone RUN_SERIAL TRUE)
  endif()
  if(ARG_ROOT_TESTS)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      TEST_FILTER "-${ARG_ROOT_TESTS}${_serial}"
      PROPERTIES ENVIRONMENT "TZ=UTC")
    set(_root_filter "${ARG_ROOT_TESTS}")
    if(ARG_LOCKED_TESTS)
      string(APPEND _root_filter "-${ARG_LOCKED_TESTS}${_serial}")
      gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        TEST_FILTER "${_locked}"
        PROPERTIES ENVIRONMENT "TZ=UTC" LABELS root-required RESOURCE_LOCK ${ARG_LOCK})
    elseif(ARG_SERIAL_TESTS)
      string(APPEND _root_filter "-${ARG_SERIAL_TESTS}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      TEST_FILTER "${_root_filter}"
      PROPERTIES ENVIRONMENT "TZ=UTC" LABELS root-required)
  elseif(ARG_SERIAL_TESTS)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      TEST_FILTER "-${ARG_SERIAL_TESTS}"
      PROPERTIES ENVIRONMENT "TZ=UTC")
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
