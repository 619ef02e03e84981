// Completion of the aggregated-telemetry operations of the present telemetry
// platforms: sample id and bit range from the counter files, endpoint id and
// GUID from the loaded endpoints, one operation per endpoint.
#include <atomic>

#include "base/log.h"
#include "environment/plugin_environment.h"
#include "hx_configfile_parser/parser.h"
#include "pmt/aggr_telem_operation.h"
#include "operations/input_msg.h"
#include "pmt/xml_parser.h"
#include "utils/pmt_helpers.h"

namespace pwr {

namespace {
// Fills in what the configuration leaves open in telemetry operations, working in place on the
// messages of the given platforms. For each operation the sample id and bit range are resolved
// first and the endpoints second, since further endpoints are served by clones that must already
// carry the resolved values. Values written in the configuration take precedence over lookup for
// sample id and endpoint id. A failed step is logged and the run goes on.
const char* const c_logTag = "config-parser";
constexpr uint64_t c_notFound = AggrTelemCounterInfo::c_notFoundSampleId;

// Said once per process: the first GUID without a usable counter file.
void warnMissingGUID_i(uint32_t guid) {
    // exchange() hands back the previous value, so exactly one caller sees false and prints the
    // long message, even with several threads.
    static std::atomic<bool> s_warned{false};
    if (!s_warned.exchange(true)) {
        PW_LOG(PW_LOG_ERROR,
               "WARNING: Metrics relying on the Platform Telemetry driver are disabled for PMT: 0x%x. The required XML "
               "configuration file is invalid, missing or the platform is not supported. Please see the Halvorix User "
               "Guide and Release Notes for supported PMT platforms.\n",
               guid);
    }
    // Logged on every call, so further missing GUIDs can still be found in the log after the long
    // message has been used up.
    PW_LOG_TAG(c_logTag, PW_LOG_WARNING, "WARNING: PMT GUID 0x%x missing.\n", guid);
}

// The text of an operation setting, empty when it has none.
std::string setting_i(const AggrTelemOperation* operation, const std::string& key) {
    return operation->getSetting(key);
}
}  // namespace

void Parser::resolvePMTOperations_i(const std::vector<Platform*>& platforms) {
    for (const Platform* platform : platforms) {
        const std::vector<uint32_t> guids = retrieveGUIDsFromPlatform_i(platform);
        for (InputMsg* message : getPlatformMessages_i(platform)) {
            // Iterates over a copy because resolveEndpoints_i adds clones to the same message; a
            // loop over the live list could be invalidated or visit the clones.
            const std::vector<Operation*> operations = message->getOperations();
            for (Operation* operation : operations) {
                auto* telemetry = dynamic_cast<AggrTelemOperation*>(operation);
                if (telemetry == nullptr) {
                    continue;
                }
                if (resolveOperation_i(telemetry, guids) != 0) {
                    PW_LOG_TAG(c_logTag, PW_LOG_WARNING, "WARNING: Unable to resolve SampleID for operation: %s!\n",
                               telemetry->getName().c_str());
                }
                // Runs even when the sample id was not resolved, so such an operation can still
                // receive endpoints.
                if (resolveEndpoints_i(message, telemetry) != 0) {
                    PW_LOG_TAG(c_logTag, PW_LOG_WARNING, "WARNING: Unable to resolve Endpoint ID for operation: %s!\n",
                               telemetry->getName().c_str());
                }
            }
        }
    }
}

// Returns 0 when the operation has a sample id, 1 when the counter name is missing or no loaded
// file defines the counter.
int Parser::resolveOperation_i(AggrTelemOperation* operation, const std::vector<uint32_t>& guids) const {
    // An explicit sample id skips the whole lookup, including the bit range, which stays as
    // configured.
    if (operation->hasSetting("SAMPLE-ID")) {
        return 0;
    }
    const std::string counter = setting_i(operation, "COUNTER-NAME");
    if (counter.empty()) {
        PW_LOG_TAG(c_logTag, PW_LOG_ERROR, "ERROR: A counter name is required to collect Platform Telemetry metrics.\n");
        return 1;
    }
    const std::string field = operation->getCounterFieldName();
    // The first file that defines the counter ends the search. A GUID without a usable file is
    // only warned about, so a later GUID can still supply the counter.
    for (const uint32_t guid : guids) {
        const XMLParser* parser = getPMTXMLParser(guid);
        if (parser == nullptr || !parser->isXMLLoaded()) {
            warnMissingGUID_i(guid);
            continue;
        }
        const AggrTelemCounterInfo data = parser->getCounterData(counter, field);
        if (data.sampleId == c_notFound) {
            continue;
        }
        operation->setSampleID(data.sampleId);
        std::string range;
        // Combines the file's range with the operation's own: 31:0 from the file replaces a
        // configured 7:0, while an empty file range keeps a configured 3:0. If this fails, the
        // setting is left alone.
        if (resolveBitRange(data.bitRange, setting_i(operation, "BIT-RANGE"), range) == 0) {
            operation->set("BIT-RANGE", range);
        }
        return 0;
    }
    PW_LOG_TAG(c_logTag, PW_LOG_WARNING, "WARNING: Could not locate PMT counter '%s' in XML files\n", counter.c_str());
    return 1;
}

// Returns 1 without changing the operation when no endpoint is loaded for the message's platform.
int Parser::resolveEndpoints_i(InputMsg* message, AggrTelemOperation* operation) const {
    if (operation->hasSetting("ENDPOINT-ID")) {
        return 0;
    }
    const std::vector<_hx_aggregator_info> endpoints =
        getLoadedPMTEndpoints(message->getPlatformName(), setting_i(operation, "COUNTER-NAME"));
    if (endpoints.empty()) {
        return 1;
    }
    operation->setEndpointId(endpoints.front().endpointId);
    operation->setEndpointGUID(endpoints.front().guid);
    // The original operation takes the first endpoint, so cloning starts at index 1: endpoints 1,
    // 2 and 3 leave the original on 1 and add two clones for 2 and 3.
    for (std::size_t i = 1; i < endpoints.size(); ++i) {
        auto* copy = static_cast<AggrTelemOperation*>(operation->clone());
        copy->setEndpointId(endpoints[i].endpointId);
        copy->setEndpointGUID(endpoints[i].guid);
        message->addOperation(copy);
    }
    return 0;
}

}  // namespace pwr
