/*
 * Prints the values found in driver messages under the names of the operations that read them. A
 * payload carries no names, so processMetadata has to see the message metadata first; it stores
 * the operations in order, and process walks the payload along that list. With no stored
 * operations process accepts a payload and prints nothing. Values go to the logger, metric
 * metadata straight to standard error.
 */
#include "msr_dumper/msr_dumper.h"

#include <cstring>
#include <iostream>
#include <map>
#include <ostream>

#include "base/log.h"
#include "environment/plugin_environment.h"
#include "plugins/metric_plugin_capability.h"
#include "system/keyvalue_metadata.h"
#include "system/message_metadata.h"
#include "utils/serializer.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_WARNING;

namespace {

// Null when there is no environment or it has no such logger, so callers test the result before
// writing.
std::ostream* nullLog() {
    return g_pluginEnvironment != nullptr ? g_pluginEnvironment->nullLogger : nullptr;
}

}  // namespace

MSRDumper::MSRDumper() : MetricPlugin(c_uuid) {
    addCapability(new pwr::MetricPluginCapability("dump-msr", "Dump MSR values", "DUMP-MSR", 0));
}

MSRDumper::~MSRDumper() = default;

void MSRDumper::handleBroadcastOption(const std::string&) {}

void MSRDumper::notifyCommandlineParamsSet_i() {
    if (std::ostream* log = nullLog()) {
        *log << "msr-dumper was given " << getCommandlineParams() << " as command line params!\n";
    }
}

// Adds no messages or metadata of its own; the initial values are only logged.
int MSRDumper::initializeCollection(std::vector<pwr::InputMsg*>&, std::vector<pwr::Metadata*>&,
                                    const KeyValues& initValues, const pwr::SystemMetadata&, const FeatureMetadata&) {
    if (std::ostream* log = nullLog()) {
        for (const auto& [key, value] : initValues) {
            *log << "DEBUG: key = " << key << ", value = " << value << "\n";
        }
    }
    return 0;
}

// Having no report is not a failure: a non-zero answer would make the
// continuous road drop every plug-in's records of the period.
int MSRDumper::initReports(WriterStream*, const pwr::SystemMetadata&) {
    return 0;
}

int MSRDumper::finalizeReports() {
    return 0;
}

// Null is an error, while a record of a kind other than the two handled here is accepted and
// ignored.
int MSRDumper::processMetadata(const pwr::SystemMetadata&, const pwr::Metadata* metadata) {
    if (metadata == nullptr) {
        return -1;
    }
    if (const auto* record = dynamic_cast<const pwr::MetricMetadata*>(metadata)) {
        for (const auto& [key, value] : record->getValues()) {
            std::cerr << "[" << key << "] ==> " << value << std::endl;
        }
        return 0;
    }
    if (const auto* msg = dynamic_cast<const pwr::MsgMetadata*>(metadata)) {
        // The list is replaced, not extended; otherwise a later message's values would be printed
        // under the names of an earlier one.
        m_operations.clear();
        for (const auto& operation : msg->getOperations()) {
            m_operations.push_back({operation->getName(), operation->getOperation()});
        }
    }
    return 0;
}

int MSRDumper::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) {
    if (msg == nullptr) {
        return 0;
    }
    const size_t length = msg->payloadLength;
    // The payload must be exactly one 32-bit or one 64-bit value; an empty one is refused too.
    if (length != 4 && length != 8) {
        PW_LOG(PW_LOG_ERROR, "ERROR: DUMP-MSR: Can't handle payload of size %d\n.", static_cast<int>(length));
        return -1;
    }
    // The length doubles as the value width, so a second plain operation already finds the payload
    // used up: 8 + 8 > 8.
    const size_t width = length;
    size_t offset = 0;
    // One value per operation; the values stop at the end of the payload.
    for (const Operation& operation : m_operations) {
        // Tested before the bounds check, so a constant operation with no bytes left still reaches
        // the parser and gives -1 instead of ending quietly. It takes the whole rest of the
        // payload, so later operations are not looked at.
        if (operation.type == "CONSTANT" || operation.type == "FTRACE") {
            return dumpKeyValues_i(msg, offset);
        }
        if (offset + width > length) {
            break;
        }
        uint64_t value = 0;
        if (width == 4) {
            // Copied through an unsigned 32-bit variable, so the upper half is zero and 0xFFFFFFFF
            // prints as 4294967295. memcpy also copes with a payload that is not aligned.
            uint32_t narrow = 0;
            std::memcpy(&narrow, msg->payload() + offset, sizeof(narrow));
            value = narrow;
        } else {
            std::memcpy(&value, msg->payload() + offset, sizeof(value));
        }
        // Logged at error level so that the values show at low debug levels; level 0 still hides
        // them.
        PW_LOGS(PW_LOG_ERROR) << operation.name << " = " << value << std::endl;
        offset += width;
    }
    return 0;
}

int MSRDumper::dumpKeyValues_i(const hx_driver_msg* msg, size_t offset) {
    // The comparison keeps the unsigned subtraction from wrapping; an offset at the end, such as 8
    // of 8, gives size 0.
    const size_t size = offset < msg->payloadLength ? msg->payloadLength - offset : 0;
    std::map<std::string, std::string> pairs;
    const auto* payload = reinterpret_cast<const pwr::hx_key_value_payload*>(msg->payload() + offset);
    // A payload that parses but holds no pair counts as a failure as well.
    if (pwr::parseHXKeyValuePayload(payload, size, pairs) != 0 || pairs.empty()) {
        PW_LOG(PW_LOG_WARNING, "WARNING: couldn't parse key-value payload in MSR dumper!\n");
        return -1;
    }
    // The map yields the pairs sorted by key, not in payload order.
    for (const auto& [key, value] : pairs) {
        PW_LOGS(PW_LOG_ERROR) << key << " ==> " << value << std::endl;
    }
    return 0;
}
