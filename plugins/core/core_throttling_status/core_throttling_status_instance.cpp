/*
 * Collects the thermal status register once per core and turns each value into a "Throttled" or
 * "Not Throttled" sample. For collection, initializeCollection checks the configuration, builds
 * one read message per core and records mode and status bits as metadata. For reporting,
 * processMetadata restores those two settings, and initReports must follow it, since it builds the
 * metric, the core states and the table from logical CPU to core that process relies on. In
 * interval mode a sample also depends on the one before it and on log bits handed over through
 * addLogBitsReadElsewhere.
 */
#include "core_throttling_status/core_throttling_status_instance.h"

#include <list>
#include <utility>

#include "base/log.h"
#include "data/conversions.h"
#include "data/data.h"
#include "data/data_descriptor.h"
#include "data/description.h"
#include "data/formatter.h"
#include "entity/entity_handle.h"
#include "kit/cpu_samples.h"
#include "kit/metric_factory.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "operations/core_operations.h"
#include "operations/input_msg.h"
#include "plugins/hx_driver_msg.h"
#include "system/keyvalue_metadata.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "system/top_tree.h"
#include "utils/line_reader.h"
#include "utils/text_utils.h"

using pwr::PW_LOG_WARNING;

namespace {

constexpr const char* c_modeOption = "core-throttling-mode";
constexpr const char* c_instant = "instant";
constexpr const char* c_interval = "interval";
constexpr const char* c_addressKey = "THERM-STATUS-ADDRESS";
constexpr const char* c_statusBitsKey = "STATUS-BITS";
constexpr const char* c_modeKey = "REPORTING-MODE";
// Bits 0, 2, 4, 10, 12 and 14: the status bits that have a log bit above them.
constexpr uint64_t c_statusBitsAllowed = 0x5415;

// Once per run for the whole library.
bool s_shortPayloadWarned = false;
// Shared by all instances, so the warning appears once even when both features meet the same
// problem.
bool s_unmappedCpuWarned = false;

// Prints a state's name whatever the value: the two values of the metric.
class StateNameFormatter : public pwr::Formatter {
public:
    explicit StateNameFormatter(std::string name) : Formatter(0), m_name(std::move(name)) {}
    StateNameFormatter(const StateNameFormatter&) = default;
    // Ignores the data and writes the fixed name, so each of the two values needs a formatter of
    // its own.
    int format(std::string& out, const pwr::Data&) const override {
        out = m_name;
        return 0;
    }
    std::unique_ptr<pwr::Formatter> clone() const override { return std::make_unique<StateNameFormatter>(*this); }

private:
    std::string m_name;
};

const char* modeName(CoreThrottlingReportingMode mode) {
    return mode == CoreThrottlingReportingMode::Interval ? c_interval : c_instant;
}

// Matches by substring, so a key with a prefix or suffix is found as well, and the first match
// wins. Without a match the result is empty.
std::string findInitValue(const MetricPlugin::KeyValues& pairs, const char* key) {
    for (const auto& [name, value] : pairs) {
        if (name.find(key) != std::string::npos) {
            return value;
        }
    }
    return std::string();
}

// Puts the value together from its lowest byte up, which needs no alignment of the payload: bytes
// 01 04 followed by zeros give 0x0401, bits 0 and 10. Each byte is widened before the shift, which
// reaches 56. The caller must have checked that 8 bytes are present, as isUsableSample_i does.
uint64_t readThermStatus(const hx_driver_msg& msg) {
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(value); ++i) {
        value |= uint64_t{msg.payload()[i]} << (8 * i);
    }
    return value;
}

}  // namespace

CoreThrottlingStatusInstance::CoreThrottlingStatusInstance(int pluginId, int metricId, const std::string& name,
                                                           const std::string& title)
    : m_pluginId(pluginId),
      m_metricId(metricId),
      m_name(name),
      m_upperName(pwr::getUpperCaseString(name)),
      m_title(title) {}

CoreThrottlingStatusInstance::~CoreThrottlingStatusInstance() = default;

// Options with another name are passed over silently, since broadcasts are not meant for this
// feature alone. An unrecognized value leaves the mode unchanged, and the message names the mode
// that stays in force.
void CoreThrottlingStatusInstance::handleModeOption(const std::string& option, Mode& mode) {
    const size_t equals = option.find('=');
    if (equals == std::string::npos || option.compare(0, equals, c_modeOption) != 0) {
        return;
    }
    const std::string value = option.substr(equals + 1);
    if (value == c_instant) {
        mode = Mode::Instant;
    } else if (value == c_interval) {
        mode = Mode::Interval;
    } else {
        PW_LOG(pwr::PW_LOG_FATAL,
               "WARNING: unrecognized value \"%s\" for --option %s; expected \"%s\" or \"%s\". Reporting \"%s\".\n",
               value.c_str(), c_modeOption, c_instant, c_interval, modeName(mode));
    }
}

// Turns a comma-separated list of bit numbers into a mask: "0, 10" gives 0x1 | 0x400 = 0x401. A
// single bad piece rejects the whole list, including the empty piece after a trailing comma. Zero
// can serve as the error value because a valid list sets at least one bit; a repeated number
// changes nothing.
uint64_t CoreThrottlingStatusInstance::parseStatusBits(const std::string& text) {
    uint64_t mask = 0;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        const std::string piece =
            pwr::LineReader::trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        // At most two digits keeps the number within 0 to 99, so the conversion cannot overflow.
        if (piece.empty() || piece.size() > 2 || piece.find_first_not_of("0123456789") != std::string::npos) {
            return 0;
        }
        const auto bit = pwr::extractNumber<unsigned int>(piece, false);
        // The range test must come first: shifting a 64-bit value by 64 or more is undefined, and
        // a piece may be as large as 99.
        if (bit >= 15 || ((c_statusBitsAllowed >> bit) & 1) == 0) {
            return 0;
        }
        mask |= uint64_t{1} << bit;
        if (comma == std::string::npos) {
            return mask;
        }
        start = comma + 1;
    }
}

// Each log bit sits directly above its status bit, so the shift by one adds the matching log bits:
// status bits 0 and 2 (0x5) become 0xF in interval mode and stay 0x5 in instant mode.
uint64_t CoreThrottlingStatusInstance::getThrottlingMask(uint64_t statusMask, Mode mode) {
    return mode == Mode::Interval ? statusMask | (statusMask << 1) : statusMask;
}

// In interval mode a core whose status bit was set at the previous sample was throttled when this
// interval began, so the interval counts even if the new value has none of the bits set.
bool CoreThrottlingStatusInstance::isThrottled(uint64_t value, uint64_t statusMask, Mode mode, bool throttledBefore) {
    return (value & getThrottlingMask(statusMask, mode)) != 0 || (mode == Mode::Interval && throttledBefore);
}

// One thread is enough to read the register for its core. Children with a negative id are skipped;
// all bits set means that no thread was found.
uint32_t CoreThrottlingStatusInstance::getFirstThreadOfCore_i(const pwr::TNode& core) {
    for (const auto& child : core.getChildren()) {
        if (child->getID() >= 0) {
            return static_cast<uint32_t>(child->getID());
        }
    }
    return ~uint32_t{0};
}

int CoreThrottlingStatusInstance::initializeCollection(std::vector<pwr::InputMsg*>& inputs,
                                                       std::vector<pwr::Metadata*>& metadata,
                                                       const MetricPlugin::KeyValues& pairs,
                                                       const pwr::SystemMetadata& system) {
    // Forgets what an earlier collection left behind, so that the next interval sample of a core
    // is taken as a baseline again and no old log bits leak into it.
    for (CoreState& core : m_cores) {
        core.baselineSeen = false;
        core.throttledAtLastSample = false;
        core.logBitsReadElsewhere = 0;
    }
    if (m_mode == Mode::Interval && system.driverVersion < c_readAndClearDriver) {
        PW_LOG(pwr::PW_LOG_FATAL,
               "WARNING: feature %s cannot be collected with \"--option %s=%s\" -- that requires a v%u.%u.%u or newer "
               "driver to consume the IA32_THERM_STATUS log bits as it reads them. Drop the option to report the "
               "instantaneous status instead.\n",
               m_name.c_str(), c_modeOption, c_interval, 2u, 16u, 11u);
        return 1;
    }
    const std::string addressText = findInitValue(pairs, c_addressKey);
    const auto address = pwr::extractNumber<unsigned long>(addressText, false);
    // Zero stands for an unusable address, so a configuration that gives 0 is refused as well.
    if (address == 0) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s: no usable %s in the config file (\"%s\")\n",
                   m_name.c_str(), c_addressKey, addressText.c_str());
        return 1;
    }
    const std::string bitsText = findInitValue(pairs, c_statusBitsKey);
    m_statusMask = parseStatusBits(bitsText);
    if (m_statusMask == 0) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING,
                   "WARNING: %s: the config file's %s \"%s\" is not a list of throttling status bits (0, 2, 4, 10, 12, "
                   "14)\n",
                   m_name.c_str(), c_statusBitsKey, bitsText.c_str());
        return 1;
    }
    const pwr::CPUMetadata* cpu = system.getCPUMetadata();
    if (cpu == nullptr) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s: CPU metadata is not available\n", m_name.c_str());
        return 1;
    }
    std::list<pwr::TNode*> cores;
    cpu->getCPUTopology().getAllCores(cores);
    int coreIndex = 0;
    for (const pwr::TNode* core : cores) {
        const uint32_t first = getFirstThreadOfCore_i(*core);
        if (first != ~uint32_t{0}) {
            pwr::InputMsg* message = buildReadMessage_i(address, first, coreIndex);
            if (message == nullptr) {
                return 1;
            }
            inputs.push_back(message);
        }
        // Counts cores without a usable thread too, so the index stays the core's position in the
        // topology list.
        ++coreIndex;
    }
    auto record = std::make_unique<pwr::MetricMetadata>(m_pluginId, m_metricId);
    record->addValue(c_modeKey, modeName(m_mode));
    // The original text is stored, not the mask; processMetadata runs it through parseStatusBits
    // again and arrives at the same bits.
    record->addValue(c_statusBitsKey, bitsText);
    metadata.push_back(record.release());
    return 0;
}

// Builds the message that reads the register on one logical CPU. Until the end both objects are
// held by unique_ptr, so each early return frees them; release gives them up only when everything
// has been set.
pwr::InputMsg* CoreThrottlingStatusInstance::buildReadMessage_i(uint64_t address, uint32_t cpu, int coreIndex) {
    const std::string name = m_upperName + "_THERM-STATUS-" + std::to_string(cpu);
    auto message = std::make_unique<pwr::InputMsg>(name, m_pluginId, m_metricId, coreIndex);
    auto op = std::make_unique<MSROperation>(address);
    op->setName(name);
    op->set("TYPE", std::string("THREAD"));
    // Only interval mode adds a value and a mask to the read. The mask selects the log bits of
    // this feature's status bits, in decimal text: status mask 0x5 gives 0xA, written as "10".
    if (m_mode == Mode::Interval &&
        (op->set("VALUE", std::to_string(c_allLogsMask)) != 0 ||
         op->set("VALUE-MASK", std::to_string(m_statusMask << 1)) != 0)) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s: could not set the read-and-clear value and mask\n",
                   m_name.c_str());
        return nullptr;
    }
    const std::string target = std::to_string(cpu);
    if (target != "ALL" && target != "ANY" && !pwr::isNumber(target)) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s: could not target logical processor %d\n",
                   m_name.c_str(), static_cast<int>(cpu));
        return nullptr;
    }
    message->setCPU(target);
    for (const char* trigger : {"BEGIN", "POLL", "END"}) {
        if (message->addReadTrigger(trigger) != 0) {
            PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s: could not set the read triggers\n",
                       m_name.c_str());
            return nullptr;
        }
    }
    message->addOperation(op.release());
    return message.release();
}

// Takes over the settings the collection stored. An unreadable bit list leaves the mask at 0,
// which makes initReports skip the metric, and a mode other than "interval" counts as instant.
int CoreThrottlingStatusInstance::processMetadata(const pwr::Metadata* metadata) {
    const auto* record = dynamic_cast<const pwr::MetricMetadata*>(metadata);
    if (record == nullptr) {
        return 0;
    }
    for (const auto& [key, value] : record->getValues()) {
        if (key == c_statusBitsKey) {
            m_statusMask = parseStatusBits(value);
        } else if (key == c_modeKey) {
            m_mode = value == c_interval ? Mode::Interval : Mode::Instant;
        }
    }
    return 0;
}

// Every collection reports into a metric of its own (a metric hands its points
// to the writer stream of the collection that made it), with core states made afresh.
int CoreThrottlingStatusInstance::initReports(const pwr::SystemMetadata& system) {
    m_pendingReset.clear();
    m_metric.reset();
    // Returns success with no metric in place. isUsableSample_i then turns samples away and
    // finalizeReports has nothing to do, so the rest of the report is unaffected.
    if (m_statusMask == 0) {
        PW_LOG(pwr::PW_LOG_FATAL,
               "WARNING: the result file does not record which IA32_THERM_STATUS bits %s counts, so it is not "
               "reported.\n",
               m_name.c_str());
        return 0;
    }
    const pwr::CPUMetadata* cpu = system.getCPUMetadata();
    if (cpu == nullptr) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s: CPU metadata is not available\n", m_name.c_str());
        return 1;
    }
    m_metric = kit::makeMetric(
        m_title, pwr::Metric::SampledValue, m_upperName, m_upperName, system, nullptr, [this](const char* reason) {
            PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s: could not create the %s metric: %s\n",
                       m_name.c_str(), m_title.c_str(), reason);
        });
    if (m_metric == nullptr) return 1;
    m_metric->setEntityGroupInfo(pwr::FieldDescription("Core", ""));
    // Must be set before createCoreElements_i and declareEntityDescriptorCombinations_i, which
    // both use it.
    m_throttledDescriptor = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("Throttled", ""));
    std::vector<pwr::Data> values(2);
    values[0] = pwr::Data(c_notThrottled);
    values[0].setCustomFormatter(StateNameFormatter("Not Throttled"));
    values[1] = pwr::Data(c_throttled);
    values[1].setCustomFormatter(StateNameFormatter("Throttled"));
    m_metric->setFiniteSetValues(values);
    m_metric->setPreMetricTextInfo(
        m_mode == Mode::Interval
            ? "A core counts as throttled if it was throttled at any point since the previous sample."
            : "A core counts as throttled if it was throttled at the instant of the sample.");
    std::list<pwr::TNode*> cores;
    cpu->getCPUTopology().getAllCores(cores);
    createCoreElements_i(std::vector<pwr::TNode*>(cores.begin(), cores.end()));
    declareEntityDescriptorCombinations_i();
    return 0;
}

// Fills m_cores by topology position and m_cpuToCore by logical CPU. Two cores with threads {0, 2}
// and {1, 3} give the table 0, 1, 0, 1; -1 marks a CPU without a core.
void CoreThrottlingStatusInstance::createCoreElements_i(const std::vector<pwr::TNode*>& cores) {
    m_cores.clear();
    m_cores.resize(cores.size());
    m_cpuToCore.assign(pwr::EntityHandle::getCPUThreadCount(), -1);
    for (size_t i = 0; i < cores.size(); ++i) {
        const pwr::EntityHandle* entity = pwr::EntityHandle::getCPUEntityHandle(cores[i]);
        if (entity == nullptr) {
            PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s: no entity for core %d\n", m_name.c_str(),
                       cores[i]->getID());
            // The slot stays in m_cores without an element so that later positions do not shift,
            // and its threads remain at -1.
            continue;
        }
        m_cores[i].element = std::make_unique<pwr::DataElement>(entity, m_throttledDescriptor);
        for (const auto& child : cores[i]->getChildren()) {
            const int id = child->getID();
            if (id < 0) {
                continue;
            }
            // An id can lie beyond the thread count the table was sized with; the table grows and
            // the gap is filled with -1.
            if (static_cast<size_t>(id) >= m_cpuToCore.size()) {
                m_cpuToCore.resize(static_cast<size_t>(id) + 1, -1);
            }
            m_cpuToCore[static_cast<size_t>(id)] = static_cast<int>(i);
        }
    }
}

// Only cores with an element are declared. A failure is logged and does not stop initReports.
void CoreThrottlingStatusInstance::declareEntityDescriptorCombinations_i() {
    std::vector<pwr::Metric::EntityDescCombo> combinations;
    for (const CoreState& core : m_cores) {
        if (core.element) {
            combinations.push_back({core.element->getEntity(), m_throttledDescriptor});
        }
    }
    if (m_metric->setEntityDescriptorCombinations(combinations) != 0) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s: could not set entity-descriptor combinations\n",
                   m_name.c_str());
    }
}

// Only noted here; process asks for it with the timestamp of a sample, so the reset takes effect
// in the order of the samples.
void CoreThrottlingStatusInstance::reset(Plugin::ResetReason reason, uint64_t tsc) {
    m_pendingReset.record(reason, tsc);
}

// Guards readThermStatus, which reads 8 bytes unconditionally, and the uses of m_metric, which is
// null until initReports has succeeded.
bool CoreThrottlingStatusInstance::isUsableSample_i(const hx_driver_msg* msg) const {
    if (msg == nullptr || !m_metric) {
        return false;
    }
    if (msg->payloadLength >= sizeof(uint64_t)) {
        return true;
    }
    // exchange sets the flag and returns its old value, so only the first short payload is logged.
    if (!std::exchange(s_shortPayloadWarned, true)) {
        PW_LOGS_TAG(m_name.c_str(), PW_LOG_WARNING)
            << "sample payload is only " << msg->payloadLength << " bytes; IA32_THERM_STATUS needs "
            << sizeof(uint64_t) << ". Dropping these samples\n";
    }
    return false;
}

// Gives the index into m_cores, or -1 for a CPU outside the table, one without a core, or a core
// without an element. A result of 0 or more therefore guarantees an element that can be used.
int CoreThrottlingStatusInstance::coreOfCpu_i(uint16_t cpu) const {
    if (cpu >= m_cpuToCore.size()) {
        return -1;
    }
    const int core = m_cpuToCore[cpu];
    return core >= 0 && m_cores[static_cast<size_t>(core)].element ? core : -1;
}

void CoreThrottlingStatusInstance::addLogBitsReadElsewhere(const hx_driver_msg& msg) {
    const int core = coreOfCpu_i(msg.cpuidx);
    if (core < 0 || !isUsableSample_i(&msg)) {
        return;
    }
    // Bits pile up by OR until this instance's own next sample for the core uses them. Status bits
    // are masked out because they describe only the instant of the other read.
    m_cores[static_cast<size_t>(core)].logBitsReadElsewhere |= readThermStatus(msg) & c_allLogsMask;
}

int CoreThrottlingStatusInstance::process(const hx_driver_msg* msg) {
    if (!isUsableSample_i(msg)) {
        return 0;
    }
    // Asked for before the CPU is looked up, so a sample dropped for one of these two reasons
    // changes no core state.
    const uint8_t reason = m_pendingReset.take(msg->tsc);
    if (reason == Plugin::RESET_STATE_4 || reason == Plugin::RESET_STATE_5) {
        return 0;
    }
    const int index = coreOfCpu_i(msg->cpuidx);
    if (index < 0) {
        kit::warnUnmappedCpu(s_unmappedCpuWarned, m_name.c_str(), msg->cpuidx, "throttling");
        return 0;
    }
    CoreState& core = m_cores[static_cast<size_t>(index)];
    // The register value of this sample is not used. What was carried over belongs to the time
    // before the reset, so it is cleared, and a "Not Throttled" sample without duration starts a
    // new series.
    if (reason == Plugin::RESET_SYSTEM_STATE) {
        core.throttledAtLastSample = false;
        core.logBitsReadElsewhere = 0;
        return setThrottled_i(core, false, msg->tsc, true);
    }
    return reportCoreThermStatus_i(core, *msg);
}

// Example in interval mode with status mask 0x1: a first value of 0x3 is the baseline and
// publishes nothing, but bit 0 is remembered. A following 0x0 is still "Throttled" because of
// that, the next 0x0 is "Not Throttled", and a later 0x2 is "Throttled" through the log bit alone.
int CoreThrottlingStatusInstance::reportCoreThermStatus_i(CoreState& core, const hx_driver_msg& msg) {
    const uint64_t value = readThermStatus(msg) | core.logBitsReadElsewhere;
    core.logBitsReadElsewhere = 0;
    // Saved before the next line overwrites it. The new state looks at the status bits only, since
    // a log bit does not say that the core is throttled now.
    const bool before = core.throttledAtLastSample;
    core.throttledAtLastSample = (value & m_statusMask) != 0;
    // Log bits in the first value may date from before the collection, and there is no previous
    // sample to open an interval, so it is not published.
    if (m_mode == Mode::Interval && !core.baselineSeen) {
        core.baselineSeen = true;
        return 0;
    }
    return setThrottled_i(core, isThrottled(value, m_statusMask, m_mode, before), msg.tsc, false);
}

// Publishes one state for a core. The value has to be in the element before setData is called with
// it; the caller guarantees that the element exists, by way of coreOfCpu_i.
int CoreThrottlingStatusInstance::setThrottled_i(CoreState& core, bool throttled, uint64_t tsc, bool noDuration) {
    if (core.element->setValue(throttled ? c_throttled : c_notThrottled) != 0) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s: could not set the value at TSC %llu\n",
                   m_name.c_str(), static_cast<unsigned long long>(tsc));
        return 1;
    }
    if (m_metric->setData(tsc, *core.element, noDuration ? ~uint64_t{0} : 0) != 0) {
        PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s: could not set data at TSC %llu\n", m_name.c_str(),
                   static_cast<unsigned long long>(tsc));
        return 1;
    }
    return 0;
}

int CoreThrottlingStatusInstance::finalizeReports() {
    // The order of the tests matters: a missing or empty metric counts as success and finalize is
    // not called on it.
    if (!m_metric || m_metric->isEmpty() || m_metric->finalize() == 0) {
        return 0;
    }
    PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: %s: could not finalize the %s table\n", m_name.c_str(),
               m_title.c_str());
    return 1;
}
