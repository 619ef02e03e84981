// The per-feature worker of the chipset IP-active plug-in. Set-up turns the
// feature's configuration pairs into register reads grouped in the
// "PCH-SLPS0", "PCH-ACTIVE" and "PCH-MODPHY" messages, switches the chipset's
// activity counting on through enable registers (restored at the end) and
// stores the counter descriptions as metric metadata. Reporting rebuilds
// messages and components from that metadata, makes the output tables and
// streams and decodes every record into them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plugins/hx_driver_msg.h"
#include "plugins/plugin.h"
#include "pch_active/pch_units.h"

class HWOperation;
class WriterStream;
namespace pwr {
class Attribute;
class InputMsg;
class Metadata;
class MetricMetadata;
class MsgMetadata;
class PCHMetadata;
class SystemMetadata;
}  // namespace pwr

class EnableRegister;

extern const char* const c_PCHActiveTag;
extern const char* const c_pchActiveLogString;

class PCHActiveInstance {
public:
    using KeyValues = std::vector<std::pair<std::string, std::string>>;
    // Block kind -> attribute name -> value; kinds 0 PWRM MMIO, 1 SSRAM MMIO, 2 chipset mailbox.
    using BaseAttributes = std::map<uint32_t, std::map<std::string, uint64_t>>;
    // Counter name -> (block kind, offset in the block or mailbox address).
    using Counters = std::map<std::string, std::pair<uint32_t, uint64_t>>;
    using CounterLists = std::map<std::string, std::vector<std::string>>;

    static constexpr uint32_t c_pwrmKind = 0;
    static constexpr uint32_t c_ssramKind = 1;
    static constexpr uint32_t c_mailboxKind = 2;
    static constexpr uint8_t c_noReset = 5;

    PCHActiveInstance(uint32_t pluginId, uint32_t metricId, const std::string& name, const std::string& title,
                      const std::string& metricKey, const std::string& device);
    ~PCHActiveInstance();
    PCHActiveInstance(const PCHActiveInstance&) = delete;
    PCHActiveInstance& operator=(const PCHActiveInstance&) = delete;

    // Set-up: 0 configured, 1 failed, 2 the feature is not enabled on this system.
    int initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                             const KeyValues& configuration, const pwr::SystemMetadata& system);
    void handleBroadcastOption(const std::string& option);
    // 0 stored, 1 for an invalid reason.
    uint8_t reset(uint8_t reason, uint64_t tsc);

    // Reporting.
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata);
    int processMsgMetadata(const pwr::MsgMetadata* metadata);
    int processMetricMetadata(const pwr::MetricMetadata* metadata);
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system);
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* record);
    int finalizeReports();
    bool hasDenominators(const std::vector<std::string>& names) const;
    void createOutTables(WriterStream* stream);

    // Enable registers.
    void processRegisterMetadata(const std::string& key, const std::string& value, const BaseAttributes& bases);
    // 0 when every register reached its wanted state; 1 otherwise (every
    // register already written is then put back at once) or without registers.
    int enableEnergyReporting(const std::string& name);
    // A "FINI" message per register that changed, writing its set-up value back.
    void scheduleRestore(std::vector<pwr::InputMsg*>& messages);
    // Writes the set-up value back into every register written so far.
    void rollbackRegisters();

    const std::string& name() const { return m_name; }
    uint32_t metricId() const { return m_metricId; }
    bool countAlways() const { return m_countAlways; }
    bool countingPolicyConfigured() const { return m_countingPolicyConfigured; }
    uint64_t modphyLaneCount() const { return m_modphyLaneCount; }
    const std::string& ssramLocation() const { return m_ssramLocation; }
    const UnitStore& tables() const { return m_tables; }
    const UnitStore& messages() const { return m_messages; }
    const UnitStore& components() const { return m_components; }
    const UnitStore& enableRegisters() const { return m_enableRegisters; }
    const std::map<std::string, std::vector<std::string>>& denominators() const { return m_denominators; }

private:
    bool isSlpS0() const { return (m_metricId & 1u) != 0; }
    bool discoverSSRAM_i(const std::string& value, const pwr::PCHMetadata* chipset, uint64_t& bar);
    void parseHWOperationConfiguration(uint32_t kind, const std::string& key, const std::string& value,
                                       Counters& counters, BaseAttributes& bases, CounterLists& lists);
    bool resolveBaseAddresses(uint64_t ssramBar, const std::map<std::string, uint64_t>& offsets,
                              BaseAttributes& bases);
    static bool isMetadataNeeded(const std::string& key, const std::set<std::string>& names);
    int initializeHWOperation(const std::string& counter, const Counters& counters, const BaseAttributes& bases,
                              std::unique_ptr<HWOperation>& out);
    // The operations of the listed counters that are configured; 1 when one cannot be made or none is.
    int listedOperations_i(const std::vector<std::string>& list, const Counters& counters, const BaseAttributes& bases,
                           std::vector<std::unique_ptr<HWOperation>>& operations);
    void initializeMessage(std::vector<pwr::InputMsg*>& messages, bool poll, const std::string& name,
                           uint32_t msgId, std::vector<std::unique_ptr<HWOperation>> operations);
    int initializePCHSlpS0Message(std::vector<pwr::InputMsg*>& messages, bool poll, const Counters& counters,
                                  const BaseAttributes& bases);
    int initializePCHActiveMessage(std::vector<pwr::InputMsg*>& messages, bool poll, const Counters& counters,
                                   const BaseAttributes& bases, const std::vector<std::string>& list);
    int initializePCHModphyMessage(std::vector<pwr::InputMsg*>& messages, bool poll, const Counters& counters,
                                   const BaseAttributes& bases, const std::vector<std::string>& list);
    void setupPCHInterval(uint16_t requested, uint16_t recommended, std::vector<pwr::InputMsg*>& list);
    EnableRegister* registerNamed_i(const std::string& name);
    PCHComponent* componentNamed_i(const std::string& name);
    void createStreams_i(int method, const pwr::SystemMetadata& system);

    uint32_t m_pluginId;
    uint32_t m_metricId;
    std::string m_name;
    std::string m_title;
    std::string m_ssramLocation;
    uint16_t m_requestedInterval = 0;
    uint16_t m_recommendedInterval = 0;
    bool m_countingPolicyConfigured = false;
    bool m_countAlways = false;
    uint64_t m_modphyLaneCount = 0;
    std::string m_metricKey;
    std::string m_device;
    uint64_t m_pendingResetTsc = 0;
    uint8_t m_pendingResetReason = c_noReset;
    std::map<uint32_t, std::string> m_modphyFunctionNames;
    std::map<std::pair<uint32_t, uint32_t>, std::string> m_modphyRateNames;
    UnitStore m_tables;
    UnitStore m_messages;
    UnitStore m_components;
    UnitStore m_enableRegisters;
    std::map<std::string, std::vector<std::string>> m_denominators;
    const pwr::Attribute* m_descriptionAttribute = nullptr;
    bool m_shortRecordWarned = false;
};
