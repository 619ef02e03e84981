/*
 * Serves single reads and writes outside a collection; the answer is the collector's own return
 * value or a refusal made here. A caller hands in either a finished message, which is passed on
 * unchanged, or a type name with settings. In the second case buildMessage clones the collector's
 * prototype, applies the settings to the clone and wraps it in a message that lives only for that
 * call. Results go straight into the caller's list, and nothing here changes a member of the
 * manager.
 */
#include <memory>

#include "base/log.h"
#include "data/conversions.h"
#include "environment/plugin_environment.h"
#include "managers/collector_manager.h"
#include "operations/input_msg.h"
#include "plugins/collector_plugin.h"
#include "utils/text_utils.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_FATAL;
using pwr::PW_LOG_WARNING;

namespace {

constexpr const char* c_tag = "collectormanager";

// Reads and writes differ inside buildMessage in three places: the answer for ALL CPUs, the
// handling of GUID and the endpoint expansion.
enum class Access { Read, Write };

// A clone of the collector's prototype of exactly `type`, or null.
std::unique_ptr<pwr::Operation> cloneOperation(const CollectorPlugin& collector, const std::string& type) {
    // The prototypes stay with the collector and serve later requests too, so settings may only be
    // applied to a clone.
    for (const pwr::Operation* prototype : collector.getOperations()) {
        if (prototype != nullptr && prototype->getType() == type) {
            return std::unique_ptr<pwr::Operation>(prototype->clone());
        }
    }
    return nullptr;
}

// One operation per loaded endpoint of the GUID; false when it has none.
bool expandEndpoints(pwr::InputMsg& message, const pwr::Operation& operation, uint32_t guid) {
    // Without a plugin environment the list is empty, so that case ends in the same error as a
    // GUID with no endpoints.
    const auto endpoints = g_pluginEnvironment != nullptr ? g_pluginEnvironment->getLoadedPMTEndpoints(guid)
                                                          : std::vector<_hx_aggregator_info>();
    if (endpoints.empty()) {
        PW_LOG(PW_LOG_ERROR, "ERROR: GUID not found on current platform!\n");
        return false;
    }
    for (const _hx_aggregator_info& endpoint : endpoints) {
        // Cloning carries over the settings already made, and only ENDPOINT-ID differs: three
        // endpoints give three operations in the message.
        std::unique_ptr<pwr::Operation> copy(operation.clone());
        copy->set("ENDPOINT-ID", std::to_string(endpoint.endpointId));
        message.addOperation(copy.release());
    }
    return true;
}

}  // namespace

int CollectorManager::doImmediateRead(Results& results, const pwr::InputMsg* message,
                                      const pwr::SystemMetadata& system) {
    // An empty message counts as success with nothing read; the check must also precede front(),
    // which is undefined on an empty list.
    if (message->getOperations().empty()) {
        return 0;
    }
    // Further operations in the message go to this same collector, whatever their type.
    const std::string& type = message->getOperations().front()->getType();
    CollectorPlugin* collector = getCollectorFor_i(type, system);
    if (collector == nullptr) {
        PW_LOG(PW_LOG_WARNING, "ERROR: no collector found to perform immediate %s operations!\n", type.c_str());
        return -1;
    }
    return collector->doImmediateRead(message, results);
}

int CollectorManager::doImmediateWrite(const pwr::InputMsg* message, const pwr::SystemMetadata& system) {
    if (message->getOperations().empty()) {
        return 0;
    }
    const std::string& type = message->getOperations().front()->getType();
    CollectorPlugin* collector = getCollectorFor_i(type, system);
    if (collector == nullptr) {
        PW_LOG(PW_LOG_WARNING, "ERROR: no collector found to perform immediate %s operations!\n", type.c_str());
        return -1;
    }
    return collector->doImmediateWrite(message);
}

namespace {

// Builds the "DUMMY" message of an immediate access; null after the warning
// with `refusal` set to the answer the caller gives.
std::unique_ptr<pwr::InputMsg> buildMessage(const CollectorPlugin& collector, const std::string& type,
                                            const CollectorManager::Settings& settings, Access access, int& refusal) {
    // Preset for all refusals; only a read for ALL CPUs answers differently.
    refusal = -1;
    std::unique_ptr<pwr::Operation> operation = cloneOperation(collector, type);
    if (operation == nullptr) {
        PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: couldn't satisfy op request for %s!\n", type.c_str());
        return nullptr;
    }
    std::string cpu = "ANY";
    uint32_t guid = 0;
    for (const auto& setting : settings) {
        if (setting.first == "CPU") {
            if (setting.second == "ALL") {
                PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: cannot perform immediate I/O on ALL cpus!\n");
                refusal = access == Access::Read ? 1 : -1;
                return nullptr;
            }
            // Other text, such as "abc", leaves the CPU at ANY without a warning.
            if (setting.second == "ANY" || pwr::isNumber(setting.second)) {
                cpu = setting.second;
            }
            // The CPU belongs to the message, not to the operation, so it must not reach set()
            // below.
            continue;
        }
        if (setting.first == "GUID" && access == Access::Read) {
            // The GUID is kept for the endpoint lookup and still goes through set() below, so the
            // operation has to accept it as well.
            guid = pwr::extractNumber<uint32_t>(setting.second, false);
        }
        // One rejected setting drops the whole request, before the collector has been asked to
        // read or write.
        if (operation->set(setting.first, setting.second) != 0) {
            PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: couldn't set %s to %s in op %s!\n", setting.first.c_str(),
                       setting.second.c_str(), type.c_str());
            return nullptr;
        }
    }
    auto message = std::make_unique<pwr::InputMsg>("DUMMY");
    message->setCPU(cpu);
    // Expansion waits until the loop is done, so that each endpoint's clone has all settings. The
    // operation itself then only serves as the pattern and is freed on return; a write of this
    // type goes out as one unexpanded operation.
    if (access == Access::Read && type == "AGGR-TELEM") {
        if (!expandEndpoints(*message, *operation, guid)) {
            return nullptr;
        }
    } else {
        message->addOperation(operation.release());
    }
    return message;
}

}  // namespace

int CollectorManager::doImmediateRead(Results& results, const std::string& type, const Settings& settings,
                                      const pwr::SystemMetadata& system) {
    CollectorPlugin* collector = getCollectorFor_i(type, system);
    if (collector == nullptr) {
        PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: No collector found to perform immediate %s operations!\n",
                   type.c_str());
        return -1;
    }
    int refusal = -1;
    const std::unique_ptr<pwr::InputMsg> message = buildMessage(*collector, type, settings, Access::Read, refusal);
    // The message is freed when this method returns, so it is valid only during the collector's
    // call.
    return message != nullptr ? collector->doImmediateRead(message.get(), results) : refusal;
}

int CollectorManager::doImmediateWrite(const std::string& type, const Settings& settings,
                                       const pwr::SystemMetadata& system) {
    CollectorPlugin* collector = getCollectorFor_i(type, system);
    if (collector == nullptr) {
        PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: WARNING: no collector found to perform immediate %s operations!\n",
                   type.c_str());
        return -1;
    }
    int refusal = -1;
    const std::unique_ptr<pwr::InputMsg> message = buildMessage(*collector, type, settings, Access::Write, refusal);
    return message != nullptr ? collector->doImmediateWrite(message.get()) : refusal;
}
