# Test and benchmark helpers. Every test binary links hx_test_main, which
# points the platform path root at a fresh temporary tree before any test
# runs, so no test reaches the machine's real /sys, /dev or /proc files.
if(HX_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(HX_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
  # Benchmarks that drive a plug-in through the test harnesses link GoogleTest,
  # which the harnesses report through, also when the tests are not built.
  find_package(GTest REQUIRED)
endif()

# Each test binary is one CTest test by default: a binary runs all its cases in
# one process (a failing binary names its failing cases in the output), which
# spares the sanitizer runtime's start-up per case. HX_TEST_PER_CASE=ON
# registers every case as a test of its own instead, for `ctest -R <case>`.
option(HX_TEST_PER_CASE "Register every GoogleTest case as a CTest test of its own" OFF)

# Test sources are compiled against one precompiled header of GoogleTest and
# the standard library (tests/support/test_pch.h) instead of parsing them
# again each time: a fifth to a third less compile time per test source. OFF
# compiles each source on its own, e.g. to check that a test includes what it
# uses.
option(HX_TEST_PCH "Compile the test binaries against a shared precompiled header" ${HX_BUILD_TESTS})

# The compiler cache keeps objects built with a precompiled header only when
# told to accept the header's defines and its fresh file times; set for the
# targets using one, so a build started from anywhere caches them.
function(hx_pch_launcher target)
  if(HX_CCACHE AND CMAKE_CXX_COMPILER_LAUNCHER STREQUAL HX_CCACHE)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${HX_CCACHE}")
  endif()
endfunction()

if(HX_BUILD_TESTS AND HX_TEST_PCH)
  add_executable(hx_test_pch ${PROJECT_SOURCE_DIR}/tests/support/test_pch.cpp)
  target_link_libraries(hx_test_pch PRIVATE GTest::gmock)
  target_precompile_headers(hx_test_pch PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${PROJECT_SOURCE_DIR}/tests/support/test_pch.h>)
  # clang writes the header's build time into it unless told not to, and the
  # compiler cache would then miss every test source after a rebuild of it.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(hx_test_pch PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
  hx_pch_launcher(hx_test_pch)
endif()

# hx_add_test(<name> [ALONE] [SHARDS <n>] SOURCES ... [LIBS ...]): ALONE runs
# the binary with no other test beside it, for tests that hold deliveries to the
# wall clock (a period's bundle within its period), which a machine busy with
# the other tests cannot promise. SHARDS splits a long binary into n CTest tests
# (<name>_shard<i>, GoogleTest's own sharding), so that its cases run in parallel
# instead of making the whole run wait for one process; its cases must not share
# files or sessions with each other.
function(hx_add_test name)
  if(NOT HX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "ALONE" "SHARDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} hx_test_main GTest::gmock Threads::Threads)
  if(HX_TEST_PCH)
    target_precompile_headers(${name} REUSE_FROM hx_test_pch)
    hx_pch_launcher(${name})
  endif()
  if(HX_TEST_PER_CASE)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
      PROPERTIES TIMEOUT 120 RUN_SERIAL ${T_ALONE})
  elseif(T_SHARDS)
    math(EXPR last "${T_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${name}_shard${shard} COMMAND ${name})
      set_tests_properties(${name}_shard${shard} PROPERTIES TIMEOUT 900 RUN_SERIAL ${T_ALONE}
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${shard}")
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 900 RUN_SERIAL ${T_ALONE})
  endif()
endfunction()

# hx_add_benchmark(<name> SOURCES ... [LIBS ...]): built, never run as a test;
# listed for the release check (hx_write_benchmark_list).
function(hx_add_benchmark name)
  if(NOT HX_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  set_property(GLOBAL APPEND PROPERTY HX_BENCHMARK_FILES $<TARGET_FILE:${name}>)
endfunction()

# Writes <build>/benchmarks.txt, one benchmark binary a line, for the release
# check that runs each of them once. Called once, after every folder is added.
function(hx_write_benchmark_list)
  get_property(files GLOBAL PROPERTY HX_BENCHMARK_FILES)
  list(JOIN files "\n" lines)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/benchmarks.txt CONTENT "${lines}\n")
endfunction()

# hx_add_tsan_test(<name> PROJECT <dir> TEST_COMMAND <exe> [OPTIONS -D...] [ENVIRONMENT ...])
# ThreadSanitizer cannot share a build with AddressSanitizer, so threaded code
# is built a second time as a small stand-alone project of its own (<dir>,
# which starts with include(<repo>/cmake/TsanProject.cmake)). That project is
# configured and built in <build dir>/<name> by this build (target
# <name>_project, part of the default build), so the test only runs the
# program and its time bound covers the run alone, however long a busy machine
# takes to compile. The projects are built one at a time, each with the build
# tool's own parallelism. Skipped when the compiler lacks ThreadSanitizer.
if(HX_BUILD_TESTS)
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS hx_tsan_projects=1)
endif()
function(hx_add_tsan_test name)
  if(NOT HX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "PROJECT;TEST_COMMAND" "OPTIONS;ENVIRONMENT" ${ARGN})
  if(NOT DEFINED CACHE{HX_HAVE_TSAN})
    include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_FLAGS -fsanitize=thread)
    set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=thread)
    check_cxx_source_compiles("int main() { return 0; }" HX_HAVE_TSAN)
  endif()
  if(NOT HX_HAVE_TSAN)
    return()
  endif()
  set(binary ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(launcher "")
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    set(launcher -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
  # Configured once, and again when this command changes; the project's own
  # build re-runs its configuration when its list files change.
  add_custom_command(OUTPUT ${binary}/CMakeCache.txt
    COMMAND ${CMAKE_COMMAND} -S ${T_PROJECT} -B ${binary} -G ${CMAKE_GENERATOR}
      -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER} ${launcher}
      -DHX_SOURCE_DIR=${PROJECT_SOURCE_DIR} ${T_OPTIONS}
    COMMENT "Configuring the ThreadSanitizer project ${name}"
    VERBATIM)
  add_custom_target(${name}_project ALL
    COMMAND ${CMAKE_COMMAND} --build ${binary}
    DEPENDS ${binary}/CMakeCache.txt
    JOB_POOL hx_tsan_projects
    COMMENT "Building the ThreadSanitizer project ${name}"
    VERBATIM)
  add_test(NAME ${name} COMMAND ${binary}/${T_TEST_COMMAND} WORKING_DIRECTORY ${binary})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1;${T_ENVIRONMENT}")
endfunction()
