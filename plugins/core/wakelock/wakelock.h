// The wakelock metric plug-in ("wakelock"): follows Android wakelocks — user
// wakelocks held by applications through the power manager and kernel
// wakelocks — from the records of the Android log, dumpsys, file and tracepoint
// collectors, and writes each wakelock's acquisitions and releases into the
// "Kernel Wakelock Trace Table" and the "User Wakelock Trace Table", whose
// accumulators turn them into residencies. A sample names the state the
// wakelock has been in since its previous sample: acquiring posts "Released",
// releasing posts "Acquired".
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "messages/data_element.h"
#include "messages/metric.h"
#include "plugins/metric_plugin.h"
#include "utils/plugin_requirements.h"

namespace pwr {
class Attribute;
class DataDescriptor;
class EntityHandle;
}  // namespace pwr

// The wakelock feature is not offered on any system.
class WakelockPluginRequirement : public pwr::PluginRequirement {
public:
    WakelockPluginRequirement() : pwr::PluginRequirement("Wakelock", false) {}
    bool isPluginRequirementSatisfied_i(const pwr::SystemMetadata&, const pwr::RequirementSettings&) const override {
        return false;
    }
};

// One update request made by a decoder.
struct WakelockRequest {
    std::string name;
    uint64_t tsc = 0;
    uint32_t flag = 0;       // lock level 0-4; 5 for kernel wakelocks
    uint32_t type = 0;       // 1 user, 0 kernel
    uint32_t operation = 0;  // 0 acquire, 1 release, other: update of an acquired wakelock
    uint32_t mask = 0;
    uint32_t pid = 0;
    uint32_t uid = UINT32_MAX;
    uint32_t spare = 0;
    uint32_t count = 0;
    uint64_t timeoutMs = 0;
    std::string tag;  // kernel wakelocks: the process name
};

class Wakelock : public MetricPlugin {
public:
    static constexpr const char* c_uuid = "152760f0-4d67-11e4-916c-0800200c3966";
    // Kinds of input, by the message that carries them.
    enum Kind : size_t {
        KIND_APLOG = 0,
        KIND_DUMPSYS = 1,
        KIND_KERNEL_WAKELOCK = 2,
        KIND_WAKEUP_SOURCES = 3,
        KIND_UID_PACKAGES = 4,
        KIND_PROCESS_NAMES = 5,
        KIND_PROCESS_FORK = 6,
        KIND_PROCESS_EXIT = 7,
        KIND_COUNT = 8,
    };

    // One wakelock.
    struct Elem {
        std::string name;
        uint64_t acquireTime = 0;
        uint32_t flag = 0;
        uint32_t type = 0;
        uint32_t mask = 0;
        uint64_t residency = 0;
        uint32_t count = 1;
        uint32_t released = 0;
        std::string tag;
        pwr::EntityHandle* entity = nullptr;
    };

    Wakelock();
    ~Wakelock() override;

    int initReports(WriterStream* stream, const pwr::SystemMetadata& system) override;
    // Another read of a result makes the metrics anew and starts with no wakelocks, UIDs or held
    // records; it warns again.
    void beginResultRead() override;
    int finalizeReports() override;
    // A null record ends the data: every wakelock gets its last sample.
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) override;
    int processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) override;
    int initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                             const KeyValues& initValues, const pwr::SystemMetadata& system,
                             const FeatureMetadata& feature) override;

    // Applies one update request; 0 or 1.
    int handleWakelockUpdate_i(const WakelockRequest& request);

    const std::list<Elem>& wakelocks() const { return m_wakelocks; }
    const std::list<Elem*>& acquired() const { return m_acquired; }
    const std::list<Elem*>& released() const { return m_released; }
    const std::map<uint32_t, std::vector<std::string>>& uidMap() const { return m_uidMap; }

private:
    int createWakelockElem_i(const WakelockRequest& request);
    int setDataForContainer_i(uint32_t type, const pwr::EntityHandle* entity, int state, uint64_t tsc);
    int finalizeResidency_i(uint64_t tsc);
    int createWakelockTraceTable(std::unique_ptr<pwr::Metric>& metric, const std::string& name, int tableClass,
                                 const pwr::SystemMetadata& system);
    void addMaskValue_i(Elem& elem, uint32_t mask, const char* text);
    void addTimeoutValues_i(Elem& elem, uint64_t timeoutMs);
    uint64_t timeoutTicks_i(uint64_t timeoutMs) const;

    // Decoders of the inputs.
    int processAplogMsg_i(const pwr::SystemMetadata& system, const hx_driver_msg& msg);
    int decideDumpsysProcessing(const pwr::SystemMetadata& system, const hx_driver_msg& msg);
    int processDumpsysMsg_i(const pwr::SystemMetadata& system);
    int processTracepointMsg_i(const hx_driver_msg& msg);
    int processSysFileReadMsg_i(const pwr::SystemMetadata& system, const hx_driver_msg& msg);
    int processSysFileUidPackageMapMsg_i(const hx_driver_msg& msg);
    int processSysFileBeginProcNameMsg_i(const pwr::SystemMetadata& system, const hx_driver_msg& msg);
    int processTracepointProcessForkMsg_i(const hx_driver_msg& msg);
    int processTracepointProcessExitMsg_i(const hx_driver_msg& msg);
    int handleProcessFork_i(uint64_t tsc, uint32_t pid, uint32_t tid, const std::string& name);
    int handleProcessExit_i(uint64_t tsc, uint32_t pid, uint32_t tid);
    // Warns once per kind of bad input.
    void warnOnce_i(const std::string& what, const std::string& text);
    static void warnIfShort_i(const std::string& text);

    std::unique_ptr<pwr::Metric> m_kernelMetric;
    std::unique_ptr<pwr::Metric> m_userMetric;
    std::unique_ptr<pwr::DataElement> m_element;
    std::map<int, const pwr::DataDescriptor*> m_states;
    float m_clockFreqMHz = 0.0f;
    pwr::EntityHandle* m_root = nullptr;
    pwr::EntityHandle* m_kernelEntity = nullptr;
    pwr::EntityHandle* m_userEntity = nullptr;
    pwr::Attribute* m_apkAttribute = nullptr;
    pwr::Attribute* m_flagAttribute = nullptr;
    pwr::Attribute* m_maskAttribute = nullptr;
    pwr::Attribute* m_timeoutAttribute = nullptr;
    uint64_t m_aplogInitialTime = 0;
    uint32_t m_sysReadColumn = 0;
    std::map<uint32_t, std::vector<std::string>> m_uidMap;
    bool m_processExitSwitch = false;
    bool m_processNamesDecoded = false;
    bool m_uidListDecoded = false;
    // Dumpsys records waiting for the UID list and the process names, in time order.
    std::multimap<uint64_t, std::string> m_heldDumpsys;
    bool m_dumpsysDecoded = false;
    // Message id of each kind; unset until metadata announces it.
    std::array<int, KIND_COUNT> m_msgIds;
    std::map<std::string, bool> m_warned;

    std::list<Elem> m_wakelocks;
    std::list<Elem*> m_acquired;
    std::list<Elem*> m_released;
};
