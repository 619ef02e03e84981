/*
 * Offers three telemetry features and turns their configuration messages into components keyed by
 * message id. A collection request is first accepted or refused, depending on the EDRAM state and
 * on the other words of the command line. Message metadata then creates the components, the report
 * set-up initialises them, and a driver message goes to the component of its id together with the
 * reset reason taken for its time stamp. Metadata has to come before the report set-up, because
 * only components present at that moment are initialised.
 */
#include "flexible_telemetry/flexible_telemetry.h"

#include "base/log.h"
#include "environment/plugin_environment.h"
#include "messages/metric.h"
#include "plugins/metric_plugin_capability.h"
#include "system/message_metadata.h"
#include "system/system_metadata.h"
#include "utils/tokenizer.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_FATAL;
using pwr::PW_LOG_WARNING;

namespace {

// The exclusion line has one chance per process: the first refusal, printed or not.
bool s_exclusionReported = false;

}  // namespace

// The exclusion set is wider than the features offered: sys and cpu-pkgc-dbg have no capability
// here, yet either word on the command line refuses a collection.
FlexibleTelemetry::FlexibleTelemetry()
    : MetricPlugin("d8131092-0176-4746-9faf-de53e56fc88e"),
      m_exclusiveFeatures{"comp-max-temp", "cpu-pkgc-dbg", "edram-state", "sys", "vr-pwr-state"} {
    const char* const features[][3] = {
        {"edram-state", "EDRAM active residency and max-temperature statistics", "EDRAM-STATE"},
        {"comp-max-temp", "System components' max temperature statistics", "COMP-MAX-TEMP"},
        {"vr-pwr-state", "Voltage Regulator Power State Residency", "VR-PWR-STATE"},
    };
    for (const auto& f : features) addCapability(new pwr::MetricPluginCapability(f[0], f[1], f[2], 0));
}

FlexibleTelemetry::~FlexibleTelemetry() = default;

// A reset touches no component here; it waits in m_pendingReset until process() takes it with the
// time stamp of a message.
uint8_t FlexibleTelemetry::reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata&) {
    m_pendingReset.record(reason, tsc);
    return 0;
}

bool FlexibleTelemetry::isMutuallyExclusive(const std::string& feature, const std::vector<std::string>& features) const {
    for (const std::string& word : features) {
        // For edram-state, the words "-f edram-state vr-pwr-state" fail at the third one; "-f" is
        // not in the set, and a repeated edram-state is skipped.
        if (word != feature && m_exclusiveFeatures.count(word) != 0) return false;
    }
    return true;
}

int FlexibleTelemetry::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>&,
                                            const KeyValues&, const pwr::SystemMetadata& system,
                                            const FeatureMetadata& feature) {
    // Tested before the exclusion, so a refusal for missing EDRAM leaves the once-per-process line
    // unused.
    if (feature.featureName == "edram-state" && system.edramState != 0) {
        const char* const text = "WARNING: EDRAM is not present on this system";
        pwr::logFormat(pwr::logTarget(PW_LOG_WARNING), PW_LOG_FATAL, "%s\n", text);
        if (g_pluginEnvironment != nullptr) g_pluginEnvironment->queuedTextMessages.push_back(text);
        return 1;
    }
    if (isMutuallyExclusive(feature.featureName, system.commandLine)) return 0;
    if (!s_exclusionReported) {
        s_exclusionReported = true;
        if (g_pluginEnvironment != nullptr && g_pluginEnvironment->debugLevel > 0) {
            pwr::logText(pwr::logTarget(PW_LOG_ERROR), PW_LOG_ERROR,
                         "Unable to collect vr-pwr-state, edram-state, comp-max-temp, or cpu-pkgc-dbg together due to "
                         "HW limitation.\n");
        }
    }
    return 1;
}

void FlexibleTelemetry::rearmExclusionLine() { s_exclusionReported = false; }

void FlexibleTelemetry::flexTelemFactory(int msgId, const std::vector<std::string>& counterNames) {
    // Integer division truncates towards zero, so without this check ids -19 to -1 would land in
    // case 0 and become residency components.
    if (msgId < 0) return;
    std::unique_ptr<FlexTelem> component;
    switch (msgId / 20) {
        case 0:
            component = std::make_unique<ResidencyFlexTelem>(counterNames);
            break;
        case 1:
            component = std::make_unique<ThermalFlexTelem>(counterNames);
            break;
        case 2:
            component = std::make_unique<VRPSFlexTelem>(counterNames);
            break;
        default:
            return;
    }
    // A second message with the same id replaces the earlier component, along with its baseline
    // and metric.
    m_components[static_cast<uint32_t>(msgId)] = std::move(component);
}

int FlexibleTelemetry::processMetadata(const pwr::SystemMetadata&, const pwr::Metadata* metadata) {
    if (metadata == nullptr) return 1;
    if (metadata->getType() != pwr::METADATA_MSG) return 0;
    const auto* message = dynamic_cast<const pwr::MsgMetadata*>(metadata);
    if (message == nullptr) {
        PW_LOG(PW_LOG_WARNING, "WARNING: Unable to retrieve msgMetadata\n");
        return 1;
    }
    std::vector<std::string> names;
    for (const auto& operation : message->getOperations()) {
        pwr::Tokenizer tokens(operation->getName(), "_");
        // FT_EDRAM-EC0-RESIDENCY_MMIO yields EDRAM-EC0-RESIDENCY; a name that does not split into
        // exactly three tokens, such as FT_TWO, adds no counter.
        if (tokens.get_num_tokens() == 3) names.push_back(tokens.get_all_tokens()[1]);
    }
    flexTelemFactory(static_cast<int>(message->getMsgID()), names);
    return 0;
}

int FlexibleTelemetry::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    for (auto& [id, component] : m_components) component->initialize(system);
    return 0;
}

int FlexibleTelemetry::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) {
    if (msg == nullptr) return 0;
    const uint8_t reason = m_pendingReset.take(msg->tsc);
    const auto at = m_components.find(msg->msgId);
    // A message without a component is skipped and still counts as success.
    if (at == m_components.end()) return 0;
    at->second->processMessage(msg->tsc, msg, static_cast<ResetReason>(reason));
    return 0;
}

int FlexibleTelemetry::finalizeReports() {
    for (auto& [id, component] : m_components) component->finalizeReport();
    return 0;
}

const FlexTelem* FlexibleTelemetry::component(uint32_t msgId) const {
    const auto at = m_components.find(msgId);
    return at != m_components.end() ? at->second.get() : nullptr;
}
