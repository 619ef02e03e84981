/*
 * Finds platform names from the PMT GUIDs loaded in the plug-in environment, with an optional
 * emulation that replaces or skips some of them. setPMT fills the emulation map and
 * initAndGetValue_i fetches the GUIDs; both must come before getPlatformNames, which joins the
 * two. GUIDs and map keys are matched as "GUID=0x..." texts, so their spelling has to agree
 * exactly.
 */
#include "system/pmt_metadata.h"

#include <algorithm>
#include <sstream>

#include "base/log.h"
#include "environment/plugin_environment.h"
#include "system/system_metadata.h"
#include "utils/hx_config_file_parser.h"
#include "data/conversions.h"
#include "utils/text_utils.h"
#include "utils/tokenizer.h"

namespace pwr {

namespace {

// The numeric part of "GUID=<n>", or empty when the text has another shape.
std::string numericGuidPart(const std::string& text) {
    // "GUID=0x1a" gives "0x1a"; "SKIP" has no second part and gives an empty text.
    Tokenizer parts(text, "=");
    if (parts.get_num_tokens() == 2 && isNumber(parts.get_all_tokens()[1])) {
        return parts.get_all_tokens()[1];
    }
    return std::string();
}

}  // namespace

PMTMetadata::PMTMetadata() : PlatformMetadata("PMT", "Vexiq(R) PMT", "") {}

std::unique_ptr<PlatformMetadata> PMTMetadata::clone() const { return std::make_unique<PMTMetadata>(*this); }

// Takes items such as "0x1a=0x2b,0x3c=SKIP". Parsing stops at the first bad item, and the items
// before it stay in force.
bool PMTMetadata::setPMT(const std::string& specifier) {
    std::string rest = specifier;
    std::string item;
    while (getNextToken(item, rest, ',', false) == 0) {
        Tokenizer parts(item, "=");
        if (parts.get_num_tokens() != 2) {
            PW_LOG(1, "ERROR: Could not parse given forced PMT\n");
            return false;
        }
        const std::string& from = parts.get_all_tokens()[0];
        const std::string& to = parts.get_all_tokens()[1];
        // Tested before the number check, because "SKIP" is not a number; the source text is
        // stored here as given.
        if (to == "SKIP") {
            m_emulation["GUID=" + from] = "SKIP";
        } else if (isNumber(from) && isNumber(to)) {
            m_emulation["GUID=" + from] = "GUID=" + to;
            if (g_pluginEnvironment != nullptr) {
                g_pluginEnvironment->forcedPMTGUIDs[extractNumber<unsigned int>(from, false)] =
                    extractNumber<unsigned int>(to, false);
            }
        } else {
            PW_LOG(1, "ERROR: Invalid PMT specifier given: %s\n", item.c_str());
            return false;
        }
    }
    return true;
}

// GUIDs are fetched once and kept, so repeated calls do not add them twice. The value list is left
// untouched, since the value is known only after getPlatformNames.
int PMTMetadata::initAndGetValue_i(const SystemMetadata&, std::vector<std::string>&) {
    if (!m_guids.empty()) {
        return 0;
    }
    return retrieveGUIDs_i() ? 0 : 1;
}

bool PMTMetadata::retrieveGUIDs_i() {
    if (g_pluginEnvironment != nullptr) {
        for (uint32_t guid : g_pluginEnvironment->loadedPMTGUIDs) {
            std::ostringstream text;
            // Lower-case hexadecimal without leading zeros: 26 becomes "GUID=0x1a". A source
            // passed to setPMT must be written the same way to match.
            text << "GUID=0x" << std::hex << guid;
            m_guids.push_back(text.str());
        }
    }
    return !m_guids.empty();
}

bool PMTMetadata::getPlatformNames(HXConfigFileParser* parser, std::vector<std::string>& names,
                                   SystemMetadata& system) {
    // Counts the emulation items that met a loaded GUID, for the check after the loop.
    size_t handled = 0;
    std::string joined;
    for (const std::string& guid : m_guids) {
        std::string platform;
        const auto emulated = m_emulation.find(guid);
        if (emulated == m_emulation.end()) {
            if (parser != nullptr) {
                parser->getPlatformName(platform, {"PMT", guid});
            }
        } else if (emulated->second == "SKIP") {
            ++handled;
        } else {
            if (parser != nullptr) {
                parser->getPlatformName(platform, {"PMT", emulated->second});
            }
            // No match is fatal only for an emulated GUID, which was asked for explicitly; an
            // ordinary one is just passed over below. A null parser also ends here.
            if (platform.empty()) {
                PW_LOG_TO(logTarget(0), 0, "FATAL: Could not get platform for desired emulated %s\n",
                          emulated->second.c_str());
                return false;
            }
            ++handled;
        }
        // A name counts only if the environment knows loaded PMT GUIDs for that platform. Skipped
        // GUIDs leave here too, as their name is still empty.
        if (platform.empty() || g_pluginEnvironment == nullptr ||
            g_pluginEnvironment->getLoadedPMTPlatformGUIDs(platform).empty()) {
            continue;
        }
        std::string value = numericGuidPart(guid);
        if (value.empty()) {
            continue;
        }
        // The reported value is the GUID emulated, not the one loaded: with 0x1a=0x2b it is 0x2b.
        if (emulated != m_emulation.end()) {
            const std::string target = numericGuidPart(emulated->second);
            if (!target.empty()) {
                value = target;
            }
        }
        joined += (joined.empty() ? "" : ",") + value;
        names.push_back(platform);
    }
    // An emulation item whose source is not loaded leaves the count short. The system has not been
    // changed yet at this point, but names already added stay in the caller's list.
    if (handled != m_emulation.size()) {
        PW_LOG_TO(logTarget(0), 0,
                  "FATAL: Driver did not have one of the specified source GUIDs that was passed via --force-pmt.  "
                  "Disabling all PMT specifiers.\n");
        return false;
    }
    // Named once per system record (every query of the machine starts a record
    // afresh, so each names the platform); a second entry for one record adds nothing.
    const bool named = std::any_of(system.platformSpecifiers.begin(), system.platformSpecifiers.end(),
                                   [this](const auto& specifier) { return specifier.first == getDisplayName(); });
    // The joined text becomes a single specifier value such as "0x2,0x2b", not one for each GUID.
    if (!named && !joined.empty()) {
        values().push_back(joined);
        addToPlatformSpecifiers(system);
    }
    return true;
}

}  // namespace pwr
