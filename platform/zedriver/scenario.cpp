// Scenario documents of the Level Zero test driver.
#include "scenario.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "utils/input_file.h"
#include "utils/stand_in_file.h"

namespace zetestdrv {

namespace {

using nlohmann::json;

// Turns a JSON scenario text into the Scenario structure the driver plays back. LoadScenarioFile
// reads the file and hands its text to ParseScenario, which walks the devices, their metric
// groups, and each group's metrics and reports, with a small parser per level. Absent optional
// keys take defaults, while unknown names and wrong shapes throw. The parsers share nothing but
// constant name maps, and ParseScenario turns JSON and number errors into std::runtime_error.
uint32_t deviceTypeOf(const std::string& name) {
  static const std::map<std::string, uint32_t> kTypes = {
      {"gpu", 1}, {"cpu", 2}, {"fpga", 3}, {"mca", 4}, {"vpu", 5}};
  const auto it = kTypes.find(name);
  if (it == kTypes.end()) {
    throw std::runtime_error("unknown device type '" + name + "'");
  }
  return it->second;
}

// The numbers are those of zet_value_type_t. fillValue casts them to it unchanged, and rawWordOf
// tests for 2 and 3 directly, so all these places must agree.
uint32_t valueTypeOf(const std::string& name) {
  static const std::map<std::string, uint32_t> kTypes = {
      {"uint32", 0}, {"uint64", 1}, {"float32", 2}, {"float64", 3}, {"bool8", 4},
      {"string", 5}, {"uint8", 6},  {"uint16", 7},  {"other", 8}};
  const auto it = kTypes.find(name);
  if (it == kTypes.end()) {
    throw std::runtime_error("unknown metric value type '" + name + "'");
  }
  return it->second;
}

// A result code given as a number or as a "0x..." text.
uint32_t resultOf(const json& value) {
  if (value.is_string()) {
    // Base 0 lets the prefix choose: "0x10" and "16" both give 16. Text that is no number throws
    // std::invalid_argument, a logic_error that ParseScenario converts.
    return static_cast<uint32_t>(std::stoul(value.get<std::string>(), nullptr, 0));
  }
  return value.get<uint32_t>();
}

Metric parseMetric(const json& j) {
  Metric m;
  m.name = j.at("name").get<std::string>();
  m.description = j.value("description", "");
  m.unit = j.value("unit", "");
  m.valueType = valueTypeOf(j.value("type", "uint64"));
  return m;
}

// A clock given as [start, step].
void parseClock(const json& j, const char* key, uint64_t& start, uint64_t& step) {
  // Without the key both values keep what the struct set, which is 0.
  if (!j.contains(key)) return;
  const json& clock = j.at(key);
  if (!clock.is_array() || clock.size() != 2) {
    throw std::runtime_error(std::string("'") + key + "' must be [start, step]");
  }
  // [100, 10] makes the clock read 100, 110, 120 and so on.
  start = clock[0].get<uint64_t>();
  step = clock[1].get<uint64_t>();
}

// One raw word: floats keep their double bit pattern, the rest their value.
uint64_t rawWordOf(const json& value, uint32_t valueType) {
  // float32 and float64 both go in as doubles: 1.0 becomes 0x3FF0000000000000. fillValue narrows
  // the first kind on the way out.
  if (valueType == 2 || valueType == 3) {
    const double number = value.get<double>();
    uint64_t bits = 0;
    std::memcpy(&bits, &number, sizeof(bits));
    return bits;
  }
  return value.get<uint64_t>();
}

std::vector<uint64_t> parseReport(const json& j, const std::vector<Metric>& metrics) {
  // MetricStreamerReadData copies one word per metric out of each report, so a shorter one would
  // be read past its end.
  if (!j.is_array() || j.size() != metrics.size()) {
    throw std::runtime_error("a report needs one value per metric");
  }
  std::vector<uint64_t> words;
  for (size_t i = 0; i < metrics.size(); ++i) {
    words.push_back(rawWordOf(j[i], metrics[i].valueType));
  }
  return words;
}

MetricGroup parseGroup(const json& j) {
  MetricGroup g;
  g.name = j.at("name").get<std::string>();
  g.description = j.value("description", "");
  g.domain = j.value("domain", 0u);
  // value() returns the type of its default, so uint64_t here keeps large resolutions from being
  // cut to 32 bits.
  g.timerResolution = j.value("timerResolution", uint64_t{0});
  g.timestampValidBits = j.value("timestampValidBits", uint64_t{64});
  for (const json& metric : j.value("metrics", json::array())) {
    g.metrics.push_back(parseMetric(metric));
  }
  // Must follow the metrics loop: parseReport takes the length and the encodings from g.metrics.
  for (const json& report : j.value("reports", json::array())) {
    g.reports.push_back(parseReport(report, g.metrics));
  }
  g.reportsPerRead = j.value("reportsPerRead", 0u);
  g.repeat = j.value("repeat", false);
  g.maxNotifyEveryNReports = j.value("maxNotifyEveryNReports", 0u);
  g.shortReadBytes = j.value("shortReadBytes", 0u);
  g.extraValues = j.value("extraValues", 0u);
  g.readDelayUs = j.value("readDelayUs", 0u);
  parseClock(j, "globalClock", g.globalClockStart, g.globalClockStep);
  parseClock(j, "metricClock", g.metricClockStart, g.metricClockStep);
  return g;
}

Device parseDevice(const json& j) {
  Device d;
  d.type = deviceTypeOf(j.at("type").get<std::string>());
  d.name = j.value("name", "");
  d.timerResolution = j.value("timerResolution", uint64_t{0});
  d.timestampValidBits = j.value("timestampValidBits", 64u);
  if (j.contains("propertiesResult")) {
    d.propertiesResult = resultOf(j.at("propertiesResult"));
  }
  parseClock(j, "clock", d.clockStart, d.clockStep);
  d.lostAfterReads = j.value("lostAfterReads", 0u);
  for (const json& group : j.value("metricGroups", json::array())) {
    d.metricGroups.push_back(parseGroup(group));
  }
  return d;
}

}  // namespace

Scenario ParseScenario(const std::string& text) {
  try {
    const json document = json::parse(text);
    Scenario scenario;
    for (const json& device : document.value("devices", json::array())) {
      scenario.devices.push_back(parseDevice(device));
    }
    // Kept in a named variable because items() only refers to the object it walks; a temporary
    // would be gone inside the loop.
    const json results = document.value("results", json::object());
    for (const auto& [name, value] : results.items()) {
      scenario.forcedResults[name] = resultOf(value);
    }
    return scenario;
  } catch (const json::exception& e) {
    throw std::runtime_error(e.what());
  } catch (const std::logic_error& e) {  // stoul on a bad result text
    throw std::runtime_error(std::string("bad result code: ") + e.what());
  }
}

Scenario LoadScenarioFile(const std::string& path) {
  // A folder, FIFO or device is refused without blocking, a file past the stand-in
  // bound before it is read, and a read error is reported like a missing file.
  std::string text, why;
  if (!pwr::readInputFile(path, text, &why, pwr::c_standInFileLimit)) {
    throw std::runtime_error("cannot read " + why);
  }
  try {
    return ParseScenario(text);
  } catch (const std::runtime_error& e) {
    // A document problem in a.json reads, for example, "a.json: unknown device type 'x'".
    throw std::runtime_error(path + ": " + e.what());
  }
}

}  // namespace zetestdrv
