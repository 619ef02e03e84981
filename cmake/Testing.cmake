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
endif()

# hx_add_test(<name> SOURCES ... [LIBS ...])
function(hx_add_test name)
  if(NOT HX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} hx_test_main GTest::gmock Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120)
endfunction()

# hx_add_benchmark(<name> SOURCES ... [LIBS ...]): built, never run as a test.
function(hx_add_benchmark name)
  if(NOT HX_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark_main Threads::Threads)
endfunction()
