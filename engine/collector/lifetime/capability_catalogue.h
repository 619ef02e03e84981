// The capabilities the engine offers on the shipped simulated machines, what
// each shows (the metric of its post-processed report and of its continuous
// data) and in which mode each machine collects it; and readers of the
// engine's text reports.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace hx_test {

// What each capability shows: a metric of its post-processed report, and a
// metric of its continuous data ("" where it gives none in that mode).
struct Shows {
    const char* report;
    const char* continuous;
};

inline const std::map<std::string, Shows>& capabilityMetrics() {
    static const std::map<std::string, Shows> metrics = {
        {"core-temp", {"temperature metrics", "temperature metrics"}},
        {"core-thermal-throttling-status",
         {"cpu core thermal throttling status", "cpu core thermal throttling status"}},
        {"core-throttling-status", {"cpu core throttling status", "cpu core throttling status"}},
        {"cpu-core-cstate-continuous", {"", "core c-state residency"}},
        {"cpu-frequency-continuous", {"", "cpu frequency"}},
        {"cpu-pkgc-continuous", {"", "package c-state residency"}},
        {"hw-cpu-cstate", {"core c-state", ""}},
        {"hw-cpu-hwp", {"hwp capabilities - desired_performance", "hwp capabilities - desired_performance"}},
        {"hw-cpu-pstate", {"cpu p-state/frequency", "cpu p-state/frequency"}},
        {"ia-throt-rsn", {"cpu throttling reasons", "cpu throttling reasons"}},
        {"pch-ip-active", {"pch active state", ""}},
        {"pch-slps0", {"pch slp-s0 state", ""}},
        {"pkg-energy", {"package energy", "package energy"}},
        {"pmt-pkg-pwr", {"vexiq platform telemetry package power", "vexiq platform telemetry package power"}},
        {"ring-throt-rsn", {"ring throttling reasons", "ring throttling reasons"}},
        {"soc-temp", {"soc domain temperatures", "soc domain temperatures"}},
        {"tsc", {"time-stamp counter", "time-stamp counter"}},
    };
    return metrics;
}

// The metric a capability shows in a mode ("" where the mode cannot collect it).
inline std::string shownMetric(const std::string& capability, bool continuous) {
    const Shows& shows = capabilityMetrics().at(capability);
    return continuous ? shows.continuous : shows.report;
}

// Every capability a shipped machine offers: the reference machine
// (`reference`), or the dual-socket one, which has no telemetry endpoint and
// no hardware P-state control.
inline std::set<std::string> machineCapabilities(bool reference) {
    std::set<std::string> names;
    for (const auto& entry : capabilityMetrics()) names.insert(entry.first);
    if (!reference) {
        for (const char* absent : {"hw-cpu-hwp", "pmt-pkg-pwr", "soc-temp"}) names.erase(absent);
    }
    return names;
}

// Whether a shipped machine collects the capability in the mode: else it is
// refused at configuration. The dual-socket machine's older driver collects no
// continuous data; the chipset's states, read at a collection's start and end
// only, are no continuous data.
inline bool collects(const std::string& capability, bool continuous, bool reference) {
    if (continuous && !reference) return false;
    return !shownMetric(capability, continuous).empty();
}

// Every capability the reference machine collects continuously (the dual-socket one collects none).
inline std::vector<std::string> continuousCapabilities() {
    std::vector<std::string> names;
    for (const auto& [name, shows] : capabilityMetrics()) {
        if (shows.continuous[0] != '\0') names.push_back(name);
    }
    return names;
}

// The field `key` ("Metric ID: ") of a text report line, up to the next comma; "" when absent.
inline std::string reportField(const std::string& line, const std::string& key) {
    const size_t at = line.find(key);
    if (at == std::string::npos) return std::string();
    const size_t end = line.find(',', at);
    return line.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

// The metric names a text report describes.
inline std::set<std::string> reportedMetrics(const std::filesystem::path& report) {
    std::set<std::string> names;
    std::ifstream in(report);
    for (std::string line; std::getline(in, line);) {
        const std::string name = reportField(line, "MetricName: ");
        if (!name.empty()) names.insert(name);
    }
    return names;
}

}  // namespace hx_test
