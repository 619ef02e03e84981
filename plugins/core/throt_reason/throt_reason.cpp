/*
 * Turns 64-bit throttling status words into one data point per named reason, for three domains:
 * CPU cores, integrated graphics and ring. At collection, the reason-map pairs are stored as
 * metric metadata; on reading, processMetadata turns them back into a bit-to-name map per domain.
 * initReports then builds two metrics for each domain that has names, a full one and a filtered
 * one holding only active reasons, and process splits each record's status over them. The domain
 * number ties it all together: it indexes every table and serves as metric id in metadata and
 * records. Metadata therefore has to arrive before initReports, and initReports before the first
 * record.
 */
#include "throt_reason/throt_reason.h"

#include <array>
#include <map>
#include <utility>

#include "base/log.h"
#include "data/conversions.h"
#include "data/data_descriptor.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "kit/instance_check.h"
#include "kit/metric_factory.h"
#include "kit/pending_reset.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "plugins/hx_driver_msg.h"
#include "plugins/metric_plugin_capability.h"
#include "system/keyvalue_metadata.h"
#include "system/system_metadata.h"
#include "utils/plugin_requirements.h"
#include "utils/text_utils.h"

using pwr::PW_LOG_WARNING;

namespace {

// Indexed by domain number, as are the switches below and c_features. The three tables must keep
// the same order, because stored metadata and driver records carry this index as their metric id.
const std::array<std::string, ThrotReason::c_domains> s_throtReasonPrefix = {"CPU", "Integrated GPU", "Ring"};
const std::array<std::string, ThrotReason::c_domains> s_throtReasonMetricSwitch = {"ia-throt-rsn", "igfx-throt-rsn",
                                                                                  "ring-throt-rsn"};

// Shared by all instances in the process, so malformed records are reported once however many
// plug-ins or reads meet them.
bool s_badRecordWarned = false;

struct FeatureRow {
    const char* name;
    const char* description;
    const char* key;
    std::vector<const char*> groups;
};

// A row's position becomes the id of its capability, so moving a row changes which domain a
// feature stands for.
const std::array<FeatureRow, ThrotReason::c_domains> c_features = {{
    {"ia-throt-rsn", "CPU Core performance throttling reasons", "IA-THROT", {"cpu-pstate", "cpu-hw", "cpu", "sys"}},
    {"igfx-throt-rsn", "Integrated Graphics performance throttling reasons", "GT-THROT",
     {"gfx-pstate", "gfx-hw", "igfx", "gfx", "sys"}},
    {"ring-throt-rsn", "Ring performance throttling reasons", "RING-THROT", {"sa-pstate", "ring", "sys"}},
}};

}  // namespace

// Holds the names, entities and metrics of one plug-in. ThrotReason creates it on first need, and
// its plug-in id is fixed from then on.
class ThrotReason::Impl {
public:
    explicit Impl(int pluginId) : m_pluginId(pluginId) {}

    int initializeCollection(std::vector<pwr::Metadata*>& metadata, const KeyValues& pairs,
                             const pwr::SystemMetadata& system, const FeatureMetadata& feature);
    int processMetadata(const pwr::Metadata* metadata);
    int initReports(const pwr::SystemMetadata& system);
    int process(const hx_driver_msg* msg);
    int finalizeReports();
    // Only notes the reset; process asks for it with the time stamp of each record.
    void reset(ResetReason reason, uint64_t tsc) { m_pendingReset.record(reason, tsc); }
    // Metadata is delivered again for each read, so old names are dropped; a bit named only in the
    // earlier result would otherwise still be reported. Metrics stay until initReports replaces
    // them.
    void beginResultRead() {
        for (auto& names : m_reasonNames) names.clear();
    }

    std::array<std::unique_ptr<pwr::Metric>, c_domains> m_reasonMetrics;
    std::array<std::unique_ptr<pwr::Metric>, c_domains> m_filteredMetrics;

private:
    int buildDomain_i(int domain, const pwr::SystemMetadata& system);
    int publish_i(pwr::Metric& metric, pwr::DataElement& element, uint64_t tsc, uint64_t duration);

    // Runs parallel to m_reasonNames: entry k belongs to the k-th name in ascending bit order.
    // Changing the names without rebuilding this list breaks the pairing that process relies on.
    std::array<std::vector<const pwr::EntityHandle*>, c_domains> m_reasonEntities;
    // One element per domain, reused for every point to avoid an allocation per reason and record.
    std::array<std::unique_ptr<pwr::DataElement>, c_domains> m_sampleElements;
    int m_pluginId;
    std::array<std::map<int, std::string>, c_domains> m_reasonNames;
    kit::PendingReset m_pendingReset;
    // Key 0 is the inactive state and key 1 the active one, shared by all domains.
    std::map<unsigned, const pwr::DataDescriptor*> m_stateDescriptors;
};

// Finds the domain by its switch name, for example 2 for "ring-throt-rsn", and stores each
// reason-map pair as a separate metadata record under that number. Returns 1 for an unknown
// switch, for graphics on a system without it, and when no pair holds a reason map, since a status
// without names could not be reported.
int ThrotReason::Impl::initializeCollection(std::vector<pwr::Metadata*>& metadata, const KeyValues& pairs,
                                            const pwr::SystemMetadata& system, const FeatureMetadata& feature) {
    const std::string& name = feature.featureName;
    int domain = 0;
    while (domain < c_domains && s_throtReasonMetricSwitch[static_cast<size_t>(domain)] != name) {
        ++domain;
    }
    if (domain == c_domains) {
        PW_LOG(PW_LOG_WARNING, "WARNING: Got unknown switch(%s) for throt reason metric plugin.\n", name.c_str());
        return 1;
    }
    if (domain == 1 && system.igfxCapable == 0) {
        PW_LOG(pwr::PW_LOG_FATAL,
               "WARNING: feature %s cannot be collected -- verify that the integrated graphics subsystem is present and "
               "configured correctly!\n",
               name.c_str());
        return 1;
    }
    bool found = false;
    for (const auto& [key, value] : pairs) {
        if (g_pluginEnvironment != nullptr && g_pluginEnvironment->nullLogger != nullptr) {
            g_pluginEnvironment->nullLogger->print((key + " => " + value + "\n").c_str());
        }
        if (key.find("REASON-MAP") != std::string::npos) {
            auto record = std::make_unique<pwr::MetricMetadata>(m_pluginId, domain);
            record->addValue(key, value);
            // The list holds raw pointers, so ownership passes to the caller here.
            metadata.push_back(record.release());
            found = true;
        }
    }
    return found ? 0 : 1;
}

// Adds to the names already known, because each reason comes in a record of its own. Null and
// records of other types are passed over with result 0, as the caller offers every record it has.
int ThrotReason::Impl::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr || metadata->getType() != pwr::METADATA_METRIC) {
        return 0;
    }
    const auto* record = dynamic_cast<const pwr::MetricMetadata*>(metadata);
    if (record == nullptr) {
        PW_LOG(PW_LOG_WARNING, "WARNING: Unable to retrieve metricMetadata\n");
        return 1;
    }
    // Outside input: a domain or bit number out of range names no reason (and
    // would index past the domain tables or shift by a negative amount).
    const int domain = record->getMetricID();
    if (domain < 0 || domain >= c_domains) {
        PW_LOG(PW_LOG_WARNING, "WARNING: throt reason metadata names domain %d; only 0 to 2 exist\n", domain);
        return 0;
    }
    for (const auto& [key, value] : record->getValues()) {
        if (key.find("REASON-MAP") == std::string::npos) {
            continue;
        }
        const int bit = pwr::extractNumber<int>(value, false);
        if (bit < 0) {
            PW_LOG(PW_LOG_WARNING, "WARNING: throt reason %s names bit %s, not a bit number\n", key.c_str(),
                   value.c_str());
            continue;
        }
        // The name is what follows the last underscore: "REASON-MAP_Thermal" gives "Thermal". A
        // key without an underscore is used whole. If two entries name the same bit, the later one
        // wins.
        const size_t underscore = key.rfind('_');
        m_reasonNames[static_cast<size_t>(domain)][bit] =
            underscore == std::string::npos ? key : key.substr(underscore + 1);
    }
    return 0;
}

// Every collection reports into metrics of its own: a metric hands its points
// to the writer stream of the collection that made it.
int ThrotReason::Impl::initReports(const pwr::SystemMetadata& system) {
    // A reset left over from an earlier run must not touch the first record of this one.
    m_pendingReset.clear();
    for (int domain = 0; domain < c_domains; ++domain) {
        const auto d = static_cast<size_t>(domain);
        // Dropped for every domain, including those without names this time, so that process finds
        // no metric there and skips their records.
        m_reasonMetrics[d].reset();
        m_filteredMetrics[d].reset();
        if (!m_reasonNames[d].empty()) {
            // A domain whose metrics cannot be made ends up with neither, and the other domains
            // still report.
            buildDomain_i(domain, system);
        }
    }
    return 0;
}

// Creates both metrics of a domain or none, so process may test one and use both. Needs at least
// one name for the domain, which initReports checks beforehand.
int ThrotReason::Impl::buildDomain_i(int domain, const pwr::SystemMetadata& system) {
    const auto d = static_cast<size_t>(domain);
    const std::string& prefix = s_throtReasonPrefix[d];
    const std::string upper = pwr::getUpperCaseString(prefix);
    const std::string feature = pwr::getUpperCaseString(s_throtReasonMetricSwitch[d]);
    const auto refused = [&prefix](const char* reason) {
        PW_LOG(PW_LOG_WARNING, "WARNING: throt reason metric plugin couldn't create the %s metrics: %s\n",
               prefix.c_str(), reason);
    };
    // For domain 0 the tag text is "FILTERED-CPU-SAMPLED-THROTTLING-REASONS" and the feature
    // "IA-THROT-RSN".
    m_filteredMetrics[d] = kit::makeMetric("Filtered " + prefix + " Throttling Reasons", pwr::Metric::SampledValue,
                                           pwr::getMetricTag("FILTERED-" + upper + "-SAMPLED-THROTTLING-REASONS"),
                                           feature, system, nullptr, refused);
    if (m_filteredMetrics[d] != nullptr) {
        m_reasonMetrics[d] = kit::makeMetric(prefix + " Throttling Reasons", pwr::Metric::SampledValue,
                                             pwr::getMetricTag(upper + "-SAMPLED-THROTTLING-REASONS"), feature, system,
                                             nullptr, refused);
    }
    // Reached with null when either metric failed, because the full one is attempted only after
    // the filtered one succeeded.
    if (m_reasonMetrics[d] == nullptr) {
        m_filteredMetrics[d].reset();
        return 1;
    }
    // Entities of the entity tree of this read.
    m_reasonEntities[d].clear();
    // The map iterates in ascending bit order, the same order in which process later counts
    // through the entities.
    for (const auto& [bit, name] : m_reasonNames[d]) {
        m_reasonEntities[d].push_back(pwr::EntityHandle::create(name, pwr::EntityHandle::getSystemHandle()));
    }
    // The descriptors are created once per instance and reused by later reads and by the other
    // domains.
    if (m_stateDescriptors.count(0) == 0) {
        m_stateDescriptors[0] = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Not Reason", ""));
    }
    if (m_stateDescriptors.count(1) == 0) {
        m_stateDescriptors[1] = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Reason", ""));
    }
    // Both declare the two states, so that a record tells an active reason from an
    // inactive one by its place in the set (the filtered metric holds only the active ones).
    for (pwr::Metric* metric : {m_reasonMetrics[d].get(), m_filteredMetrics[d].get()}) {
        metric->setFiniteSetValues(
            std::vector<const pwr::DataDescriptor*>{m_stateDescriptors[0], m_stateDescriptors[1]});
    }
    // The first entity is only a starting value; process sets entity and state before each point.
    m_sampleElements[d] = std::make_unique<pwr::DataElement>(m_reasonEntities[d].front(), nullptr);
    return 0;
}

int ThrotReason::Impl::publish_i(pwr::Metric& metric, pwr::DataElement& element, uint64_t tsc, uint64_t duration) {
    if (metric.setData(tsc, element, duration) == 0) {
        return 0;
    }
    PW_LOG(PW_LOG_WARNING, "WARNING: throt reason metric plugin couldn't set data for %s at TSC %llu!\n",
           metric.getName().c_str(), static_cast<unsigned long long>(tsc));
    return 1;
}

// Returns 0 for records it skips and 1 when a value or point is refused, which also ends the work
// on that record. The null end-of-data call needs nothing, since no points are held back.
int ThrotReason::Impl::process(const hx_driver_msg* msg) {
    if (msg == nullptr) {
        return 0;
    }
    // Asked before any check on the contents, so a record that is dropped below still takes part
    // in reset handling.
    const uint8_t reason = m_pendingReset.take(msg->tsc);
    // Under these two reset states the record yields no points at all.
    if (reason == RESET_STATE_4 || reason == RESET_STATE_5) {
        return 0;
    }
    const bool restart = reason == RESET_SYSTEM_STATE;
    // The domain tables are indexed by the record's metric id and the status is
    // its first 8 payload bytes: records that have neither belong to no domain.
    if (msg->metricId >= c_domains || msg->payloadLength < sizeof(uint64_t)) {
        // exchange sets the flag and returns its old value, so only the first bad record gets past
        // the test.
        if (!std::exchange(s_badRecordWarned, true)) {
            // The metric id is a uint8_t, which a stream would print as a character; widening it
            // prints the number.
            PW_LOGS(PW_LOG_WARNING) << "a throttling-reason record of metric id " << unsigned{msg->metricId} << " with "
                                    << msg->payloadLength
                                    << " payload bytes names no domain status; such records are being dropped\n";
        }
        return 0;
    }
    const auto d = static_cast<size_t>(msg->metricId);
    // Without names or metrics the domain was not set up for this read, which is no error.
    if (m_reasonNames[d].empty() || !m_reasonMetrics[d]) {
        return 0;
    }
    // Assembles the word low byte first, independent of host byte order and of the payload's
    // alignment. Bytes 05 00 00 00 00 00 00 00 give 5, so bits 0 and 2 are active.
    uint64_t status = 0;
    for (size_t i = 0; i < sizeof(status); ++i) {
        status |= uint64_t{msg->payload()[i]} << (8 * i);
    }
    pwr::DataElement& element = *m_sampleElements[d];
    // After a system-state reset the points carry an all-ones duration in place of 0.
    const uint64_t duration = restart ? ~uint64_t{0} : 0;
    size_t k = 0;
    for (const auto& [bit, name] : m_reasonNames[d]) {
        // Shifting a 64-bit value by 64 or more is undefined, so the bit number is reduced first:
        // 3 tests bit 3, and 70 would test bit 6. The result is 0 or 1 and doubles as the
        // descriptor key.
        const unsigned active = (status >> (static_cast<unsigned>(bit) % 64)) & 1;
        element.setEntity(m_reasonEntities[d][k++]);
        if (element.setValue(*m_stateDescriptors[active]) != 0) {
            PW_LOG(PW_LOG_WARNING, "WARNING: throt reason metric plugin couldn't set value for Data Element at TSC %llu!\n",
                   static_cast<unsigned long long>(msg->tsc));
            return 1;
        }
        // Both branches publish the same points and differ in order: the full metric comes first
        // on a restart, the filtered one otherwise. With status 5 and names for bits 0, 1 and 2,
        // the full metric gets three points and the filtered one two.
        if (restart) {
            if (publish_i(*m_reasonMetrics[d], element, msg->tsc, duration) != 0 ||
                (active == 1 && publish_i(*m_filteredMetrics[d], element, msg->tsc, duration) != 0)) {
                return 1;
            }
        } else if ((active == 1 && publish_i(*m_filteredMetrics[d], element, msg->tsc, duration) != 0) ||
                   publish_i(*m_reasonMetrics[d], element, msg->tsc, duration) != 0) {
            return 1;
        }
    }
    return 0;
}

// Metrics that received no points are left alone. A failure is logged and the loop goes on, so one
// bad table does not cost the others; the result is 0 either way.
int ThrotReason::Impl::finalizeReports() {
    for (size_t d = 0; d < c_domains; ++d) {
        const std::string& prefix = s_throtReasonPrefix[d];
        if (m_reasonMetrics[d] && !m_reasonMetrics[d]->isEmpty() && m_reasonMetrics[d]->finalize() != 0) {
            PW_LOG(PW_LOG_WARNING, "WARNING: throt reason metric plugin couldn't finalize %s Throttling Reason table!\n",
                   prefix.c_str());
        }
        if (m_filteredMetrics[d] && !m_filteredMetrics[d]->isEmpty() && m_filteredMetrics[d]->finalize() != 0) {
            PW_LOG(PW_LOG_WARNING,
                   "WARNING: throt reason metric plugin couldn't finalize Filtered %s Throttling Reason table!\n",
                   prefix.c_str());
        }
    }
    return 0;
}

ThrotReason::ThrotReason() : MetricPlugin(c_uuid) {
    for (size_t domain = 0; domain < c_features.size(); ++domain) {
        const FeatureRow& row = c_features[domain];
        auto capability = std::make_unique<pwr::MetricPluginCapability>(row.name, row.description, row.key,
                                                                         static_cast<uint8_t>(domain), "throt");
        for (const char* group : row.groups) {
            capability->groupNames().insert(group);
        }
        // Domain 1 is the integrated graphics row, the only one that depends on hardware a system
        // may lack.
        if (domain == 1) {
            capability->addRequirement(std::make_shared<pwr::IGFXPresentPluginRequirement>(false));
        }
        addCapability(capability.release());
    }
}

// Defined here because destroying m_impl needs the complete Impl type, which only this file has.
ThrotReason::~ThrotReason() = default;

// Reads getId at creation, so the plug-in's id must be set before the first call that gets here:
// initializeCollection, processMetadata or reset. The report calls do not create an Impl; they
// return 1 without one.
ThrotReason::Impl& ThrotReason::impl_i() {
    if (!m_impl) {
        m_impl = std::make_unique<Impl>(getId());
    }
    return *m_impl;
}

// Null before an Impl exists or while the domain has no metrics; a domain outside 0 to 2 makes
// at() throw. The pointer is good only until the next initReports, which destroys the metric.
const pwr::Metric* ThrotReason::reasonMetric(int domain) const {
    return m_impl ? m_impl->m_reasonMetrics.at(static_cast<size_t>(domain)).get() : nullptr;
}

const pwr::Metric* ThrotReason::filteredMetric(int domain) const {
    return m_impl ? m_impl->m_filteredMetrics.at(static_cast<size_t>(domain)).get() : nullptr;
}

// Adds no input messages; only the metadata list is filled.
int ThrotReason::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                      const KeyValues& pairs, const pwr::SystemMetadata& system,
                                      const FeatureMetadata& feature) {
    return impl_i().initializeCollection(metadata, pairs, system, feature);
}

int ThrotReason::processMetadata(const pwr::SystemMetadata&, const pwr::Metadata* metadata) {
    return impl_i().processMetadata(metadata);
}

// A reset may be the first call to arrive, so this creates the Impl if needed.
uint8_t ThrotReason::reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata&) {
    impl_i().reset(reason, tsc);
    return 0;
}

// Does not create an Impl, as without one there are no names to forget.
void ThrotReason::beginResultRead() {
    if (m_impl) m_impl->beginResultRead();
}

int ThrotReason::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    // The Impl exists once metadata or a reset has arrived; without it there is nothing to build
    // reports from.
    if (!kit::instanceReady(m_impl != nullptr,
                            "virtual int ThrotReason::initReports(WriterStream *, const pwr::SystemMetadata &)")) {
        return 1;
    }
    m_impl->initReports(system);
    return 0;
}

int ThrotReason::finalizeReports() {
    if (!kit::instanceReady(m_impl != nullptr, "virtual int ThrotReason::finalizeReports()")) {
        return 1;
    }
    m_impl->finalizeReports();
    return 0;
}

int ThrotReason::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) {
    if (!kit::instanceReady(
            m_impl != nullptr,
            "virtual int ThrotReason::process(const pwr::SystemMetadata &, const struct hx_driver_msg *)")) {
        return 1;
    }
    return m_impl->process(msg);
}
