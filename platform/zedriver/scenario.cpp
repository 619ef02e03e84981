// Scenario documents of the Level Zero test driver.
#include "scenario.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace zetestdrv {

namespace {

using nlohmann::json;

uint32_t deviceTypeOf(const std::string& name) {
  static const std::map<std::string, uint32_t> kTypes = {
      {"gpu", 1}, {"cpu", 2}, {"fpga", 3}, {"mca", 4}, {"vpu", 5}};
  const auto it = kTypes.find(name);
  if (it == kTypes.end()) {
    throw std::runtime_error("unknown device type '" + name + "'");
  }
  return it->second;
}

uint32_t valueTypeOf(const std::string& name) {
  static const std::map<std::string, uint32_t> kTypes = {
      {"uint32", 0}, {"uint64", 1}, {"float32", 2}, {"float64", 3}, {"bool8", 4}};
  const auto it = kTypes.find(name);
  if (it == kTypes.end()) {
    throw std::runtime_error("unknown metric value type '" + name + "'");
  }
  return it->second;
}

// A result code given as a number or as a "0x..." text.
uint32_t resultOf(const json& value) {
  if (value.is_string()) {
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

MetricGroup parseGroup(const json& j) {
  MetricGroup g;
  g.name = j.at("name").get<std::string>();
  g.description = j.value("description", "");
  g.domain = j.value("domain", 0u);
  g.timerResolution = j.value("timerResolution", uint64_t{0});
  g.timestampValidBits = j.value("timestampValidBits", uint64_t{64});
  for (const json& metric : j.value("metrics", json::array())) {
    g.metrics.push_back(parseMetric(metric));
  }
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
  std::ifstream in(path);
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  std::ostringstream text;
  text << in.rdbuf();
  try {
    return ParseScenario(text.str());
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
}

}  // namespace zetestdrv
