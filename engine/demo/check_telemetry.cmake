# Checks the telemetry tables of the demonstration's summary report against the
# reference profile's SoC telemetry endpoint: the package energy counter runs at
# 245 760 units of 1/16384 J per second (15 W), and the SoC temperature walks
# through 45, 46, 48, 47, 46 and stays at 45 degrees Celsius.
# Usage: cmake -DSUMMARY=<reference.csv> -P check_telemetry.cmake
include(${CMAKE_CURRENT_LIST_DIR}/expect_percentage.cmake)

table_text("Vexiq Platform Telemetry Package Power Summary: Average Rate and Total" power)
if(NOT power MATCHES "\nPackage *, *Package Energy *, *([0-9]+)")
  message(FATAL_ERROR "no package energy row in the telemetry package power table")
endif()
set(milliwatts ${CMAKE_MATCH_1})
if(milliwatts LESS 14250 OR milliwatts GREATER 15750)
  message(FATAL_ERROR "telemetry package power: ${milliwatts} mW, expected 15000 mW")
endif()
message(STATUS "telemetry package power: ${milliwatts} mW")

table_text("SoC Domain Temperatures Summary - Sampled: Min/Max/Avg" temperature)
if(NOT temperature MATCHES "\nSoC/SoC Temperature *, *45\\.0 *, *48\\.0 *,")
  message(FATAL_ERROR "the SoC temperature does not range from 45 to 48 degrees")
endif()
message(STATUS "SoC temperature: 45 to 48 oC")
