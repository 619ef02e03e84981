// System information: the configuration parse, platform identification
// through the discovery plug-ins and the configuration, OS and tool identity,
// and the notices about unsupported components and discontinued telemetry.
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>

#include "base/log.h"
#include "controller/controller.h"
#include "controller/controller_log.h"
#include "data/conversions.h"
#include "driver/simulated_platform.h"
#include "environment/plugin_environment.h"
#include "managers/collector_manager.h"
#include "managers/platform_discovery_manager.h"
#include "plugins/emulation_specifiers.h"
#include "system/device.h"
#include "system/engine_build_info.h"
#include "system/pmt_metadata.h"
#include "system/system_metadata.h"
#include "utils/file_utils.h"
#include "utils/hx_config_file_parser.h"
#include "utils/text_utils.h"

using controller_detail::c_controllerLogTag;

using pwr::PW_LOG_FATAL;
using pwr::PW_LOG_WARNING;

namespace {

constexpr const char* c_buildFlavour = "EXTERNAL";
constexpr const char* c_unavailableHost = "<unavailable>";
constexpr size_t c_hostNameBufferSize = 256;
constexpr const char* c_discontinuedSuffix = "_DISCONTINUED";

// A line for the user, printed whatever the debug level.
void printAlways(const std::string& text) {
    // The text goes through "%s" rather than serving as the format itself, so a percent sign in a
    // host name or a specifier is printed as it stands.
    pwr::logFormat(pwr::logTarget(PW_LOG_WARNING), PW_LOG_FATAL, "%s\n", text.c_str());
}

// A line for the user that the writers also receive.
void notice(const std::string& text) {
    printAlways(text);
    // Without a plug-in environment there is no queue, and the text is only printed.
    if (g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->queuedTextMessages.push_back(text);
    }
}

// A decimal number as "0x" and its hexadecimal digits; any other text unchanged.
std::string getHexSpecifier(const std::string& text) {
    // Text that already starts with "0x" must not reach the base-10 conversion below, which would
    // stop at the "x" and yield 0. So "0x7a84" passes unchanged, while "31364" becomes 0x7a84.
    const bool hexPrefix = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (!pwr::isNumber(text) || hexPrefix) {
        return text;
    }
    return pwr::getHexValString(std::strtoul(text.c_str(), nullptr, 10));
}

// "major.minor.patch" packed as major << 16 | minor << 8 | patch.
uint32_t packVersion(const std::string& text) {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    std::istringstream in(text);
    char dot = 0;
    in >> major >> dot >> minor >> dot >> patch;
    // "2.5.1" packs to 0x20501. Parts that can't be read stay 0, so "2.5" gives 0x20500. The masks
    // keep each part inside its own bits.
    return ((major & 0xFFFFu) << 16) | ((minor & 0xFFu) << 8) | (patch & 0xFFu);
}

// The driver's version in the packed form of the system metadata; a minor or
// patch number above 255 is kept as 255 rather than wrapped to a lower version.
uint32_t packDriverVersion(const hx_driver_version_info& version) {
    const auto byte = [](uint16_t n) { return static_cast<uint32_t>(n > 0xFF ? 0xFF : n); };
    // Version 5.300.2 becomes 0x5FF02, which still sorts below 6.0.0 at 0x60000; an uncapped 300
    // would spill into the bits of the major number.
    return static_cast<uint32_t>(version.major) << 16 | byte(version.minor) << 8 | byte(version.patch);
}

}  // namespace

// Runs the whole query in a fixed order: parse the configuration, fill the system record, name the
// platforms, print the findings, then render the record as text. It may be called repeatedly with
// the same record. On failure it returns -1 and leaves info untouched, though the record may
// already be partly filled.
int Controller::getSystemInfo(std::string& info, pwr::SystemMetadata& system, std::vector<std::string>& configFiles,
                              bool requireSupported, const pwr::EmulationSpecifiers* emulation) {
    // A null pointer is replaced by a default object, so the code below reads the fields without
    // checking again.
    const pwr::EmulationSpecifiers emulated = emulation != nullptr ? *emulation : pwr::EmulationSpecifiers{};
    pwr::HXConfigFileParser* parser = pwr::HXConfigFileParser::instance();
    std::vector<CollectorPlugin*> collectors;
    if (m_collectorManager != nullptr) {
        m_collectorManager->getAllCollectors(collectors);
    }
    // The parse has to come first: platform discovery and the platform name lookup both work from
    // this same parser instance.
    if (parser->parse(configFiles, collectors, system, emulated.pmt) != 0) {
        PW_LOG(PW_LOG_FATAL, "FATAL: ERROR parsing config files\n");
        return -1;
    }
    if (retrieveArchDetails_i(system, emulated) != 0) {
        PW_LOG_TAG(c_controllerLogTag, PW_LOG_WARNING, "WARNING: ERROR retrieving arch details!\n");
        return -1;
    }
    std::list<pwr::PlatformMetadata*> supported;
    std::list<pwr::PlatformMetadata*> unsupported;
    // Both lists receive plain pointers to entries that the system record owns, so they are usable
    // only while those entries stay in the record.
    m_platformStatus = getPlatformName_i(system, supported, unsupported);
    if ((m_platformStatus & c_noPlatformNames) != 0) {
        PW_LOG(PW_LOG_FATAL, "FATAL: Error retrieving platform specifiers\n");
        return -1;
    }
    if ((m_platformStatus & c_unsupportedComponent) != 0) {
        for (const pwr::PlatformMetadata* entry : unsupported) {
            // The check for empty values guards the front() call below, and only the first value
            // is named in the notice.
            if (entry->shouldPrintMessageOnNoMatch() && entry->getDisplayName() != "PCH" && !entry->values().empty()) {
                notice("WARNING: unsupported " + entry->getDisplayName() + " detected: " +
                       getHexSpecifier(entry->values().front()));
            }
        }
    }
    printPlatformIdentifierInfo_i(supported);
    if (requireSupported && (m_platformStatus & c_unsupportedCpu) != 0) {
        PW_LOG(PW_LOG_FATAL, "FATAL: Collections are not possible because the target CPU is not supported.\n");
        return -1;
    }
    retrieveAdvancedArchDetails_i(parser, system);
    if (!emulated.fms.empty()) {
        notice("NOTE: Emulating FMS with value " + emulated.fms);
    }
    if (!emulated.pch.empty()) {
        notice("NOTE: Emulating PCH with value " + emulated.pch);
    }
    if (!emulated.pmt.empty()) {
        notice("NOTE: Emulating PMT with value " + emulated.pmt);
    }
    reportDiscontinuedPMTGUIDs_i();
    std::ostringstream text;
    text << system;
    info = text.str();
    return 0;
}

// Fills the record from the clocks, platform discovery, telemetry, the operating system, the build
// information and the driver. A missing clock source, failed discovery, an invalid emulated PMT or
// a failing uname ends the query with -1. A missing host name, telemetry value or driver version
// does not.
int Controller::retrieveArchDetails_i(pwr::SystemMetadata& system, const pwr::EmulationSpecifiers& emulation) {
    // The system clocks are made once; later calls reuse them, so the clock
    // lists never hold one clock twice.
    setupSystemClockSources_i(system);
    if (m_systemClockSources.empty()) {
        PW_LOG(PW_LOG_FATAL, "FATAL: no system clock sources available?!\n");
        return -1;
    }

    // Platform names are appended to this string, so a repeated query on the same record would
    // otherwise list them twice. It has to be emptied before discovery, which adds the CPU and PCH
    // names.
    system.platformName.clear();
    // The telemetry entry of an earlier call is not named again.
    system.setPlatformMetadata(pwr::PLATFORM_PMT, nullptr);
    if (m_platformDiscoveryManager == nullptr ||
        m_platformDiscoveryManager->discoverPlatformDetails(pwr::HXConfigFileParser::instance(), system, emulation) !=
            0) {
        return -1;
    }
    auto telemetry = std::make_unique<pwr::PMTMetadata>();
    // Emptied for each query because getPlatformName_i adds the CPU and PCH entries again. The
    // simulated-platform entry goes in here, ahead of those.
    system.platformSpecifiers.clear();
    // A run on the simulated machine says so, here and in the report header.
    const std::string simulated = pwr::simulatedPlatformText();
    if (!simulated.empty()) {
        system.platformSpecifiers.emplace_back(pwr::c_simulatedPlatformSpecifier, simulated);
        PW_LOG(PW_LOG_FATAL, "Note: this run measures the simulated platform: %s\n", simulated.c_str());
    }
    // An emulated value must be set before the values are read below. One that is rejected fails
    // the whole query instead of falling back to the real machine.
    if (!emulation.pmt.empty() && !telemetry->setPMT(emulation.pmt)) {
        PW_LOG(PW_LOG_FATAL, "FATAL: told to emulate invalid PMT %s\n", emulation.pmt.c_str());
        return -1;
    }
    // Ownership moves to the record only on success. Otherwise the object is freed on return and
    // the query goes on without it; getPlatformName_i skips null entries.
    if (telemetry->initAndGetValue_i(system, telemetry->values()) == 0) {
        system.setPlatformMetadata(pwr::PLATFORM_PMT, std::move(telemetry));
    }

    utsname names{};
    if (uname(&names) != 0) {
        // Saved at once, since the calls that follow may change errno.
        const int error = errno;
        char reason[256] = {};
        pwr::pw_strerror(error, reason, sizeof(reason));
        PW_LOGS(PW_LOG_WARNING) << "uname error" << ": errnum=" << error << ": " << reason << std::endl;
        return -1;
    }
    system.osName = names.sysname;
    system.osVersion = names.release;
    system.osType = names.machine;

    system.versionText = pwr::engineVersionText();
    system.appVersion = packVersion(system.versionText);
    system.appBuildDate = pwr::engineBuildDate();
    system.buildRef = pwr::engineBuildRef();
    system.packageType = c_buildFlavour;
    // Printed only now because the header is built from the record, whose version fields have just
    // been filled.
    printAlways(system.getVersionHeader(false));
    std::fflush(stdout);

    char host[c_hostNameBufferSize] = {};
    // The buffer starts zeroed and its last byte is withheld from the call, so the name is
    // terminated even if it was cut short.
    if (gethostname(host, sizeof(host) - 1) != 0) {
        PW_LOG_TAG(c_controllerLogTag, PW_LOG_WARNING, "WARNING: Couldn't retrieve hostname");
        system.hostName = c_unavailableHost;
    } else {
        system.hostName = host;
    }
    // What the driver reports about itself: its version (0 when no driver
    // answers) and the telemetry endpoints it discovered.
    hx_driver_version_info driver{};
    system.driverVersion = getDriverVersion(driver, system) == 0 ? packDriverVersion(driver) : 0;
    if (g_pluginEnvironment != nullptr) {
        system.pmtEndpoints = g_pluginEnvironment->pmtEndpointInfo;
    }
    return 0;
}

// Sorts the record's entries into supported and unsupported and extends the platform name string.
// A failed lookup sets a status bit and joins neither list, but the loop continues, so the
// remaining entries are still handled.
uint32_t Controller::getPlatformName_i(pwr::SystemMetadata& system, std::list<pwr::PlatformMetadata*>& supported,
                                       std::list<pwr::PlatformMetadata*>& unsupported) {
    uint32_t status = 0;
    for (const auto& [type, entry] : system.getPlatformMetadataMap()) {
        if (entry == nullptr || type == pwr::PLATFORM_GENERIC) {
            continue;
        }
        if (type == pwr::PLATFORM_CPU || type == pwr::PLATFORM_PCH) {
            // Already named by the platform discovery manager.
            supported.push_back(entry.get());
            entry->addToPlatformSpecifiers(system);
            continue;
        }
        std::vector<std::string> names;
        if (!entry->getPlatformNames(pwr::HXConfigFileParser::instance(), names, system)) {
            PW_LOG_TAG(c_controllerLogTag, PW_LOG_WARNING, "WARNING: ERROR retrieving platform name\n");
            status |= c_noPlatformNames;
            continue;
        }
        // A lookup that succeeds without finding a name means the component is present but matches
        // no known platform.
        if (names.empty()) {
            status |= c_unsupportedComponent;
            unsupported.push_back(entry.get());
            continue;
        }
        for (const std::string& name : names) {
            // With "FMS=MARBLE,PCH=MARPCHLP" left by discovery, a telemetry name AST turns the
            // string into "FMS=MARBLE,PCH=MARPCHLP,PMT=AST".
            if (!system.platformName.empty()) {
                system.platformName += ",";
            }
            system.platformName += entry->getSpecifierKey() + "=" + name;
        }
        supported.push_back(entry.get());
    }
    return status;
}

void Controller::printPlatformIdentifierInfo_i(const std::list<pwr::PlatformMetadata*>& entries) const {
    if (entries.empty()) {
        return;
    }
    std::string line = "Platform specification:";
    for (const pwr::PlatformMetadata* entry : entries) {
        // Skipped so that no display name is printed with nothing after its equals sign.
        if (entry->values().empty()) {
            continue;
        }
        line += " " + entry->getDisplayName() + "=";
        bool first = true;
        for (const std::string& value : entry->values()) {
            line += (first ? "" : ",") + getHexSpecifier(value);
            first = false;
        }
    }
    printAlways(line);
}

// Merges the discontinued GUIDs of all map entries into one set, then checks each loaded GUID
// against it. The warnings are gathered into a single text, so the writers get one message however
// many devices are affected.
void Controller::reportDiscontinuedPMTGUIDs_i() {
    if (g_pluginEnvironment == nullptr) {
        return;
    }
    std::set<uint32_t> discontinued;
    for (const auto& entry : g_pluginEnvironment->discontinuedPMTGUIDs) {
        discontinued.insert(entry.second.begin(), entry.second.end());
    }
    std::set<std::string> reported;
    std::ostringstream report;
    for (uint32_t guid : g_pluginEnvironment->loadedPMTGUIDs) {
        if (discontinued.count(guid) == 0) {
            continue;
        }
        const std::string name = pwr::Device::pmtDeviceStringLookup(guid);
        // Several GUIDs can share a device name; insert reports false for a name already seen, so
        // each device is warned about once.
        if (!reported.insert(name).second) {
            continue;
        }
        const auto display = pwr::Device::s_deviceMap.find(name);
        const size_t cut = name.rfind(c_discontinuedSuffix);
        // A device named "ABC_DISCONTINUED" is looked up as "ABC" to find the GUIDs that replace
        // it; a name without the suffix is used whole.
        const std::string platform = cut == std::string::npos ? name : name.substr(0, cut);
        report << "WARNING: Discontinued Vexiq(R) PMT GUID detected: '"
               << (display == pwr::Device::s_deviceMap.end() ? std::string("Unsupported") : display->second) << "'. "
               << "Features reliant on this PMT endpoint will not be collected. "
               << "Supported GUID(s) for this PMT endpoint: ";
        for (uint32_t supported : g_pluginEnvironment->getSupportedPMTPlatformGUIDs(platform)) {
            // Stream manipulators persist, so the case and the number base are set back after each
            // GUID. The "0x" is plain text and stays lowercase.
            report << "0x" << std::uppercase << std::hex << supported << std::nouppercase << std::dec << " ";
        }
        report << "\n";
    }
    if (!report.str().empty()) {
        notice(report.str());
    }
}
