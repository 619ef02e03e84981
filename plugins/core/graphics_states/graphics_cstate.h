// Residency of the integrated graphics IP blocks in their C-states (RC
// states). The hardware keeps one 32-bit residency counter per IP block and
// C-state in memory-mapped registers; the set-up turns the configuration into
// one MMIO read message and a block of stored values, the computation turns
// counter deltas into residencies in TSC ticks with C0 inferred as the rest of
// each interval, plus the residency of the number of active GT slices.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugins/metric_plugin.h"

namespace pwr {
class DataDescriptor;
class DataElement;
class EntityHandle;
class Metric;
}  // namespace pwr

// Copies at most 14 characters of `src` into `dest` (15 bytes) and terminates it; null gives "".
void hx_strncpy_s_i(char* dest, const char* src);

class GraphicsCstate {
public:
    using KeyValues = std::vector<std::pair<std::string, std::string>>;

    struct GPUStateCounter {
        char name[15];
        uint32_t offset;
    };

    explicit GraphicsCstate(uint32_t pluginId);
    ~GraphicsCstate();
    GraphicsCstate(const GraphicsCstate&) = delete;
    GraphicsCstate& operator=(const GraphicsCstate&) = delete;

    // 0 when the read message was appended, 1 when C-states cannot be collected.
    int initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                             const KeyValues& values, const pwr::SystemMetadata&, const FeatureMetadata&);
    int processMetadata_getSystemMetadata(const pwr::SystemMetadata& system);
    void SetCzFrequency(uint32_t configValue);

    // 0, or 1 when the stored values describe no consistent set of counters.
    int initReports(const pwr::SystemMetadata& system, const pwr::EntityHandle* parent);
    int process(const pwr::SystemMetadata& system, const hx_driver_msg* msg, Plugin::ResetReason reason);
    uint32_t getNumSlicesActive(uint32_t value);
    static bool isValidValue_i(uint32_t value);
    // Re-arms the once-per-process note on counters that exceed the collection, so that a test can see it again.
    static void rearmCounterNote();
    int finalizeReports();

    void setInitValues(KeyValues values) { m_initValues = std::move(values); }
    float czFrequency() const { return m_czFrequency; }
    const std::vector<std::string>& ipNames() const { return m_ipNames; }
    const std::vector<std::string>& cstateNames() const { return m_cstateNames; }
    const pwr::Metric* cstateMetric() const { return m_gfxCStateMetric.get(); }
    const pwr::Metric* sliceMetric() const { return m_gfxSliceMetric.get(); }

private:
    bool czClockModel_i(const pwr::SystemMetadata& system) const;
    int outputSample_i(uint64_t tsc, uint64_t duration, uint8_t reason, const std::vector<uint64_t>& residencies,
                       uint32_t slices);
    void counterNote_i();

    uint32_t m_pluginId;
    std::unique_ptr<pwr::Metric> m_gfxCStateMetric;
    std::unique_ptr<pwr::Metric> m_gfxSliceMetric;
    std::vector<std::unique_ptr<pwr::DataElement>> m_cstateElements;
    std::vector<uint32_t> m_prevValues;
    uint64_t m_prevTsc = 0;
    float m_clockMHz = 0.0f;
    float m_minCapDurationMs = 0.0f;
    float m_czFrequency = 0.0f;
    std::vector<double> m_gpuFreqMap;
    uint8_t m_gpuFreqMask = 0;
    uint8_t m_gpuFreqShift = 0;
    uint8_t m_rangeOffsetBit = 0;
    uint8_t m_numCStates = 0;
    uint8_t m_numIps = 0;
    uint8_t m_numCounters = 0;
    float m_rc6ScalingFactor = 1.0f;
    uint32_t m_sliceMask = 0;
    std::vector<std::string> m_ipNames;
    std::vector<uint32_t> m_sliceBits;
    std::vector<const pwr::EntityHandle*> m_ipEntities;
    std::vector<const pwr::DataDescriptor*> m_cstateDescriptors;
    std::vector<std::string> m_cstateNames;
    KeyValues m_initValues;
    bool m_firstSample = true;
    std::map<uint32_t, const pwr::DataDescriptor*> m_sliceDescriptors;
    std::unique_ptr<pwr::DataElement> m_sliceElement;
    bool m_hasData = false;
    const pwr::SystemMetadata* m_systemMetadata = nullptr;
    // Whether the "Unknown" elements exist (resets were recorded when the reports were made).
    bool m_hasUnknown = false;
    // The next output passes its interval explicitly: the metric's last point is not where it starts.
    bool m_passDuration = true;
    // Once-per-collection notice.
    bool m_czWarningGiven = false;
    uint64_t m_lastTsc = 0;
};
