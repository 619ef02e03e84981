/*
 * Stores one text under the exact key FILTER, refuses other keys without changing it, and builds a
 * new metadata record from it on request.
 */
#include "aplog/aplog_operation.h"

namespace pwr {

APLOGOperation::APLOGOperation(const std::string& filter) : Operation("APLOG", ""), m_filter(filter) {
    addValidKey("FILTER");
}

int APLOGOperation::set(const std::string& key, const std::string& value) {
    if (key != "FILTER") return 1;
    m_filter = value;
    return 0;
}

OperationMetadata* APLOGOperation::getOperationMetadata() const { return new APLOGOperationMetadata(m_filter); }

}  // namespace pwr
