/*
 * Collects 32-bit energy counters and turns them into energy per package, die or DRAM node. At
 * collection time initializeCollection creates the read messages and stores the energy unit and
 * power-limit fields as metadata. When a result is read, processMetadata restores these and
 * registers the messages, initReports builds the samples, process turns successive readings into
 * deltas, and finalizeReports closes the metrics. The calls must come in that order, because a
 * message's place in the registered list selects the element its values go to. Power itself only
 * forwards to Impl, which holds all the state of one read.
 */
#include "power/power.h"

#include <cmath>
#include <list>
#include <string>

#include "base/log.h"
#include "data/conversions.h"
#include "kit/pending_reset.h"
#include "kit/text.h"
#include "messages/table_message.h"
#include "operations/core_operations.h"
#include "operations/input_msg.h"
#include "plugins/metric_plugin_capability.h"
#include "power/power_sample.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "system/system_metadata.h"
#include "system/top_tree.h"
#include "utils/plugin_requirements.h"
#include "utils/text_utils.h"

using pwr::PW_LOG_WARNING;

namespace {

const char* const c_uuid = "d0c4dc5c-32ca-484b-a99f-c13d8229fe2a";
const char* const c_powerTag = "power";
const std::string c_packagePowerFeatureSwitch = "pkg-pwr";
const std::string c_dramPowerFeatureSwitch = "dram-pwr";
constexpr int c_packageId = 0;
constexpr int c_dramId = 1;

// One energy-status message: its id, its last reading and the TSC its reading re-based at.
struct MessageState {
    int32_t msgId;
    // Zero is a valid counter reading, so hasReading, not this value, tells whether a delta can be
    // formed.
    uint64_t last = 0;
    bool hasReading = false;
    // Zero means that no re-base is waiting; the first point after a re-base uses the value and
    // clears it.
    uint64_t baselineTsc = 0;
};

// A field high..low of a register value; false when the bounds do not give a width of 1 to 30 bits.
bool fieldOf(uint64_t value, int low, int high, uint64_t& out) {
    // Both bounds are inclusive: low 4 and high 7 give width 4, so 0x1A0 yields (0x1A0 >> 4) & 0xF
    // = 0xA. When the check fails, out keeps its old value.
    const int width = high - low + 1;
    if (low < 0 || width < 1 || width > 30) return false;
    out = (value >> low) & ((uint64_t{1} << width) - 1);
    return true;
}

}  // namespace

// State of one collection or one read of a result. beginResultRead replaces the whole object, so a
// member added here starts afresh with each read without extra clearing code.
class Power::Impl {
public:
    explicit Impl(const MetricPlugin& owner) : m_owner(owner) {}

    int initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                             const KeyValues& values, const pwr::SystemMetadata& system);
    int processMetadata(const pwr::Metadata* metadata);
    int initReports(const pwr::SystemMetadata& system);
    int process(const hx_driver_msg* msg);
    int finalizeReports();
    // Only notes the reset; process applies it when a sample's TSC is taken against it.
    void reset(ResetReason reason, uint64_t tsc) { m_pendingReset.record(reason, tsc); }

private:
    int createMsgs_i(std::vector<pwr::InputMsg*>& msgs, const std::string& address, const pwr::SystemMetadata& system,
                     int metricId, int pluginId);
    static const pwr::TNode* getLeftMostChild_i(const pwr::TNode* node);
    double extractPower_i(uint64_t delta) const;
    void resetCollectionState_i();
    void addLimitsTable_i();

    // The owner holds this object through its unique_ptr, so the reference stays valid for the
    // object's lifetime.
    const MetricPlugin& m_owner;
    std::unique_ptr<PowerSample> m_packageSample;
    std::unique_ptr<PowerSample> m_dramSample;
    // Bit 0 stands for the package feature and bit 1 for DRAM. The bits are set from message
    // metadata, so a sample is built only for a feature that has messages.
    uint8_t m_features = 0;
    // Kept as the whole register value; extractPower_i cuts the exponent out of bits 12:8.
    uint64_t m_energyUnit = 0;
    // The limits and m_powerUnit hold fields already cut out of their registers during collection,
    // so they must not be masked again.
    uint64_t m_pl1 = 0;
    uint64_t m_pl2 = 0;
    uint64_t m_powerUnit = 0;
    std::unique_ptr<pwr::TableMessage> m_limits;
    // The index in this list is also the index of the element in the PowerSample, so the order of
    // insertion matters.
    std::vector<MessageState> m_packageStates;
    std::vector<MessageState> m_dramStates;
    // Until the reports are set up again, a sample at TSC 0 is taken as a reason-0 reset: it only re-bases.
    kit::PendingReset m_pendingReset{RESET_SYSTEM_STATE};
    // Set by the PL1 entry alone, which is enough because initializeCollection writes PL1, PL2 and
    // the unit together in one record.
    bool m_limitsPresent = false;
};

// Follows the first child at each level down to a thread. A thread is returned as it is; a null
// node or a branch that ends before a thread gives null.
const pwr::TNode* Power::Impl::getLeftMostChild_i(const pwr::TNode* node) {
    while (node != nullptr && node->getType() != pwr::TOP_THREAD) {
        node = node->begin() == node->end() ? nullptr : node->begin()->get();
    }
    return node;
}

// Adds one read message for each die or package, bound to the first thread found below that node.
// It returns 1 when there is no CPU metadata or a node has no thread.
int Power::Impl::createMsgs_i(std::vector<pwr::InputMsg*>& msgs, const std::string& address,
                              const pwr::SystemMetadata& system, int metricId, int pluginId) {
    const auto msr = pwr::extractNumber<unsigned int>(address, false);
    const pwr::CPUMetadata* cpu = system.getCPUMetadata();
    if (cpu == nullptr) return 1;
    const pwr::TopTree& tree = cpu->getCPUTopology();
    std::list<pwr::TNode*> nodes;
    // Only the package feature is split by die, and only if the topology has dies; DRAM stays per
    // package. initReports makes the same choice, so that messages and elements match one to one.
    if (metricId == c_packageId && tree.getNumDies() != 0) {
        tree.getAllDies(nodes);
    } else {
        tree.getAllPackages(nodes);
    }
    int position = 0;
    for (const pwr::TNode* node : nodes) {
        const pwr::TNode* thread = getLeftMostChild_i(node);
        if (thread == nullptr) {
            PW_LOG(PW_LOG_WARNING, "WARNING: Node %d has no thread?!\n", node->getID());
            return 1;
        }
        auto message = std::make_unique<pwr::InputMsg>(
            "PWR-" + std::to_string(node->getID()) + "-" + std::to_string(thread->getID()), pluginId, metricId,
            position++);
        // The register has to be read on a CPU that belongs to the node, hence the thread found
        // below it.
        message->setCPU(std::to_string(thread->getID()));
        // The first and last readings bracket the collection, and the polls between them split the
        // energy into intervals.
        message->addReadTrigger("BEGIN");
        message->addReadTrigger("POLL");
        message->addReadTrigger("END");
        auto operation = std::make_unique<MSROperation>(msr);
        operation->set("TYPE", "PACKAGE");
        message->addOperation(operation.release());
        msgs.push_back(message.release());
    }
    return 0;
}

// Walks the configuration once, matching keys by substring. Messages and the energy unit are
// produced during the walk, while limit and mask values are only gathered, so their order among
// the keys doesn't matter. An unknown key stops with 1; missing limit data only means that there
// is no limits table.
int Power::Impl::initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                                      const KeyValues& values, const pwr::SystemMetadata& system) {
    if (values.empty()) return 0;
    const int pluginId = m_owner.getId();
    // A bound of -1 marks a key that was not given, since 0 is a valid bit position.
    int pl1Low = -1, pl1High = -1, pl2Low = -1, pl2High = -1, unitLow = -1, unitHigh = -1;
    uint64_t pl1Value = 0, pl2Value = 0, unitValue = 0;
    for (const auto& [key, value] : values) {
        if (kit::contains(key, "PKG-E_MSR-ADDRESS")) {
            if (createMsgs_i(msgs, value, system, c_packageId, pluginId) != 0) {
                PW_LOG(PW_LOG_WARNING, "WARNING: Couldn't create messages for PKG-PWR\n");
                return 1;
            }
        } else if (kit::contains(key, "DRAM-E_MSR-ADDRESS")) {
            if (createMsgs_i(msgs, value, system, c_dramId, pluginId) != 0) {
                PW_LOG(PW_LOG_WARNING, "WARNING: Couldn't create messages for DRAM-PWR\n");
                return 1;
            }
        } else if (kit::contains(key, "PKG-PWR_PKG-EU") || kit::contains(key, "DRAM-PWR_DRAM-EU")) {
            m_energyUnit = pwr::extract_number_i(value);
            auto record = std::make_unique<pwr::MetricMetadata>(pluginId, -1);
            // Stored under the original key, because processMetadata looks for the same substring
            // when the result is read.
            record->addValue(key, std::to_string(m_energyUnit));
            metadata.push_back(record.release());
        } else if (kit::contains(key, "PL1-LIMIT-MASK-LOW")) {
            pl1Low = pwr::extractNumber<int>(value, false);
        } else if (kit::contains(key, "PL1-LIMIT-MASK-HIGH")) {
            pl1High = pwr::extractNumber<int>(value, false);
        } else if (kit::contains(key, "PL1-LIMIT-VAL")) {
            pl1Value = pwr::extractNumber<unsigned long>(value, false);
        } else if (kit::contains(key, "PL2-LIMIT-MASK-LOW")) {
            pl2Low = pwr::extractNumber<int>(value, false);
        } else if (kit::contains(key, "PL2-LIMIT-MASK-HIGH")) {
            pl2High = pwr::extractNumber<int>(value, false);
        } else if (kit::contains(key, "PL2-LIMIT-VAL")) {
            pl2Value = pwr::extractNumber<unsigned long>(value, false);
        } else if (kit::contains(key, "POWER-UNIT-MASK-LOW")) {
            unitLow = pwr::extractNumber<int>(value, false);
        } else if (kit::contains(key, "POWER-UNIT-MASK-HIGH")) {
            unitHigh = pwr::extractNumber<int>(value, false);
        } else if (kit::contains(key, "POWER-UNIT-VAL")) {
            unitValue = pwr::extractNumber<unsigned long>(value, false);
        } else {
            PW_LOG(PW_LOG_WARNING, "WARNING: Invalid key %s passed to power plugin\n", key.c_str());
            return 1;
        }
    }
    // Limits are optional: a zero or absent register value skips the table silently, and energy
    // collection goes on.
    if (pl1Value == 0 || pl2Value == 0 || unitValue == 0) return 0;
    if (pl1Low < 0 || pl1High < 0 || pl2Low < 0 || pl2High < 0 || unitLow < 0 || unitHigh < 0) {
        PW_LOG_TAG(c_powerTag, PW_LOG_WARNING,
                   "WARNING: All required information to get Package Power Limits not present, table will not be "
                   "generated.");
        return 0;
    }
    uint64_t pl1 = 0, pl2 = 0, unit = 0;
    if (!fieldOf(pl1Value, pl1Low, pl1High, pl1) || !fieldOf(pl2Value, pl2Low, pl2High, pl2) ||
        !fieldOf(unitValue, unitLow, unitHigh, unit)) {
        PW_LOG_TAG(c_powerTag, PW_LOG_WARNING,
                   "WARNING: A power-limit or power-unit field is not 1 to 30 bits wide; the Package Power Limits "
                   "table will not be generated.\n");
        return 0;
    }
    auto record = std::make_unique<pwr::MetricMetadata>(pluginId, -1);
    // The stored key still contains PL1-LIMIT-VAL, the substring processMetadata looks for; the
    // same holds for PL2. Renaming one of them here means changing the lookup there too.
    record->addValue("PL1-LIMIT-VALUE", std::to_string(pl1));
    record->addValue("PL2-LIMIT-VALUE", std::to_string(pl2));
    record->addValue("POWER-UNIT-VAL", std::to_string(unit));
    metadata.push_back(record.release());
    return 0;
}

// Restores from a stored result what initializeCollection worked out: metric records bring the
// units and limits, message records register the message ids. Null and other kinds of metadata are
// ignored.
int Power::Impl::processMetadata(const pwr::Metadata* metadata) {
    if (metadata == nullptr) return 0;
    if (metadata->getType() == pwr::METADATA_METRIC) {
        const auto* metric = dynamic_cast<const pwr::MetricMetadata*>(metadata);
        if (metric == nullptr) return 0;
        for (const auto& [key, value] : metric->getValues()) {
            // Both features share the single m_energyUnit, so the last of these entries read is
            // the one in force.
            if (kit::contains(key, "PKG-PWR_PKG-EU") || kit::contains(key, "DRAM-PWR_DRAM-EU")) {
                m_energyUnit = pwr::extract_number_i(value);
            } else if (kit::contains(key, "PL1-LIMIT-VAL")) {
                m_pl1 = pwr::extract_number_i(value);
                m_limitsPresent = true;
            } else if (kit::contains(key, "PL2-LIMIT-VAL")) {
                m_pl2 = pwr::extract_number_i(value);
            } else if (kit::contains(key, "POWER-UNIT-VAL")) {
                m_powerUnit = pwr::extract_number_i(value);
            }
        }
        return 0;
    }
    if (metadata->getType() != pwr::METADATA_MSG) return 0;
    const auto* message = dynamic_cast<const pwr::MsgMetadata*>(metadata);
    if (message == nullptr) {
        PW_LOG_TAG(c_powerTag, PW_LOG_WARNING, "WARNING: Unable to retrieve metadata\n");
        return 1;
    }
    if (message->getMetricID() == c_packageId) {
        m_features |= 1;
        // Message records have to arrive in the order createMsgs_i made the messages, because
        // process uses the position in this list to find the node's element.
        m_packageStates.push_back({message->getMsgID()});
    } else if (message->getMetricID() == c_dramId) {
        m_features |= 2;
        m_dramStates.push_back({message->getMsgID()});
    } else {
        PW_LOG(PW_LOG_WARNING, "WARNING: Invalid msg metric ID %d received in %s\n", message->getMetricID(),
               "int Power::Impl::processMetadata(const pwr::SystemMetadata &, const pwr::Metadata *)");
        return 1;
    }
    return 0;
}

// Forgets readings and pending resets but keeps message ids, units and limits. The next reading of
// each message then has no predecessor, so no delta reaches back into the earlier pass.
void Power::Impl::resetCollectionState_i() {
    m_pendingReset.clear();
    for (auto* states : {&m_packageStates, &m_dramStates}) {
        for (MessageState& state : *states) {
            state.last = 0;
            state.hasReading = false;
            state.baselineTsc = 0;
        }
    }
}

// Builds the samples on the first call. A later call on the same Impl finds them in place and only
// clears the readings. It needs the feature bits from processMetadata, so metadata must be handled
// first.
int Power::Impl::initReports(const pwr::SystemMetadata& system) {
    if (m_packageSample != nullptr || m_dramSample != nullptr) {
        resetCollectionState_i();
        return 0;
    }
    const pwr::CPUMetadata* cpu = system.getCPUMetadata();
    if (cpu == nullptr) return 1;
    std::list<pwr::TNode*> packages;
    std::list<pwr::TNode*> dies;
    cpu->getCPUTopology().getAllPackages(packages);
    cpu->getCPUTopology().getAllDies(dies);
    try {
        if ((m_features & 1) != 0) {
            // An empty die list falls back to packages, in step with the nodes createMsgs_i chose.
            const auto& nodes = dies.empty() ? packages : dies;
            m_packageSample = std::make_unique<PowerSample>(
                "Package Power", system, std::vector<const pwr::TNode*>(nodes.begin(), nodes.end()));
        }
        if ((m_features & 2) != 0) {
            m_dramSample = std::make_unique<PowerSample>("DRAM Power", system,
                                                         std::vector<const pwr::TNode*>(packages.begin(), packages.end()));
        }
    } catch (const char* error) {
        PW_LOG_TAG(c_powerTag, PW_LOG_WARNING, "WARNING: %s\n", error);
        // Both samples are dropped together, so a failure while building the second doesn't leave
        // the first behind and make the next call believe that setup was done.
        m_packageSample.reset();
        m_dramSample.reset();
        return 1;
    }
    // The table is attached to the package metric, which exists only when the package bit is set.
    if ((m_features & 1) != 0 && m_limitsPresent) addLimitsTable_i();
    return 0;
}

void Power::Impl::addLimitsTable_i() {
    // The unit field is an exponent: a limit counts steps of 1/2^unit watts. It is clamped to 63
    // before the narrowing cast to int.
    const double unit = std::ldexp(1.0, static_cast<int>(std::min<uint64_t>(m_powerUnit, 63)));
    auto watts = [unit](uint64_t limit) {
        // Cuts to two decimals rather than rounding: limit 361 with unit exponent 3 is 361 / 8 =
        // 45.125, shown as 45.12.
        return pwr::toString<double>(std::floor(static_cast<double>(limit) / unit * 100.0) / 100.0);
    };
    m_limits = std::make_unique<pwr::TableMessage>("Package Limits Summary", nullptr);
    m_limits->addField("Package Power Limits", pwr::DataType::STRING, false);
    m_limits->addField("Power (Watts)", pwr::DataType::STRING, false);
    m_limits->createTable();
    pwr::Metric& metric = m_packageSample->metric();
    metric.addStaticTableRowInfo(m_limits.get());
    for (const auto& [name, limit] : {std::make_pair("Package Limit 1", m_pl1), std::make_pair("Package Limit 2", m_pl2)}) {
        m_limits->setFieldValue(0, name);
        m_limits->setFieldValue(1, watts(limit));
        metric.addStaticTableRowInfo(m_limits.get());
    }
}

// Returns millijoules, not watts. The exponent sits in bits 12:8 of the unit register: 0xE00 gives
// 14, so one count is 1/16384 joule and a delta of 16384 becomes 1000 mJ. A delta of 32-bit
// readings times 1000 still fits in 64 bits.
double Power::Impl::extractPower_i(uint64_t delta) const {
    const int exponent = static_cast<int>((m_energyUnit >> 8) & 0x1F);
    return static_cast<double>(delta * 1000) / std::ldexp(1.0, exponent);
}

// Turns one reading into an energy value for its node. The message id gives the position in the
// state list, the state gives the previous reading, and the same position gives the element to
// fill. Unknown metric or message ids and a missing element return 1.
int Power::Impl::process(const hx_driver_msg* msg) {
    if (msg == nullptr) return 0;
    const uint8_t reason = m_pendingReset.take(msg->tsc);
    // Such a sample is dropped without touching the stored reading, so the next delta runs from
    // the last accepted reading and includes the skipped stretch.
    if (reason == 1 || reason == 2) return 0;
    const bool rebase = reason == 0;
    uint32_t raw = 0;
    // Assembles up to four bytes, lowest first: 0x10, 0x27, 0, 0 give 0x2710 = 10000. A shorter
    // payload leaves the upper bytes zero.
    for (size_t i = 0; i < 4 && i < msg->payloadLength; ++i) raw |= static_cast<uint32_t>(msg->payload()[i]) << (8 * i);
    PowerSample* sample = nullptr;
    std::vector<MessageState>* states = nullptr;
    if (msg->metricId == c_packageId) {
        sample = m_packageSample.get();
        states = &m_packageStates;
    } else if (msg->metricId == c_dramId) {
        sample = m_dramSample.get();
        states = &m_dramStates;
    } else {
        PW_LOG(PW_LOG_WARNING, "WARNING: Unknown metric id %u found in power plugin\n",
               static_cast<unsigned>(msg->metricId));
        return 1;
    }
    size_t position = 0;
    while (position < states->size() && (*states)[position].msgId != msg->msgId) ++position;
    if (position == states->size()) {
        PW_LOG(PW_LOG_WARNING, "WARNING: Invalid msg ID %d received by power plugin\n", static_cast<int>(msg->msgId));
        return 1;
    }
    MessageState& state = (*states)[position];
    // After a system-state reset the energy since the previous reading is not reported. This
    // reading becomes the new start, and its TSC is kept so that the next point can state its own
    // duration.
    if (rebase) {
        state.last = raw;
        state.hasReading = true;
        state.baselineTsc = msg->tsc;
        return 0;
    }
    // Checked after the re-base branch, so a re-base works without an element; only storing a
    // value needs one.
    pwr::DataElement* element = sample == nullptr ? nullptr : sample->element(position);
    if (element == nullptr) {
        PW_LOG(PW_LOG_WARNING, "WARNING: No power entity for msg ID %d; the topology has fewer nodes than messages\n",
               static_cast<int>(msg->msgId));
        return 1;
    }
    // A first reading without a predecessor is still stored, with zero energy.
    double energy = 0.0;
    if (state.hasReading) {
        // The counter wraps at 32 bits: from 0xFFFFFFF0 to 0x10 the adjusted difference is 32.
        // Only a single wrap between two readings can be made up for, since a second one leaves no
        // trace in the values.
        const uint64_t adjusted = raw < state.last ? raw + (uint64_t{1} << 32) : raw;
        energy = extractPower_i(adjusted - state.last);
    }
    // Only the first point after a re-base carries an explicit duration; with readings re-based at
    // 5000 and taken at 6000 it is 1000. Other points pass 0.
    const uint64_t duration = state.baselineTsc != 0 ? msg->tsc - state.baselineTsc : 0;
    element->setValue(energy);
    sample->metric().setData(msg->tsc, *element, duration);
    // Replaced only after the delta is taken. Clearing baselineTsc along with it ends the re-base,
    // so its duration isn't applied to a second point.
    state.last = raw;
    state.hasReading = true;
    state.baselineTsc = 0;
    return 0;
}

// Metrics without data are skipped instead of being finalized. A failure in the package metric
// returns at once, before the DRAM metric is reached.
int Power::Impl::finalizeReports() {
    if (m_packageSample != nullptr && !m_packageSample->metric().isEmpty() && m_packageSample->metric().finalize() != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: Package Power metric could not set data!\n");
        return 1;
    }
    if (m_dramSample != nullptr && !m_dramSample->metric().isEmpty() && m_dramSample->metric().finalize() != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: DRAM power metric could not set data!\n");
        return 1;
    }
    return 0;
}

Power::Power() : MetricPlugin(c_uuid), m_impl(std::make_unique<Impl>(*this)) {
    // The ids in these rows are the constants that process and processMetadata compare with a
    // message's metric id, so the two must stay in step.
    const struct {
        const std::string& name;
        const char* description;
        const char* key;
        uint8_t id;
    } rows[] = {{c_packagePowerFeatureSwitch, "Package power statistics", "PKG-PWR", c_packageId},
                {c_dramPowerFeatureSwitch, "DRAM power statistics", "DRAM-PWR", c_dramId}};
    for (const auto& row : rows) {
        auto* capability = new pwr::MetricPluginCapability(row.name, row.description, row.key, row.id);
        capability->groupNames().insert("power");
        capability->groupNames().insert("sys");
        capability->addRequirement(std::make_shared<pwr::MetricEnabledRequirement>());
        addCapability(capability);
    }
}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
Power::~Power() = default;

int Power::initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                                const KeyValues& initValues, const pwr::SystemMetadata& system,
                                const FeatureMetadata&) {
    return m_impl->initializeCollection(msgs, metadata, initValues, system);
}

int Power::processMetadata(const pwr::SystemMetadata&, const pwr::Metadata* metadata) {
    return m_impl->processMetadata(metadata);
}

int Power::initReports(WriterStream*, const pwr::SystemMetadata& system) { return m_impl->initReports(system); }

// Discards samples, units and message lists at once, so metadata has to be processed and reports
// set up again before the next sample.
void Power::beginResultRead() { m_impl = std::make_unique<Impl>(*this); }

int Power::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) { return m_impl->process(msg); }

int Power::finalizeReports() { return m_impl->finalizeReports(); }

uint8_t Power::reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata&) {
    m_impl->reset(reason, tsc);
    return 0;
}
