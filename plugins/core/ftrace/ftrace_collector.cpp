/*
 * Front of the ftrace plugin. The constructor publishes the FTRACE capability and operation, both
 * bound to one requirement that shares the collector's DebugFS. Each configure builds an Impl
 * holding that configuration's events and temp file; start, stop and finalise pass to it and
 * answer 1 while there is none.
 */
#include "ftrace/ftrace_collector.h"

#include "base/log.h"
#include "ftrace/debugfs.h"
#include "ftrace/ftrace_collector_impl.h"
#include "ftrace/ftrace_operation.h"
#include "plugins/plugin_capability.h"

FTraceCollector::FTraceCollector() : CollectorPlugin(c_uuid), m_debugFS(std::make_shared<pwr::DebugFS>()) {
    auto requirement = std::make_shared<pwr::FTraceRequirement>(m_debugFS);
    auto* capability = new pwr::PluginCapability("FTRACE", "Allow Halvorix to retrieve ftrace output", true);
    capability->addRequirement(requirement);
    addCapability(capability);
    auto* prototype = new pwr::FTRACEOperation();
    prototype->addRequirement(requirement);
    addOperation(prototype);
}

// The configuration (and its temp file) goes before the tracing directory it uses.
FTraceCollector::~FTraceCollector() { m_impl.reset(); }

int FTraceCollector::configure(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata& system,
                               std::vector<pwr::Metadata*>&, const std::string& tempPrefix, const std::string&, bool,
                               const std::vector<pwr::HXClockSource*>&, const std::map<int, std::string>& dryRunNames,
                               unsigned) {
    // A new Impl starts with an empty event map and fresh warning flags, so nothing carries over
    // from an earlier configuration; only the DebugFS, with its catalogue, stays. Non-empty
    // dryRunNames make this a dry run.
    m_impl = std::make_unique<Impl>(*m_debugFS);
    return m_impl->configure(messages, system, tempPrefix, !dryRunNames.empty());
}

int FTraceCollector::startCollection() { return m_impl ? m_impl->startCollection() : 1; }

int FTraceCollector::stopCollection() { return m_impl ? m_impl->stopCollection() : 1; }

// Nothing to poll: the readers copy the trace on their own threads.
int FTraceCollector::pollCollection() { return 0; }

int FTraceCollector::finalizeCollection(CollectionData& data) { return m_impl ? m_impl->finalizeCollection(data) : 1; }

int FTraceCollector::doImmediateRead(const pwr::InputMsg*, Results&) {
    PW_LOG(pwr::PW_LOG_WARNING, "WARNING: \"FTRACE\" collector doesn't support immediate I/O!\n");
    return 1;
}

bool FTraceCollector::doesSupportLowOverhead() const { return true; }
