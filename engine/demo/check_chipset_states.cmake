# Checks the chipset tables of the demonstration's summary report against the
# rates the reference profile gives the simulated chipset counters: XHCI 25 %,
# SATA 5 %, GBE 10 % and the eight USB 2 front ends 25 % on average of the
# elapsed time and of the PMC-active plus SLP_S0 time (which together count
# every microsecond), and 40 % of the time in SLP_S0.
# Usage: cmake -DSUMMARY=<reference.csv> -P check_chipset_states.cmake
include(${CMAKE_CURRENT_LIST_DIR}/expect_percentage.cmake)

expect_percentage("PCH Active State Summary: Residency (Percentage)" "Active" 25)
expect_percentage("PCH Active State (as percentage of PMC Active plus SLP_S0 Time) Summary: Residency (Percentage)"
                  "Active" 25)
expect_percentage("PCH SLP-S0 State Summary: Residency (Percentage)" "SLP-S0" 40)
if(NOT text MATCHES "\nActive *, 25.00 *, 5.00 *, 25.00 *, 10.00")
  message(FATAL_ERROR "the IP blocks are not 25, 5, 25 and 10 % active")
endif()
