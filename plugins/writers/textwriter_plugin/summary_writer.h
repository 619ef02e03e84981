// The default report writer, output format "sum": "<output base>.csv" with the
// run's header and free texts, then every metric container's header, notes,
// information table and summary tables in report-layout order. Output base
// "console" also echoes every table to standard output.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "textwriter_plugin/text_writer.h"

class SummaryWriter : public TextWriter {
public:
    SummaryWriter();

    int init(const std::string& outputBase, bool continuous) override;
    int fini() override;
    int writeMessage(const pwr::TableMessage& table) override;
    int writeMessage(const pwr::TextMessage& message) override;
    int writeMessage(const pwr::MetricContainerInfoMessage& message) override;
    using TextWriter::writeMessage;

    int handleTableMessage(const pwr::TableMessage& table, TempFileManager* file, bool created);

private:
    void addToMetricList_i(std::uint32_t containerId);

    bool m_console = false;
    MetricList m_metricList;
    std::unordered_set<std::uint32_t> m_listed;
    FeatureMap m_featureMap;
};
