# libFuzzer targets (clang only). Two ways to build them:
# - -DHX_FUZZ=ON, in a build directory of their own: the whole tree is compiled
#   with coverage feedback and AddressSanitizer + UndefinedBehaviorSanitizer,
#   so a fault inside a library is caught where it happens (scripts/fuzz.sh).
# - -DHX_FUZZ_CHECK=ON, in the test build (scripts/test.sh): the targets are
#   linked against that build's libraries, without coverage feedback, and
#   each runs its seeds once as a test. Nothing is fuzzed there; it keeps the
#   targets compiling and working at the cost of their own sources only.
if(HX_FUZZ OR HX_FUZZ_CHECK)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "The fuzz targets need clang: configure the build directory with CC=clang CXX=clang++")
  endif()
  if(HX_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
  add_custom_target(hx_fuzzers)
endif()

# hx_add_fuzzer(<name> SOURCES ... [LIBS ...] [SEEDS <dir>]): a libFuzzer binary
# whose seed corpus is <dir> (kept in the source tree, never written to). Its
# path and seed folder are listed in <build>/fuzzers.txt for scripts/fuzz.sh.
function(hx_add_fuzzer name)
  if(NOT (HX_FUZZ OR HX_FUZZ_CHECK))
    return()
  endif()
  cmake_parse_arguments(F "" "SEEDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  add_dependencies(hx_fuzzers ${name})
  # In the test build each target runs its seeds once (-runs=0: no fuzzing),
  # so a harness that no longer takes its own real inputs fails a test.
  if(HX_FUZZ_CHECK AND HX_BUILD_TESTS AND F_SEEDS)
    add_test(NAME ${name}_seeds COMMAND ${name} -runs=0 ${F_SEEDS})
  endif()
  set_property(GLOBAL APPEND PROPERTY HX_FUZZER_LINES "$<TARGET_FILE:${name}> ${F_SEEDS}")
endfunction()

# Writes <build>/fuzzers.txt: "<binary> [<seed dir>]" a line.
function(hx_write_fuzzer_list)
  if(NOT (HX_FUZZ OR HX_FUZZ_CHECK))
    return()
  endif()
  get_property(lines GLOBAL PROPERTY HX_FUZZER_LINES)
  list(JOIN lines "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers.txt CONTENT "${text}\n")
endfunction()
