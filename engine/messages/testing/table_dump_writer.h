// Test writer: records every message it receives as text lines (tables with
// their columns and rows, texts, container infos, metric data points), and can
// be told to fail. Used with a real writer stream in the metric tests.
#pragma once

#include <string>
#include <vector>

#include "plugins/writer_plugin.h"

namespace pwr {
class DataDescriptor;
}  // namespace pwr

namespace hxtest {

class TableDumpWriter : public WriterPlugin {
public:
    TableDumpWriter() : WriterPlugin("00000000-0000-0000-0000-000000000000") {}

    int init(const std::string&, bool) override { return 0; }
    int fini() override {
        ++finiCalls;
        return fail ? 1 : 0;
    }
    int writeMessage(const pwr::TableMessage& message) override;
    int writeMessage(const pwr::TextMessage& message) override;
    int writeMessage(const pwr::IdMessage& message) override;
    int writeMessage(const pwr::Metric& metric) override;
    int writeMessage(const pwr::MetricContainerInfoMessage& message) override;

    // Everything recorded, one line each, joined with newlines.
    std::string dump() const;
    // Only the table lines.
    std::string tables() const;

    std::vector<std::string> lines;
    std::vector<std::string> tableLines;
    std::vector<unsigned> seenTables;
    // The descriptor each point's elements carried for the writers, point after point.
    std::vector<const pwr::DataDescriptor*> pointDescriptors;
    int headerOnlyPushes = 0;
    int metricCalls = 0;
    int finiCalls = 0;
    int idMessages = 0;
    bool fail = false;
};

}  // namespace hxtest
