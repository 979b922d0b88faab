# Shared build settings and the helpers every component uses to declare
# tests, fuzzers and benchmarks the same way.

add_compile_options(-Wall -Wextra -Wshadow -Wnon-virtual-dtor)
if(WERROR)
  add_compile_options(-Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 reports overlapping copies in "text" + std::string once it inlines
  # the operator (-O2 and up) where there are none; GCC 13 no longer does.
  add_compile_options(-Wno-restrict)
endif()
add_compile_definitions(ASIO_STANDALONE ASIO_NO_DEPRECATED)
# Asio decides whether to allocate its recycled handler memory with
# aligned_alloc from a macro of the standard library, which a unit that
# includes <asio.hpp> before any standard header has not seen yet. Units that
# disagree allocate with one allocator and free with the other. Setting the
# choice here makes it one for every unit of every component.
add_compile_definitions(ASIO_HAS_STD_ALIGNED_ALLOC=1)

if(SANITIZE)
  add_compile_options(-fsanitize=${SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${SANITIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's flow analysis sees through the sanitizers' checks into code it
    # cannot follow (std::regex's std::function members, for one) and warns of
    # uninitialised reads that are none. The builds without sanitizers keep
    # the warning.
    add_compile_options(-Wno-maybe-uninitialized)
    if(SANITIZE MATCHES "thread")
      # Asio's fenced blocks use std::atomic_thread_fence, which TSan does not
      # model; GCC says so at every unit that includes Asio. The threaded
      # tests under TSan are what tells whether the code races.
      add_compile_options(-Wno-tsan)
    endif()
  endif()
endif()

# Header-only standalone Asio from the distribution.
add_library(asio INTERFACE)
target_link_libraries(asio INTERFACE Threads::Threads)

# Every test program parses the same large headers (GoogleTest, JSON and the
# standard library's heavier parts), about 5 s per program under the
# sanitizers. One precompiled header, built once with the definitions all
# of them share, takes that off each program; a program whose flags do not
# match it fails the build (-Winvalid-pch under -Werror) rather than silently
# parsing again.
#
# Only the sanitizer builds use it: in an optimised build GCC 12 reports the
# standard headers' own inlined copies from it as overflows (a false
# -Wstringop-overflow that the same code without the header does not give).
function(project_add_test_headers)
  if(NOT BUILD_TESTING OR NOT SANITIZE)
    return()
  endif()
  add_library(project_test_headers OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_headers.cxx)
  target_link_libraries(project_test_headers PRIVATE GTest::gtest nlohmann_json::nlohmann_json)
  target_compile_definitions(project_test_headers PRIVATE PROJECT_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                                                          PROJECT_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
  target_precompile_headers(project_test_headers PRIVATE
    <gtest/gtest.h> <nlohmann/json.hpp> <algorithm> <atomic> <chrono> <filesystem> <fstream>
    <functional> <map> <memory> <mutex> <optional> <sstream> <string> <thread> <vector>)
endfunction()

function(project_reuse_test_headers name)
  if(TARGET project_test_headers)
    target_precompile_headers(${name} REUSE_FROM project_test_headers)
  endif()
endfunction()

# project_add_test(NAME SOURCES ... LIBS ... [THREADED] [TIMEOUT s] [DEPENDS ...])
# THREADED marks tests that also run under ThreadSanitizer in CI; DEPENDS
# names the programs the test starts, built before it.
function(project_add_test name)
  cmake_parse_arguments(T "THREADED" "TIMEOUT" "SOURCES;LIBS;DEPENDS" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE PROJECT_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                                             PROJECT_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
  project_reuse_test_headers(${name})
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set(labels "unit")
  if(T_THREADED)
    set(labels "threaded")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${labels}")
  set_property(GLOBAL APPEND PROPERTY PROJECT_TEST_TARGETS ${name})
  if(T_THREADED)
    set_property(GLOBAL APPEND PROPERTY PROJECT_THREADED_TARGETS ${name})
  endif()
endfunction()

# project_add_fuzzer(NAME SOURCES ... LIBS ...): a libFuzzer target, built only
# with BUILD_FUZZERS (clang). Its seed corpus lives in fuzz/corpus/NAME of the
# component.
function(project_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT BUILD_FUZZERS)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY PROJECT_FUZZ_TARGETS ${name})
endfunction()

# project_add_benchmark(NAME SOURCES ... LIBS ... [GOOGLE_BENCHMARK] [DEPENDS ...]):
# a benchmark program that `./run bench` runs. A GOOGLE_BENCHMARK program only
# registers its cases (no main of its own): the shared main prints their
# table and fails the program when a case reports an error. The others are
# process-level benchmarks that print their own table. DEPENDS as for tests.
function(project_add_benchmark name)
  cmake_parse_arguments(B "GOOGLE_BENCHMARK" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  if(NOT BUILD_BENCHMARKS)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS})
  if(B_GOOGLE_BENCHMARK)
    target_link_libraries(${name} PRIVATE testsupport_benchmain)
  endif()
  if(B_DEPENDS)
    add_dependencies(${name} ${B_DEPENDS})
  endif()
  target_compile_definitions(${name} PRIVATE PROJECT_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                                             PROJECT_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
  set_property(GLOBAL APPEND PROPERTY PROJECT_BENCH_TARGETS ${name})
endfunction()

# A long-running program that ./run soak builds and runs on its own: built
# with the benchmarks (so every build compiles it) but not in their list.
function(project_add_soak name)
  cmake_parse_arguments(S "" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  if(NOT BUILD_BENCHMARKS)
    return()
  endif()
  add_executable(${name} ${S_SOURCES})
  target_link_libraries(${name} PRIVATE ${S_LIBS})
  target_compile_definitions(${name} PRIVATE PROJECT_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
  if(S_DEPENDS)
    add_dependencies(${name} ${S_DEPENDS})
  endif()
endfunction()

if(BUILD_FUZZERS)
  # Coverage instrumentation for the libraries that fuzz targets link.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Writes the target lists that ./run uses to pick what to build and run.
function(project_write_target_lists)
  foreach(kind TEST THREADED FUZZ BENCH)
    get_property(targets GLOBAL PROPERTY PROJECT_${kind}_TARGETS)
    string(TOLOWER ${kind} lower)
    string(REPLACE ";" "\n" lines "${targets}")
    file(WRITE ${CMAKE_BINARY_DIR}/${lower}-targets.txt "${lines}\n")
  endforeach()
endfunction()
