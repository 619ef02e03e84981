// The parsed engine configuration: which collector plug-in performs the
// operations of each operation type, and where telemetry counters lie on the
// loaded endpoints. Reached through the global g_parser, which is null until
// the configuration has been parsed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pmt/aggr_telem_counter_info.h"

class CollectorPlugin;

namespace pwr {

class Parser {
public:
    Parser() = default;
    virtual ~Parser() = default;
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // The collector plug-in that performs operations of `type`; null when none does.
    CollectorPlugin* getOperationCollector(const std::string& type) const;
    void setOperationCollector(const std::string& type, CollectorPlugin* collector);

    // Appends one location per loaded endpoint that carries the counter of the
    // platform; 1 (nothing appended) when the platform has no telemetry layout.
    virtual int getAggrTelemCounterInfo(const std::string& platformName, const std::string& counterName,
                                        const std::string& fieldName, std::vector<AggrTelemCounterInfo>& out) const;

private:
    std::map<std::string, CollectorPlugin*> m_operationCollectors;
};

extern Parser* g_parser;

}  // namespace pwr
