/*
 * Holds the settings of one file read: set() fills in path, byte count and recursion level key by
 * key, and a later value replaces an earlier one.
 */
#include "collectors/file_operation.h"

#include "data/conversions.h"

namespace pwr {

FILEOperation::FILEOperation(const std::string& path) : Operation("FILE", ""), m_path(path) {
    for (const char* key : {"PATH", "SIZE", "RECURSION-LEVEL"}) addValidKey(key);
}

int FILEOperation::set(const std::string& key, const std::string& value) {
    if (key == "PATH") {
        m_path = value;
        return 0;
    }
    if (key == "SIZE") {
        m_byteCount = extractNumber<int64_t>(value, false);
        return 0;
    }
    if (key == "RECURSION-LEVEL") {
        m_recursionLevel = static_cast<int8_t>(extractNumber<int32_t>(value, false));
        return 0;
    }
    return -1;
}

// Allocates a new record on each call and keeps no pointer to it. The record copies the path, so a
// later set() does not change it.
OperationMetadata* FILEOperation::getOperationMetadata() const { return new FILEOperationMetadata(getName(), m_path); }

FILEOperationMetadata::FILEOperationMetadata(const std::string& name, const std::string& path)
    : OperationMetadata(name, "FILE", 0), m_path(path) {
    setMsgTag(path);
}

}  // namespace pwr
