# Checks the core C-state tables of the demonstration's summary report on a
# machine with two logical CPUs per core: each sample goes to its CPU's core and
# package, so every core counts the samples of both its CPUs at each poll (the
# demonstration polls every 100 ms for 2 s; how many polls a loaded machine fits
# in the 2 s is its own, but all cores share them), a package at least the
# samples of its cores, and every core shows the residencies its counters give:
# CC0 25 %, CC1 15 %, CC6 60 % (the dual-socket profile's fixed counter and CC1,
# CC6 counters at 525, 315 and 1260 of 2100 MHz), within half a percent: the
# simulated counters follow the wall clock, so a busy machine that holds a poll
# up between two of a core's reads moves that sample's share by a little.
# Usage: cmake -DSUMMARY=<summary.csv> -P check_core_samples.cmake
include(${CMAKE_CURRENT_LIST_DIR}/expect_percentage.cmake)

# The rows of the table titled `title`, up to the blank line that ends it.
function(table_rows title out)
  table_text("${title}" rest)
  string(FIND "${rest}" "\n\n" end)
  string(SUBSTRING "${rest}" 0 ${end} table)
  string(REPLACE "\n" ";" rows "${table}")
  set(${out} "${rows}" PARENT_SCOPE)
endfunction()

table_rows("Package C-State Summary: Total Samples Received" rows)
set(packages "")
foreach(row IN LISTS rows)
  if(row MATCHES "^CPU/(Package_[0-9]+) *, *([0-9]+) *,")
    list(APPEND packages ${CMAKE_MATCH_1})
    set(package_samples_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
    set(core_samples_${CMAKE_MATCH_1} 0)
  endif()
endforeach()

table_rows("Core C-State Summary: Total Samples Received" rows)
set(cores 0)
set(most 0)
set(counts "")
foreach(row IN LISTS rows)
  if(NOT row MATCHES "^CPU/(Package_[0-9]+)/[^ ,]* *, *([0-9]+) *,")
    continue()
  endif()
  math(EXPR cores "${cores} + 1")
  if("${package_samples_${CMAKE_MATCH_1}}" STREQUAL "")
    message(FATAL_ERROR "${row}: its package has no row in the package samples table")
  endif()
  math(EXPR core_samples_${CMAKE_MATCH_1} "${core_samples_${CMAKE_MATCH_1}} + ${CMAKE_MATCH_2}")
  list(APPEND counts "${CMAKE_MATCH_2}")
  if(CMAKE_MATCH_2 GREATER most)
    set(most ${CMAKE_MATCH_2})
  endif()
endforeach()
if(NOT cores EQUAL 8)
  message(FATAL_ERROR "${cores} cores in the samples table, the machine has 8")
endif()
if(most LESS 6)
  message(FATAL_ERROR "at most ${most} samples on a core in 2 s polled every 100 ms by two CPUs")
endif()
# A poll that one core's CPUs made and another's missed at the run's edges: one on each CPU.
foreach(count IN LISTS counts)
  math(EXPR missing "${most} - ${count}")
  if(missing GREATER 2)
    message(FATAL_ERROR "a core counts ${count} samples, another ${most}: ${counts}")
  endif()
endforeach()
foreach(package IN LISTS packages)
  if(package_samples_${package} LESS core_samples_${package})
    message(FATAL_ERROR "${package} counts ${package_samples_${package}} samples, fewer than the "
                        "${core_samples_${package}} of its cores")
  endif()
endforeach()

# Every core's percentage of `state` within 0.5 of `expected` (in hundredths).
function(expect_every_core state expected)
  table_rows("Core C-State Summary: Residency (Percentage)" rows)
  list(FILTER rows INCLUDE REGEX "^${state} *,")
  if(NOT rows)
    message(FATAL_ERROR "no row ${state} in the core residency table")
  endif()
  list(GET rows 0 row)
  string(REGEX MATCHALL "[0-9]+\\.[0-9][0-9]" values "${row}")
  list(LENGTH values count)
  if(NOT count EQUAL 8)
    message(FATAL_ERROR "${count} cores on row ${state}: ${row}")
  endif()
  foreach(value IN LISTS values)
    string(REPLACE "." "" hundredths "${value}")
    math(EXPR difference "${hundredths} - ${expected}")
    if(difference LESS -50 OR difference GREATER 50)
      message(FATAL_ERROR "${state}: ${value} % on a core, the counters give ${expected} hundredths: ${row}")
    endif()
  endforeach()
  message(STATUS "${state}: ${values}")
endfunction()

expect_every_core(CC0 2500)
expect_every_core(CC1 1500)
expect_every_core(CC6 6000)
