// Output format "auto": a whole collection as one line of the shared file
// "Automation_Summary.csv" (output name, start time, duration, then every
// accepted summary-table cell named after its table, row and column), with a
// header line whenever the file's last header differs from this run's.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "plugins/writer_plugin.h"

class AutoWriter : public WriterPlugin {
public:
    AutoWriter();

    int init(const std::string& outputBase, bool continuous) override;
    int fini() override;
    int writeMessage(const pwr::TableMessage& table) override;
    int writeMessage(const pwr::SystemMessage& message) override;
    int writeMessage(const pwr::MetricContainerInfoMessage& message) override;
    using WriterPlugin::writeMessage;
    void getColumnTitles(const pwr::TableMessage& table, std::deque<std::string>& titles) const override;

    int writeMessage_i(const pwr::TableMessage& table);
    // The file the line goes to, from the output base.
    static std::string summaryPath(const std::string& outputBase);

private:
    std::string m_outputBase;
    std::vector<std::string> m_titles;
    std::vector<std::string> m_values;
    std::deque<std::string> m_currentColumnTitles;
};
