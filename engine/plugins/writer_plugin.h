// Base of the writer plug-ins: they receive every writer message and metric of
// a run through the writer stream and write results in one output format.
#pragma once

#include <deque>
#include <string>

#include "plugins/plugin.h"

namespace pwr {
class IdMessage;
class Metric;
class MetricContainerInfoMessage;
class SystemMessage;
class SystemMetadata;
class TableMessage;
class TextMessage;
}  // namespace pwr

class WriterPlugin : public Plugin {
public:
    explicit WriterPlugin(const std::string& uuid) : Plugin(uuid) {}

    // Keeps only the first capability; a second one is ignored with a warning.
    void addCapability(pwr::PluginCapability* capability) override;

    virtual int init(const std::string& resultPath, bool continuous) = 0;
    virtual int fini() = 0;
    virtual int flushContinuousResults(const pwr::SystemMetadata& system);
    // Each returns 0 when written; the defaults write nothing.
    virtual int writeMessage(const pwr::TableMessage& message);
    virtual int writeMessage(const pwr::TextMessage& message);
    virtual int writeMessage(const pwr::SystemMessage& message);
    virtual int writeMessage(const pwr::IdMessage& message);
    virtual int writeMessage(const pwr::Metric& metric);
    virtual int writeMessage(const pwr::MetricContainerInfoMessage& message);
    // One title per shared handle, then per entity and handle (per handle
    // without entities), with the units of attributes that carry a quantity.
    virtual void getColumnTitles(const pwr::TableMessage& table, std::deque<std::string>& titles) const;
    // The values in title order; "Invalid" where no handle, a cell falls back to the table-wide value.
    virtual void getRowValues(const pwr::TableMessage& table, std::deque<std::string>& values) const;
    // The next continuous flush is the collection's last: nothing comes after
    // it to complete what it leaves unfinished. The default does nothing.
    virtual void lastContinuousPeriodComing();
};
