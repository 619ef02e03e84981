// The machine the Level Zero test driver pretends to be: its devices, their
// metric groups and metrics, and results forced onto chosen entry points.
// Read from the JSON file named by HX_ZE_SCENARIO (format in README.md).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zetestdrv {

struct Metric {
  std::string name;
  std::string description;
  std::string unit;
  uint32_t valueType = 1;  // zet_value_type_t
};

struct MetricGroup {
  std::string name;
  std::string description;
  uint32_t domain = 0;
  uint64_t timerResolution = 0;      // metric timer ticks per second
  uint64_t timestampValidBits = 64;  // of the group's metric timestamps
  std::vector<Metric> metrics;
  // Streaming: the reports a streamer of the group delivers, one raw 64-bit
  // word per metric (floats as their double bit pattern), in order.
  std::vector<std::vector<uint64_t>> reports;
  uint32_t reportsPerRead = 0;          // at most this many per read; 0: all waiting
  bool repeat = false;                  // start over after the last report, endlessly
  uint32_t maxNotifyEveryNReports = 0;  // the streamer lowers a larger request; 0: no limit
  uint32_t shortReadBytes = 0;          // a read delivers this many bytes less than it consumes
  uint32_t extraValues = 0;             // the value calculation adds this many values beyond the whole reports
  uint32_t readDelayUs = 0;             // a read of data takes this long before it delivers
  // Readings of the global-timestamps extension: n-th reading = start + n * step.
  uint64_t globalClockStart = 0, globalClockStep = 0;
  uint64_t metricClockStart = 0, metricClockStep = 0;
};

struct Device {
  uint32_t type = 1;  // ze_device_type_t
  std::string name;
  uint64_t timerResolution = 0;  // ticks per second
  uint32_t timestampValidBits = 64;
  uint32_t propertiesResult = 0;  // forced result of the properties query
  // Device timestamps in ticks: n-th reading = start + n * step.
  uint64_t clockStart = 0, clockStep = 0;
  // After this many reads that delivered data (0: never), every wait on and
  // read of the device's streamers reports ZE_RESULT_ERROR_DEVICE_LOST.
  uint32_t lostAfterReads = 0;
  std::vector<MetricGroup> metricGroups;
};

struct Scenario {
  std::vector<Device> devices;
  // Entry-point name -> ze_result_t: "<name>" every call, "<name>#<n>" the
  // n-th call (from 1), "<name>#<n>+" the n-th call and every later one.
  std::map<std::string, uint32_t> forcedResults;
};

// Parses a scenario document; throws std::runtime_error naming what is wrong.
Scenario ParseScenario(const std::string& text);

// Reads and parses the file; throws std::runtime_error naming the path.
Scenario LoadScenarioFile(const std::string& path);

}  // namespace zetestdrv
