# Compile time: unity batches and precompiled dependency headers.
#
# Most of a translation unit's time goes to the headers it shares with its
# neighbours (the engine's own tagged unions, the standard library, fmt,
# abseil), not to its own code. A unity batch parses them once for several
# sources; a precompiled header loads the external ones instead of parsing
# them. Both keep the sources unchanged: every file still compiles alone
# (TESSEL_UNITY_BUILD=OFF TESSEL_PCH=OFF), so file-local names (anonymous
# namespaces, statics) must be unique within a folder's batch neighbours.

# Headers of the dependencies nearly every engine file reaches, directly or
# through the engine's headers.
set(TESSEL_PCH_COMMON
  <algorithm> <array> <atomic> <chrono> <cmath> <cstddef> <cstdint> <cstring>
  <functional> <limits> <map> <memory> <mutex> <optional> <set> <shared_mutex> <span>
  <string> <string_view> <tuple> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h>
  <absl/container/flat_hash_map.h> <absl/container/flat_hash_set.h>
  <absl/base/thread_annotations.h>)
# Heavy headers a few files include; parsed once per target instead of once
# per file that reaches them.
set(TESSEL_PCH_HEAVY
  <nlohmann/json.hpp>
  <geos_c.h>)
# Only headers from outside the tree are precompiled. A precompiled header
# marks the engine headers it holds as read by their file times, and the
# compiler cache hands one checkout's precompiled header to another: there a
# header with the same text but another file time is read a second time
# ("redefinition of ..."). Headers under /usr have the same time everywhere.

# Larger batches share more of the template instantiations every source
# repeats (variants, visitors, hash maps): four 32-source engine batches take
# 117 s one after another and 66 s as one batch of 128, which needs 3 GB.
# A cold build wants them large; an edit recompiles its whole batch, so a
# working tree may set smaller ones (`make UNITY_BATCH=32 TEST_UNITY_BATCH=48`).
# Every build type groups the engine's sources alike (batches of 128), so
# that the Check build of `make test` compiles exactly the batches a Release
# `pip install .` compiles: two file-local names that meet only in one
# grouping (an anonymous-namespace type in two sources) would otherwise break
# the users' build while every test passes. An -O3 batch needs more memory
# than a Check one, and so does an instrumented one (the Makefile's sanitizer
# trees set 128 too). Figures: bench/results/perf-check-build.md.
set(TESSEL_UNITY_BATCH_DEFAULT 128)
if(CMAKE_BUILD_TYPE STREQUAL "Check")
  set(TESSEL_TEST_UNITY_BATCH_DEFAULT 240)
else()
  set(TESSEL_TEST_UNITY_BATCH_DEFAULT 128)
endif()
set(TESSEL_UNITY_BATCH_SIZE ${TESSEL_UNITY_BATCH_DEFAULT} CACHE STRING "Sources per unity batch")
# Test sources compile at -O0, where the front end is nearly all the time,
# much of it the same for every batch: the engine's 240 test sources take
# 464 s of CPU as three batches of 80, 406 s as two of 120 and 291 s as one
# of 240 (5.4 GB, about an engine batch's peak).
set(TESSEL_TEST_UNITY_BATCH_SIZE ${TESSEL_TEST_UNITY_BATCH_DEFAULT} CACHE STRING "Test sources per unity batch")

# An -O3 unity batch needs about 1.5 GB plus 28 MB a source at its peak
# (4.9 GB for 128 sources, 2.3 GB for 32): a Release build with a job per
# core on a machine with many cores and less memory than that many batches
# need runs out of memory (twelve jobs on 15 cores and 24 GB stalled it). Those
# builds compile in a Ninja pool sized from the memory free when CMake
# configures. The Check build of `make test` keeps its own sizes (above) and
# no pool.
if(TESSEL_UNITY_BUILD AND NOT CMAKE_BUILD_TYPE STREQUAL "Check" AND CMAKE_GENERATOR MATCHES "Ninja")
  cmake_host_system_information(RESULT tessel_free_mib QUERY AVAILABLE_PHYSICAL_MEMORY)
  math(EXPR tessel_batch_mib "1500 + 28 * ${TESSEL_UNITY_BATCH_SIZE}")
  math(EXPR tessel_compile_jobs "${tessel_free_mib} / ${tessel_batch_mib}")
  if(tessel_compile_jobs LESS 1)
    set(tessel_compile_jobs 1)
  endif()
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS tessel_compile=${tessel_compile_jobs})
  set(CMAKE_JOB_POOL_COMPILE tessel_compile)
  message(STATUS "tessel: at most ${tessel_compile_jobs} compile jobs at once "
                 "(${tessel_free_mib} MiB free, about ${tessel_batch_mib} MiB a unity batch)")
endif()

# tessel_balanced_batch_size(<target> <size> <out>)
#   The batch size that splits <target>'s sources into batches of about
#   <size>, each as large as the others and none more than a tenth larger:
#   a last batch of a few sources costs nearly a whole batch's header
#   parsing, so 527 sources at 128 make four batches of 132, not five.
function(tessel_balanced_batch_size target largest out)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
  list(LENGTH sources count)
  if(count EQUAL 0 OR largest LESS_EQUAL 0)
    set(${out} ${largest} PARENT_SCOPE)
    return()
  endif()
  math(EXPR batches "(${count} * 10 + ${largest} * 11 - 1) / (${largest} * 11)")
  math(EXPR size "(${count} + ${batches} - 1) / ${batches}")
  set(${out} ${size} PARENT_SCOPE)
endfunction()

# tessel_speed_up(<target> [PCH <header>...])
#   Compiles <target> as unity batches of about TESSEL_UNITY_BATCH_SIZE
#   sources (in path order, so a batch shares its folder's headers) with the
#   listed headers precompiled.
function(tessel_speed_up target)
  cmake_parse_arguments(ARG "" "" "PCH" ${ARGN})
  if(TESSEL_UNITY_BUILD)
    tessel_balanced_batch_size(${target} ${TESSEL_UNITY_BATCH_SIZE} size)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
    if(CMAKE_VERSION VERSION_GREATER_EQUAL 4.0)
      # Batch files name their sources relative to the source root, so a
      # clone in another folder hits the same ccache entries.
      set_target_properties(${target} PROPERTIES UNITY_BUILD_RELOCATABLE ON)
    endif()
  endif()
  if(TESSEL_PCH AND ARG_PCH)
    target_precompile_headers(${target} PRIVATE ${ARG_PCH})
  endif()
endfunction()

# tessel_compile_lightly(<target>)
#   Under the Check build type of `make test`, compiles <target> at -Og
#   instead of -O1: the engine's batches take a sixth less time (one
#   batch on one core, no cache: 453 s → 378 s) and the engine's own tests
#   run 7 % longer; the command line and the MCP framework and server take a
#   fifth less. -Og defines the same macros as -O1, so a precompiled header
#   built at one serves the other. The binding, whose conversions the Python
#   suites run hard, keeps -O1; the sanitizer builds, whose stack margins are
#   measured at -O1, keep it too.
function(tessel_compile_lightly target)
  if(NOT TESSEL_SANITIZE AND NOT TESSEL_TSAN AND NOT TESSEL_FUZZ)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Check>:-Og>)
  endif()
endfunction()

# tessel_test_speed_up(<target> [PCH <header>...])
#   The same for a test binary, whose own code runs once per case: under the
#   Check build type it compiles without optimisation (the engine it links
#   keeps -Og).
function(tessel_test_speed_up target)
  tessel_speed_up(${target} ${ARGN})
  if(TESSEL_UNITY_BUILD)
    tessel_balanced_batch_size(${target} ${TESSEL_TEST_UNITY_BATCH_SIZE} size)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${size})
  endif()
  target_compile_options(${target} PRIVATE $<$<CONFIG:Check>:-O0>)
  # Small-stack tests scale their stack to the engine's larger -Og frames.
  target_compile_definitions(${target} PRIVATE $<$<CONFIG:Check>:TESSEL_ENGINE_LIGHTLY_OPTIMISED>)
  tessel_link_optimised_first(${target})
endfunction()

# tessel_link_optimised_first(<test target>)
#   A test's own -O0 objects define many of the inline and template functions
#   the optimised libraries it links define too (the value variant's moves, string
#   and vector members), and the linker keeps the first copy it meets: the
#   test's objects, which come first on the link line. The engine then ran
#   those unoptimised copies wherever it did not inline them (the query cases
#   took five times as long). The target's static libraries of ours are
#   therefore linked whole ahead of its objects under the Check build type,
#   so their optimised copies are the ones kept. The engine comes first, so
#   its copies are kept over the tool libraries' ones. The module links the
#   same way. Call after target_link_libraries.
function(tessel_link_optimised_first target)
  get_target_property(libraries ${target} LINK_LIBRARIES)
  if("tessel_core" IN_LIST libraries)
    list(REMOVE_ITEM libraries tessel_core)
    list(PREPEND libraries tessel_core)
  endif()
  foreach(library IN LISTS libraries)
    if(TARGET ${library} AND library MATCHES "^tessel_")
      get_target_property(kind ${library} TYPE)
      if(kind STREQUAL "STATIC_LIBRARY")
        target_link_options(${target} PRIVATE
          "$<$<CONFIG:Check>:-Wl,--whole-archive,$<TARGET_FILE:${library}>,--no-whole-archive>")
      endif()
    endif()
  endforeach()
endfunction()

# tessel_reuse_pch(<target> FROM <target>)
#   Compiles <target> against the precompiled header <target> FROM already
#   built (same compile options, a superset of the headers) instead of
#   building its own: the test binaries use the engine tests' one, the
#   command line, the MCP framework and server and the binding the engine's.
function(tessel_reuse_pch target)
  cmake_parse_arguments(ARG "" "FROM" "" ${ARGN})
  if(TESSEL_PCH)
    target_precompile_headers(${target} REUSE_FROM ${ARG_FROM})
    # The header is only used under the macros it was built with (the
    # engine's include the ones its libraries define).
    target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:${ARG_FROM},COMPILE_DEFINITIONS>)
  endif()
endfunction()

# Each test of a gtest binary run as its own process pays the start-up of a
# large binary and its shared libraries (about 50 ms) over 1,800 times. With
# TESSEL_TEST_SHARDS above 0 each binary is registered as that many ctest
# tests instead, each running every N-th test case in one process (gtest's
# own sharding), which ctest still runs side by side; 0 registers every test
# case on its own, for `ctest -R <case>`. A binary's cases can always be
# chosen with `--gtest_filter`.
set(TESSEL_TEST_SHARDS 0 CACHE STRING "ctest tests per gtest binary (0: one per test case)")

# tessel_register_gtests(<target> [ENVIRONMENT <var=value>...])
function(tessel_register_gtests target)
  cmake_parse_arguments(ARG "" "" "ENVIRONMENT" ${ARGN})
  if(TESSEL_TEST_SHARDS GREATER 0)
    math(EXPR last "${TESSEL_TEST_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${target}/shard_${shard} COMMAND $<TARGET_FILE:${target}>)
      set_tests_properties(${target}/shard_${shard} PROPERTIES ENVIRONMENT
        "GTEST_TOTAL_SHARDS=${TESSEL_TEST_SHARDS};GTEST_SHARD_INDEX=${shard};${ARG_ENVIRONMENT}")
    endforeach()
  elseif(ARG_ENVIRONMENT)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
