// Telemetry GUIDs of the configuration: emulated GUIDs, one counter reader per
// GUID, the telemetry platforms present on this machine, their loaded
// endpoints and the plug-ins' counter query.
#include <algorithm>
#include <memory>

#include "base/log.h"
#include "environment/plugin_environment.h"
#include "hx_configfile_parser/parser.h"
#include "hx_configfile_parser/config_number.h"
#include "pmt/xml_parser.h"
#include "utils/text_utils.h"
#include "utils/tokenizer.h"

namespace pwr {

namespace {
// Ties the GUIDs named by platform specifiers to counter files on one side and to loaded endpoints
// on the other. Two maps bridge them: files are looked up by the emulated GUID, endpoints by the
// real one. The emulation pairs must be set before readers are created and platforms are matched,
// because both steps consult them. Matching also records each present platform's GUIDs in the
// global plug-in environment, and the endpoint lookups depend on that record.
const char* const c_logTag = "config-parser";
constexpr uint64_t c_notFound = AggrTelemCounterInfo::c_notFoundSampleId;

// Rejects a value wider than 32 bits instead of truncating it: 0x1000000A1 would otherwise be cast
// to 0xA1 and name a different GUID. On failure `out` is left untouched.
bool guid_i(const std::string& text, uint32_t& out) {
    if (!isNumber(text)) {
        return false;
    }
    const uint64_t value = configNumber(text);
    if (value > 0xFFFFFFFFul) {
        return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
}


}  // namespace

// Reads comma-separated real=emulated pairs and adds them to whatever the maps already hold. From
// "0xd4=0xee,0x1=SKIP,0x4=0x5=0x6" only 0xd4 and 0xee are stored; the SKIP item is passed over
// silently, and the last one has three parts, so it is logged. A bad item does not stop the ones
// after it.
void Parser::setEmulatedGUIDs(const std::string& text) {
    const Tokenizer items(text, ",");
    for (const std::string& item : items.get_all_tokens()) {
        const Tokenizer parts(item, "=");
        const auto& tokens = parts.get_all_tokens();
        if (tokens.size() != 2) {
            PW_LOG(PW_LOG_ERROR, "ERROR: Could not parse given emulated PMT GUID\n");
            continue;
        }
        uint32_t real = 0;
        uint32_t emulated = 0;
        if (tokens[1] == "SKIP" || !isNumber(tokens[0]) || !isNumber(tokens[1])) {
            continue;
        }
        // Both sides are numeric by now, so this fails only for a number that does not fit in 32
        // bits.
        if (!guid_i(tokens[0], real) || !guid_i(tokens[1], emulated)) {
            PW_LOG(PW_LOG_ERROR, "ERROR: Could not parse given emulated PMT GUID\n");
            continue;
        }
        // The two maps are written together: file lookup needs real to emulated, and recording
        // loaded GUIDs needs the way back.
        m_realToEmulatedGUID[real] = emulated;
        m_emulatedToRealGUID[emulated] = real;
    }
}

// Accepts a real or an emulated GUID; with 0xd4=0xee both return the same reader. The map keeps
// ownership, and null means no reader was created. A non-null reader may still have no usable
// file, which is why callers also check isXMLLoaded().
XMLParser* Parser::getPMTXMLParser(uint32_t guid) const {
    const auto emulated = m_realToEmulatedGUID.find(guid);
    if (emulated != m_realToEmulatedGUID.end()) {
        guid = emulated->second;
    }
    const auto found = m_xmlParsers.find(guid);
    return found == m_xmlParsers.end() ? nullptr : found->second.get();
}

// Existing readers are kept, so a repeated call neither replaces them nor invalidates pointers
// already handed out.
void Parser::createOrLoadXMLParsers_i(const std::set<uint32_t>& guids) {
    for (const uint32_t guid : guids) {
        // A real GUID that stands for an emulated one is read through the emulated GUID's file.
        if (m_realToEmulatedGUID.count(guid) != 0 || getPMTXMLParser(guid) != nullptr) {
            continue;
        }
        m_xmlParsers[guid] = std::make_unique<XMLParser>(guid);
    }
}

// Despite being const, this updates the global plug-in environment with supported and loaded GUIDs
// while it picks the present platforms.
std::vector<Platform*> Parser::getCurrentPMTPlatforms_i(const std::set<uint32_t>& guids) const {
    std::vector<Platform*> present;
    for (const auto& entry : m_platforms) {
        Platform* platform = entry.second.get();
        if (!platform->m_hasPMTSpecifier) {
            continue;
        }
        for (const auto& specifier : platform->m_specifiers) {
            const auto* pmt = dynamic_cast<const PMTConfigSpecifier*>(specifier.get());
            if (pmt == nullptr) {
                continue;
            }
            // Support is recorded before the presence test, so a platform naming 0xe5 and 0xf6
            // lists both as supported even when 0xf6 is absent and the platform is not chosen.
            for (const uint32_t guid : pmt->m_guids) {
                if (g_pluginEnvironment != nullptr) {
                    g_pluginEnvironment->addSupportedPMTPlatformGUID(platform->m_name, guid);
                }
            }
            // One missing GUID rules out the specifier. GUIDs are compared as configured, so a
            // platform written for the emulated 0xee needs 0xee itself in `guids`, not 0xd4.
            const bool allPresent = std::all_of(pmt->m_guids.begin(), pmt->m_guids.end(),
                                                [&](uint32_t guid) { return guids.count(guid) != 0; });
            if (!allPresent) {
                continue;
            }
            // Several specifiers of one platform can match; the platform is still listed once.
            if (std::find(present.begin(), present.end(), platform) == present.end()) {
                present.push_back(platform);
            }
            // The loop variable is a copy, so translating it leaves the specifier unchanged.
            // Endpoints are kept under the real GUID: 0xee is recorded as 0xd4, otherwise the
            // endpoint lookup would miss it.
            for (uint32_t guid : pmt->m_guids) {
                const auto real = m_emulatedToRealGUID.find(guid);
                if (real != m_emulatedToRealGUID.end()) {
                    guid = real->second;
                }
                if (g_pluginEnvironment != nullptr) {
                    g_pluginEnvironment->addLoadedPMTPlatformGUID(platform->m_name, guid);
                }
            }
        }
    }
    return present;
}

// Keeps the configured order and any repeats, which matters because resolveOperation_i takes the
// first GUID whose file defines the counter.
std::vector<uint32_t> Parser::retrieveGUIDsFromPlatform_i(const Platform* platform) const {
    std::vector<uint32_t> guids;
    for (const auto& specifier : platform->m_specifiers) {
        if (const auto* pmt = dynamic_cast<const PMTConfigSpecifier*>(specifier.get())) {
            guids.insert(guids.end(), pmt->m_guids.begin(), pmt->m_guids.end());
        }
    }
    return guids;
}

std::vector<_hx_aggregator_info> Parser::getLoadedPMTEndpoints(const std::string& platformName,
                                                               const std::string& counterName) const {
    if (g_pluginEnvironment == nullptr) {
        return {};
    }
    const std::vector<uint32_t> guids = g_pluginEnvironment->getLoadedPMTPlatformGUIDs(platformName);
    // With a single GUID there is nothing to choose between, so its endpoints are returned without
    // checking that the counter exists.
    if (guids.size() == 1) {
        return g_pluginEnvironment->getLoadedPMTEndpoints(guids.front());
    }
    if (guids.empty() || counterName.empty()) {
        return {};
    }
    // With several GUIDs the counter decides: the first one that has endpoints and whose file
    // defines the counter wins. For 0xc3 without a file and 0xb2 defining GPU_BUSY, the endpoints
    // of 0xb2 are returned.
    for (const uint32_t guid : guids) {
        std::vector<_hx_aggregator_info> endpoints = g_pluginEnvironment->getLoadedPMTEndpoints(guid);
        const XMLParser* parser = getPMTXMLParser(guid);
        if (!endpoints.empty() && parser != nullptr && parser->getCounterData(counterName, "").sampleId != c_notFound) {
            return endpoints;
        }
    }
    return {};
}

// Returns 0 after appending one record per endpoint, or 1 with `records` untouched. Existing
// content is not cleared.
int Parser::getAggrTelemCounterInfo(const std::string& platformName, const std::string& counterName,
                                    const std::string& fieldName, std::vector<AggrTelemCounterInfo>& records) const {
    const auto found = m_platforms.find(platformName);
    if (found == m_platforms.end() || !found->second->m_hasPMTSpecifier) {
        return 1;
    }
    // Every specifier of the platform must name telemetry GUIDs.
    std::set<uint32_t> guids;
    for (const auto& specifier : found->second->m_specifiers) {
        const auto* pmt = dynamic_cast<const PMTConfigSpecifier*>(specifier.get());
        if (pmt == nullptr) {
            return 1;
        }
        // The set removes repeats and sorts, so files are searched in ascending GUID order rather
        // than in configured order.
        guids.insert(pmt->m_guids.begin(), pmt->m_guids.end());
    }
    AggrTelemCounterInfo info;
    for (const uint32_t guid : guids) {
        const XMLParser* parser = getPMTXMLParser(guid);
        if (parser == nullptr || !parser->isXMLLoaded()) {
            PW_LOG_TAG(c_logTag, PW_LOG_WARNING, "WARNING: PMT GUID 0x%x missing.\n", guid);
            continue;
        }
        const AggrTelemCounterInfo data = parser->getCounterData(counterName, fieldName);
        if (data.sampleId != c_notFound) {
            info.sampleId = data.sampleId;
            if (!data.bitRange.empty()) {
                info.bitRange = data.bitRange;
            }
            break;
        }
    }
    // A counter that no file defines is not found, whatever endpoints exist.
    if (info.sampleId == c_notFound) {
        return 1;
    }
    const std::vector<_hx_aggregator_info> endpoints = getLoadedPMTEndpoints(platformName, counterName);
    if (endpoints.empty()) {
        return 1;
    }
    // Sample id and bit range are shared by all records; only GUID and endpoint id differ. Three
    // endpoints of 0xa1 give three records.
    for (const _hx_aggregator_info& endpoint : endpoints) {
        AggrTelemCounterInfo record = info;
        record.guid = endpoint.guid;
        record.endpointId = endpoint.endpointId;
        records.push_back(record);
    }
    return 0;
}

}  // namespace pwr
