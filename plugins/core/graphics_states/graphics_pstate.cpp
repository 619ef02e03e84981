/*
 * Turns graphics frequency readings into two metrics, one fed by register samples and one by the
 * operating system's change events. When collecting, initializeCollection builds the register read
 * and saves the settings as metadata. When reporting, setInitValues must come before initReports,
 * which creates the metrics and the decoder; process then takes each record, and finalizeReports
 * closes both metrics. The two paths share m_tracedFrequency, the frequency now in force: events
 * replace it, and a sample may set it only while it is 0.
 */
#include "graphics_states/graphics_pstate.h"

#include <cstring>

#include "base/log.h"
#include "data/conversions.h"
#include "data/data_descriptor.h"
#include "data/description.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "graphics_states/graphics_log.h"
#include "kit/text.h"
#include "messages/metric.h"
#include "operations/device_operations.h"
#include "operations/input_msg.h"
#include "system/keyvalue_metadata.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "utils/serializer.h"
#include "utils/text_utils.h"

using pwr::PW_LOG_WARNING;

namespace {

// Handed to setData instead of 0 for a sample that carries a system-state reset.
constexpr uint64_t c_zeroDuration = ~uint64_t{0};
const char* const c_feature = "HW-IGFX-PSTATE";

// Processors whose P-state messages come from the configuration, with a gating and a frequency register.
bool twoRegisterModel(const pwr::CPUMetadata& cpu) {
    // Model numbers are unique only within a family, so the family is tested too. Collection and
    // decoding both ask this function, which keeps the messages built and the payload layout
    // expected in step.
    return cpu.family == 6 && (cpu.model == igfx::c_modelPllMap || cpu.model == igfx::c_modelDividerA ||
                               cpu.model == igfx::c_modelClockPort || cpu.model == igfx::c_modelDividerB);
}

void nullLog(const std::string& text) {
    if (g_pluginEnvironment != nullptr && g_pluginEnvironment->nullLogger != nullptr) {
        pwr::logText(g_pluginEnvironment->nullLogger, PW_LOG_WARNING, text.c_str());
    }
}

// Does no bounds check: process must have compared payloadLength with the words it needs. Copying
// the bytes avoids an unaligned read.
uint32_t readWord(const hx_driver_msg* message, size_t index) {
    uint32_t value = 0;
    std::memcpy(&value, message->payload() + index * 4, 4);
    return value;
}

}  // namespace

GraphicsPstate::GraphicsPstate(int pluginId) : m_pluginId(static_cast<uint32_t>(pluginId)) {}

GraphicsPstate::~GraphicsPstate() = default;

// Objects pushed into the two vectors are raw pointers that the caller must delete. A result of 1
// does not mean the vectors are untouched, since the settings record is still handed over when the
// register read is refused.
int GraphicsPstate::initializeCollection(std::vector<pwr::InputMsg*>& messages, std::vector<pwr::Metadata*>& metadata,
                                         const KeyValues& values, const pwr::SystemMetadata& system,
                                         const FeatureMetadata&) {
    auto record = std::make_unique<pwr::MetricMetadata>(static_cast<int>(m_pluginId), 0);
    // Settings the read does not need, such as the frequency unit, are recorded as well.
    for (const auto& [key, value] : values) record->addValue(key, value);
    const pwr::CPUMetadata* cpu = system.getCPUMetadata();
    if (cpu == nullptr) {
        PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING, "WARNING: cpuMetadata is NULL!\n");
        return 1;
    }
    int result = 0;
    // The processor test comes first, so two-register models never try the MMIO setup and succeed
    // with no message, even with empty settings.
    if (!twoRegisterModel(*cpu) && initializeMMIOCollection(messages, values) != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: Error in initializing the MMIO collection for hw-igfx-pstate metric\n");
        PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING,
                   "WARNING: Feature hw-igfx-pstate cannot be collected -- verify integrated graphics subsystem is "
                   "present and configured correctly!\n");
        result = 1;
    }
    // Without settings the record stays with its unique_ptr and is freed here.
    if (!values.empty()) metadata.push_back(record.release());
    return result;
}

// Keys are matched by substring and others are skipped; if a key occurs twice, the later value
// wins. The three values start at 0, which stands for "not given" in the checks below.
int GraphicsPstate::initializeMMIOCollection(std::vector<pwr::InputMsg*>& messages, const KeyValues& values) {
    uint64_t base = 0;
    uint64_t mask = 0;
    uint32_t offset = 0;
    for (const auto& [key, value] : values) {
        nullLog("INIT VALUE key: " + key + ", Value: " + value + "\n");
        if (kit::contains(key, "GFX-PSTATE_MMIO-BASEADDR")) {
            base = pwr::extractNumber<unsigned long>(value, false);
        } else if (kit::contains(key, "GFX-PSTATE_BASEADDR-MASK")) {
            mask = pwr::extractNumber<unsigned long>(value, false);
        } else if (kit::contains(key, "GFX-PSTATE_MMIO-GRAPHICS-FREQ-OFFSET")) {
            offset = static_cast<uint32_t>(pwr::extract_number_i(value));
        }
    }
    // Tested before the mask and offset, so a machine without graphics gets the notice and not a
    // complaint about its configuration.
    if (!igfx::mmioBaseUsable(base)) {
        igfx::noticeUnavailable("Integrated Graphics P-States is not available on this system.");
        return 1;
    }
    if (offset == 0 || mask == 0) {
        PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING,
                   "WARNING: Error in initializing the hw-igfx-pstate MMIO parameters from HalvorixConfig.txt\n");
        PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING,
                   "WARNING: baseAddress = 0x%llx, baseAddressMas = %llx, mmioOffset = 0x%x\n",
                   static_cast<unsigned long long>(base), static_cast<unsigned long long>(mask), offset);
        return 1;
    }
    auto message = std::make_unique<pwr::InputMsg>("GRAPHICS-PSTATE", static_cast<int32_t>(m_pluginId), 0, 0);
    message->addReadTrigger("BEGIN");
    message->addReadTrigger("END");
    message->addReadTrigger("POLL");
    message->setCPU("ANY");
    // The mask drops the low bits of the base before the offset is added: 0xFED00123 & 0xFFFFF000
    // is 0xFED00000, and adding 0xA008 gives 0xFED0A008.
    auto op = std::make_unique<MMIOOperation>((base & mask) + offset);
    // Four bytes is the payload process requires from processors that use this message.
    op->setSize(4);
    message->addOperation(op.release());
    messages.push_back(message.release());
    return 0;
}

// Every collection reports into metrics of its own.
int GraphicsPstate::initReports(const pwr::SystemMetadata& system, const pwr::EntityHandle* entity) {
    m_sampledMetric = std::make_unique<pwr::Metric>("Integrated Graphics P-State/Frequency", pwr::Metric::SampledValue,
                                                    "SAMPLED-IGFX-PSTATES", c_feature, system,
                                                    pwr::Quantity::frequency());
    m_sampledMetric->setLegacyMetricType(3);
    m_sampledElement = std::make_unique<pwr::DataElement>(entity, nullptr);
    m_decoder = std::make_unique<GPUFrequencyCalculation>(system);
    // The decoder sees only the values stored by then, so a later setInitValues has no effect on
    // it. Its result is held back until the end so that the traced side is set up even when it is
    // not 0.
    const int result = m_decoder->init(m_initValues);
    m_tracedMetric = std::make_unique<pwr::Metric>("OS Traced GPU P-state", pwr::Metric::TracedValueTransition,
                                                   "OS-TRACED-GPU-PSTATE", c_feature, system, pwr::Quantity::frequency());
    m_tracedMetric->setValueGroupInfo(pwr::FieldDescription("Frequency (MHz)", ""));
    m_tracedElement = std::make_unique<pwr::DataElement>(
        pwr::EntityHandle::create("GPU", pwr::EntityHandle::getSystemHandle()), nullptr);
    // Only the address is kept, so the object must live until finalizeReports has read its stop
    // TSC.
    m_system = &system;
    // The traced chain starts again with the read.
    m_tracedFrequency = 0;
    m_lastTsc = 0;
    return result;
}

int GraphicsPstate::process(const pwr::SystemMetadata& system, const hx_driver_msg* message,
                            Plugin::ResetReason reason) {
    // Noted before any early return, so that even a refused record moves the fallback end of the
    // traced chain.
    m_lastTsc = message->tsc;
    if (!m_decoder || !m_sampledMetric) return 1;
    // A negative id means no traced message is known, and every record is then read as a sample.
    if (m_tracedMsgId >= 0 && message->msgId == m_tracedMsgId) return processTracedMsg_i(message);
    const pwr::CPUMetadata* cpu = system.getCPUMetadata();
    if (cpu == nullptr) {
        PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING, "WARNING: cpuMetadata is NULL!\n");
        return 1;
    }
    const bool twoRegisters = twoRegisterModel(*cpu);
    const size_t needed = twoRegisters ? 8 : 4;
    if (message->payloadLength < needed) {
        PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING,
                   "WARNING: hw-igfx-pstate record at TSC %llu holds %u bytes; %zu expected\n",
                   static_cast<unsigned long long>(message->tsc), static_cast<unsigned>(message->payloadLength),
                   needed);
        return 1;
    }
    // With two registers the frequency word comes second and the gating word first; otherwise the
    // single word is the frequency and the gating argument is 0.
    const uint32_t f = twoRegisters ? readWord(message, 1) : readWord(message, 0);
    const uint32_t g = twoRegisters ? readWord(message, 0) : 0;
    // All ones marks a failed read. It is published as 0 MHz and never reaches the decoder.
    const float frequency = f == 0xFFFFFFFFu ? 0.0f : m_decoder->getGPUFrequency(f, g);
    // Samples with these reasons reach neither the metric nor the traced chain.
    if (reason == Plugin::RESET_STATE_4 || reason == Plugin::RESET_STATE_5) return 0;
    const auto mhz = static_cast<unsigned long>(frequency);
    m_sampledElement->setValue(mhz);
    m_sampledMetric->setData(message->tsc, *m_sampledElement,
                             reason == Plugin::RESET_SYSTEM_STATE ? c_zeroDuration : 0);
    // Gives the traced chain a starting frequency when no event has set one. Later samples leave
    // it alone, and a failed read cannot seed it.
    if (frequency > 0.0f && m_tracedFrequency == 0) m_tracedFrequency = static_cast<uint32_t>(frequency);
    return 0;
}

// An event names the frequency that starts now, so the previous one is published first, at the
// event's TSC, and the new one is only stored. With 300 at 2000 and 600 at 3000, the second event
// publishes 300 at 3000.
int GraphicsPstate::processTracedMsg_i(const hx_driver_msg* message) {
    if (m_tracedFrequency != 0 && !publishTracedFrequency_i(message->tsc)) {
        PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING, "WARNING: couldn't set data element at TSC %llu\n",
                   static_cast<unsigned long long>(message->tsc));
        return 1;
    }
    std::map<std::string, std::string> pairs;
    // The size test must come first, because the parser is given the payload as a header
    // structure.
    if (message->payloadLength < sizeof(pwr::hx_key_value_payload) ||
        pwr::parseHXKeyValuePayload(reinterpret_cast<const pwr::hx_key_value_payload*>(message->payload()),
                                    message->payloadLength, pairs) != 0) {
        PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING, "WARNING: couldn't parse traced hw-igfx-pstate message payload!\n");
        return 1;
    }
    if (pairs.size() != 1) {
        PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING,
                   "WARNING: received %zu one path, value pairs, only one expected!\n", pairs.size());
        return 1;
    }
    const auto& [path, value] = *pairs.begin();
    nullLog("igfx traced p-state has path = " + path + ", value = " + value + "\n");
    // The text must start with these nine characters. On a mismatch the stored frequency stays in
    // force.
    if (value.compare(0, 9, "new_freq=") != 0) {
        PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING,
                   "WARNING: invalid/unknown value %s: expected string of type \"new_freq=<freq in MHz>\"\n",
                   value.c_str());
        return 1;
    }
    // Text that is not a number yields 0, which leaves the chain without a frequency until the
    // next event or nonzero sample.
    m_tracedFrequency = pwr::extractNumber<unsigned int>(value.substr(value.find('=') + 1), false);
    return 0;
}

bool GraphicsPstate::publishTracedFrequency_i(uint64_t tsc) {
    // Looking up a new frequency inserts a null entry, and the reference lets the code below fill
    // it in place. A frequency that returns reuses its descriptor, so it stays one state.
    const pwr::DataDescriptor*& state = m_frequencyDescriptors[m_tracedFrequency];
    if (state == nullptr) {
        state = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(std::to_string(m_tracedFrequency), ""));
    }
    m_tracedElement->setValue(static_cast<const pwr::DataHandle&>(*state));
    if (m_tracedMetric->setData(tsc, *m_tracedElement, 0) != 0) {
        PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING, "WARNING: couldn't set data element at TSC %llu\n",
                   static_cast<unsigned long long>(tsc));
        return false;
    }
    return true;
}

// Call it after the last record. Empty metrics are skipped and are no error.
int GraphicsPstate::finalizeReports() {
    if (m_sampledMetric && !m_sampledMetric->isEmpty() && m_sampledMetric->finalize() != 0) {
        PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING, "WARNING: Could not finalize m_gfxPStateMetric\n");
        return 1;
    }
    // The last frequency has no later event to publish it, so it is published here at the end of
    // the collection.
    if (m_tracedFrequency != 0 && m_tracedMetric) {
        const uint64_t known = m_system != nullptr ? m_system->stopTsc : 0;
        // A stop TSC of 0 or all ones counts as unknown.
        const uint64_t stop = known != 0 && known != ~uint64_t{0} ? known : m_lastTsc;
        if (!publishTracedFrequency_i(stop)) {
            PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING, "WARNING: couldn't set final OS traced gfx-pstate!\n");
            return 1;
        }
    }
    // Must follow the publication above, which may add the metric's last or only point.
    if (m_tracedMetric && !m_tracedMetric->isEmpty() && m_tracedMetric->finalize() != 0) {
        PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING,
                   "WARNING: couldn't finalize traced gfx-pstate metric container!\n");
        return 1;
    }
    return 0;
}
