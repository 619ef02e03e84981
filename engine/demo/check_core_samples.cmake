# Checks the core C-state tables of the demonstration's summary report on a
# machine with two logical CPUs per core: every core counts one sample per
# poll (the demonstration polls every 100 ms for 2 s; a package, read by all
# of its CPUs at each poll, counts one per poll too), whichever of its CPUs
# read the core's counters, at its package's average interval (how many polls
# a loaded machine fits in the 2 s, and how far apart, is its own), and shows
# the residencies its counters give: CC0 25 %, CC1 15 %, CC6 60 % (the
# dual-socket profile's fixed counter and CC1, CC6 counters at 525, 315 and
# 1260 of 2100 MHz), within half a percent: the simulated counters follow the
# wall clock, so a busy machine that holds a poll up between two of a core's
# reads moves that sample's share by a little.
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
foreach(row IN LISTS rows)
  if(row MATCHES "^CPU/(Package_[0-9]+) *, *([0-9]+) *,[^,]*,[^,]*, *([0-9]+\\.[0-9]+)")
    set(polls_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
    set(interval_${CMAKE_MATCH_1} ${CMAKE_MATCH_3})
  endif()
endforeach()

table_rows("Core C-State Summary: Total Samples Received" rows)
set(cores 0)
foreach(row IN LISTS rows)
  if(NOT row MATCHES "^CPU/(Package_[0-9]+)/[^ ,]* *, *([0-9]+) *,[^,]*,[^,]*, *([0-9]+)\\.([0-9][0-9])")
    continue()
  endif()
  math(EXPR cores "${cores} + 1")
  set(polls "${polls_${CMAKE_MATCH_1}}")
  if(polls STREQUAL "" OR polls LESS 3)
    message(FATAL_ERROR "${CMAKE_MATCH_1} counts ${polls} samples in 2 s polled every 100 ms")
  endif()
  string(REPLACE "." "" package_interval "${interval_${CMAKE_MATCH_1}}")
  math(EXPR low "${polls} - 1")
  math(EXPR high "${polls} + 1")
  if(CMAKE_MATCH_2 LESS low OR CMAKE_MATCH_2 GREATER high)
    message(FATAL_ERROR "${row}: ${CMAKE_MATCH_2} samples in ${polls} polls")
  endif()
  # In hundredths of a millisecond: within 10 ms of its package's, whose polls it shares.
  math(EXPR difference "${CMAKE_MATCH_3}${CMAKE_MATCH_4} - ${package_interval}")
  if(difference LESS -1000 OR difference GREATER 1000)
    message(FATAL_ERROR "${row}: an average sampling interval of ${CMAKE_MATCH_3}.${CMAKE_MATCH_4} ms, "
                        "its package's polls ${interval_${CMAKE_MATCH_1}} ms apart")
  endif()
endforeach()
if(NOT cores EQUAL 8)
  message(FATAL_ERROR "${cores} cores in the samples table, the machine has 8")
endif()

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
