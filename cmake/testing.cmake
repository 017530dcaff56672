# How test programs are registered, and the configure-time check that every
# test fragment and test source is built.

# velmora_gtest(<target> [CONCURRENCY <gtest filter>] [DISCOVERY_TIMEOUT <s>]
#               [NO_GTEST_PCH])
# Registers each GoogleTest case of <target> as a CTest test. The cases the
# CONCURRENCY filter names (GoogleTest's syntax: patterns joined by ':') carry
# the label "concurrency", which the ThreadSanitizer run selects
# (scripts/sanitize.sh: ctest -L concurrency); every other case is registered
# without it. A concurrency test is one that races threads against each other,
# so a filter is named where its program is registered. A program with
# concurrency tests is also one the target velmora_concurrency_tests builds:
# the ThreadSanitizer build builds that target alone. NO_GTEST_PCH: <target>
# parses <gtest/gtest.h> itself rather than take the shared precompiled header
# (velmora_gtest_header), for a program whose libraries define macros for
# each of its files (pkg-config's -D flags): GCC uses no header precompiled
# without them.
function(velmora_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_GTEST_PCH" "CONCURRENCY;DISCOVERY_TIMEOUT" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "velmora_gtest(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_NO_GTEST_PCH)
    velmora_gtest_header(${target})
  endif()
  set(timeout "")
  if(arg_DISCOVERY_TIMEOUT)
    set(timeout DISCOVERY_TIMEOUT ${arg_DISCOVERY_TIMEOUT})
  endif()
  if(arg_CONCURRENCY)
    set_property(GLOBAL APPEND PROPERTY velmora_concurrency_programs ${target})
    gtest_discover_tests(${target} ${timeout}
                         TEST_FILTER "${arg_CONCURRENCY}" PROPERTIES LABELS concurrency)
    gtest_discover_tests(${target} ${timeout} TEST_FILTER "-${arg_CONCURRENCY}")
  else()
    gtest_discover_tests(${target} ${timeout})
  endif()
endfunction()

# velmora_gtest_header(<target>): in the sanitizer builds (VELMORA_GTEST_PCH),
# <target> reads <gtest/gtest.h> from a precompiled header, compiled once per
# build tree (by velmora_gtest_pch) with the tree's own flags and shared by
# every GoogleTest program: parsing the header again took a good part of each
# test file's compile. A program whose flags differ from the header's would
# parse the header itself, and GCC says so (-Winvalid-pch, which CMake adds).
# The header keeps its own include in each test file.
function(velmora_gtest_header target)
  if(NOT VELMORA_GTEST_PCH)
    return()
  endif()
  if(NOT TARGET velmora_gtest_pch)
    set(source ${CMAKE_BINARY_DIR}/velmora_gtest_pch.cpp)
    if(NOT EXISTS ${source})
      file(WRITE ${source} "// The owner of the GoogleTest programs' precompiled header.\n")
    endif()
    add_library(velmora_gtest_pch OBJECT ${source})
    target_link_libraries(velmora_gtest_pch PRIVATE GTest::gtest)
    target_precompile_headers(velmora_gtest_pch PRIVATE <gtest/gtest.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM velmora_gtest_pch)
endfunction()

# velmora_concurrency_tests_target(): the target velmora_concurrency_tests,
# which builds every program registered with a CONCURRENCY filter (and, through
# their own dependencies, the programs their tests start). Called once, after
# every fragment is included.
function(velmora_concurrency_tests_target)
  get_property(programs GLOBAL PROPERTY velmora_concurrency_programs)
  add_custom_target(velmora_concurrency_tests)
  if(programs)
    add_dependencies(velmora_concurrency_tests ${programs})
  endif()
endfunction()

# velmora_tested_program(<target>...): a program among the benchmarks that a
# test runs, so that velmora_tests builds it too.
function(velmora_tested_program)
  set_property(GLOBAL APPEND PROPERTY velmora_tested_programs ${ARGN})
endfunction()

# velmora_tests_target(BENCHMARKS <target>...): the target velmora_tests, what
# the ctest suite needs: every target the default build builds but the
# benchmarks (BENCHMARKS, the targets of bench/), less those a test runs
# (velmora_tested_program). make test builds it; make build and make bench
# still build everything. Called once, after every fragment is included.
function(velmora_tests_target)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "BENCHMARKS")
  get_property(tested GLOBAL PROPERTY velmora_tested_programs)
  velmora_targets_in(${PROJECT_SOURCE_DIR} targets)
  set(wanted "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY" OR excluded)
      continue()
    endif()
    if(target IN_LIST arg_BENCHMARKS AND NOT target IN_LIST tested)
      continue()
    endif()
    list(APPEND wanted ${target})
  endforeach()
  add_custom_target(velmora_tests)
  add_dependencies(velmora_tests ${wanted})
endfunction()

function(velmora_targets_in dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    velmora_targets_in(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# velmora_check_all_built(FRAGMENTS <included fragment>... DIRS <dir>...)
# Stops the configure when a *.cmake fragment under one of DIRS is not among
# the fragments included, or a *.cpp file under them is in no target: a test
# written but never registered fails here instead of being left out unseen.
function(velmora_check_all_built)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "FRAGMENTS;DIRS")
  set(velmora_fragments_in_use ${arg_FRAGMENTS})
  set(built "")
  velmora_targets_in(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source IN LISTS sources)
      get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
      list(APPEND built ${path})
    endforeach()
  endforeach()
  set(problems "")
  foreach(dir IN LISTS arg_DIRS)
    foreach(check "cmake;velmora_fragments_in_use;is not included by CMakeLists.txt"
                  "cpp;built;is in no target (list it in its fragment)")
      list(GET check 0 extension)
      list(GET check 1 known)
      list(GET check 2 complaint)
      file(GLOB_RECURSE files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.${extension})
      foreach(file IN LISTS files)
        if(NOT file IN_LIST ${known})
          file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${file})
          string(APPEND problems "\n  ${name} ${complaint}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(problems)
    message(FATAL_ERROR "files that would not be built:${problems}")
  endif()
endfunction()
