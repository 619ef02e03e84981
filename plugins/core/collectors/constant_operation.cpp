/*
 * Keeps configured key/value pairs in insertion order, refuses a key that is already held, and
 * copies the pairs into a metadata object on request.
 */
#include "collectors/constant_operation.h"

#include <algorithm>

#include "base/log.h"

namespace pwr {

int CONSTANTOperation::set(const std::string& key, const std::string& value) {
    const auto held = std::find_if(m_pairs.begin(), m_pairs.end(), [&](const auto& pair) { return pair.first == key; });
    if (held != m_pairs.end()) {
        PW_LOG(PW_LOG_ERROR, "ERROR: key %s already set!\n", key.c_str());
        return -1;
    }
    m_pairs.emplace_back(key, value);
    return 0;
}

// Allocates a new object at each call, holding its own copy of the pairs; the caller has to delete
// it.
OperationMetadata* CONSTANTOperation::getOperationMetadata() const {
    return new CONSTANTOperationMetadata(getName(), m_pairs);
}

CONSTANTOperationMetadata::CONSTANTOperationMetadata(const std::string& name, const ConstantPairs& pairs)
    : OperationMetadata(name, "CONSTANT", 0), m_pairs(pairs) {}

}  // namespace pwr
