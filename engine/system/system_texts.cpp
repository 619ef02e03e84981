// Report texts of the system metadata: version, collection and hardware
// headers, code names of the platform and its cores, display names of the
// telemetry, PCI and chipset specifiers, and the text dump.
#include <algorithm>
#include <sstream>
#include <vector>

#include "system/device.h"
#include "system/engine_build_info.h"
#include "system/pch_metadata.h"
#include "system/pci_enumeration.h"
#include "system/system_metadata.h"
#include "data/conversions.h"
#include "driver/simulated_platform.h"
#include "utils/processor.h"
#include "utils/tokenizer.h"

namespace pwr {

namespace {

const std::string c_rule(74, '-');

// Splits 16 + 8 + 8 bits without padding: 0x07E90601 becomes 2025.6.1 and 0x00030201 becomes
// 3.2.1.
std::string packedVersion(uint32_t v) {
    return std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
}

std::string orNA(const std::string& text) { return text.empty() ? "N/A" : text; }

// Platform code names, looked up in the order of the steps below.
struct ModelName {
    std::vector<uint8_t> models;
    const char* name;
};

// Family 6 models whose name depends on neither stepping nor graphics. No model stands in two
// rows, so the order of rows is free, but the steps that run before the table take precedence over
// it.
const ModelName c_ownNamedModels[] = {
    {{0x66}, "Feldspar"},        {{0x7D, 0x7E}, "Gneiss"},     {{0x8C, 0x8D}, "Hornfels"},
    {{0xA5, 0xA6}, "Jasper"},    {{0x97, 0x9A}, "Kyanite"},    {{0xB7, 0xBA, 0xBF}, "Limestone"},
    {{0xAA, 0xAC}, "Marble"},    {{0xBD}, "Nepheline"},        {{0xC5, 0xC6}, "Obsidian"},
    {{0xCC}, "Pumice"},
};
constexpr uint8_t c_firstNamedModel = 0x1A;
// Bit n stands for model 61 + n. Bits 0, 10 and 18 are set, for the models 61, 71 and 79. The
// range has to be checked before the mask is used, because shifting by a negative count is
// undefined.
constexpr uint32_t c_bitSetModels = (1u << (61 - 61)) | (1u << (71 - 61)) | (1u << (79 - 61));
constexpr uint8_t c_pairModel = 0x4E;  // and 0x5E (bit 4 set)
constexpr uint8_t c_steppingSplitModel = 0x55;
constexpr uint8_t c_steppingRangeModel = 0x8F;

bool has(const std::vector<uint8_t>& models, uint8_t model) {
    return std::find(models.begin(), models.end(), model) != models.end();
}

// Core code names: (model group, native model id) -> name.
struct CoreName {
    std::vector<uint8_t> models;
    uint32_t id;
    const char* name;
};

// A row counts when both the id and the model group match: 0x40000002 is Jay on model 0xB7, but
// model 0x97 has no row for it and gets N/A.
const CoreName c_coreNames[] = {
    {{0x97, 0x9A}, 0x40000001, "Hax"},       {{0x97, 0x9A}, 0x20000001, "Ivy"},
    {{0xB7, 0xBA, 0xBF}, 0x40000002, "Jay"}, {{0xB7, 0xBA, 0xBF}, 0x20000002, "Kit"},
    {{0xAA, 0xAC}, 0x40000004, "Lox"},       {{0xAA, 0xAC}, 0x20000004, "Moa"},
    {{0xBD}, 0x40000006, "Owl"},
};
// Model group whose unnamed ids give an empty text rather than "N/A".
const std::vector<uint8_t> c_emptyWhenUnnamed = {0xBD};

// Display names of the platform-name items "<key>=<specifier>".
std::vector<std::string> specifiersFor(const std::string& platform, const std::string& key) {
    // For "PMT=a,PCI=b,PMT=c" and the key PMT this returns a and c, in order and with duplicates
    // kept. These are still raw specifiers, which deviceDisplayName() turns into names. An item
    // that doesn't split into exactly two tokens is skipped silently.
    std::vector<std::string> result;
    Tokenizer items(platform, ",");
    for (const auto& item : items.get_all_tokens()) {
        Tokenizer parts(item, "=");
        if (parts.get_num_tokens() == 2 && parts.get_all_tokens()[0] == key) {
            result.push_back(parts.get_all_tokens()[1]);
        }
    }
    return result;
}

// "Unsupported" doubles as the mark of an unknown specifier: the PMT and PCH functions below
// compare against this exact text. find() leaves the shared map alone, where operator[] would
// insert an empty name.
std::string deviceDisplayName(const std::string& specifier) {
    const auto it = Device::s_deviceMap.find(specifier);
    return it == Device::s_deviceMap.end() ? "Unsupported" : it->second;
}

}  // namespace

// The recorded version text wins over the packed number, which serves when the text is empty. The
// first two lines describe the program that collected the data, from the record; the
// post-processing lines describe the engine running now.
std::string SystemMetadata::getOSVersionString(bool postProcessed) const {
    std::ostringstream out;
    out << "Vexiq(R) Halvorix for " << "Linux" << "* OS" << " Version "
        << (versionText.empty() ? packedVersion(appVersion) : versionText) << " [" << orNA(appBuildDate) << "]\n";
    out << "Build Ref: " << orNA(buildRef) << "\n";
    if (postProcessed) {
        out << "Post Processed using Halvorix for " << "Linux" << "* OS Version " << engineVersionText() << " ["
            << engineBuildDate() << "]\n";
        out << "Post Processed Build Ref: " << orNA(engineBuildRef()) << "\n";
    }
    return out.str();
}

std::string SystemMetadata::getVersionHeader(bool postProcessed) const {
    std::ostringstream out;
    out << c_rule << "\n";
    out << getOSVersionString(postProcessed);
    out << "Copyright (C) Vexiq Corporation. All rights reserved.\n";
    out << "Platform power analysis tool for use with Vexiq processors/chipsets/platforms." << "\n";
    out << "Vexiq is a trademark of Vexiq Corporation. " << "\n";
    out << c_rule << "\n";
    return out.str();
}

// Ends without a newline. The text of getSystemHWHeader() opens with one, so the two can be joined
// directly. Without a CPU entry the base frequency line is left out.
std::string SystemMetadata::getCollectionHeader() const {
    std::ostringstream out;
    out << "Command line options: ";
    for (const auto& argument : commandLine) {
        out << argument << " ";
    }
    out << "\n\nProgram Started: " << formatTimevalAsString(programStartTime);
    out << "\nData Collection Started: " << formatTimevalAsString(collectionStartTime);
    out << " \nNano" << " Clock Frequency (MHz): " << static_cast<double>(clockFreqMHz);
    if (const CPUMetadata* cpu = getCPUMetadata()) {
        out << " \nCPU Base Operating Frequency (MHz): " << cpu->baseOperatingFreqMHz;
    }
    out << "\nCollection duration (sec): " << toString(getCollectionDurationSec());
    out << "\nCollection begin timestamp: " << startTsc;
    out << "\nCollection end timestamp: " << stopTsc;
    return out.str();
}

std::string SystemMetadata::getSystemHWHeader() const {
    const CPUMetadata* cpu = getCPUMetadata();
    std::ostringstream out;
    // Just the simulated platform's specifier is reported here; the dump in operator<< lists them
    // all.
    for (const auto& [name, value] : platformSpecifiers) {
        if (name == c_simulatedPlatformSpecifier) {
            out << "\n" << name << ": " << value;
        }
    }
    out << "\nSystem Name: " << hostName;
    out << "\nOperating System: " << osName << " [" << osVersion << "]";
    out << "\nCPU: " << getFormattedCPUCodeName();
    if (cpu != nullptr) {
        // Family, model and stepping are 8-bit values, which a stream would print as characters,
        // hence the casts. std::hex stays in force until std::dec, which the decimal numbers
        // further down need. Family 6, model 0x8E, stepping 10 prints as 0x6.0x8e.0xa.
        out << "\nCPU ID (family.model.stepping): " << std::hex << "0x" << static_cast<int>(cpu->family) << "."
            << "0x" << static_cast<int>(cpu->model) << "." << "0x" << static_cast<int>(cpu->stepping) << std::dec;
        // Prints the low three bits, highest first: platform id 6 gives 0b110. Higher bits are not
        // shown.
        out << "\nPlatform ID: 0b" << ((cpu->platformId >> 2) & 1) << ((cpu->platformId >> 1) & 1)
            << (cpu->platformId & 1);
    }
    if (igfxId != 0) {
        out << "\nIntegrated GPU Device ID: 0x" << std::hex << igfxId << std::dec;
    } else {
        out << "\nIntegrated GPU Device: NA";
    }
    std::vector<std::string> names;
    getFormattedPMTDeviceNames(platformName, names);
    for (const auto& name : names) {
        out << "\nVexiq(R) PMT: " << name;
    }
    // The name getters append to the list, so it is emptied between calls; otherwise the PMT names
    // would be printed again as PCI devices.
    names.clear();
    getFormattedPCIDeviceNames(platformName, names);
    for (const auto& name : names) {
        out << "\nPCI: " << name;
    }
    names.clear();
    getFormattedPCHDeviceNames(platformName, names);
    for (const auto& name : names) {
        out << "\nPCH: " << name;
    }
    // Note the direction: 0 means present and 1 means absent.
    out << "\nEDRAM Present: " << (edramState == 0 ? "Yes" : edramState == 1 ? "No" : "Unsupported");
    if (const auto* pch = dynamic_cast<const PCHMetadata*>(getPlatformMetadata(PLATFORM_PCH))) {
        // On these family 6 models a die whose name contains PCD is reported as SOC; the whole
        // name is replaced, not just the matching part.
        const bool socDie = cpu != nullptr && cpu->family == 6 && has({0xAA, 0xAC, 0xB5, 0xC5, 0xC6, 0xCA}, cpu->model);
        for (const auto& [name, mask] : pch->getLPMConfigurations()) {
            const std::string die = socDie && name.find("PCD") != std::string::npos ? "SOC" : name;
            out << "\nSupported S0ix State(s) for " << die << " die: ";
            // Bit n stands for the state S0i2.n, so a mask of 5 prints S0i2.0 and S0i2.2. Bit 31
            // is not looked at.
            for (unsigned bit = 0; bit <= 30; ++bit) {
                if ((mask >> bit) & 1) {
                    out << "S0i2." << bit << " ";
                }
            }
        }
    }
    if (cpu != nullptr) {
        const TopTree& tree = cpu->getCPUTopology();
        std::list<TNode*> cores;
        tree.getAllCores(cores);
        out << " \nTotal # of packages: " << tree.getNumPackages();
        if (tree.getNumModules() > 0) {
            out << " \nTotal # of modules: " << tree.getNumModules();
        }
        out << " \nTotal # of cores: " << tree.getNumCores();
        out << " \nTotal # of logical processors: " << tree.getNumThreads();
        out << "\n";
        // front() on an empty list is undefined, hence the check. This first core alone decides
        // whether the per-core listing below is printed, with -1 standing for no core type.
        const auto* firstCore = cores.empty() ? nullptr : dynamic_cast<const TNodeCore*>(cores.front());
        // Two sources can name the native models. The ids stored in the record are used on hybrid
        // CPUs, numbered by position; otherwise the types held by the cores of the tree are used.
        // With neither, the section is left out.
        if (!nativeModelIds.empty() && isHybrid(cpu->family, cpu->model)) {
            out << "\nCPU native model:";
            for (size_t i = 0; i < nativeModelIds.size(); ++i) {
                out << "\nCore" << i << " = " << getCPUNativeModelName(nativeModelIds[i]);
            }
        } else if (firstCore != nullptr && firstCore->getCoreType() != -1) {
            out << "\nCPU native model:";
            for (const TNode* node : cores) {
                if (const auto* core = dynamic_cast<const TNodeCore*>(node)) {
                    out << "\n" << core->getFullyQualifiedName() << " = "
                        << getCPUNativeModelName(static_cast<uint32_t>(core->getCoreType())) << core->getCoreTypeName();
                }
            }
        }
    }
    if (driverVersion == 0) {
        out << "\n\nNote: Halvorix driver was not loaded; default system drivers were used to collect this result.";
    }
    return out.str();
}

// The first matching step returns, so the order of the steps is part of the result. A record
// without a CPU entry gives an empty text, while a CPU that matches nothing gives "Unknown".
std::string SystemMetadata::getFormattedCPUCodeName() const {
    const CPUMetadata* cpu = getCPUMetadata();
    if (cpu == nullptr) {
        return std::string();
    }
    const uint8_t family = cpu->family;
    const uint8_t model = cpu->model;
    const uint8_t stepping = cpu->stepping;
    // Setting bit 4 on both sides folds 0x4E and 0x5E into 0x5E, so exactly these two models pass.
    const bool pairModel = (model | 0x10) == (c_pairModel | 0x10);
    if (family == 6 && model == c_firstNamedModel) {
        return "Basalt";
    }
    if (isQLB(family, model)) {
        return "Quillback";
    }
    // The range check keeps the shift within 0 to 18. Model 0x4E is 78 and lies in the range, but
    // bit 17 is clear, so it moves on to the pair step.
    if (family == 6 && model >= 61 && model <= 79 && ((c_bitSetModels >> (model - 61)) & 1)) {
        return "Cobalt";
    }
    // Covers steppings 0 to 7. From 8 on, the same two models reach the platform tests below,
    // together with 0x8E and 0x9E.
    if (family == 6 && pairModel && stepping <= 7) {
        return "Dolomite";
    }
    if (family == 6) {
        for (const auto& row : c_ownNamedModels) {
            if (has(row.models, model)) {
                return row.name;
            }
        }
        if (model == c_steppingSplitModel) {
            return stepping < 8 ? "Rhyolite" : "Schist";
        }
        // The stepping bands are 0 to 4, 5 to 9, and 10 to 11; from 12 on the name is "Unknown".
        if (model == c_steppingRangeModel) {
            if (stepping < 5) {
                return "Talc";
            }
            if (stepping <= 9) {
                return "Umber";
            }
            return stepping <= 11 ? "Variscite" : "Unknown";
        }
        // Several platform tests can hold for one CPU, so their order picks the name. Model 0x9E,
        // stepping 13 with graphics id 0x9B44 is both ZUV and YRD and becomes Xenotime, because
        // ZUV is asked first. BYQ likewise has to come before YRD.
        if (model == 0x8E || model == 0x9E || (pairModel && stepping >= 8)) {
            if (isPlatformBYQ()) {
                return "Wollastonite";
            }
            if (isPlatformZUV()) {
                return "Xenotime";
            }
            if (isPlatformYRD()) {
                return "Yttria";
            }
            if (isPlatformQOT()) {
                return "Zeolite";
            }
            return "Anorthite";
        }
    }
    if (family == 18 && model == 1) {
        return "Beryl";
    }
    return "Unknown";
}

// An empty text and "N/A" are different answers. Empty means no CPU entry, or an unnamed id on
// family 18 model 1 or family 6 model 0xBD; other CPUs give "N/A". The two ids checked first have
// the same name on whatever CPU the record holds.
std::string SystemMetadata::getCPUNativeModelName(uint32_t id) const {
    const CPUMetadata* cpu = getCPUMetadata();
    if (cpu == nullptr) {
        return std::string();
    }
    if (id == 0x40000000) {
        return "Ark";
    }
    if (id == 0x20000000) {
        return "Elm";
    }
    if (cpu->family == 18 && cpu->model == 1) {
        return id == 0x40000005 ? "Fir" : id == 0x20000005 ? "Gum" : "";
    }
    if (cpu->family != 6) {
        return "N/A";
    }
    for (const auto& row : c_coreNames) {
        if (row.id == id && has(row.models, cpu->model)) {
            return row.name;
        }
    }
    // Model 0xBD has a row for 0x40000006 alone, so 0x20000006 ends here with an empty text.
    return has(c_emptyWhenUnnamed, cpu->model) ? "" : "N/A";
}

// A name is added once, even when two specifiers share it, and names already in the caller's list
// count too. Unknown specifiers keep their text in the name, so two different ones stay two
// entries.
void SystemMetadata::getFormattedPMTDeviceNames(const std::string& platform, std::vector<std::string>& names) const {
    for (const auto& specifier : specifiersFor(platform, "PMT")) {
        std::string name = deviceDisplayName(specifier);
        if (name == "Unsupported") {
            name = "Unsupported PMT Specifier (" + specifier + ")";
        }
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(name);
        }
    }
}

// Unlike the PMT names, repeated names are kept, and an unknown device appears as plain
// "Unsupported" without its specifier.
void SystemMetadata::getFormattedPCIDeviceNames(const std::string& platform, std::vector<std::string>& names) const {
    for (const auto& specifier : specifiersFor(platform, "PCI")) {
        names.push_back(deviceDisplayName(specifier));
    }
}

// Keeps repeated names as well. The text for an unknown specifier has no space before the bracket,
// unlike the PMT one, so merging the two functions would change the report.
void SystemMetadata::getFormattedPCHDeviceNames(const std::string& platform, std::vector<std::string>& names) const {
    for (const auto& specifier : specifiersFor(platform, "PCH")) {
        std::string name = deviceDisplayName(specifier);
        if (name == "Unsupported") {
            name = "Unsupported PCH Specifier(" + specifier + ")";
        }
        names.push_back(name);
    }
}

std::string SystemMetadata::getFormattedPCHDeviceNamesStr(const std::string& platform) const {
    std::vector<std::string> names;
    getFormattedPCHDeviceNames(platform, names);
    std::string joined;
    for (const auto& name : names) {
        // The comma goes in front of a name once something has been joined, so there is none at
        // the end, and no names give an empty string.
        joined += (joined.empty() ? "" : ",") + name;
    }
    return joined;
}

// Dumps the values as stored: missing texts stay empty instead of becoming "N/A", and the start
// and stop times are plain numbers. Headings of lists appear even when the list is empty.
std::ostream& operator<<(std::ostream& os, const SystemMetadata& m) {
    const CPUMetadata* cpu = m.getCPUMetadata();
    if (cpu != nullptr) {
        os << "FMS: " << *cpu << std::endl;
    }
    os << "App version: " << packedVersion(m.appVersion) << std::endl;
    os << "App build date: " << m.appBuildDate << std::endl;
    os << "Driver version: " << packedVersion(m.driverVersion) << std::endl;
    os << "Driver build date: " << m.driverBuildDate << std::endl;
    os << "SCU version: " << m.scuVersion << std::endl;
    os << "Platform name: " << m.platformName << std::endl;
    os << "Host name: " << m.hostName << std::endl;
    os << "OS name: " << m.osName << std::endl;
    os << "OS type: " << m.osType << std::endl;
    os << "OS version: " << m.osVersion << std::endl;
    // The clock line stands in both branches so that it keeps its place between the bus and LFM
    // frequencies when there is a CPU entry.
    if (cpu == nullptr) {
        os << "HXA clock freq (MHz): " << m.clockFreqMHz << std::endl;
    } else {
        os << "Bus freq (MHz): " << cpu->busFreqMHz << std::endl;
        os << "HXA clock freq (MHz): " << m.clockFreqMHz << std::endl;
        os << "LFM freq (MHz): " << cpu->lfmFreqMHz << std::endl;
        os << "HFM freq (MHz): " << cpu->hfmFreqMHz << std::endl;
        os << "Base operating freq (MHz): " << cpu->baseOperatingFreqMHz << std::endl;
    }
    os << "Start TSC: " << m.startTsc << std::endl;
    os << "Stop TSC: " << m.stopTsc << std::endl;
    os << "Start Timeval: " << m.collectionStartTime << std::endl;
    os << "Stop Timeval: " << m.collectionStopTime << std::endl;
    os << "Polling interval (msecs): " << m.pollingIntervalMs << std::endl;
    // 0 is what a record has when its body carried no microsecond interval, so the line is
    // dropped.
    if (m.pollingIntervalUs != 0) {
        os << "Polling interval (usecs): " << m.pollingIntervalUs << std::endl;
    }
    os << "Collection command line: ";
    for (const auto& argument : m.commandLine) {
        os << argument << " ";
    }
    os << std::endl;
    os << "Collected samples : " << m.collectedSamples << ", dropped samples: " << m.droppedSamples << std::endl;
    for (const auto& [id, uuid] : m.pluginIds) {
        os << "\tsid[" << id << "] => uuid[" << uuid << "]" << std::endl;
    }
    os << "Platform specifiers: " << std::endl;
    for (const auto& [name, value] : m.platformSpecifiers) {
        os << "\t" << name << " => " << value << std::endl;
    }
    os << "PMT Endpoint to GUID Mappings: " << std::endl;
    for (const auto& [id, info] : m.pmtEndpoints) {
        // Without std::dec the id of the next endpoint, and the numbers after it, would come out
        // in hex.
        os << "\tEndpoint: " << id << " => GUID: 0x" << std::hex << info.guid << std::dec << std::endl;
    }
    os << "Topology changes: " << std::endl;
    if (cpu != nullptr) {
        for (const auto& change : cpu->topologyChanges()) {
            os << change << std::endl;
        }
    }
    os << "Synchronized clocks: " << std::endl;
    size_t index = 0;
    for (const auto& sync : m.clockSyncs) {
        os << "\tClock[" << index++ << "]:" << std::endl;
        os << "\t\tClock UUID: " << sync.uuidA << std::endl;
        os << "\t\tClock Name: " << sync.nameA << std::endl;
        os << "\t\tClock Freq (MHz): " << sync.freqMHzA << std::endl;
        os << "\t\tClock Value: " << sync.timestampA << std::endl;
        os << "\t\tDefault Clock UUID: " << sync.uuidB << std::endl;
        os << "\t\tDefault Clock Name: " << sync.nameB << std::endl;
        os << "\t\tDefault Clock Freq (MHz): " << sync.freqMHzB << std::endl;
        os << "\t\tDefault Clock Value: " << sync.timestampB << std::endl;
    }
    os << "Package Type: " << m.packageType << std::endl;
    os << "PCI Devices: " << std::endl;
    const std::deque<PCIDeviceV2> devices = m.getPCIEnumeration().getDevices();
    for (const auto& device : devices) {
        os << "\t" << device.getName() << std::endl;
    }
    return os;
}

}  // namespace pwr
