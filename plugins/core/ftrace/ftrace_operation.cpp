/*
 * Defines the FTRACE operation, which carries one event name under the key EVENT, and the
 * requirement that DebugFS finds the event catalogue usable.
 */
#include "ftrace/ftrace_operation.h"

#include "base/log.h"
#include "ftrace/debugfs.h"

namespace pwr {

FTRACEOperation::FTRACEOperation(const std::string& event) : Operation("FTRACE", ""), m_event(event) {
    addValidKey("EVENT");
}

// Takes any value; whether the event exists is checked when the collector is configured.
int FTRACEOperation::set(const std::string& key, const std::string& value) {
    if (key == "EVENT") {
        m_event = value;
        return 0;
    }
    PW_LOG(PW_LOG_WARNING, "WARNING: invalid key %s specified to FTRACEOperation\n", key.c_str());
    return 1;
}

OperationMetadata* FTRACEOperation::getOperationMetadata() const { return new FTRACEOperationMetadata(m_event); }

bool FTraceRequirement::isPluginRequirementSatisfied_i(const SystemMetadata&, const RequirementSettings&) const {
    return m_debugFS->init();
}

}  // namespace pwr
