#include "hx_configfile_parser/parser.h"

namespace pwr {

Parser* g_parser = nullptr;

CollectorPlugin* Parser::getOperationCollector(const std::string& type) const {
    const auto it = m_operationCollectors.find(type);
    return it == m_operationCollectors.end() ? nullptr : it->second;
}

void Parser::setOperationCollector(const std::string& type, CollectorPlugin* collector) {
    m_operationCollectors[type] = collector;
}

int Parser::getAggrTelemCounterInfo(const std::string&, const std::string&, const std::string&,
                                    std::vector<AggrTelemCounterInfo>&) const {
    return 1;
}

}  // namespace pwr
