// The parsed engine configuration. Holds which collector plug-in performs the
// operations of each operation type; reached through the global g_parser,
// which is null until the configuration has been parsed.
#pragma once

#include <map>
#include <string>

class CollectorPlugin;

namespace pwr {

class Parser {
public:
    Parser() = default;
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // The collector plug-in that performs operations of `type`; null when none does.
    CollectorPlugin* getOperationCollector(const std::string& type) const;
    void setOperationCollector(const std::string& type, CollectorPlugin* collector);

private:
    std::map<std::string, CollectorPlugin*> m_operationCollectors;
};

extern Parser* g_parser;

}  // namespace pwr
