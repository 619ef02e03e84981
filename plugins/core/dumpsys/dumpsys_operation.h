// The operation of the dumpsys collector: one service whose state the
// Android dumpsys tool prints ("power"), named by the CMD key.
#pragma once

#include <string>

#include "operations/operation.h"
#include "system/message_metadata.h"

namespace pwr {

class DUMPSYSOperation : public Operation {
public:
    explicit DUMPSYSOperation(const std::string& command = "");

    // CMD: 0; any other key 1.
    int set(const std::string& key, const std::string& value) override;
    OperationMetadata* getOperationMetadata() const override;
    Operation* clone() const override { return new DUMPSYSOperation(*this); }

    const std::string& getCommand() const { return m_command; }

private:
    std::string m_command;
};

// The metadata record of a DUMPSYS operation: named by the command, "DUMPSYS", size 0.
class DUMPSYSOperationMetadata : public OperationMetadata {
public:
    explicit DUMPSYSOperationMetadata(const std::string& command) : OperationMetadata(command, "DUMPSYS", 0) {}
};

}  // namespace pwr
