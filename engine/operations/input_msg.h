// One unit of hardware work a metric asks for: named, ordered operations, the
// ids its raw records carry, the CPUs it runs on and the triggers at which a
// collector performs it. A message is a read or a write message, fixed by its
// first trigger; it owns its operations. Of its two trigger sets (regular and
// maximum detail) one is active: the configuration query that hands the
// message out chooses it, and everyone who collects the message follows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/pw_set.h"
#include "operations/operation.h"
#include "operations/trigger_names.h"

namespace pwr {

class MsgMetadata;

class InputMsg {
public:
    struct Trigger {
        TriggerNames triggerNames;           // BEGIN, END, POLL, NOTIFIER, TRACEPOINT, INIT, FINI, REQUIREMENTS
        PWSet<std::string> tracepointNames;
        PWSet<std::string> notifierNames;
    };
    using Results = std::vector<std::pair<std::string, std::string>>;

    explicit InputMsg(const std::string& name);
    InputMsg(const std::string& name, const std::string& platformPrefix);
    InputMsg(const std::string& name, int32_t pluginId, int32_t metricId, int32_t msgId);
    // Owns raw operation pointers: never copied.
    InputMsg(const InputMsg&) = delete;
    InputMsg& operator=(const InputMsg&) = delete;
    // Deletes the operations, last first.
    ~InputMsg();

    // Takes ownership of a heap operation.
    void addOperation(Operation* op);
    // 0 when added, -1 when refused.
    int addTrigger(HXOpCommand command, const std::string& triggerName, bool maxDetail);
    int addReadTrigger(const std::string& triggerName);
    int addWriteTrigger(const std::string& triggerName);
    bool isTriggerCompatible_i(const std::string& triggerName, const TriggerNames& triggerNames) const;

    void setPlatformPrefix(const std::string& prefix);
    // A new record owned by the caller.
    MsgMetadata* getMetadata() const;
    // Performs the message at once through the collector of its first operation.
    int execute(Results& results);

    const std::string& getName() const { return m_name; }
    // The head of the full name "<platform prefix>_<name>".
    std::string_view getPlatformPrefix() const { return std::string_view(m_fullName).substr(0, m_prefixLength); }
    const std::string& getPlatformName() const { return m_platformName; }
    const std::string& getFullName() const { return m_fullName; }
    int32_t getPluginId() const { return m_pluginId; }
    void setPluginId(int32_t id) { m_pluginId = id; }
    int32_t getMetricId() const { return m_metricId; }
    void setMetricId(int32_t id) { m_metricId = id; }
    int32_t getMsgId() const { return m_msgId; }
    void setMsgId(int32_t id) { m_msgId = id; }
    const std::string& getCPU() const { return m_cpu; }
    void setCPU(const std::string& cpu) { m_cpu = cpu; }
    HXOpCommand getCommand() const { return m_command; }
    Trigger& getTrigger() { return m_trigger; }
    const Trigger& getTrigger() const { return m_trigger; }
    Trigger& getMaxDetailTrigger() { return m_maxDetailTrigger; }
    const Trigger& getMaxDetailTrigger() const { return m_maxDetailTrigger; }
    // The set the message is collected on: the regular one until the maximum-detail one is chosen.
    const Trigger& getActiveTrigger() const { return *m_activeTrigger; }
    void setActiveTrigger(bool maxDetail) { m_activeTrigger = maxDetail ? &m_maxDetailTrigger : &m_trigger; }
    const std::vector<Operation*>& getOperations() const { return m_operations; }
    // The message's own sampling interval in ms; 0 when it uses the collection's.
    uint16_t getSamplingIntervalMs() const { return m_samplingIntervalMs; }
    void setSamplingIntervalMs(uint16_t intervalMs) { m_samplingIntervalMs = intervalMs; }
    const std::string& getSwitchName() const { return m_switchName; }
    void setSwitchName(const std::string& name) { m_switchName = name; }

private:
    void init_i(const std::string& name, const std::string& prefix, int32_t pluginId, int32_t metricId,
                int32_t msgId, HXOpCommand command);
    void setPlatformName();
    bool operationsAccept_i(HXOpCommand command) const;
    // The trigger-name set that addReadTrigger and addWriteTrigger work on.
    TriggerNames& currentTriggerSet_i() { return m_trigger.triggerNames; }

    std::string m_name;
    std::string m_platformName;
    std::string m_fullName;
    std::size_t m_prefixLength = 0;
    int32_t m_pluginId = 0;
    int32_t m_metricId = 0;
    int32_t m_msgId = 0;
    std::string m_cpu;
    uint64_t m_reserved64 = 0;
    Trigger m_trigger;
    Trigger m_maxDetailTrigger;
    const Trigger* m_activeTrigger = &m_trigger;
    std::vector<Operation*> m_operations;
    HXOpCommand m_command = HX_OP_NONE;
    uint16_t m_reserved16 = 0;
    std::string m_switchName;
    uint16_t m_samplingIntervalMs = 0;
};

}  // namespace pwr
