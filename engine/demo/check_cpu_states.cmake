# Checks the C-state and P-state tables of the demonstration's summary report
# against the rates the reference profile gives the simulated counters: every
# core 30 % C0, 20 % C1 and 50 % C6, the package 60 % PC0 and 40 % PC6, every
# logical CPU 30 % active at 2000 MHz (bin P4) and 70 % idle; and the totals of
# the counter metrics: the time-stamp counter advancing at 2.4 GHz and the
# package energy counter at 65 536 units per second.
# Usage: cmake -DSUMMARY=<reference.csv> -P check_cpu_states.cmake
include(${CMAKE_CURRENT_LIST_DIR}/expect_percentage.cmake)

expect_percentage("Core C-State Summary: Residency (Percentage)" "CC0" 30)
expect_percentage("Core C-State Summary: Residency (Percentage)" "CC1" 20)
expect_percentage("Core C-State Summary: Residency (Percentage)" "CC6" 50)
expect_percentage("Package C-State Summary: Residency (Percentage)" "PC0" 60)
expect_percentage("Package C-State Summary: Residency (Percentage)" "PC6" 40)
expect_percentage("CPU P-State/Frequency Summary: Residency (Percentage)" "P4 " 30)
expect_percentage("CPU P-State/Frequency Summary: Residency (Percentage)" "CPU Idle" 70)
if(NOT text MATCHES "CPU/Package_0/[^\n]*Thread_0 *, (1999|2000) ")
  message(FATAL_ERROR "the average frequency of CPU 0 is not 2000 MHz")
endif()

# The collection's duration in milliseconds, from the report's header.
if(NOT text MATCHES "Collection duration \\(sec\\): ([0-9]+)\\.?([0-9]*)")
  message(FATAL_ERROR "no collection duration in ${SUMMARY}")
endif()
string(SUBSTRING "${CMAKE_MATCH_2}000" 0 3 millis)
math(EXPR durationMs "${CMAKE_MATCH_1} * 1000 + ${millis}")

# The total on the row of `device` in the table titled `title`, as a rate per
# second within 5 % of `perSecond` (the first and last reads lie a little inside
# the collection).
function(expect_rate title device perSecond)
  string(FIND "${text}" "${title}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "no table \"${title}\" in ${SUMMARY}")
  endif()
  string(SUBSTRING "${text}" ${at} -1 rest)
  if(NOT rest MATCHES "\n${device} *,[^,]*, *([0-9]+)")
    message(FATAL_ERROR "no row ${device} in \"${title}\"")
  endif()
  math(EXPR rate "${CMAKE_MATCH_1} * 1000 / ${durationMs}")
  math(EXPR low "${perSecond} - ${perSecond} / 20")
  math(EXPR high "${perSecond} + ${perSecond} / 20")
  if(rate LESS low OR rate GREATER high)
    message(FATAL_ERROR "${device} in \"${title}\": ${rate} per second, expected ${perSecond}")
  endif()
  message(STATUS "${device}: ${rate} per second")
endfunction()

# Every CPU's own counter, at the reference machine's 2.4 GHz.
foreach(cpu RANGE 3)
  expect_rate("Time-stamp counter ticks Summary: Total" "CPU${cpu}" 2400000000)
endforeach()
expect_rate("Package energy counter units Summary: Total" "PKGE" 65536)
