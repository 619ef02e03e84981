// The values the shipped simulated machines' profiles give the engine's
// metrics, worked out by hand from their registers, and a check of delivered
// or reported records against them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bundle_log.h"

namespace hx_test {

// A value a machine's profile gives a metric: its registers advance at a rate
// (value = perNs x duration) or hold a constant.
struct ExpectedValue {
    const char* metric;
    const char* device;      // "" for every entity
    const char* descriptor;  // the start of the descriptor; "" for every one
    double perNs;
    double constant;
    // Whether a rate's counter is read apart from the record's time stamp: the
    // telemetry counter is read when the engine fetches the period, between the
    // driver's sample and the delivery of the sample's bundle; registers are read
    // with the stamp.
    bool readApart = false;
    // A register that steps through a sequence: the value lies from `low` to `high` (used when `high` > 0).
    double low = 0;
    double high = 0;
    // For a constant computed from the ratio of two counters (the frequency), the
    // rate per ns of the slower one: each counter is a whole count, so over a short
    // record the ratio may miss by a count of each.
    double counterPerNs = 0;
    // A rate of a node that several processors sample (a core of two threads, a
    // package): the node's interval runs from whichever of them sampled it last,
    // while the counters are those one processor reads at its own moments, so a
    // single record may miss the rate by the processors' offset. It holds over the
    // series as a whole, from its second record on.
    bool overSeries = false;
};

// The share a rate may miss by over the time its readings span.
constexpr double c_rateTolerance = 0.05;

// Worked out from the machines' profiles. The reference machine: the
// time-stamp counter runs at 2.4 GHz; the digital readouts 50, 45, 40 and 30
// below the 100 degree maximum; APERF/MPERF 600/720 of the 2400 MHz base (so
// 2000 MHz, and MPERF at 720 of 2400 MHz is 0.3 of the time active in that
// P-state, 0.7 idle); CC1, CC6 counters at 480 and 1200 of 2400 MHz (CC0 the
// rest), PC6 at 960 of 2400 MHz (PC0 the rest); the telemetry package energy
// at 245760/16384 J per second and the SoC temperature stepping through 45 to
// 48; the package energy counter (0x611) at 65536 a second; only core 3's
// thermal status (0x19C) has its throttling bit 0 set; the cores' throttling
// reason (0x64F = 0x2) is the thermal one and the ring's (0x6B1 = 0x400) its
// PL1; HWP capabilities (0x771) 30, 24, 12 and 4 and the desired level (0x774)
// 20, in units of 100 MHz. The dual-socket machine: the time-stamp counter at 2.1 GHz; every
// readout 55 below the 100 degree maximum; CC1, CC6 at 315 and 1260 of
// 2100 MHz, PC6 at 1365 of 2100 MHz.
inline const std::vector<ExpectedValue>& profileValues(const std::string& machine) {
    static const std::vector<ExpectedValue> reference = {
        {"time-stamp counter", "", "TSCG", 2.4, 0},
        {"temperature metrics", "Core_0", "", 0, 50},
        {"temperature metrics", "Core_1", "", 0, 55},
        {"temperature metrics", "Core_2", "", 0, 60},
        {"temperature metrics", "Core_3", "", 0, 70},
        {"cpu frequency", "", "Frequency", 0, 2000, false, 0, 0, 0.6},
        {"core c-state residency", "", "CC1", 0.2, 0},
        {"core c-state residency", "", "CC6", 0.5, 0},
        {"core c-state residency", "", "CC0", 0.3, 0},
        {"core c-state", "", "CC1", 0.2, 0},
        {"core c-state", "", "CC6", 0.5, 0},
        {"core c-state", "", "CC0", 0.3, 0},
        {"package c-state residency", "", "PC6", 0.4, 0},
        {"package c-state residency", "", "PC0", 0.6, 0},
        {"package c-state", "", "PC6", 0.4, 0},
        {"package c-state", "", "PC0", 0.6, 0},
        {"vexiq platform telemetry package power", "", "Package Energy", 15e-6, 0, true},
        {"soc domain temperatures", "", "", 0, 0, false, 45, 48},
        {"package energy", "PKGE", "PKGG", 65536e-9, 0},
        {"cpu p-state/frequency", "", "CPU Idle", 0.7, 0},
        {"cpu p-state/frequency", "", "P", 0.3, 0},
        {"cpu core throttling status", "Core_0", "", 0, 0},
        {"cpu core throttling status", "Core_1", "", 0, 0},
        {"cpu core throttling status", "Core_2", "", 0, 0},
        {"cpu core throttling status", "Core_3", "", 0, 1},
        {"cpu core thermal throttling status", "Core_0", "", 0, 0},
        {"cpu core thermal throttling status", "Core_1", "", 0, 0},
        {"cpu core thermal throttling status", "Core_2", "", 0, 0},
        {"cpu core thermal throttling status", "Core_3", "", 0, 1},
        {"cpu throttling reasons", "PROCHOT", "", 0, 0},
        {"cpu throttling reasons", "THERMAL", "", 0, 1},
        {"cpu throttling reasons", "PL1", "", 0, 0},
        {"cpu throttling reasons", "PL2", "", 0, 0},
        {"filtered cpu throttling reasons", "THERMAL", "", 0, 1},
        {"ring throttling reasons", "THERMAL", "", 0, 0},
        {"ring throttling reasons", "PL1", "", 0, 1},
        {"filtered ring throttling reasons", "PL1", "", 0, 1},
        {"hwp capabilities - highest_performance", "", "", 0, 3000},
        {"hwp capabilities - guaranteed_performance", "", "", 0, 2400},
        {"hwp capabilities - most-efficient_performance", "", "", 0, 1200},
        {"hwp capabilities - lowest_performance", "", "", 0, 400},
        {"hwp capabilities - desired_performance", "", "", 0, 2000},
    };
    static const std::vector<ExpectedValue> dualSocket = {
        {"time-stamp counter", "", "TSCG", 2.1, 0},
        {"temperature metrics", "Core_", "", 0, 45},
        {"core c-state", "", "CC1", 0.15, 0, false, 0, 0, 0, true},
        {"core c-state", "", "CC6", 0.6, 0, false, 0, 0, 0, true},
        {"core c-state", "", "CC0", 0.25, 0, false, 0, 0, 0, true},
        {"package c-state", "", "PC6", 0.65, 0, false, 0, 0, 0, true},
        {"package c-state", "", "PC0", 0.35, 0, false, 0, 0, 0, true},
    };
    return machine == "reference" ? reference : dualSocket;
}

// The profile's value for a record's metric and entity; null when it gives none.
inline const ExpectedValue* expectedValue(const Record& record, const std::string& machine) {
    for (const ExpectedValue& expected : profileValues(machine)) {
        if (record.name == expected.metric && record.device.find(expected.device) != std::string::npos &&
            record.descriptor.rfind(expected.descriptor, 0) == 0) {
            return &expected;
        }
    }
    return nullptr;
}

// Checks every record of a metric the profile gives a value, `records` being
// those of whole collections (each series from its first record on); rates
// over records shorter than `minRateNs` are too little to tell. A rate holds
// over the time the record's readings span, as the run recorded it: a series'
// first record runs from the collection's start and its first reading comes
// later, however long a loaded machine takes to get there, so its value may
// fall short of the rate (never above it); a counter read apart from the stamp
// was read between the stamp and its bundle's delivery (not checked where the
// deliveries are not known, as in a report).
inline void expectProfileValues(const std::vector<Record>& records, const std::string& machine, uint64_t minRateNs) {
    std::map<std::string, std::vector<const Record*>> series;
    for (const Record& record : records) series[record.series()].push_back(&record);
    for (auto& [name, ordered] : series) {
        std::sort(ordered.begin(), ordered.end(),
                  [](const Record* a, const Record* b) { return a->timestampNs < b->timestampNs; });
        const ExpectedValue* seriesRate = nullptr;
        double seriesValue = 0;
        double seriesNs = 0;
        for (size_t i = 0; i < ordered.size(); ++i) {
            const Record& record = *ordered[i];
            const ExpectedValue* expected = expectedValue(record, machine);
            if (expected == nullptr) continue;
            if (expected->overSeries) {
                seriesRate = expected;
                if (i > 0) {
                    seriesValue += record.value;
                    seriesNs += static_cast<double>(record.durationNs);
                }
                continue;
            }
            if (expected->high > 0) {
                EXPECT_GE(record.value, expected->low) << name;
                EXPECT_LE(record.value, expected->high) << name;
                continue;
            }
            if (expected->perNs == 0) {
                // Readings computed from counters (the frequency) round in the last
                // digits, and by up to a count of each counter over the record's span.
                double share = 1e-6;
                if (expected->counterPerNs > 0 && record.durationNs > 0) {
                    share = std::max(share, 2.0 / (expected->counterPerNs * static_cast<double>(record.durationNs)));
                }
                EXPECT_NEAR(record.value, expected->constant, expected->constant * share) << name;
                continue;
            }
            if (record.durationNs <= minRateNs) continue;
            const auto rateOver = [&](double ns) { return expected->perNs * std::max(ns, 0.0); };
            double least = rateOver(static_cast<double>(record.durationNs));
            double most = least;
            if (expected->readApart) {
                const Record* before = i == 0 ? nullptr : ordered[i - 1];
                if (record.arrivalNs == 0 || (before != nullptr && before->arrivalNs == 0)) continue;
                const double from = static_cast<double>(before == nullptr ? record.timestampNs - record.durationNs
                                                                          : before->timestampNs);
                most = std::max(most, rateOver(static_cast<double>(record.arrivalNs) - from));
                if (before != nullptr) {
                    least = std::min(least, rateOver(static_cast<double>(record.timestampNs) -
                                                     static_cast<double>(before->arrivalNs)));
                }
            }
            if (i == 0) least = 0;
            EXPECT_GE(record.value, least * (1 - c_rateTolerance)) << name << " over " << record.durationNs << " ns";
            EXPECT_LE(record.value, most * (1 + c_rateTolerance)) << name << " over " << record.durationNs << " ns";
        }
        if (seriesRate != nullptr && seriesNs > static_cast<double>(minRateNs)) {
            EXPECT_NEAR(seriesValue, seriesRate->perNs * seriesNs, seriesRate->perNs * seriesNs * c_rateTolerance)
                << name << " over its records' " << seriesNs << " ns";
        }
    }
}

}  // namespace hx_test
