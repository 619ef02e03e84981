/*
 * Reports, for each hardware thread, performance levels held in the processor's HWP registers.
 * Set-up turns key-value pairs into a message of register reads plus metadata records;
 * processMetadata learns from stored metadata where each field lies and in which payload word a
 * register arrives. initReports then gives each field a metric slot, and process cuts the fields
 * out of a sample, scales them and stores them under the thread that was sampled. The metadata
 * must therefore be in before initReports, and initReports must run before samples can give
 * values.
 */
#include "hwp/hwp.h"

#include <list>
#include <map>
#include <utility>

#include "base/log.h"
#include "data/conversions.h"
#include "data/description.h"
#include "entity/entity_handle.h"
#include "environment/plugin_environment.h"
#include "kit/instance_check.h"
#include "kit/metric_factory.h"
#include "kit/payload.h"
#include "kit/pending_reset.h"
#include "kit/text.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "operations/core_operations.h"
#include "operations/input_msg.h"
#include "plugins/hx_driver_msg.h"
#include "plugins/metric_plugin_capability.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "system/top_tree.h"
#include "utils/plugin_requirements.h"
#include "utils/processor.h"
#include "utils/text_utils.h"
#include "writer/writer_stream.h"

using pwr::PW_LOG_WARNING;

namespace {

constexpr const char* c_feature = "hw-cpu-hwp";
// These names tie the stages together: set-up gives them to the register reads, and process looks
// up payload positions by them. The request name is also the beginning of the package name, so a
// substring test for it matches both.
constexpr const char* c_capabilities = "IA32-HWP-CAPABILITIES";
constexpr const char* c_request = "IA32-HWP-REQUEST";
constexpr const char* c_packageRequest = "IA32-HWP-REQUEST-PKG";
constexpr const char* c_notEnabled = "WARNING: Hardware Controlled Performance(HWP) is not enabled on this system";
// CPUID leaf 6, EAX: HWP (bit 7), the package-level request register (bit 11).
constexpr uint32_t c_cpuidHwp = 0x80;
constexpr uint32_t c_cpuidPackageRequest = 0x800;

// "IA32-HWP-..." up to "_VALUE" (to the end without it).
std::string operationName(const std::string& key) {
    // COUNTER-IA32-HWP-REQUEST_VALUE becomes IA32-HWP-REQUEST. The key must contain the start
    // text, as substr throws when find has failed; the caller checks this first.
    const size_t start = key.find("IA32-HWP-");
    const size_t end = key.find("_VALUE", start);
    return key.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

// State of one plug-in instance. The three field vectors run in parallel: one index selects a
// field's metric, its data element and its entities, so they must grow and be cleared together.
class HWP::Impl {
public:
    explicit Impl(uint32_t pluginId) : m_pluginId(pluginId) {}

    int initializeCollection(std::vector<pwr::InputMsg*>& inputs, std::vector<pwr::Metadata*>& metadata,
                             const KeyValues& pairs);
    int processMetadata(const pwr::Metadata* metadata);
    int initReports(WriterStream* stream, const pwr::SystemMetadata& system);
    int process(const hx_driver_msg* msg);
    void finalizeReports();
    void reset(ResetReason reason, uint64_t tsc) { m_pendingReset.record(reason, tsc); }
    bool getDesiredPerformance(uint64_t request, uint64_t packageRequest, bool hasPackageRequest,
                               uint64_t& desired) const;

    // One slot per reported field, null when its metric could not be made.
    std::vector<std::unique_ptr<pwr::Metric>> m_fieldMetrics;
    bool m_autonomous = false;

private:
    uint64_t fieldValue_i(uint64_t value, int startBit) const;
    void initReports_i(const std::string& field, const std::list<pwr::TNode*>& threads,
                       const pwr::SystemMetadata& system);
    int publish_i(size_t index, const hx_driver_msg& msg, uint64_t value, bool restart);
    bool position_i(const char* name, size_t count, size_t& position) const;

    // One flag for each thread, set by a system-state reset and cleared once a later sample of
    // that thread has gone through. The vector is empty when resets are not recorded, hence the
    // bound checks in process.
    std::vector<bool> m_resetPending;
    kit::PendingReset m_pendingReset{RESET_SYSTEM_STATE};
    std::vector<std::map<int, pwr::EntityHandle*>> m_fieldEntities;
    std::vector<std::unique_ptr<pwr::DataElement>> m_fieldElements;
    uint32_t m_pluginId;
    // Field name to starting bit. The map's sorted order is the slot order in both initReports and
    // process.
    std::map<std::string, int> m_capabilityFields;
    uint64_t m_performanceMask = 0;
    int m_performanceUnit = 1;
    int m_packageControlBit = -1;
    std::string m_requestField;
    int m_requestStartBit = -1;
    std::map<std::string, int> m_operationIndex;
    struct SetupRequest {
        uint64_t request = 0;
        uint64_t package = 0;
        bool hasPackage = false;
    } m_setupRequest;
    bool m_hasSetupRequest = false;
};

int HWP::Impl::initializeCollection(std::vector<pwr::InputMsg*>& inputs, std::vector<pwr::Metadata*>& metadata,
                                    const KeyValues& pairs) {
    auto message = std::make_unique<pwr::InputMsg>("HWP-COUNTERS", static_cast<int32_t>(m_pluginId), 0, 1);
    for (const char* trigger : {"BEGIN", "END", "POLL"}) {
        message->addReadTrigger(trigger);
    }
    message->setCPU("ALL");
    // Held apart until all pairs are read, so the early return below frees them with the
    // unfinished message and leaves inputs untouched.
    std::vector<std::unique_ptr<MSROperation>> operations;
    for (const auto& [key, value] : pairs) {
        if (kit::contains(key, "IA32-PM-ENABLE")) {
            // Bit 0 alone decides: 3 counts as enabled, 2 as disabled.
            const unsigned long enabled = pwr::extractNumber<unsigned long>(value, false) & 1;
            metadata.push_back(new pwr::OperationMetadata("HWP_ENABLE", std::to_string(enabled), 0));
            if (enabled == 0) {
                PW_LOG(pwr::PW_LOG_FATAL, "%s\n", c_notEnabled);
                if (g_pluginEnvironment != nullptr) {
                    g_pluginEnvironment->queuedTextMessages.push_back(c_notEnabled);
                }
                return 1;
            }
        } else if (!kit::contains(key, "COUNTER-IA32-HWP-")) {
            // Pairs that name no counter are kept as they are, one record for each;
            // processMetadata draws the starting bits, mask and unit from them.
            auto record = std::make_unique<pwr::MetricMetadata>(static_cast<int>(m_pluginId), 0);
            record->addValue(key, value);
            metadata.push_back(record.release());
        } else {
            if (kit::contains(key, "COUNTER-IA32-HWP-REQUEST-PKG")) {
                unsigned int eax = 0;
                // Without bit 11 of EAX there is no package register to read, so the pair yields
                // neither an operation nor a record. An EAX of 0x880 passes, 0x080 does not.
                pwr::getCpuid(6, &eax, nullptr, nullptr, nullptr);
                if ((eax & c_cpuidPackageRequest) == 0) {
                    continue;
                }
            }
            const auto address = pwr::extractNumber<unsigned long>(value, false);
            auto op = std::make_unique<MSROperation>(address);
            const std::string name = operationName(key);
            op->setName(name);
            op->set("TYPE", std::string("THREAD"));
            // Reads the register once now, on any CPU, so that its value at set-up is stored as
            // metadata. A failed read costs that record and logs a warning; the operation still
            // joins the collection.
            if (pwr::Operation::dispatchRead(op.get(), "ANY") == 0) {
                const std::vector<uint8_t>& bytes = op->valueBuffer();
                const size_t n = std::min<size_t>({op->getSize(), sizeof(uint64_t), bytes.size()});
                uint64_t read = 0;
                for (size_t i = 0; i < n; ++i) {
                    // Lowest byte first: the bytes 0x34, 0x12 become 0x1234. The limit of 8 bytes
                    // keeps the shift below 64.
                    read |= uint64_t{bytes[i]} << (8 * i);
                }
                auto record = std::make_unique<pwr::MetricMetadata>(static_cast<int>(m_pluginId), 0);
                record->addValue(name, std::to_string(read));
                metadata.push_back(record.release());
            } else {
                PW_LOG(PW_LOG_WARNING, "WARNING: reading addr 0x%llx on ANY cpu!\n",
                       static_cast<unsigned long long>(address));
            }
            operations.push_back(std::move(op));
        }
    }
    for (auto& op : operations) {
        message->addOperation(op.release());
    }
    inputs.push_back(message.release());
    return 0;
}

int HWP::Impl::processMetadata(const pwr::Metadata* metadata) {
    // A null pointer fails both casts and ends in a plain return of 0.
    if (const auto* msg = dynamic_cast<const pwr::MsgMetadata*>(metadata)) {
        int position = 0;
        for (const auto& op : msg->getOperations()) {
            // The order of operations in the message is taken as the order of words in the
            // payload: with capabilities first and the request second, the request is word 1, at
            // byte 8.
            m_operationIndex[op->getName()] = position++;
        }
        return 0;
    }
    const auto* record = dynamic_cast<const pwr::MetricMetadata*>(metadata);
    if (record == nullptr) {
        return 0;
    }
    bool hasPackage = false;
    uint64_t package = 0;
    for (const auto& [key, value] : record->getValues()) {
        if (kit::contains(key, "Performance-STARTING-BIT")) {
            // Splits the key at its first dash and at the suffix.
            // HWP_REQUEST-Desired_Performance-STARTING-BIT gives the prefix HWP_REQUEST and the
            // field Desired_Performance, whose length is 31 - 11 - 1 = 19.
            const size_t dash = key.find('-');
            const std::string prefix = key.substr(0, dash);
            const size_t end = key.find("-STARTING-BIT", dash + 1);
            const std::string field = key.substr(dash + 1, end - dash - 1);
            const int bit = pwr::extractNumber<int>(value, false);
            if (prefix == "HWP_REQUEST") {
                m_requestField = field;
                m_requestStartBit = bit;
            } else {
                m_capabilityFields[field] = bit;
            }
        } else if (kit::contains(key, "PERFORMANCE-MASK")) {
            m_performanceMask = pwr::extractNumber<unsigned long>(value, false);
        } else if (kit::contains(key, "PERFORMANCE-UNIT")) {
            m_performanceUnit = pwr::extractNumber<int>(value, false);
        } else if (kit::contains(key, "PKG-CTRL-BIT")) {
            m_packageControlBit = pwr::extractNumber<int>(value, false);
        } else if (kit::contains(key, c_request)) {
            const auto read = pwr::extractNumber<unsigned long>(value, false);
            if (kit::contains(key, c_packageRequest)) {
                package = read;
                hasPackage = true;
            } else {
                m_setupRequest = {read, package, hasPackage && package != ~uint64_t{0}};
                m_hasSetupRequest = true;
            }
        }
    }
    return 0;
}

// Bit numbers are taken modulo 64 (an undefined bit -1 is bit 63).
uint64_t HWP::Impl::fieldValue_i(uint64_t value, int startBit) const {
    // With start bit 8, mask 0xFF and unit 100, the value 0x0A1C gives step 0x0A = 10 and the
    // result 1000. While no record has supplied the mask it is 0, and so is the result.
    const unsigned shift = static_cast<unsigned>(startBit) % 64;
    return ((value >> shift) & m_performanceMask) * static_cast<uint64_t>(static_cast<int64_t>(m_performanceUnit));
}

// The control bit in the thread's request says whether the package register applies in its place.
// When the bit is set but there is no package value, the thread's own request is still decoded
// into desired, and false tells the caller that this is a fallback.
bool HWP::Impl::getDesiredPerformance(uint64_t request, uint64_t packageRequest, bool hasPackageRequest,
                                      uint64_t& desired) const {
    const bool packageControl = ((request >> (static_cast<unsigned>(m_packageControlBit) % 64)) & 1) != 0;
    uint64_t source = packageControl ? packageRequest : request;
    bool result = true;
    if (packageControl && !hasPackageRequest) {
        PW_LOG(PW_LOG_WARNING, "WARNING: Package_Control bit for %s set but cannot find %s data.\n", c_request,
               c_packageRequest);
        source = request;
        result = false;
    }
    desired = fieldValue_i(source, m_requestStartBit);
    return result;
}

int HWP::Impl::initReports(WriterStream* stream, const pwr::SystemMetadata& system) {
    const pwr::CPUMetadata* cpu = system.getCPUMetadata();
    if (cpu == nullptr) {
        return 1;
    }
    std::list<pwr::TNode*> threads;
    cpu->getCPUTopology().getAllThreads(threads);
    // Decided once every record is in: the field definitions may be stored
    // after the set-up value of the request.
    if (m_hasSetupRequest) {
        uint64_t desired = 0;
        getDesiredPerformance(m_setupRequest.request, m_setupRequest.package, m_setupRequest.hasPackage, desired);
        // A desired level of 0 leaves the choice to the hardware. With start bit 16 and mask 0xFF,
        // 0x00002A08 gives 0, while 0x00140000 gives step 20 and so OS Guided mode.
        m_autonomous = desired == 0;
    }
    // Every collection gets metrics of its own, one slot per capability field in field order and
    // the desired performance last (when the mode has one), so process finds each by position.
    m_fieldMetrics.clear();
    m_fieldElements.clear();
    m_fieldEntities.clear();
    for (const auto& [field, bit] : m_capabilityFields) {
        // process skips empty names in the same way; if just one side did, later fields would land
        // in the wrong slot.
        if (!field.empty()) {
            initReports_i(field, threads, system);
        }
    }
    // In autonomous mode this slot does not exist, so process tests the same two conditions before
    // it uses the last one.
    if (!m_autonomous && !m_requestField.empty()) {
        initReports_i(m_requestField, threads, system);
    }
    if (kit::resetsRecorded()) {
        m_resetPending.assign(static_cast<size_t>(cpu->getCPUTopology().getNumThreads()), false);
    }
    if (stream != nullptr) {
        stream->pushTextMessage(std::string("Note: Hardware Controlled Performance (HWP) States is enabled in ") +
                                (m_autonomous ? "autonomous" : "OS Guided") + " mode.");
    }
    return 0;
}

// A field whose metric cannot be made keeps its slot, empty, so later fields stay in theirs.
void HWP::Impl::initReports_i(const std::string& field, const std::list<pwr::TNode*>& threads,
                              const pwr::SystemMetadata& system) {
    std::unique_ptr<pwr::Metric> metric = kit::makeMetric(
        "HWP Capabilities - " + field, pwr::Metric::SampledValue, "HWP-CAPABILITIES-" + pwr::getUpperCaseString(field),
        pwr::getUpperCaseString(c_feature), system, nullptr, [&field](const char* reason) {
            PW_LOG(PW_LOG_WARNING, "WARNING: hwp metric plugin couldn't create the %s metric: %s\n", field.c_str(),
                   reason);
        });
    if (metric == nullptr) {
        m_fieldElements.emplace_back();
        m_fieldEntities.emplace_back();
        m_fieldMetrics.emplace_back();
        return;
    }
    std::map<int, pwr::EntityHandle*> entities;
    for (const pwr::TNode* thread : threads) {
        // Keyed by thread id, because publish_i looks entities up by the sample's CPU number.
        entities[thread->getID()] = pwr::EntityHandle::create(
            pwr::Description("CPU/" + thread->getFullyQualifiedName(), ""), pwr::EntityHandle::getSystemHandle());
    }
    const auto first = entities.find(0);
    // A starting entity, thread 0's or null when there is no such thread; publish_i sets the right
    // one before each value.
    m_fieldElements.push_back(
        std::make_unique<pwr::DataElement>(first == entities.end() ? nullptr : first->second, nullptr));
    m_fieldEntities.push_back(std::move(entities));
    metric->setEntityGroupInfo(pwr::FieldDescription("Thread", ""));
    m_fieldMetrics.push_back(std::move(metric));
}

// Finds a register's word and checks it against the words the sample really holds. With a 16-byte
// payload count is 2, so position 1 is accepted and 2 refused, which keeps the read within the
// payload. A register that is not collected also yields false.
bool HWP::Impl::position_i(const char* name, size_t count, size_t& position) const {
    const auto found = m_operationIndex.find(name);
    if (found == m_operationIndex.end() || found->second < 0 || static_cast<size_t>(found->second) >= count) {
        return false;
    }
    position = static_cast<size_t>(found->second);
    return true;
}

int HWP::Impl::publish_i(size_t index, const hx_driver_msg& msg, uint64_t value, bool restart) {
    // An empty slot counts as success, so one metric that could not be made does not stop the
    // fields after it.
    if (!m_fieldMetrics[index]) {
        return 0;
    }
    pwr::DataElement& element = *m_fieldElements[index];
    pwr::Metric& metric = *m_fieldMetrics[index];
    // The slot's one element serves all threads, so its entity is set anew for each value. A CPU
    // number that was not in the topology at initReports has no entity and is refused.
    const auto entity = m_fieldEntities[index].find(msg.cpuidx);
    if (entity == m_fieldEntities[index].end() || element.setEntity(entity->second) != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: hwp reason metric plugin couldn't set data for %s at TSC %llu!\n",
               metric.getName().c_str(), static_cast<unsigned long long>(msg.tsc));
        return 1;
    }
    if (element.setValue(static_cast<unsigned long>(value)) != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: hwp reason metric plugin couldn't set value for Data Element at TSC %llu!\n",
               static_cast<unsigned long long>(msg.tsc));
        return 1;
    }
    if (metric.setData(msg.tsc, element, restart ? ~uint64_t{0} : 0) != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: hwp reason metric plugin couldn't set data for %s at TSC %llu!\n",
               metric.getName().c_str(), static_cast<unsigned long long>(msg.tsc));
        return 1;
    }
    return 0;
}

int HWP::Impl::process(const hx_driver_msg* msg) {
    if (msg == nullptr) {
        return 0;
    }
    const uint8_t reason = m_pendingReset.take(msg->tsc);
    if (reason == RESET_SYSTEM_STATE) {
        // This reset concerns all threads but a sample speaks for one, so each thread is marked
        // and picks up the restart with its own next sample.
        m_resetPending.assign(m_resetPending.size(), true);
    } else if (reason == RESET_STATE_4 || reason == RESET_STATE_5) {
        // Samples that meet one of these two reasons are dropped unpublished, which is not an
        // error.
        return 0;
    }
    const bool restart = msg->cpuidx < m_resetPending.size() && m_resetPending[msg->cpuidx];
    const size_t count = msg->payloadLength / sizeof(uint64_t);
    size_t position = 0;
    size_t index = 0;
    if (position_i(c_capabilities, count, position)) {
        const uint64_t capabilities = kit::payloadWord(*msg, position);
        for (const auto& [field, bit] : m_capabilityFields) {
            if (field.empty()) {
                continue;
            }
            if (index < m_fieldMetrics.size() && publish_i(index, *msg, fieldValue_i(capabilities, bit), restart) != 0) {
                return 1;
            }
            // Advances for an empty slot as well, in step with initReports.
            ++index;
        }
    }
    // With four capability fields the desired performance is in slot 4. With no slots at all the
    // subtraction wraps round, but the test for an empty vector comes before any use of the
    // result.
    const size_t desiredIndex = m_fieldMetrics.size() - 1;
    if (!m_autonomous && !m_requestField.empty() && !m_fieldMetrics.empty() && position_i(c_request, count, position)) {
        const uint64_t request = kit::payloadWord(*msg, position);
        size_t packagePosition = 0;
        const bool hasPackage = position_i(c_packageRequest, count, packagePosition);
        uint64_t desired = 0;
        // A false result skips publish_i, so a fallback value is left out of the report and the
        // sample still succeeds.
        if (getDesiredPerformance(request, hasPackage ? kit::payloadWord(*msg, packagePosition) : 0, hasPackage,
                                  desired) &&
            publish_i(desiredIndex, *msg, desired, restart) != 0) {
            return 1;
        }
    }
    // Reached when nothing failed. After a failure the flag stays set, and the thread's next
    // sample carries the restart.
    if (msg->cpuidx < m_resetPending.size()) {
        m_resetPending[msg->cpuidx] = false;
    }
    return 0;
}

void HWP::Impl::finalizeReports() {
    for (const auto& metric : m_fieldMetrics) {
        // A failure is logged and the loop goes on, so one metric cannot keep the others from
        // being finalised; metrics without data are passed over.
        if (metric && !metric->isEmpty() && metric->finalize() != 0) {
            PW_LOG(PW_LOG_WARNING, "WARNING: hwp metric plugin couldn't finalize %s table!\n", metric->getName().c_str());
        }
    }
}

HWP::HWP() : MetricPlugin(c_uuid) {
    auto capability = std::make_unique<pwr::MetricPluginCapability>(
        c_feature, "Hardware-Controlled Performance (HWP) capabilities", "HWP", 0, "cpu-pstate");
    for (const char* group : {"cpu-hw", "cpu", "sys"}) {
        capability->groupNames().insert(group);
    }
    capability->addRequirement(std::make_shared<pwr::CPUIDRequirement>(6, 0, c_cpuidHwp, c_cpuidHwp, false));
    addCapability(capability.release());
}

HWP::~HWP() = default;

// The id is copied when the instance is made, so the plug-in must have its id by then.
HWP::Impl& HWP::impl_i() {
    if (!m_impl) {
        m_impl = std::make_unique<Impl>(static_cast<uint32_t>(getId()));
    }
    return *m_impl;
}

// Empty slots are left out, so positions here can differ from slot numbers. The plug-in keeps
// ownership, and the pointers are no longer valid after the next successful initReports.
std::vector<const pwr::Metric*> HWP::metrics() const {
    std::vector<const pwr::Metric*> out;
    if (m_impl) {
        for (const auto& metric : m_impl->m_fieldMetrics) {
            if (metric) out.push_back(metric.get());
        }
    }
    return out;
}

bool HWP::autonomous() const { return m_impl && m_impl->m_autonomous; }

int HWP::initializeCollection(std::vector<pwr::InputMsg*>& inputs, std::vector<pwr::Metadata*>& metadata,
                              const KeyValues& pairs, const pwr::SystemMetadata&, const FeatureMetadata&) {
    return impl_i().initializeCollection(inputs, metadata, pairs);
}

// Creates the instance if needed, so reading stored metadata is enough to pass the instance check
// in initReports.
int HWP::processMetadata(const pwr::SystemMetadata&, const pwr::Metadata* metadata) {
    impl_i().processMetadata(metadata);
    return 0;
}

uint8_t HWP::reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata&) {
    impl_i().reset(reason, tsc);
    return 0;
}

int HWP::initReports(WriterStream* stream, const pwr::SystemMetadata& system) {
    // No instance is created at this point: set-up, metadata or a reset must have come first,
    // otherwise the call fails with 1.
    if (!kit::instanceReady(m_impl != nullptr,
                            "virtual int HWP::initReports(WriterStream *, const pwr::SystemMetadata &)")) {
        return 1;
    }
    return m_impl->initReports(stream, system);
}

int HWP::finalizeReports() {
    if (!kit::instanceReady(m_impl != nullptr, "virtual int HWP::finalizeReports()")) {
        return 1;
    }
    m_impl->finalizeReports();
    return 0;
}

// The instance check comes first, so a null message yields 1 without an instance and 0 with one.
int HWP::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) {
    if (!kit::instanceReady(m_impl != nullptr,
                            "virtual int HWP::process(const pwr::SystemMetadata &, const struct hx_driver_msg *)")) {
        return 1;
    }
    return m_impl->process(msg);
}
