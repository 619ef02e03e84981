/*
 * Offers the C-state and P-state features of the integrated GPU and passes each call on to the
 * computation it concerns, chosen by feature name at set-up and by metric id afterwards. A
 * computation comes into being on first need, or anew when its feature is set up. Its reports are
 * made with its first sample, not in initReports, which just keeps the stream that finalizeReports
 * insists on. A ready flag for each computation records that its reports exist, so code that
 * replaces a computation or starts another read must clear the flag.
 */
#include "graphics_states/graphics_state.h"

#include "base/log.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "graphics_states/graphics_log.h"
#include "plugins/metric_plugin_capability.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "utils/plugin_requirements.h"

using pwr::PW_LOG_FATAL;
using pwr::PW_LOG_WARNING;

const char* const c_igfxStatesString = "hw-igfx-state";

// Sends the text to the log and, when a plug-in environment exists, also to its queue of messages;
// without one the log line is the sole trace.
void igfx::noticeUnavailable(const char* text) {
    pwr::logFormat(pwr::logTarget(PW_LOG_WARNING), PW_LOG_FATAL, "%s\n", text);
    if (g_pluginEnvironment != nullptr) g_pluginEnvironment->queuedTextMessages.push_back(text);
}

namespace {

// These ids are registered with the capabilities and compared with the metric id of incoming
// samples and metadata, so both uses must stay in step.
constexpr uint8_t c_cstateMetric = 1;
constexpr uint8_t c_pstateMetric = 0;

// Builds what both features share: the common groups and the integrated-GPU requirement. The
// constructor adds one more group to the result and hands the raw pointer to addCapability.
pwr::MetricPluginCapability* capability(const char* name, const char* description, const char* key, uint8_t metricId,
                                        const char* group, bool metricEnabled) {
    auto* cap = new pwr::MetricPluginCapability(name, description, key, metricId, group);
    for (const char* more : {"gfx-hw", "igfx", "gfx", "sys"}) cap->groupNames().insert(more);
    auto requirement = std::make_shared<pwr::PluginRequirementGroup>(true);
    requirement->addPluginRequirement(std::make_shared<pwr::IGFXPresentPluginRequirement>(false));
    if (metricEnabled) requirement->addPluginRequirement(std::make_shared<pwr::MetricEnabledRequirement>());
    cap->addRequirement(requirement);
    return cap;
}

}  // namespace

GraphicsState::GraphicsState() : MetricPlugin("d7d3be49-62c8-4f43-bf23-f14b1f099585") {
    auto* cstate = capability("hw-igfx-cstate", "Integrated Graphics C-state (RCx) residency", "HW-IGFX-CSTATE",
                              c_cstateMetric, "gfx-cstate", true);
    cstate->groupNames().insert("hw-gfx-cstate");
    addCapability(cstate);
    auto* pstate = capability("hw-igfx-pstate", "Integrated Graphics P-state residency", "HW-IGFX-PSTATE",
                              c_pstateMetric, "gfx-pstate", false);
    pstate->groupNames().insert("hw-gfx-pstate");
    addCapability(pstate);
}

GraphicsState::~GraphicsState() {
    m_pstate.reset();
    m_cstate.reset();
}

GraphicsCstate& GraphicsState::cstate_i() {
    // The id is read at the moment of creation, so the plug-in must have its id before the first
    // metadata or sample arrives.
    if (!m_cstate) m_cstate = std::make_unique<GraphicsCstate>(static_cast<uint32_t>(getId()));
    return *m_cstate;
}

GraphicsPstate& GraphicsState::pstate_i() {
    if (!m_pstate) m_pstate = std::make_unique<GraphicsPstate>(getId());
    return *m_pstate;
}

// Hands the result back unchanged, so a caller can log and return in one statement.
int GraphicsState::reportError_i(int line, const char* function, int result) const {
    PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING, "WARNING: Encountered error at line %d in function %s\n", line,
               function);
    return result;
}

uint8_t GraphicsState::reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata&) {
    // Nothing is reset yet: the reason waits until process asks for it with a sample's timestamp,
    // as a reset may be announced ahead of earlier samples.
    m_pendingReset.record(reason, tsc);
    return 0;
}

int GraphicsState::initReports(WriterStream* stream, const pwr::SystemMetadata&) {
    m_writerStream = stream;
    return 0;
}

void GraphicsState::beginResultRead() {
    // The computations stay, with the init values they were given; clearing the flags makes
    // process call initReports on them again, with an entity fetched anew.
    m_cstateReportsReady = false;
    m_pstateReportsReady = false;
    m_igpuEntity = nullptr;
    m_pendingReset.clear();
}

int GraphicsState::initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                                        const KeyValues& initValues, const pwr::SystemMetadata& system,
                                        const FeatureMetadata& feature) {
    // A feature name that matches neither branch leaves this at 0, which counts as success with
    // nothing created.
    int result = 0;
    // A new computation has not made its reports yet.
    if (feature.featureName == "hw-igfx-cstate") {
        m_cstate = std::make_unique<GraphicsCstate>(static_cast<uint32_t>(getId()));
        m_cstateReportsReady = false;
        result = m_cstate->initializeCollection(msgs, metadata, initValues, system, feature);
    } else if (feature.featureName == "hw-igfx-pstate") {
        m_pstate = std::make_unique<GraphicsPstate>(getId());
        m_pstateReportsReady = false;
        result = m_pstate->initializeCollection(msgs, metadata, initValues, system, feature);
    }
    return result != 0 ? reportError_i(__LINE__, __PRETTY_FUNCTION__, result) : 0;
}

int GraphicsState::processMetadata(const pwr::SystemMetadata&, const pwr::Metadata* metadata) {
    if (metadata == nullptr) return 0;
    if (metadata->getType() == pwr::METADATA_MSG) {
        const auto* message = dynamic_cast<const pwr::MsgMetadata*>(metadata);
        if (message == nullptr) {
            PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING, "WARNING: Unable to retrieve metadata\n");
            return 1;
        }
        if (message->getMetricID() != c_pstateMetric) return 0;
        GraphicsPstate& pstate = pstate_i();
        if (message->getMsgName() == "TRACED-GFX-PSTATE") pstate.setTracedMsgId(static_cast<int>(message->getMsgID()));
        return 0;
    }
    if (metadata->getType() == pwr::METADATA_METRIC) {
        const auto* metric = dynamic_cast<const pwr::MetricMetadata*>(metadata);
        if (metric == nullptr) {
            PW_LOG_TAG(c_igfxStatesString, PW_LOG_WARNING, "WARNING: Unable to retrieve metadata\n");
            return 1;
        }
        if (metric->getMetricID() == c_cstateMetric) {
            cstate_i().setInitValues(metric->getValues());
        } else {
            // Any metric id other than 1 lands here, so a record of metric 7 also goes to the
            // P-state computation.
            pstate_i().setInitValues(metric->getValues());
        }
    }
    return 0;
}

int GraphicsState::process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) {
    if (msg == nullptr) return 0;
    if (m_igpuEntity == nullptr) m_igpuEntity = pwr::EntityHandle::create("iGPU", pwr::EntityHandle::getSystemHandle());
    // Taken once for each sample, before the metric id is looked at, and passed on to the
    // computation that handles this sample.
    const auto why = static_cast<ResetReason>(m_pendingReset.take(msg->tsc));
    if (msg->metricId == c_cstateMetric) {
        GraphicsCstate& cstate = cstate_i();
        if (!m_cstateReportsReady) {
            const int result = cstate.initReports(system, m_igpuEntity);
            if (result != 0) return reportError_i(__LINE__, __PRETTY_FUNCTION__, result);
            // Set after success alone: a failed initReports costs this sample and is tried again
            // with the next one.
            m_cstateReportsReady = true;
        }
        const int result = cstate.process(system, msg, why);
        return result != 0 ? reportError_i(__LINE__, __PRETTY_FUNCTION__, result) : 0;
    }
    if (msg->metricId == c_pstateMetric) {
        GraphicsPstate& pstate = pstate_i();
        if (!m_pstateReportsReady) {
            const int result = pstate.initReports(system, m_igpuEntity);
            if (result != 0) return reportError_i(__LINE__, __PRETTY_FUNCTION__, result);
            m_pstateReportsReady = true;
        }
        const int result = pstate.process(system, msg, why);
        return result != 0 ? reportError_i(__LINE__, __PRETTY_FUNCTION__, result) : 0;
    }
    return 1;
}

int GraphicsState::finalizeReports() {
    // initReports accepts a null stream and process does not look at it, so the lack is caught
    // here.
    if (m_writerStream == nullptr) {
        pwr::logText(pwr::logTarget(pwr::PW_LOG_ERROR), PW_LOG_FATAL, "FATAL: Summary stream must be provided\n");
        return 1;
    }
    // A computation that was never created has nothing to finalise and is passed over.
    if (m_pstate) {
        const int result = m_pstate->finalizeReports();
        if (result != 0) return reportError_i(__LINE__, __PRETTY_FUNCTION__, result);
    }
    if (m_cstate) {
        const int result = m_cstate->finalizeReports();
        if (result != 0) return reportError_i(__LINE__, __PRETTY_FUNCTION__, result);
    }
    return 0;
}
