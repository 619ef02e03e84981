// Advanced architecture details: values read by the configuration's
// CPU-DETAILS INIT messages give the integrated-graphics id and state, the
// embedded-DRAM state and the telemetry base addresses handed to the driver.
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "controller/controller.h"
#include "controller/controller_log.h"
#include "data/conversions.h"
#include "environment/plugin_environment.h"
#include "managers/collector_manager.h"
#include "managers/platform_discovery_manager.h"
#include "operations/device_operations.h"
#include "operations/input_msg.h"
#include "system/system_metadata.h"
#include "utils/hx_config_file_parser.h"
#include "utils/processor.h"

using controller_detail::c_controllerLogTag;

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_FATAL;
using pwr::PW_LOG_WARNING;

namespace {

using Results = std::vector<std::pair<std::string, std::string>>;

// Runs the INIT messages of the configuration and turns their key and value pairs into the
// integrated-graphics, embedded-DRAM and telemetry settings. One Results vector gathers the pairs
// of all messages, and each helper then searches it by a word in the key, so no helper depends on
// which message produced a value. The CPU topology must be discovered before its address is
// published and the PCIe topology is built. A message that fails changes the return code but does
// not stop the remaining work.
constexpr const char* c_detailsTag = "CPU-DETAILS";
constexpr int c_anyCollectionType = 2;
constexpr const char* c_pciNameDatabases = "/usr/share/hwdata/pci.ids,/usr/share/misc/pci.ids";
constexpr uint64_t c_setTelemetryBarsRequest = 0x4008640E;
constexpr uint32_t c_noEdramValue = 0xFFFFFFFF;
// The encoding is inverted: 0 stands for present, so a cleared field does not mean that there is
// no embedded DRAM.
constexpr uint8_t c_edramPresent = 0;
constexpr uint8_t c_edramAbsent = 1;
constexpr uint8_t c_edramUndetermined = 2;
constexpr size_t c_telemetryBarsTextLimit = 1000;

bool contains(const std::string& key, const char* word) { return key.find(word) != std::string::npos; }

// The value of the first (or, `last`, the last) result whose key contains `word`.
template <typename T>
bool findValue(const Results& results, const char* word, bool last, T& out) {
    // When no key matches, out is left untouched, so the caller's initial value serves as the
    // default. With last set, the loop keeps going and later matches overwrite earlier ones.
    bool found = false;
    for (const auto& [key, value] : results) {
        if (contains(key, word)) {
            out = pwr::extractNumber<T>(value, false);
            found = true;
            if (!last) {
                break;
            }
        }
    }
    return found;
}

uint32_t graphicsId(const Results& results) {
    uint32_t value = 0;
    // The id is the upper half of the 32-bit value: 0x12345678 gives 0x1234. A missing key or a
    // value below 0x10000 gives 0, which graphicsEnabled takes as no graphics when it has no
    // usable register value.
    return findValue(results, "GT-ID", false, value) && value >= 0x10000 ? value >> 16 : 0;
}

bool graphicsEnabled(const Results& results, uint32_t id) {
    uint32_t read = 0;
    uint16_t bit = 0;
    const bool hasRead = findValue(results, "IGFX-ENABLE-CHECK-READ", true, read);
    findValue(results, "IGFX-ENABLE-CHECK-BIT-POSITION", true, bit);
    // A nonzero register value decides by the chosen bit: 0x10 with position 4 gives true, with
    // position 3 false. A missing position means bit 0, and the modulo keeps the shift inside 32
    // bits. Without a value, or with 0, the answer falls back on whether an id was found.
    if (hasRead && read != 0) {
        return ((read >> (bit % 32)) & 1u) != 0;
    }
    return id != 0;
}

uint8_t edramState(const Results& results, const pwr::CPUMetadata& cpu) {
    if (pwr::isNimbo(cpu.family, cpu.model, cpu.stepping)) {
        return c_edramUndetermined;
    }
    uint32_t capability = c_noEdramValue;
    // All ones is both the starting value and a reading that counts as no answer. It has to be
    // ruled out here, because its lowest bit is set and would otherwise be reported as present.
    if (!findValue(results, "EDRAM-CAP", false, capability) || capability == c_noEdramValue) {
        PW_LOG_TAG(c_controllerLogTag, PW_LOG_WARNING,
                   "WARNING: could not retrieve EDRAM-CAP parameters, assuming no EDRAM present!\n");
        return c_edramAbsent;
    }
    // Only bit 0 matters: a capability of 3 gives present, 2 gives absent.
    return (capability & 1u) != 0 ? c_edramPresent : c_edramAbsent;
}

// The MCHBAR, IPC1BAR and SSRAMBAR values as "%llu,%llu,%llu"; empty unless
// exactly three results name them and each of the three is among them.
std::string telemetryBars(const Results& results) {
    const char* const words[] = {"TELEM-MCHBAR", "TELEM-IPC1BAR", "TELEM-SSRAMBAR"};
    unsigned long long bars[3] = {0, 0, 0};
    bool seen[3] = {false, false, false};
    int count = 0;
    // The count covers matching results, not distinct names, so a repeated name pushes it to 4 and
    // the text stays empty. The seen flags catch the other case: MCHBAR twice and IPC1BAR once
    // also make 3, but leave SSRAMBAR unseen.
    for (const auto& [key, value] : results) {
        for (int i = 0; i < 3; ++i) {
            if (contains(key, words[i])) {
                bars[i] = pwr::extractNumber<unsigned long long>(value, false);
                seen[i] = true;
                ++count;
                break;
            }
        }
    }
    if (count != 3 || !seen[0] || !seen[1] || !seen[2]) {
        return std::string();
    }
    char text[c_telemetryBarsTextLimit + 1] = {};
    // Three 64-bit numbers of at most 20 digits and two commas need 62 characters, so the text
    // cannot be cut off by the buffer.
    std::snprintf(text, sizeof(text), "%llu,%llu,%llu", bars[0], bars[1], bars[2]);
    return text;
}

}  // namespace

// Returns 0 on success, -1 without a parser or when the platform has no such section, 1 without
// CPU metadata, and -2 when messages or the topology fail. The early returns leave the graphics
// and embedded-DRAM fields unset.
int Controller::retrieveAdvancedArchDetails_i(pwr::HXConfigFileParser* parser, pwr::SystemMetadata& system) {
    if (m_platformDiscoveryManager != nullptr) {
        m_platformDiscoveryManager->discoverAdvancedPlatformDetails(parser, system);
    }
    if (parser == nullptr || !parser->isPlatformPrefixSupported(system.platformName, c_detailsTag)) {
        return -1;
    }
    std::vector<pwr::InputMsg*> messages;
    if (parser->getMessagesFor(messages, system.platformName, c_detailsTag, {"INIT"}, c_anyCollectionType) != 0) {
        PW_LOG_TAG(c_controllerLogTag, PW_LOG_WARNING,
                   "WARNING: ERROR retrieving messages for advanced arch details from config file! Ensure you have "
                   "entries with the %s metric token!\n",
                   c_detailsTag);
        return -2;
    }
    Results results;
    int answer = 0;
    for (pwr::InputMsg* message : messages) {
        if (message == nullptr) {
            break;
        }
        if (message->execute(results) != 0) {
            PW_LOGS(PW_LOG_WARNING) << "ERROR retrieving init values from message " << message->getName()
                                    << " for advanced arch detail retrieval!" << std::endl;
            // The failure is remembered, not returned at once: the values of the other messages
            // are still applied to the system, and the caller gets -2 at the end.
            answer = -2;
        }
    }
    pwr::CPUMetadata* cpu = system.getCPUMetadata();
    if (cpu == nullptr) {
        PW_LOG_TAG(c_controllerLogTag, PW_LOG_ERROR, "ERROR: Couldn't obtain CPU Metadata!\n");
        return 1;
    }
    if (m_platformDiscoveryManager == nullptr || m_platformDiscoveryManager->discoverTopology(system) != 0) {
        PW_LOG(PW_LOG_FATAL, "FATAL: couldn't retrieve CPU topology!\n");
        return -2;
    }
    if (g_pluginEnvironment != nullptr) {
        // This is a pointer into the CPU metadata, not a copy, so it is valid only while that
        // metadata lives.
        g_pluginEnvironment->cpuTopology = &cpu->getCPUTopology();
    }
    system.buildPCIeTopology(c_pciNameDatabases);

    system.igfxId = graphicsId(results);
    // The id must be stored first, since it is the fallback for deciding whether graphics is
    // enabled.
    system.igfxCapable = graphicsEnabled(results, system.igfxId) ? 1 : 0;
    system.edramState = edramState(results, *cpu);
    const std::string bars = telemetryBars(results);
    if (!bars.empty()) {
        hx_driver_version_info version{};
        // Version 2.10 is the lowest accepted: 2.9 is refused and 3.0 passes, which is why the
        // minor number counts only when the major one is 2.
        if (getDriverVersion(version, system) != 0 || version.major < 2 || (version.major == 2 && version.minor < 10)) {
            PW_LOG_TAG(c_controllerLogTag, PW_LOG_WARNING,
                       "WARNING: Either driver not present or driver does not support setting TELEM BARS\n");
        } else {
            pwr::InputMsg message("IMMEDIATE");
            auto operation = std::make_unique<IOCTLOperation>(c_setTelemetryBarsRequest, "W");
            operation->set("INPUT_PARAM", bars);
            // After release() the unique_ptr no longer deletes the operation, so from here on only
            // the message holds it.
            message.addOperation(operation.release());
            // A failed write is logged but leaves the return code as it was.
            if (m_collectorManager == nullptr || m_collectorManager->doImmediateWrite(&message, system) != 0) {
                PW_LOG(PW_LOG_FATAL,
                       "WARNING: Failed to copy telem bar config to driver. Telemetry data collection will not work "
                       "properly.\n");
            }
        }
    }
    return answer;
}
