# libFuzzer targets, built only with -DHX_FUZZ=ON in a build directory of
# their own configured with clang (CC=clang CXX=clang++). The whole tree is
# then compiled with coverage feedback and AddressSanitizer +
# UndefinedBehaviorSanitizer, so a fault inside a library is caught where it
# happens; every fuzz target also adds the sanitizers itself. With
# -DHX_FUZZ_SANITIZE=OFF the sanitizers are left out: a cheaper build that only
# shows the targets compile and link (scripts/fuzz_build_check.sh, CI).
if(HX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "HX_FUZZ needs clang: configure a separate build directory with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_custom_target(hx_fuzzers)
endif()

# hx_add_fuzzer(<name> SOURCES ... [LIBS ...] [SEEDS <dir>]): a libFuzzer binary
# whose seed corpus is <dir> (kept in the source tree, never written to). Its
# path and seed folder are listed in <build>/fuzzers.txt for scripts/fuzz.sh.
function(hx_add_fuzzer name)
  if(NOT HX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "SEEDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  if(HX_FUZZ_SANITIZE)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  else()
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endif()
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  add_dependencies(hx_fuzzers ${name})
  set_property(GLOBAL APPEND PROPERTY HX_FUZZER_LINES "$<TARGET_FILE:${name}> ${F_SEEDS}")
endfunction()

# Writes <build>/fuzzers.txt: "<binary> [<seed dir>]" a line.
function(hx_write_fuzzer_list)
  if(NOT HX_FUZZ)
    return()
  endif()
  get_property(lines GLOBAL PROPERTY HX_FUZZER_LINES)
  list(JOIN lines "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers.txt CONTENT "${text}\n")
endfunction()
