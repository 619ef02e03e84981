// The ftrace collector: records Linux ftrace events. At configuration it turns
// each requested event (an event, subsystem:event, or a whole subsystem) into
// concrete events, enables exactly those in the kernel's tracing directory,
// sets the trace clock to the time-stamp counter and starts one reader per
// logical CPU. The readers copy their CPU's trace_pipe during the collection;
// at finalisation every trace line becomes one record per requesting message,
// whose payload is the pair (event name, argument text). The tracing settings
// found before the collection are put back when it ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "plugins/collector_plugin.h"

namespace pwr {
class DebugFS;
}

class FTraceCollector : public CollectorPlugin {
public:
    static constexpr const char* c_uuid = "1433e330-e4b0-11e5-a837-0800200c9a66";
    static constexpr const char* c_tempName = "HXFTraceCollector";

    class Impl;

    FTraceCollector();
    ~FTraceCollector() override;

    // 1 in use, 0 nothing to collect, -1 failure (tracing settings put back).
    int configure(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata& system,
                  std::vector<pwr::Metadata*>& metadataOut, const std::string& tempPrefix,
                  const std::string& resultPath, bool lowOverhead, const std::vector<pwr::HXClockSource*>& clocks,
                  const std::map<int, std::string>& dryRunNames, unsigned intervalMs) override;
    int startCollection() override;
    int stopCollection() override;
    int pollCollection() override;
    int finalizeCollection(CollectionData& data) override;
    using CollectorPlugin::doImmediateRead;
    // Not supported: warns and answers 1.
    int doImmediateRead(const pwr::InputMsg* message, Results& results) override;
    bool doesSupportLowOverhead() const override;

    pwr::DebugFS& debugFS() { return *m_debugFS; }

private:
    std::shared_ptr<pwr::DebugFS> m_debugFS;
    std::unique_ptr<Impl> m_impl;
};
