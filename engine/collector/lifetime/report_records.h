// The value records of the engine's text report ("qv-text" or "raw"), as the
// data callback would have received them.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bundle_log.h"
#include "capability_catalogue.h"

namespace hx_test {

// The value records of a text report, each with the name, device and
// descriptor its metric id was described with.
inline std::vector<Record> reportRecords(const std::filesystem::path& report) {
    std::map<std::string, Record> described;  // metric id -> its description
    std::vector<Record> records;
    std::ifstream in(report);
    for (std::string line; std::getline(in, line);) {
        const std::string id = reportField(line, "Metric ID: ");
        const std::string name = reportField(line, "MetricName: ");
        if (!name.empty()) {
            Record& record = described[id];
            record.name = name;
            record.device = reportField(line, "Device: ");
            record.descriptor = reportField(line, "Descriptor: ");
            continue;
        }
        const std::string value = reportField(line, "Value: ");
        const auto description = described.find(id);
        if (value.empty() || description == described.end()) continue;
        Record record = description->second;
        // The metric id tells the series apart where two entities share a description.
        record.descriptor += " #" + id;
        record.value = std::stod(value);
        record.timestampNs = std::stoull(reportField(line, "Timestamp: "));
        record.durationNs = std::stoull(reportField(line, "Duration: "));
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace hx_test
