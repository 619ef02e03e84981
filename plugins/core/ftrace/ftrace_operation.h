// The operation of the ftrace collector — one event, a subsystem:event name or
// a whole subsystem, named by the EVENT key — and the requirement that the
// kernel's event catalogue can be read.
#pragma once

#include <memory>
#include <string>

#include "operations/operation.h"
#include "system/message_metadata.h"
#include "utils/plugin_requirements.h"

namespace pwr {

class DebugFS;

class FTRACEOperation : public Operation {
public:
    explicit FTRACEOperation(const std::string& event = "");

    // EVENT: 0; any other key warns and answers 1.
    int set(const std::string& key, const std::string& value) override;
    OperationMetadata* getOperationMetadata() const override;
    Operation* clone() const override { return new FTRACEOperation(*this); }

    const std::string& getEvent() const { return m_event; }

private:
    std::string m_event;
};

// The metadata record of an FTRACE operation: named by the event, "FTRACE", size 0.
class FTRACEOperationMetadata : public OperationMetadata {
public:
    explicit FTRACEOperationMetadata(const std::string& event) : OperationMetadata(event, "FTRACE", 0) {}
};

// Holds when the tracing directory's event catalogue is usable (read on the first check).
class FTraceRequirement : public PluginRequirement {
public:
    explicit FTraceRequirement(std::shared_ptr<DebugFS> debugFS)
        : PluginRequirement("FTraceRequirement", false), m_debugFS(std::move(debugFS)) {}
    bool isPluginRequirementSatisfied_i(const SystemMetadata& system, const RequirementSettings& settings) const override;

private:
    std::shared_ptr<DebugFS> m_debugFS;
};

}  // namespace pwr
