/*
 * Turns thermal status samples of logical processors into one temperature per core. The maximum,
 * TjMax, travels through metadata: initializeCollection decodes it from the configuration into a
 * metric record, and processMetadata reads it back into the member that GetTemperature subtracts
 * from. initReports then builds the output handler and the tables from logical processor to core,
 * and process uses these to count samples and decide when a core is published. Samples handled
 * before processMetadata has seen a TjMax come out as 0, and without a successful initReports
 * nothing can be published.
 */
#include "core_temperature/core_temperature.h"

#include <cstdlib>
#include <list>
#include <string>
#include <utility>

#include "base/log.h"
#include "data/conversions.h"
#include "entity/entity_handle.h"
#include "kit/payload.h"
#include "kit/text.h"
#include "plugins/hx_driver_msg.h"
#include "plugins/metric_plugin_capability.h"
#include "system/keyvalue_metadata.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "system/top_tree.h"

using pwr::PW_LOG_WARNING;

namespace {

constexpr const char* c_tag = "core-temp";
// Widest TjMax field whose mask fits the 32-bit arithmetic of the decoding.
constexpr unsigned c_widestField = 31;
// Bits of the "TJMAX-VAL" value.
constexpr unsigned c_valueBits = 64;

// At file scope, so the warning appears once per process, whichever instance or collection meets
// the first short sample.
bool s_shortPayloadWarned = false;

}  // namespace

CoreTemperature::CoreTemperature() : MetricPlugin(c_uuid) {
    auto capability = std::make_unique<pwr::MetricPluginCapability>("core-temp", "CPU Core temperature statistics",
                                                                     "CORE-TEMP", c_metricId, "temp");
    for (const char* group : {"cpu-hw", "cpu", "sys"}) {
        capability->groupNames().insert(group);
    }
    // The release gives up ownership here, so the capability must not be deleted by this class
    // afterwards.
    addCapability(capability.release());
}

CoreTemperature::~CoreTemperature() = default;

// Only notes the reset. It takes effect in process, which asks for it with the timestamp of each
// sample.
uint8_t CoreTemperature::reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata&) {
    m_pendingReset.record(reason, tsc);
    return 0;
}

// Walks the pairs in order, so masks apply to the values that follow them until they are replaced.
// The first bad field ends the walk with -1, but records already added for earlier values stay in
// metadata.
int CoreTemperature::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                          const KeyValues& pairs, const pwr::SystemMetadata&, const FeatureMetadata&) {
    // Zero stands for "not given yet", which is why a field that starts at bit 0 is refused below.
    unsigned low = 0;
    unsigned high = 0;
    for (const auto& [key, value] : pairs) {
        if (kit::contains(key, "TJMAX-MASK-LOW")) {
            low = pwr::extractNumber<unsigned int>(value, false);
        } else if (kit::contains(key, "TJMAX-MASK-HIGH")) {
            high = pwr::extractNumber<unsigned int>(value, false);
        } else if (kit::contains(key, "TJMAX-VAL") || kit::contains(key, "TJMAX-CONST")) {
            auto tjMax = pwr::extractNumber<unsigned long>(value, false);
            if (kit::contains(key, "TJMAX-VAL")) {
                // With low at least 1, the width high - low + 1 in the next check cannot wrap
                // round to 0 and slip through.
                if (low == 0 || high == 0) {
                    PW_LOG(PW_LOG_WARNING, "WARNING: low = %u, high = %u, must BOTH be non-zero!\n", low, high);
                    return -1;
                }
                // The mask is made in 32 bits: a field wider than that, or reversed, names no bits.
                if (high < low || high - low + 1 > c_widestField) {
                    // The reversed case is tested first because the subtraction is unsigned: 16 -
                    // 23 would wrap to a huge number.
                    PW_LOG(PW_LOG_WARNING, "WARNING: low = %u, high = %u is not a field of 1 to %u bits!\n", low, high,
                           c_widestField);
                    return -1;
                }
                // Nor does a field past the value's top bit: shifting by 64 or more is undefined.
                if (high >= c_valueBits) {
                    // Testing high is enough, as low is no greater by now. Bits 60 to 67 pass the
                    // width check with 8 bits but are refused here.
                    PW_LOG(PW_LOG_WARNING, "WARNING: low = %u, high = %u is not a field of bits 0 to %u!\n", low, high,
                           c_valueBits - 1);
                    return -1;
                }
                // For 0x5A640000 with low 16 and high 23, the shift gives 0x5A64, the mask is (1
                // << 8) - 1 = 0xFF, and the result is 0x64 = 100.
                tjMax = (tjMax >> low) & ((1u << (high - low + 1)) - 1);
            }
            auto record = std::make_unique<pwr::MetricMetadata>(getId(), c_metricId);
            // The key is kept as it was, since processMetadata looks for the same words in it. The
            // value is already decoded, so no mask is needed on the way back.
            record->addValue(key, std::to_string(tjMax));
            metadata.push_back(record.release());
        }
    }
    return 0;
}

int CoreTemperature::processMetadata(const pwr::SystemMetadata&, const pwr::Metadata* metadata) {
    if (metadata == nullptr || metadata->getType() != pwr::METADATA_METRIC) {
        return 0;
    }
    const auto* record = dynamic_cast<const pwr::MetricMetadata*>(metadata);
    if (record == nullptr) {
        PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: Unable to retrieve metricMetadata\n");
        return 1;
    }
    for (const auto& [key, value] : record->getValues()) {
        if (kit::contains(key, "TJMAX-VAL") || kit::contains(key, "TJMAX-CONST")) {
            // Base 0 accepts decimal as well as 0x numbers, and text without a number gives 0. If
            // several keys match, the last one visited wins.
            m_tjMax = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
        }
    }
    return 0;
}

void CoreTemperature::getAllCoreEntityHandles(std::vector<const pwr::EntityHandle*>& out,
                                              const pwr::SystemMetadata& system) {
    const pwr::CPUMetadata* cpu = system.getCPUMetadata();
    if (cpu == nullptr) {
        return;
    }
    std::list<pwr::TNode*> cores;
    cpu->getCPUTopology().getAllCores(cores);
    for (const pwr::TNode* core : cores) {
        out.push_back(pwr::EntityHandle::getCPUEntityHandle(core));
    }
}

uint32_t CoreTemperature::GetTemperature(uint64_t status) const {
    // An invalid sample counts as readout 0 and so reports TjMax itself.
    const uint32_t readout = status < (uint64_t{1} << 31) ? 0 : static_cast<uint32_t>((status >> 16) & 0x7F);
    const uint32_t temperature = m_tjMax - readout;
    // The subtraction is unsigned, so a readout above TjMax wraps to a huge number and is cut to
    // TjMax: 100 - 20 gives 80, while 100 - 120 gives 100. With TjMax still 0 the result is 0.
    return temperature < m_tjMax ? temperature : m_tjMax;
}

// The per-core counts start afresh for every collection; the core entities are
// added to the metric once, when its handler is made.
int CoreTemperature::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    const pwr::CPUMetadata* cpu = system.getCPUMetadata();
    if (cpu == nullptr) {
        return 1;
    }
    std::list<pwr::TNode*> cores;
    cpu->getCPUTopology().getAllCores(cores);
    // Every collection reports into an output container of its own.
    m_thermalHandler = ThermalSampleHandler::create(system, "Temperature Metrics", "ALL-THERMAL-DATA", "CORE-TEMP");
    if (!m_thermalHandler) {
        PW_LOG(pwr::PW_LOG_ERROR, "ERROR: core-temp: could not create the thermal output container.\n");
        return 1;
    }
    // Without clearing, a second call would count two logical processors as four, and process
    // would wait for samples that never complete the cycle.
    m_threadToCore.clear();
    m_numThreadsPerCore.clear();
    m_perCoreSamplesSeen.clear();
    std::vector<const pwr::EntityHandle*> entities;
    for (const pwr::TNode* core : cores) {
        entities.push_back(pwr::EntityHandle::getCPUEntityHandle(core));
        const int id = core->getUniqueID();
        m_perCoreSamplesSeen[id] = 0;
        for (const auto& thread : core->getChildren()) {
            ++m_numThreadsPerCore[id];
            // Keyed by the number that process looks up from the cpuidx of a message.
            m_threadToCore[thread->getID()] = id;
        }
    }
    if (m_thermalHandler->addEntities(entities) != 0) {
        PW_LOG(pwr::PW_LOG_ERROR, "ERROR: core-temp: could not add the %d core entities to the thermal output container.\n",
               static_cast<int>(entities.size()));
        return 1;
    }
    return 0;
}

int CoreTemperature::process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) {
    if (msg == nullptr) {
        return 0;
    }
    // Leaves before the pending reset is taken, so a short sample does not use it up.
    if (msg->payloadLength < sizeof(uint64_t)) {
        if (!std::exchange(s_shortPayloadWarned, true)) {
            PW_LOGS_TAG(c_tag, PW_LOG_WARNING) << "a thermal status sample of logical processor " << msg->cpuidx
                                               << " holds " << msg->payloadLength
                                               << " bytes, fewer than 8; such samples are being dropped\n";
        }
        return 0;
    }
    const uint8_t reason = m_pendingReset.take(msg->tsc);
    // Dropped before it is counted, so the sample does not bring its core any closer to
    // completion.
    if (reason == RESET_STATE_4 || reason == RESET_STATE_5) {
        return 0;
    }
    const bool restart = reason == RESET_SYSTEM_STATE;
    const uint64_t status = kit::payloadWord(*msg, 0);
    const auto temperature = static_cast<uint16_t>(GetTemperature(status));
    const int core = m_threadToCore[msg->cpuidx];
    if (system.lowOverhead == 0) {
        // With two logical processors, the sample at 1000 makes the count 1 and is discarded; the
        // one at 1001 makes it 2 and goes on to be published.
        if (++m_perCoreSamplesSeen[core] != m_numThreadsPerCore[core]) {
            return 0;
        }
    }
    // Cleared before publishing, so a failure below still starts a new cycle for this core.
    m_perCoreSamplesSeen[core] = 0;
    if (!restart) {
        if (m_thermalHandler && m_thermalHandler->setTemperature(pwr::EntityHandle::getCPUCoreHandle(msg->cpuidx),
                                                                 msg->tsc, temperature, false) == 0) {
            return 0;
        }
        PW_LOG(PW_LOG_WARNING, "WARNING: Unable to set temperature for msg [%d]: %llu\n", msg->cpuidx,
               static_cast<unsigned long long>(msg->tsc));
        return 1;
    }
    // On a restart the one reading is given to every core, not just to the core that was sampled.
    std::vector<const pwr::EntityHandle*> cores;
    getAllCoreEntityHandles(cores, system);
    if (m_thermalHandler && m_thermalHandler->resetTemperatures(cores, msg->tsc, temperature) == 0) {
        return 0;
    }
    PW_LOG(PW_LOG_WARNING, "WARNING: Unable to reset temperatures for cores: %llu\n",
           static_cast<unsigned long long>(msg->tsc));
    return 1;
}

int CoreTemperature::finalizeReports() {
    // Having no handler is not an error: there is simply nothing to close.
    return m_thermalHandler ? m_thermalHandler->finalize() : 0;
}
