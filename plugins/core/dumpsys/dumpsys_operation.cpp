/*
 * Holds the service name of a DUMPSYS operation, given at construction or through CMD, and hands
 * it on in a newly allocated metadata record.
 */
#include "dumpsys/dumpsys_operation.h"

namespace pwr {

DUMPSYSOperation::DUMPSYSOperation(const std::string& command) : Operation("DUMPSYS", ""), m_command(command) {
    addValidKey("CMD");
}

int DUMPSYSOperation::set(const std::string& key, const std::string& value) {
    if (key != "CMD") return 1;
    m_command = value;
    return 0;
}

OperationMetadata* DUMPSYSOperation::getOperationMetadata() const { return new DUMPSYSOperationMetadata(m_command); }

}  // namespace pwr
