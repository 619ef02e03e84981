// Set-up side of the graphics C-state computation: the configuration becomes
// one MMIO read message and the stored values; the stored values are read back
// (and the CZ clock frequency chosen) before the reports are made.
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "data/conversions.h"
#include "graphics_states/graphics_cstate.h"
#include "graphics_states/graphics_log.h"
#include "kit/text.h"
#include "messages/metric.h"
#include "operations/device_operations.h"
#include "operations/input_msg.h"
#include "system/keyvalue_metadata.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "utils/text_utils.h"
#include "utils/tokenizer.h"

using pwr::PW_LOG_WARNING;

namespace {

// The one packet size that initializeCollection accepts, in bytes. It is also the size of each
// MMIO read, so every value in a record is a 32-bit word.
constexpr uint32_t c_packetSize = 4;
// Removed from the front of a counter's key to get its name. What follows, up to "_VALUE", is
// kept: "HW-IGFX-CSTATE_MMIO-OFFSET-C4_VALUE" gives "C4".
const char* const c_counterKey = "HW-IGFX-CSTATE_MMIO-OFFSET-";

// Names separated by commas; empty names are kept, nothing is trimmed.
void appendNames(std::vector<std::string>& names, const std::string& value) {
    // The added comma ends the last name as well, so the loop needs no extra step after it. An
    // empty value therefore gives one empty name, and "Render,,Media" gives "Render", "" and
    // "Media".
    std::string rest = value + ",";
    for (size_t comma = rest.find(','); comma != std::string::npos; comma = rest.find(',')) {
        names.push_back(rest.substr(0, comma));
        rest.erase(0, comma + 1);
    }
}

}  // namespace

// Copies at most 14 characters and always writes the terminator, so dest needs room for 15 bytes.
// A longer name is cut without notice and a null src gives an empty string.
void hx_strncpy_s_i(char* dest, const char* src) {
    const size_t n = src == nullptr ? 0 : strnlen(src, 14);
    if (n != 0) std::memcpy(dest, src, n);
    dest[n] = '\0';
}

// Sorts the settings in one pass, then checks them, and builds the message only when all checks
// hold. Returns 0 with one message added to msgs, or 1 with msgs unchanged. The metadata record is
// handed over before the checks, so a refused configuration can still add one.
int GraphicsCstate::initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                                         const KeyValues& values, const pwr::SystemMetadata&, const FeatureMetadata&) {
    uint64_t base = 0;
    uint64_t mask = 0;
    uint32_t rangeOffset = 0;
    uint32_t sliceOffset = 0;
    unsigned long packetSize = 0;
    uint8_t cstates = 0;
    uint8_t ips = 0;
    std::vector<GPUStateCounter> counters;
    auto record = std::make_unique<pwr::MetricMetadata>(static_cast<int>(m_pluginId), 1);
    for (const auto& [key, value] : values) {
        // Set for settings that the report side reads back in processMetadata_getSystemMetadata.
        // Settings that only shape the read message, such as the base address or the offsets, end
        // here.
        bool passOn = false;
        if (kit::contains(key, "HW-IGFX-CSTATE_MMIO-BASEADDR")) {
            base = pwr::extractNumber<unsigned long>(value, false);
        } else if (kit::contains(key, "HW-IGFX-CSTATE_MMIO-COUNTER-RANGE")) {
            rangeOffset = static_cast<uint32_t>(pwr::extract_number_i(value));
        } else if (kit::contains(key, "HW-IGFX-CSTATE_MMIO-PKT-SIZE")) {
            packetSize = pwr::extract_number_i(value);
        } else if (kit::contains(key, "HW-IGFX-CSTATE_CSTATE-COUNTS")) {
            cstates = static_cast<uint8_t>(pwr::extract_number_i(value));
            passOn = true;
        } else if (kit::contains(key, "HW-IGFX-CSTATE_IP-COUNTS")) {
            ips = static_cast<uint8_t>(pwr::extract_number_i(value));
            passOn = true;
        } else if (kit::contains(key, "HW-IGFX-CSTATE_RC6-SCALING-FACTOR")) {
            passOn = true;
        } else if (kit::contains(key, "HW-IGFX-CSTATE_BASEADDR-MASK")) {
            mask = pwr::extractNumber<unsigned long>(value, false);
        } else if (kit::contains(key, "HW-IGFX-CSTATE_IP-STRING-NAMES") ||
                   kit::contains(key, "HW-IGFX-CSTATE_STRING-NAMES")) {
            passOn = true;
        } else if (kit::contains(key, "HW-IGFX-CSTATE_MMIO-SLICE-CONCURRENCY")) {
            sliceOffset = pwr::extractNumber<unsigned int>(value, false);
        } else if (kit::contains(key, "HW-IGFX-CSTATE_SLICE-CONCURRENCY-MASK") ||
                   kit::contains(key, "HW-IGFX-CSTATE_SLICE-CONCURRENCY-BITS")) {
            passOn = true;
        } else if (kit::contains(key, "HW-IGFX-CSTATE_MMIO-OFFSET")) {
            GPUStateCounter counter{};
            const size_t start = key.find(c_counterKey);
            // Stays empty when the key lacks the full prefix. The counter is added all the same,
            // because the reads depend on its offset and position and not on its name.
            std::string name;
            if (start != std::string::npos) {
                name = key.substr(start + std::strlen(c_counterKey));
                name = name.substr(0, name.find("_VALUE"));
            }
            hx_strncpy_s_i(counter.name, name.c_str());
            counter.offset = static_cast<uint32_t>(pwr::extract_number_i(value));
            // The order of the settings becomes the order of the counters, and so the order of the
            // words in each record.
            counters.push_back(counter);
        } else {
            // Settings not known here still reach the report side, for example the GPUFREQ values
            // that the clock look-up needs.
            passOn = true;
        }
        if (passOn) record->addValue(key, value);
    }
    // The caller owns the record from here on. One without values is dropped and freed on return.
    if (!record->getValues().empty()) metadata.push_back(record.release());
    // A missing base address stays 0 and is refused here, as is one with all 32 bits set.
    if (!igfx::mmioBaseUsable(base)) {
        igfx::noticeUnavailable("Integrated Graphics C-States is not available on this system.");
        return 1;
    }
    // One zero offset refuses the whole configuration, even if that counter lies beyond those that
    // would be read.
    for (const GPUStateCounter& counter : counters) {
        if (counter.offset != 0) continue;
        PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING,
                   "WARNING: iGRAPHICS-CSTATE: Required init values were not received\n");
        PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING,
                   "WARNING: iGRAPHICS-CSTATE: Verify CState, IPState counters are correctly ordered in configuration "
                   "file\n");
        PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING,
                   "WARNING: Feature hw-igfx-cstate cannot be collected -- verify graphics subsystem is present and "
                   "configured correctly!\n");
        return 1;
    }
    // Computed as unsigned, so two 8-bit counts cannot overflow it. The limit of 255 below matters
    // because the report side stores the product in 8 bits: 16 states of 16 blocks make 256, which
    // would be stored as 0.
    const unsigned product = unsigned{cstates} * ips;
    // Every sample is read as 32-bit words, one per configured counter of each IP block and state.
    if (packetSize != c_packetSize || counters.size() < product || product > 255) {
        PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING,
                   "WARNING: Feature hw-igfx-cstate cannot be collected: %zu counter offsets for %u C-states of %u IP "
                   "blocks, packet size %lu (4 expected)\n",
                   counters.size(), static_cast<unsigned>(cstates), static_cast<unsigned>(ips), packetSize);
        return 1;
    }
    auto message = std::make_unique<pwr::InputMsg>("GRAPHICS-STATE", static_cast<int32_t>(m_pluginId), 1, 0);
    message->addReadTrigger("BEGIN");
    message->addReadTrigger("END");
    message->addReadTrigger("POLL");
    message->setCPU("ANY");
    // The mask removes the low bits of the base before offsets are added: 0xFED04321 with mask
    // 0xFFFFF000 gives 0xFED04000, and offset 0x200 then reads 0xFED04200.
    const uint64_t masked = base & mask;
    auto addRead = [&](uint64_t offset) {
        auto op = std::make_unique<MMIOOperation>(masked + offset);
        op->setSize(static_cast<uint32_t>(packetSize));
        message->addOperation(op.release());
    };
    // The order of these reads is the layout of a record: counters, range word, then slice word.
    // Counters beyond the product are not read.
    for (unsigned i = 0; i < product; ++i) addRead(counters[i].offset);
    addRead(rangeOffset);
    // Without a slice offset there is no slice word, and each record is one word shorter.
    if (sliceOffset != 0) addRead(sliceOffset);
    msgs.push_back(message.release());
    return 0;
}

// Fills the members from the stored values, so those must be set before the call. Returns 1
// without CPU metadata, or when a model that needs the clock table lacks a value for it. An index
// outside the table still returns 0, since SetCzFrequency only logs it.
int GraphicsCstate::processMetadata_getSystemMetadata(const pwr::SystemMetadata& system) {
    uint32_t configValue = 0;
    uint8_t mapAt = 0;
    // The lists are read afresh: a second report set-up must not repeat names.
    m_gpuFreqMap.clear();
    m_ipNames.clear();
    m_cstateNames.clear();
    m_sliceBits.clear();
    for (const auto& entry : m_initValues) {
        // Named references, not a structured binding: the lambdas below capture the value.
        const std::string& key = entry.first;
        const std::string& value = entry.second;
        const auto number8 = [&value] { return static_cast<uint8_t>(pwr::extract_number_i(value)); };
        if (kit::contains(key, "HW-IGFX-CSTATE_GPUFREQ_CONFIGDB")) {
            configValue = static_cast<uint32_t>(pwr::extract_number_i(value));
        } else if (kit::contains(key, "GPUFREQ-MAP-ENTRY")) {
            // Entries carry no number of their own: their order among the settings is their index
            // in the table.
            m_gpuFreqMap.resize(static_cast<size_t>(mapAt) + 1);
            m_gpuFreqMap[mapAt++] = std::strtod(value.c_str(), nullptr);
        } else if (kit::contains(key, "HW-IGFX-CSTATE_GPUFREQ-BIT-MASK")) {
            m_gpuFreqMask = number8();
        } else if (kit::contains(key, "HW-IGFX-CSTATE_GPUFREQ-BIT-SHIFT")) {
            m_gpuFreqShift = number8();
        } else if (kit::contains(key, "HW-IGFX-CSTATE_RANGE-OFFSET-BIT")) {
            m_rangeOffsetBit = number8();
        } else if (kit::contains(key, "HW-IGFX-CSTATE_CSTATE-COUNTS")) {
            m_numCStates = number8();
        } else if (kit::contains(key, "HW-IGFX-CSTATE_IP-COUNTS")) {
            m_numIps = number8();
        } else if (kit::contains(key, "HW-IGFX-CSTATE_RC6-SCALING-FACTOR")) {
            m_rc6ScalingFactor = static_cast<float>(std::strtod(value.c_str(), nullptr));
        } else if (kit::contains(key, "HW-IGFX-CSTATE_IP-STRING-NAMES")) {
            appendNames(m_ipNames, value);
        } else if (kit::contains(key, "HW-IGFX-CSTATE_STRING-NAMES")) {
            appendNames(m_cstateNames, value);
        } else if (kit::contains(key, "HW-IGFX-CSTATE_SLICE-CONCURRENCY-MASK")) {
            m_sliceMask = pwr::extractNumber<unsigned int>(value, false);
        } else if (kit::contains(key, "HW-IGFX-CSTATE_SLICE-CONCURRENCY-BITS")) {
            pwr::Tokenizer tokens(value, ",");
            for (const std::string& token : tokens.get_all_tokens()) {
                m_sliceBits.push_back(pwr::extractNumber<unsigned int>(token, false));
            }
        }
    }
    if (m_numCStates != 0 && m_numIps != 0) m_numCounters = static_cast<uint8_t>(m_numCStates * m_numIps);
    const pwr::CPUMetadata* cpu = system.getCPUMetadata();
    // Checked only after the loop, so names and counts are stored even when this returns 1.
    if (cpu == nullptr) return 1;
    // Zero stands for "not received" in each of these values. The look-up runs on any model once
    // all of them are present.
    if (m_gpuFreqMask != 0 && m_gpuFreqShift != 0 && m_rangeOffsetBit != 0 && configValue != 0 &&
        !m_gpuFreqMap.empty()) {
        SetCzFrequency(configValue);
        return 0;
    }
    // Only these models need the clock table. On others its absence is no error and the call
    // returns 0.
    if (cpu->family == 6 && (cpu->model == igfx::c_modelPllMap || cpu->model == igfx::c_modelClockPort ||
                             cpu->model == igfx::c_modelDividerA || cpu->model == igfx::c_modelDividerB)) {
        PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING,
                   "WARNING: Required init values for collecting iGPU CSTATE data were not received\n");
        return 1;
    }
    return 0;
}

// Cuts the table index out of the register value. With 0x30, shift 4 and mask 7 the index is 3,
// the fourth entry. The remainder by 32 keeps the shift within the width of the value, as a larger
// one is undefined in C++.
void GraphicsCstate::SetCzFrequency(uint32_t configValue) {
    const uint32_t index = m_gpuFreqMask & (configValue >> (m_gpuFreqShift % 32));
    // The index may exceed the table, as 0x40 does with four entries (index 4). The clock then
    // keeps the value it had.
    if (index >= m_gpuFreqMap.size()) {
        PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING,
                   "WARNING: Clock frequency bits are invalid. Bit mask used = %u\n", index);
        return;
    }
    m_czFrequency = static_cast<float>(m_gpuFreqMap[index]);
}
