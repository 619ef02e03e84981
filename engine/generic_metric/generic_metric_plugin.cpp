// The plug-in object, the decoding of raw records into operation values and
// the routing of each record to the groups that use its message.
#include "generic_metric/generic_metric_plugin.h"

#include <cstring>

#include "data/conversions.h"
#include "generic_metric/element.h"
#include "generic_metric/generic_log.h"
#include "generic_metric/generic_metric_impl.h"
#include "generic_metric/group.h"
#include "generic_metric/symbol_table.h"
#include "plugins/metric_plugin_capability.h"
#include "system/message_metadata.h"
#include "system/system_metadata.h"
#include "utils/serializer.h"
#include "utils/text_utils.h"

using generic::Element;
using generic::Group;

namespace {
// This exact marker lies below c_invalidTelemetryFloor, so the range test alone would let it
// through; process() checks both.
constexpr uint64_t c_invalidTelemetry = 0xF00DF00DF00DF00DULL;
// From here up, the upper 32 bits are all ones. A TELEM value of 4 bytes or fewer is zero-extended
// by decode_i, reaches at most 0xFFFFFFFF and so can't fall in this range.
constexpr uint64_t c_invalidTelemetryFloor = 0xFFFFFFFF00000000ULL;
}  // namespace

// Besides its own capability, the plug-in serves the features of the
// configuration files; the metric manager gives it their capabilities.
GenericMetricPlugin::GenericMetricPlugin() : MetricPlugin(c_uuid), m_impl(std::make_unique<Impl>()) {
    auto* capability = new pwr::MetricPluginCapability("generic", "A Generic metric plugin", "GENERIC", 0);
    capability->setFlags(0);
    addCapability(capability);
}

GenericMetricPlugin::~GenericMetricPlugin() = default;

int GenericMetricPlugin::initReports(WriterStream* stream, const pwr::SystemMetadata& system) {
    return m_impl->initReports(stream, system);
}

int GenericMetricPlugin::finalizeReports() { return m_impl->finalizeReports(); }

int GenericMetricPlugin::process(const pwr::SystemMetadata& system, const hx_driver_msg* msg) {
    return m_impl->process(system, msg);
}

int GenericMetricPlugin::processMetadata(const pwr::SystemMetadata& system, const pwr::Metadata* metadata) {
    return m_impl->processMetadata(system, metadata);
}

int GenericMetricPlugin::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>& metadata,
                                              const KeyValues& initValues, const pwr::SystemMetadata&,
                                              const FeatureMetadata&) {
    m_impl->pluginId = static_cast<uint32_t>(getId());
    return m_impl->initializeCollection(metadata, initValues);
}

// The process-wide symbol table holds nodes of this plug-in's pass (all of them
// when its reports never opened, so never finalized): they go with the plug-in,
// before its elements, while the table is still there.
GenericMetricPlugin::Impl::~Impl() { generic::resetSymbols(); }

// Symbols go first and elements last. The routing map holds plain pointers to groups, and groups
// hold plain pointers to elements, so whatever points at an object is dropped before the object
// itself.
void GenericMetricPlugin::Impl::startPass_i() {
    generic::resetSymbols();
    m_sources.clear();
    m_calcValues.clear();
    m_groupValues.clear();
    m_initValues.clear();
    m_operations.clear();
    m_groupsByMessage.clear();
    m_groups.clear();
    m_elements.clear();
    m_stream = nullptr;
    m_reportsInitialized = false;
}

// Replays the buffered INIT, CALC and GROUP values, then links groups to their elements and source
// messages to the groups they feed. The linking loop reads m_groups and m_elements, so it has to
// follow the replays. The first failure ends the call with 1.
int GenericMetricPlugin::Impl::initReports(WriterStream* stream, const pwr::SystemMetadata& system) {
    m_stream = stream;
    m_reportsInitialized = true;
    generic::setNumberSymbol("TSC", pwr::toString(system.clockFreqMHz));
    if (!handleInitMsgMeta_i(m_initValues)) {
        PW_LOG(2, "WARNING: couldn't process buffered \"INIT\" message values in generic plugin!\n");
        return 1;
    }
    if (!handleCalcMeta_i(m_calcValues)) {
        PW_LOG(2, "WARNING: couldn't process buffered \"CALC\" metadata values in generic plugin!\n");
        return 1;
    }
    if (!handleGroupMeta_i(m_groupValues)) {
        PW_LOG(2, "WARNING: couldn't process buffered \"GROUP\" metadata values in generic plugin!\n");
        return 1;
    }
    for (const auto& entry : m_groups) {
        Group& group = *entry.second;
        // Holds the switch name of the first source message found for the group; it stays empty
        // when no element of the group has a source.
        std::string switchName;
        for (const std::string& name : group.getElementNames()) {
            const auto found = m_elements.find(name);
            if (found == m_elements.end() || !found->second) {
                PW_LOG(0, "FATAL: Element name %s doesn't have a corresponding element?!\n", name.c_str());
                return 1;
            }
            Element& element = *found->second;
            // An element without inputs has no message to trigger it. It goes under the inferred
            // key, which addElement accepts only for a RESIDENCY group.
            if (element.getInputs().empty()) {
                group.addElement(&element, Group::c_inferredKey);
                continue;
            }
            for (const std::string& input : element.getInputs()) {
                const auto source = m_sources.find(input);
                if (source == m_sources.end()) {
                    generic::errorLine("generic metric plugin couldn't find source " + input + " for element " + name);
                    return 1;
                }
                const pwr::MsgMetadata& message = *source->second;
                // process() builds the same key from the message header, so both sides must use
                // messageKey. Metric 2 with message 5 gives 2 * 4294967296 + 5 = 8589934597.
                const int64_t key = messageKey(message.getMetricID(), message.getMsgID());
                if (switchName.empty()) {
                    switchName = message.getSwitchName();
                }
                // The first operation alone decides whether the message counts as telemetry. The
                // attributes are set before addElement, which may create the element's handler.
                if (!message.getOperations().empty() && message.getOperations().front()->getOperation() == "TELEM") {
                    element.setCounterAttributes("RESET-AT-START", "ROLLING");
                }
                // An element fed by two different messages is listed under both keys and evaluated
                // for either one. Two inputs from the same message add it once, as addElement
                // skips an element already in the list.
                group.addElement(&element, key);
                m_groupsByMessage[key].insert(&group);
            }
        }
        // Must follow the addElement calls: createMetricTable refuses a group with no elements and
        // builds its legend from them.
        if (!group.createMetricTable(system, stream, switchName)) {
            generic::errorLine("generic metric plugin couldn't create metric table for group " + entry.first);
            return 1;
        }
        group.setClockFrequency(system.clockFreqMHz);
    }
    return 0;
}

// Puts one operation's value into text as a number in text form. False means that a check failed,
// with text left as it was. A FILE operation reads the rest of the payload as key/value pairs;
// other kinds read operation.size bytes at offset.
bool GenericMetricPlugin::Impl::decode_i(const Operation& operation, const hx_driver_msg& msg, uint64_t offset,
                                         std::string& text) const {
    const uint64_t length = msg.payloadLength;
    const uint8_t* at = msg.payload() + (offset < length ? offset : length);
    if (operation.operation == "FILE") {
        const uint64_t remaining = offset < length ? length - offset : 0;
        std::map<std::string, std::string> pairs;
        if (remaining == 0 ||
            pwr::parseHXKeyValuePayload(reinterpret_cast<const pwr::hx_key_value_payload*>(at), remaining, pairs) !=
                0) {
            PW_LOG(2, "WARNING: couldn't extract file payload!\n");
            return false;
        }
        if (pairs.size() != 1) {
            PW_LOG(2, "WARNING: %zu values retrieved from file operation -- exactly one required per message!\n",
                   pairs.size());
            return false;
        }
        if (!pwr::isNumber(pairs.begin()->second)) {
            PW_LOG(2, "WARNING: file contents are not numeric!\n");
            return false;
        }
        text = pairs.begin()->second;
        return true;
    }
    const uint64_t size = operation.size;
    if (size == 0) {
        PW_LOG(2, "WARNING: op %s has zero size?!\n", operation.operation.c_str());
        return false;
    }
    if (size != 1 && size != 2 && size != 4 && size != 8) {
        generic::errorLine("generic plugin handler has unsupported uData size " + pwr::toString(size));
        return false;
    }
    // offset is compared first so that length - offset can't wrap around. With length 12, offset 8
    // and size 8, only 4 bytes are left and the record is refused.
    if (offset > length || size > length - offset) {
        generic::errorLine("generic plugin record at TSC " + pwr::toString(static_cast<uint64_t>(msg.tsc)) + " is too short for operation " +
                           operation.name);
        return false;
    }
    uint64_t value = 0;
    // Builds the value byte by byte, lowest byte first, so neither alignment nor the host's byte
    // order matters. The bytes 0x34 0x12 with size 2 give 0x1234, stored as "4660". There is no
    // sign extension: unread upper bytes stay zero.
    for (uint64_t i = 0; i < size; ++i) {
        value |= static_cast<uint64_t>(at[i]) << (8 * i);
    }
    text = pwr::toString(static_cast<unsigned long>(value));
    return true;
}

// Returns 0 also for a null message, for a message that no group uses and for one dropped over an
// invalid TELEM reading; 1 means that a decode or a group failed.
int GenericMetricPlugin::Impl::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) {
    if (msg == nullptr) {
        return 0;
    }
    const int64_t key = messageKey(msg->metricId, msg->msgId);
    // Never destroyed, as the symbol table: the stop that ends a collection at exit still processes.
    static const std::vector<Operation>* const s_none = new std::vector<Operation>;
    const auto found = m_operations.find(key);
    const std::vector<Operation>& operations = found == m_operations.end() ? *s_none : found->second;
    if (!operations.empty() && operations.front().operation == "FILE" && operations.size() > 1) {
        PW_LOG(2, "WARNING: too many file operations -- only one allowed in each message!\n");
        return 1;
    }
    // Operations lie back to back in the payload in list order: sizes 8, 8 and 4 are read at
    // offsets 0, 8 and 16.
    uint64_t offset = 0;
    std::string text;
    for (const Operation& operation : operations) {
        if (!decode_i(operation, *msg, offset, text)) {
            PW_LOG_TAG(generic::c_logTag, 2, "WARNING: couldn't extract payload for generic plugin operation %s\n",
                       operation.name.c_str());
            return 1;
        }
        offset += operation.size;
        // Returning here keeps the bad reading out of the symbol table and this message away from
        // the groups. The result is 0, as a dropped sample isn't an error.
        if (operation.operation == "TELEM") {
            const auto reading = pwr::extractNumber<unsigned long>(text, false);
            if (reading == c_invalidTelemetry || reading >= c_invalidTelemetryFloor) {
                PW_LOG_TAG(generic::c_logTag, 2, "WARNING: invalid TELEM value received at TSC %llu, ignoring message!\n",
                           static_cast<unsigned long long>(msg->tsc));
                return 0;
            }
        }
        // The loop stores the values of all operations before a group runs, because an element's
        // expression may combine several values of one message.
        generic::setNumberSymbol(operation.name, text);
    }
    const auto groups = m_groupsByMessage.find(key);
    if (groups == m_groupsByMessage.end()) {
        return 0;
    }
    for (Group* group : groups->second) {
        if (!group->handle(msg->tsc, key)) {
            generic::errorLine("group " + group->getName() + " couldn't handle msg with TSC = " +
                               pwr::toString(static_cast<uint64_t>(msg->tsc)) + ", metric ID = " + pwr::toString(unsigned{msg->metricId}) +
                               ", msg ID = " + pwr::toString(unsigned{msg->msgId}));
            return 1;
        }
    }
    return 0;
}

// One group's failure doesn't keep the others from being finalized; it is only remembered in the
// result.
int GenericMetricPlugin::Impl::finalizeReports() {
    int result = 0;
    for (const auto& entry : m_groups) {
        if (!entry.second->finalize()) {
            generic::errorLine("couldn't finalize group " + entry.first);
            result = 1;
        }
    }
    generic::cleanupSymbolTable();
    return result;
}
