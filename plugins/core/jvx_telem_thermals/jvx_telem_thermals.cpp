/*
 * Turns telemetry samples of GPU temperature counters into data points, one for each counter that
 * can be read and placed. processMetadata() learns which counters a payload holds and where each
 * one lives, initReports() makes the metric, process() decodes each payload word and hands it to
 * that metric, and finalizeReports() closes it. The counter names, their endpoints and the payload
 * words are matched purely by position, so the three must have the same length. Entities and their
 * elements are made when an endpoint first delivers a reading, and they outlive the metric, which
 * is replaced on a later pass.
 */
#include "jvx_telem_thermals/jvx_telem_thermals.h"

#include <algorithm>

#include "aggr_telem/aggr_telem_counter_support.h"
#include "aggr_telem/aggr_telem_delta_instance.h"
#include "base/log.h"
#include "data/description.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "kit/payload.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_WARNING;

const char* const c_jvxTelemThermalsTag = "jvx-telem-thermals";

namespace {

// Has to stay above the feature table: objects in one source file are initialized in order of
// definition, and each row copies this vector.
const std::vector<std::string> c_groups = {"dgfx", "dgfx-temp", "temp"};

}  // namespace

// The map key is the metric id that the row's instance receives. The last string is the device
// name, which processMetadata() uses when it reads the counters' ENTITY attributes.
const std::map<uint32_t, JvxThermalsFeatureInfo> c_jvxThermalsFeatureInfo = {
    {0,
     {"dgfx-pkg-temp", "Discrete Graphics package temperature statistics", "Discrete Graphics Package Temperatures",
      "PMT-DGFX-PKG-TEMP", c_groups, "GPU"}},
    {1,
     {"dgfx-tile-temp", "Discrete Graphics tile temperature statistics", "Discrete Graphics Tile Temperatures",
      "PMT-DGFX-TILE-TEMP", c_groups, "GPU"}},
    {2,
     {"dgfx-hbm-temp", "Discrete Graphics High Bandwidth Memory temperature statistics",
      "Discrete Graphics High Bandwidth Memory Temperatures", "PMT-DGFX-HBM-TEMP", c_groups, "GPU"}},
    {3,
     {"dgfx-gt-temp", "Discrete Graphics GT temperature statistics", "Discrete Graphics GT Temperatures",
      "PMT-DGFX-GT-TEMP", c_groups, "GPU"}},
};

JvxTelemThermalsInstance::JvxTelemThermalsInstance(uint32_t pluginId, uint32_t metricId, const std::string& name,
                                                   const std::string& title, const std::string& key,
                                                   const std::string& device)
    : m_pluginId(pluginId), m_metricId(metricId), m_name(name), m_title(title), m_key(key), m_device(device) {}

JvxTelemThermalsInstance::~JvxTelemThermalsInstance() = default;

// Contributes metadata only, by adding the collection's key/value settings under this instance's
// plug-in and metric ids. It requests no input messages.
int JvxTelemThermalsInstance::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                                   const MetricPlugin::KeyValues& initValues,
                                                   const pwr::SystemMetadata&, const FeatureMetadata&) {
    appendInitValues(metadata, m_pluginId, m_metricId, initValues);
    return 0;
}

// Accepts metric metadata without looking at it, since the layout comes from message metadata
// alone. Null or another type is refused with 1.
int JvxTelemThermalsInstance::processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) {
    const char* tag = m_name.c_str();
    if (metadata != nullptr && metadata->getType() == pwr::METADATA_METRIC) return 0;
    if (metadata == nullptr || metadata->getType() != pwr::METADATA_MSG) {
        PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: Unexpected type of metadata. Expecting MSG or METRIC metadata\n");
        return 1;
    }
    // Fills the endpoint list, the counter names and the counter map together; process() later
    // indexes the first two with the same i.
    if (jvx::readSampleMetadata(m_name, m_device, system, metadata,
                                "WARNING: Unable to retrieve endpoint information for counters\n", m_endpoints,
                                m_counterNames, m_counters) != 0) {
        return 1;
    }
    // The entity is empty when ENTITY is missing, names just the device ("GPU") or names another
    // device ("CPU/x"). Such a counter has no name to report under, so one of them refuses the
    // whole message.
    for (const std::string& name : m_counterNames) {
        if (m_counters.at(name).entity.empty()) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: %s declares no ENTITY=%s/<name>\n", name.c_str(),
                       m_device.c_str());
            // Emptying the names makes the refusal last: process() answers 1 to every sample while
            // the list is empty.
            m_counterNames.clear();
            return 1;
        }
    }
    return 0;
}

// Every collection reports into a metric of its own.
int JvxTelemThermalsInstance::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    // A metric left from an earlier pass means its flags, resets and left-out endpoints are stale
    // too. Forgetting the left-out endpoints lets the new pass warn about them again. The elements
    // and endpoint entities are kept for reuse.
    if (m_metric != nullptr) {
        m_producedData = false;
        m_resets.clear();
        m_leftOut.clear();
        m_metric.reset();
    }
    m_metric = aggr_telem::makeMetric(m_name, m_title, pwr::Metric::SampledValue, "PMT-VALUE", m_key, system,
                                      pwr::Quantity::temperature());
    // A metric that could not be made is not an error at this point; process() answers 1 once it
    // has a value to store.
    if (m_metric == nullptr) return 0;
    m_metric->setDescriptorGroupInfo(pwr::FieldDescription("Component Name", ""));
    m_metric->setEntityGroupInfo(pwr::FieldDescription("", ""));
    return 0;
}

// Only notes the reset. process() later compares the noted resets with each sample's timestamp and
// endpoint.
uint8_t JvxTelemThermalsInstance::pmtDevReset(uint32_t endpointId, uint64_t tsc, const pwr::SystemMetadata&) {
    m_resets.recordDevReset(endpointId, tsc);
    return 0;
}

// Places one endpoint in the entity tree and prepares its elements. On failure it records the
// endpoint as left out and adds no entry to m_elements, so an entry there means that set-up
// succeeded.
int JvxTelemThermalsInstance::initDescriptors_i(uint32_t guid, uint16_t endpointId, uint16_t pciAddress) {
    pwr::EntityHandle* parent = m_topology.getEndpointEntity(guid, endpointId, pciAddress);
    if (parent == nullptr) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: Unknown PMT type\n");
        m_leftOut.leaveOut(m_name, endpointId, guid);
        return 1;
    }
    m_endpointEntities[endpointId] = parent;
    auto& elements = m_elements[endpointId];
    // Goes through the counters of all endpoints, not just this one's. With HBM0 on endpoint 1 and
    // HBM1 on endpoint 4, both endpoints get both elements, but only those given to setData() are
    // reported.
    for (const std::string& name : m_counterNames) {
        const std::string& entityName = m_counters.at(name).entity;
        pwr::EntityHandle* entity = pwr::EntityHandle::create(entityName, parent);
        elements[entityName] = std::make_unique<pwr::DataElement>(entity, nullptr);
    }
    return 0;
}

// The element of a counter entity; one that the endpoint's set-up did not make (the counters
// changed since) is made below the endpoint's entity.
pwr::DataElement* JvxTelemThermalsInstance::element_i(uint16_t endpointId, const std::string& entityName) {
    // operator[] inserts a null pointer for an unknown name, which the next test turns into a new
    // element.
    auto& element = m_elements[endpointId][entityName];
    if (element == nullptr) {
        // at() throws for an endpoint that was never set up, so initDescriptors_i() must have
        // succeeded for it first.
        element = std::make_unique<pwr::DataElement>(
            pwr::EntityHandle::create(entityName, m_endpointEntities.at(endpointId)), nullptr);
    }
    return element.get();
}

// Returns 0 for no message and 1 for a message it refuses or cannot store completely. Skipped and
// left-out readings do not count as failures.
int JvxTelemThermalsInstance::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) {
    if (msg == nullptr) return 0;
    if (msg->payloadLength == 0 || m_counterNames.empty()) return 1;
    const char* tag = m_name.c_str();
    // Each counter takes one 64-bit word, and the division drops a partial word: 20 bytes give a
    // count of 2.
    const size_t count = msg->payloadLength / 8;
    if (count != m_counterNames.size() || count != m_endpoints.size()) {
        PW_LOG_TAG(tag, PW_LOG_WARNING,
                   "WARNING: Number of counters in payload does not line up with the number of expected counters!\n");
        return 1;
    }
    int result = 0;
    for (size_t i = 0; i < count; ++i) {
        const jvx::Counter& counter = m_counters.at(m_counterNames[i]);
        const _hx_aggregator_info& endpoint = *m_endpoints[i];
        // Tested before m_producedData is set, so a sample lost to a device reset does not count
        // as a reading.
        if (m_resets.isDevResetEndpoint(msg->tsc, endpoint.endpointId)) {
            PW_LOG_TAG(tag, PW_LOG_WARNING,
                       "WARNING: %s sample skipped as device is in too deep of a sleep state to read sample.\n", tag);
            continue;
        }
        // A read counter counts as a value, also where its endpoint cannot be placed.
        m_producedData = true;
        // An endpoint that cannot be placed was told once; the other endpoints' counters go on.
        if (m_leftOut.contains(endpoint.endpointId)) continue;
        // Cuts the counter's bits out of its word: bits 23:16 of 0xAB2D0000 give 0x2D, which is
        // 45.
        const uint64_t raw = pwr::extractBitRangeValue(kit::payloadWord(*msg, i), counter.msb, counter.lsb);
        // Without a declared format the field is a plain unsigned integer of its own width, so 8
        // bits are read as U8.0.
        const pwr::hx_qformat format =
            counter.hasDataFormat ? counter.dataFormat
                                  : pwr::hx_qformat{'U', static_cast<uint8_t>(counter.width()), 0};
        // The factor passes through single precision on purpose: 0.1 becomes 0.10000000149, so a
        // raw 100000000 yields about 10000000.149. Presence is tested by flag, not by value, so a
        // declared factor of 0 gives 0.
        const double scale = counter.hasScaleFactor ? static_cast<double>(static_cast<float>(counter.scaleFactor)) : 1.0;
        const double value = pwr::convertToFloatPoint(raw, format) * scale;
        // An endpoint is set up at its first usable reading. If it cannot be placed, only its own
        // counters are skipped and the loop continues.
        if (m_elements.find(endpoint.endpointId) == m_elements.end() &&
            initDescriptors_i(endpoint.guid, endpoint.endpointId, endpoint.pciLocation) != 0) {
            PW_LOG_TAG(tag, PW_LOG_WARNING, "WARNING: PMT Value metric plugin failed to initialize descriptors\n");
            if (m_leftOut.contains(endpoint.endpointId)) continue;
            return 1;
        }
        const std::string at = std::to_string(msg->tsc);
        pwr::DataElement& element = *element_i(endpoint.endpointId, counter.entity);
        // A failed setValue() is remembered in the result but does not stop the loop, whereas a
        // failed setData() below ends the message and drops its remaining counters.
        if (element.setValue(value) != 0) {
            PW_LOG_TAG(tag, PW_LOG_WARNING,
                       "WARNING: PMT Value metric plugin couldn't set value for Value Data Element at TSC %s!\n",
                       at.c_str());
            result = 1;
        }
        if (m_metric == nullptr || m_metric->setData(msg->tsc, element, 0) != 0) {
            PW_LOG_TAG(tag, PW_LOG_WARNING,
                       "WARNING: PMT Value metric plugin couldn't set data for Summary Container at TSC %s!\n",
                       at.c_str());
            return 1;
        }
    }
    return result;
}

// Separates two kinds of empty result. With no reading at all it reports too few samples; with
// readings but an empty metric, as when the only endpoint was left out, it warns and returns 0.
int JvxTelemThermalsInstance::finalizeReports() {
    if (!m_producedData) return reportNotEnoughSamples(m_name);
    if (m_metric != nullptr && !m_metric->isEmpty()) {
        if (m_metric->finalize() == 0) return 0;
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                   "WARNING: PMT Value metric plugin could not finalize the Value Container\n");
        return 1;
    }
    PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
               "WARNING: finalizeReport() called for non-existent/empty metric container\n");
    return 0;
}

namespace {

// Converts the public table into the frame's row type once, on first call. The static keeps the
// returned reference valid afterwards.
const AggrTelemFeatureTable& frameRows() {
    static const AggrTelemFeatureTable rows = [] {
        AggrTelemFeatureTable out;
        for (const auto& [id, r] : c_jvxThermalsFeatureInfo) {
            out[id] = AggrTelemFeatureRow{r.name, r.description, r.title, r.key, r.groups, false, "", {}, r.device};
        }
        return out;
    }();
    return rows;
}

}  // namespace

// Engine resets stop at the plug-in, while device resets still reach pmtDevReset(). The instance's
// initReports() and pmtDevReset() return 0 on every path.
AggrTelemFramePolicy jvxThermalsFramePolicy() {
    AggrTelemFramePolicy policy{"129b2525-592e-4e4e-98fc-f06d4b9564bd", c_jvxTelemThermalsTag, "JvxTelemThermals"};
    policy.refusal = AggrTelemFramePolicy::Refusal::Kept;
    policy.initReports = AggrTelemFramePolicy::Fold::Zero;
    policy.forwardResets = false;
    policy.deviceResets = AggrTelemFramePolicy::Fold::Zero;
    policy.logMetadataWithoutRow = false;
    return policy;
}

// The frame calls the lambda to build an instance from a row; the table's key arrives there as
// metricKey.
JvxTelemThermals::JvxTelemThermals()
    : AggrTelemFrame(jvxThermalsFramePolicy(), frameRows(),
                     [](uint32_t pluginId, uint32_t metricId, const AggrTelemFeatureRow& r) {
                         return std::make_unique<JvxTelemThermalsInstance>(pluginId, metricId, r.name, r.title,
                                                                           r.metricKey, r.device);
                     }) {}
