// One configuration of the ftrace collector: which messages asked for which
// concrete event, the collector's temp file, and the turning of the readers'
// gathered trace text into records at finalisation.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ftrace/ftrace_collector.h"
#include "plugins/collection_span.h"
#include "resultfile/temp_section_file.h"

namespace pwr {
class DebugFS;
class InputMsg;
class SystemMetadata;
}  // namespace pwr
struct CollectionData;

class FTraceCollector::Impl {
public:
    explicit Impl(pwr::DebugFS& debugFS) : m_debugFS(debugFS) {}
    // Drops a temp file that was never finalised.
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    int configure(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata& system,
                  const std::string& tempPrefix, bool dryRun);
    int startCollection();
    int stopCollection();
    int finalizeCollection(CollectionData& data);

    // Writes the records of the trace lines in `in`; 0, or 1 when a record could not be written.
    int convertSamples_i(FILE* in);

private:
    struct Template {
        uint8_t pluginId;
        uint8_t metricId;
        uint8_t msgId;
    };

    // 1 at least one event was filed for the message, else 0.
    int addMessage_i(const pwr::InputMsg& message);
    // Converts the gathered trace text and finishes the temp section; 0 or 1.
    int finishSection_i(FILE* text, CollectionData& data);

    pwr::DebugFS& m_debugFS;
    std::map<std::string, std::vector<Template>> m_events;
    pwr::TempSectionFile m_section;  // closed and removed unless handed to the engine
    uint64_t m_byteCount = 0;
    bool m_warnedBadLine = false;
    bool m_warnedLongLine = false;
    pwr::CollectionSpan m_span;
};
