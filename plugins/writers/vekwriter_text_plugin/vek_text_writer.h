// Output format "vek-csv": over-time CSV with all entities of a metric in one
// table per derived quantity, a units line under every title, tables spread
// over files by the metric-container tag, and a file of metric metadata.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "data/data.h"
#include "textwriter_plugin/int_writer.h"

class VekTextWriter : public IntWriterV2 {
public:
    VekTextWriter();
    ~VekTextWriter() override;

    int init(const std::string& outputBase, bool continuous) override;
    int fini() override;
    int writeMessage(const pwr::TextMessage& message) override;
    using IntWriterV2::writeMessage;
    int writeSampledGeneric(const pwr::Metric& metric, std::uint64_t tableId, Calculations calculation,
                            const pwr::Quantity* quantity, const std::string& titleSuffix,
                            const std::string& emptyValue) override;
    int writeTracedMetric(const pwr::Metric& metric) override;

    TableInfo* getStore(const std::string& title, std::uint64_t tableKey, const std::string& tag,
                        std::uint64_t tableId, const std::string& emptyValue);
    int processMetaData(const pwr::Metric& metric);
    int flushMetaData();
    static std::string getTitleString(const std::string& title);
    // The file-name part of a metric-container tag: lower case, without a leading "pmt-",
    // any character outside [a-z0-9_-] replaced by '_'.
    static std::string deriveTag(const std::string& tag);

private:
    std::string m_outputBase;
    std::string m_textMessages;
    std::map<std::uint64_t, std::string> m_tableFileTags;
    std::map<std::string, std::vector<pwr::Data>> m_metricMetadata;
};

// The text of a value by its type: 0, or 1 (text unchanged) for none, handles and unknown types.
std::uint64_t getStringFromData_i(const pwr::Data* value, std::string* text);
