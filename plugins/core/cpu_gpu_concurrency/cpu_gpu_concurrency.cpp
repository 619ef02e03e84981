/*
 * Splits the time between successive counter records into four exclusive states: CPU and GPU both
 * active, one of them alone, or neither. processMetadata() learns which payload slot holds which
 * counter, and initReports() must have built the metric and its states before process() can accept
 * a record. process() subtracts the previous record, has the deltas scaled to TSC ticks and
 * divided into shares, and publishes them for the package of the record's CPU. m_previous and
 * m_lastTsc carry the reference from record to record, and beginResultRead() clears them.
 */
#include "cpu_gpu_concurrency/cpu_gpu_concurrency.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "data/data_descriptor.h"
#include "data/description.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "kit/pending_reset.h"
#include "messages/metric.h"
#include "plugins/metric_plugin_capability.h"
#include "system/message_metadata.h"
#include "utils/plugin_requirements.h"
#include "utils/text_utils.h"
#include "utils/tokenizer.h"

using pwr::PW_LOG_WARNING;

namespace {

// A record must hold at least this many 64-bit counters; a counter whose position lies beyond them
// is read as 0.
constexpr unsigned c_counters = 3;
const char* const c_feature = "cpu-igpu-concurrency";
// These names must equal the operation name up to its first underscore; they also serve as keys of
// m_counterStates.
const char* const c_overlap = "GT-IA-OVERLAP-ANY";
const char* const c_cpuActive = "IA-C0-ANY";
const char* const c_gpuActive = "GT-C0-ANY";

// Counter ticks to TSC ticks, rounded; the product is formed in single precision.
// A value beyond the 64-bit range saturates.
uint64_t scaled(uint64_t ticks, float scale) {
    // A float holds 24 significant bits, so larger counts are already rounded here: 16777217
    // becomes 16777216. Adding 0.5 before the truncating cast rounds to nearest.
    const double value = static_cast<double>(static_cast<float>(ticks) * scale) + 0.5;
    // The negated test also catches NaN, for which a conversion to an integer would be undefined.
    if (!(value >= 0.0)) return 0;
    if (value >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(value);
}

}  // namespace

CPUGPUConcurrency::CPUGPUConcurrency() : MetricPlugin("b4320210-0b68-11e7-9598-0800200c9a66") {
    auto* capability = new pwr::MetricPluginCapability(c_feature, "Concurrency of CPU and integrated GPU activity",
                                                       "CPU-GPU-CONCURRENCY", 0);
    for (const char* group : {"cpu-hw", "cpu", "gfx-hw", "igfx", "gfx", "sys"}) capability->groupNames().insert(group);
    auto requirement = std::make_shared<pwr::PluginRequirementGroup>(true);
    requirement->addPluginRequirement(std::make_shared<pwr::IGFXPresentPluginRequirement>(false));
    capability->addRequirement(requirement);
    addCapability(capability);
}

CPUGPUConcurrency::~CPUGPUConcurrency() = default;

uint8_t CPUGPUConcurrency::reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata&) {
    // The reset is merely noted; process() takes the reason when it handles a record.
    m_pendingReset.record(reason, tsc);
    return 0;
}

int CPUGPUConcurrency::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>&,
                                            const KeyValues&, const pwr::SystemMetadata&, const FeatureMetadata&) {
    return 0;
}

int CPUGPUConcurrency::processMetadata(const pwr::SystemMetadata&, const pwr::Metadata* metadata) {
    if (metadata == nullptr || metadata->getType() != pwr::METADATA_MSG) return 0;
    const auto* message = dynamic_cast<const pwr::MsgMetadata*>(metadata);
    if (message == nullptr) {
        PW_LOG(PW_LOG_WARNING, "WARNING: Unable to retrieve msgMetadata\n");
        return 1;
    }
    if (g_pluginEnvironment != nullptr && g_pluginEnvironment->nullLogger != nullptr) {
        pwr::logFormat(g_pluginEnvironment->nullLogger, PW_LOG_WARNING,
                       ": dumping CPU iGPU Conncurrency METADATA values: msgID = %d, metricID = %d\n",
                       message->getMsgID(), message->getMetricID());
    }
    const auto& operations = message->getOperations();
    for (uint32_t i = 0; i < operations.size(); ++i) {
        pwr::Tokenizer tokens(operations[i]->getName(), "_");
        // The index of the operation is the counter's slot in the payload: "GT-C0-ANY_x" at index
        // 2 makes GT-C0-ANY the third value. If a name occurs twice, the later index wins.
        const std::string name = tokens.str_get_next_token();
        // An operation name of only underscores names no counter.
        if (!name.empty()) m_counterPositions[name] = i;
    }
    return 0;
}

// Every collection reports into a metric of its own.
int CPUGPUConcurrency::initReports(WriterStream*, const pwr::SystemMetadata& system) {
    m_metric = std::make_unique<pwr::Metric>("CPU-iGPU Concurrency", pwr::Metric::SampledResidency,
                                             "CPU-GPU-CONCURRENCY-RESIDENCY", pwr::getUpperCaseString(c_feature),
                                             system, pwr::Quantity::time());
    m_metric->setDescriptorGroupInfo(pwr::FieldDescription("Concurrency", ""));
    m_metric->setEntityGroupInfo(pwr::FieldDescription("Package ID", ""));
    auto state = [](const char* name) { return pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(name, "")); };
    m_counterStates[c_overlap] = state("Both");
    m_counterStates[c_cpuActive] = state("CPU Only");
    m_counterStates[c_gpuActive] = state("iGPU Only");
    m_neither = state("Neither");
    // Stays null when no resets were recorded, and publish_i() then leaves this state out.
    m_unknown = kit::resetsRecorded() ? state("Unknown") : nullptr;
    // One element serves all states and packages; its descriptor and entity are set before it is
    // published.
    m_element = std::make_unique<pwr::DataElement>(pwr::EntityHandle::getSystemHandle(), nullptr);
    return 0;
}

// With m_previous empty the next record becomes a reference without being published. The counter
// positions are kept, since they come from the metadata and not from the records.
void CPUGPUConcurrency::beginResultRead() {
    m_previous.clear();
    m_lastTsc = 0;
    m_firstInterval = true;
    m_pendingReset = kit::PendingReset(Plugin::RESET_SYSTEM_STATE);
}

void CPUGPUConcurrency::computeDeltas(std::vector<uint64_t>& deltas, const std::vector<uint64_t>& current,
                                      const std::vector<uint64_t>& previous, unsigned count) {
    deltas.clear();
    // Unsigned subtraction: a counter that went back gives a huge delta, which process() discards
    // before it is used. Both vectors need at least count elements.
    for (unsigned i = 0; i < count; ++i) deltas.push_back(current[i] - previous[i]);
}

// The CPU and GPU counters include the overlap, so it is subtracted from both. With an overlap of
// 30, CPU 50, GPU 40 and a duration of 100, the shares are both 30, CPU only 20, GPU only 10 and
// neither 40.
CPUGPUConcurrency::Shares CPUGPUConcurrency::shares_i(const std::vector<uint64_t>& deltas, uint64_t duration) const {
    const float scale = g_pluginEnvironment != nullptr ? g_pluginEnvironment->clockToBaseFreqRatio : 1.0f;
    auto counter = [&](const char* name) -> uint64_t {
        const auto at = m_counterPositions.find(name);
        return at != m_counterPositions.end() && at->second < c_counters ? scaled(deltas[at->second], scale) : 0;
    };
    Shares s;
    s.both = counter(c_overlap);
    const uint64_t cpu = counter(c_cpuActive);
    const uint64_t gpu = counter(c_gpuActive);
    // Scaling rounds the counters separately, so the overlap can come out larger than a total; the
    // share is then 0 instead of wrapping.
    s.cpuOnly = cpu > s.both ? cpu - s.both : 0;
    s.gpuOnly = gpu > s.both ? gpu - s.both : 0;
    // Sums are formed from values each at most 2^64 - 1; saturate rather than wrap.
    auto add = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
    const uint64_t sum = add(add(s.both, s.cpuOnly), s.gpuOnly);
    if (sum <= duration) {
        s.neither = duration - sum;
        return s;
    }
    // Active shares longer than the interval are cut back, the overlap first, then GPU only, then
    // CPU only. Shares of 30, 20 and 10 in a duration of 50 exceed it by 10, so the overlap drops
    // to 20.
    uint64_t excess = sum - duration;
    for (uint64_t* share : {&s.both, &s.gpuOnly, &s.cpuOnly}) {
        const uint64_t taken = std::min(excess, *share);
        *share -= taken;
        excess -= taken;
    }
    return s;
}

int CPUGPUConcurrency::setDataForContainer(pwr::DataElement& element, uint64_t value, uint64_t tsc,
                                           uint64_t duration) {
    if (element.setValue(static_cast<unsigned long>(value)) != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: Concurrency metric plugin couldn't set value for Data Element at TSC %llu!\n",
               static_cast<unsigned long long>(tsc));
        return 1;
    }
    // The duration is passed explicitly while m_firstInterval is set, because the metric then has
    // no earlier point to measure from; otherwise 0 is passed.
    if (m_metric->setData(tsc, element, m_firstInterval ? duration : 0) != 0) {
        PW_LOG(PW_LOG_WARNING,
               "WARNING: Concurrency metric plugin metric plugin couldn't set data for the container at TSC %llu!\n",
               static_cast<unsigned long long>(tsc));
        return 1;
    }
    return 0;
}

// Reason 0 puts the whole duration into the unknown state, and process() supplies empty shares for
// it. A refused value ends the loop, so the states after it are not published for this interval.
int CPUGPUConcurrency::publish_i(const hx_driver_msg& msg, const Shares& shares, uint8_t reason, uint64_t duration) {
    const std::pair<const pwr::DataDescriptor*, uint64_t> values[] = {
        {m_counterStates[c_overlap], shares.both},
        {m_counterStates[c_cpuActive], shares.cpuOnly},
        {m_counterStates[c_gpuActive], shares.gpuOnly},
        {m_neither, shares.neither},
        {m_unknown, reason == 0 ? duration : 0},
    };
    for (const auto& [state, value] : values) {
        if (state == nullptr) continue;
        m_element->setDescriptor(state);
        if (setDataForContainer(*m_element, value, msg.tsc, duration) != 0) return 1;
    }
    return 0;
}

int CPUGPUConcurrency::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) {
    if (msg == nullptr) return 0;
    // Called ahead of the checks, so records refused below take the pending reason too.
    const uint8_t reason = m_pendingReset.take(msg->tsc);
    if (!m_metric || !m_element) return 1;
    if (msg->payloadLength < c_counters * 8) {
        PW_LOG(PW_LOG_WARNING, "WARNING: Concurrency record at TSC %llu holds %u bytes; %u counters expected\n",
               static_cast<unsigned long long>(msg->tsc), static_cast<unsigned>(msg->payloadLength), c_counters);
        return 1;
    }
    std::vector<uint64_t> current(c_counters);
    // Copied because the payload follows a 15-byte header and is not aligned for 64-bit reads.
    // Bytes beyond the first 24 are ignored.
    std::memcpy(current.data(), msg->payload(), c_counters * 8);
    if (m_previous.empty()) {
        m_previous = current;
        m_lastTsc = msg->tsc;
        return 0;
    }
    // The counters get a new reference but m_lastTsc does not move: with a reference at TSC 100,
    // this record at 200 and the next at 300, the next duration is 200.
    if (reason == 1 || reason == 2) {
        // The interval keeps its start; until one is published, the metric has no point of its own to measure from.
        m_previous = current;
        return 0;
    }
    // Returning here leaves the reference alone, so the next record's deltas and duration both
    // reach back over this one.
    const pwr::EntityHandle* package = pwr::EntityHandle::getCPUPackageHandle(msg->cpuidx);
    if (package == nullptr) {
        PW_LOG(PW_LOG_WARNING, "WARNING: Concurrency record at TSC %llu names CPU %u of no known package\n",
               static_cast<unsigned long long>(msg->tsc), static_cast<unsigned>(msg->cpuidx));
        return 1;
    }
    const uint64_t duration = msg->tsc - m_lastTsc;
    std::vector<uint64_t> deltas;
    computeDeltas(deltas, current, m_previous, c_counters);
    bool backwards = false;
    // No early exit: a warning is printed for each counter that went back.
    for (unsigned i = 0; i < c_counters; ++i) {
        if (current[i] >= m_previous[i]) continue;
        backwards = true;
        PW_LOG(PW_LOG_WARNING,
               "WARNING: Concurrency counters appear to have counted backwards?! prev value greater than current "
               "value\n");
    }
    if (backwards) {
        // A counter that restarted says nothing about this interval: the record becomes the new reference,
        // and the next point carries its own duration so that the skipped interval is in none.
        m_previous = current;
        m_lastTsc = msg->tsc;
        m_firstInterval = true;
        return 0;
    }
    const Shares shares = reason == 0 ? Shares{} : shares_i(deltas, duration);
    m_element->setEntity(package);
    const int result = publish_i(*msg, shares, reason, duration);
    // Even after a refused value the record is the new reference: states already published
    // for this interval must not be published again with the next one.
    m_previous = current;
    m_lastTsc = msg->tsc;
    // After a failure the flag stays set, so the next point states its duration again.
    if (result == 0) m_firstInterval = false;
    return result;
}

int CPUGPUConcurrency::finalizeReports() {
    // A collection without published data has nothing to finalize and counts as success.
    if (!m_metric || m_metric->isEmpty()) return 0;
    if (m_metric->finalize() != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: CPU iGPU Concurrency metric plugin could not finalize Container\n");
        return 1;
    }
    return 0;
}
