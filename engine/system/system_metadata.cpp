/*
 * Turns one system description into a flat byte record and back, and answers queries about it.
 * serialize_i writes a single layout, the newest, while deserialize_i follows the same order and
 * branches on the version where fields moved, vanished or changed size. Reading passes through a
 * mandatory head, then OptionalFieldReader for the part that may end early, then the platform
 * entries and a short tail. Fields carry no tags, so writer and reader must change in step. The
 * PCI devices sit in a shared enumeration object that takes part in both directions.
 */
#include "system/system_metadata.h"

#include <cstring>
#include <ctime>

#include "base/log.h"
#include "environment/plugin_environment.h"
#include "system/pch_metadata.h"
#include "system/pci_enumeration.h"
#include "system/record_io.h"
#include "entity/entity_handle.h"

namespace pwr {

namespace {

constexpr const char* c_readTag = "SystemMeta::deserialize";
// Indexed by the die type stored in the file, so the order belongs to the format: 0 is PCD and 3
// is PCHS.
constexpr const char* c_dieNames[] = {"PCD", "SOC", "IOE", "PCHS"};

// Outcome of the optional tail of the body: go on to the platform stage, or fail.
constexpr int c_reachedStage = 0;

// readSync takes the fields back in exactly this order, so a field added to one must be added at
// the same place in the other.
void writeSync(Serializer& s, const HXClockSync& sync) {
    s.write_to(sync.uuidA);
    s.write_to(sync.nameA);
    writeValue(s, sync.freqMHzA);
    writeValue(s, sync.timestampA);
    s.write_to(sync.uuidB);
    s.write_to(sync.nameB);
    writeValue(s, sync.freqMHzB);
    writeValue(s, sync.timestampB);
}

// The chain stops at the first short field with the earlier members already filled, so a caller
// has to drop the object on false.
bool readSync(Serializer& s, HXClockSync& sync) {
    return readText(s, sync.uuidA) && readText(s, sync.nameA) && readValue(s, sync.freqMHzA) &&
           readValue(s, sync.timestampA) && readText(s, sync.uuidB) && readText(s, sync.nameB) &&
           readValue(s, sync.freqMHzB) && readValue(s, sync.timestampB);
}

// Publishes the clock of a loaded record to the plug-in environment, or does nothing when there is
// none. A clock of 2400 MHz over a base of 3000 MHz gives a ratio of 0.8. The clock itself is
// stored even when the base is zero.
void setClockRatio(float clockFreqMHz, const CPUMetadata& cpu) {
    if (g_pluginEnvironment == nullptr) {
        return;
    }
    // A missing base frequency keeps the neutral ratio instead of an infinite one.
    if (cpu.baseOperatingFreqMHz != 0.0f) {
        g_pluginEnvironment->clockToBaseFreqRatio = clockFreqMHz / cpu.baseOperatingFreqMHz;
    }
    g_pluginEnvironment->clockFreqMHz = clockFreqMHz;
}

}  // namespace

// m_pci refers to the one shared instance, so enumerating or loading devices through one
// SystemMetadata acts on the list that the others use too.
SystemMetadata::SystemMetadata() : Metadata(METADATA_SYSTEM), m_pci(&PCIEnumerationV2::getInstance()) {
    activeMetricPluginIds.max_load_factor(1.0f);
}

PlatformEntries::PlatformEntries(const PlatformEntries& other) {
    for (const auto& [type, entry] : other.m_map) {
        m_map[type] = entry != nullptr ? entry->clone() : nullptr;
    }
}

PlatformEntries& PlatformEntries::operator=(const PlatformEntries& other) {
    if (this != &other) {
        // Cloning into a local first means that an exception during the copy leaves the current
        // entries intact.
        PlatformEntries copy(other);
        m_map = std::move(copy.m_map);
    }
    return *this;
}

// Null when no CPU entry is stored, and also when the entry under that key is not a CPUMetadata,
// so callers have to test the result.
CPUMetadata* SystemMetadata::getCPUMetadata() const {
    return dynamic_cast<CPUMetadata*>(getPlatformMetadata(PLATFORM_CPU));
}

// The map keeps ownership. Replacing or removing the entry through setPlatformMetadata destroys it
// and leaves earlier returned pointers dangling.
PlatformMetadata* SystemMetadata::getPlatformMetadata(PlatformMetadataType type) const {
    const auto it = m_platforms.map().find(type);
    return it == m_platforms.map().end() ? nullptr : it->second.get();
}

void SystemMetadata::setPlatformMetadata(PlatformMetadataType type, std::unique_ptr<PlatformMetadata> entry) {
    // Removing the key instead of storing null keeps the map free of empty entries, which matters
    // to serialize_i: a CPU type written without its payload would make the reader take the
    // following bytes for that payload.
    if (entry == nullptr) {
        m_platforms.map().erase(type);
        return;
    }
    m_platforms.map()[type] = std::move(entry);
}

std::string SystemMetadata::formatTimevalAsString(unsigned long nanoseconds) const {
    if (nanoseconds == 0) {
        return "N/A";
    }
    // Integer division drops the fraction, so 1,999,999,999 ns is shown as second 1. The text is
    // in UTC, not in the local time of the machine.
    const time_t seconds = static_cast<time_t>(nanoseconds / 1000000000UL);
    struct tm parts {};
    gmtime_r(&seconds, &parts);
    char buffer[64] = {};
    std::strftime(buffer, sizeof buffer, "%F %T %Z", &parts);
    return buffer;
}

double SystemMetadata::getCollectionDurationSec() const {
    // Subtracting as integers before converting keeps the nanoseconds that a double would lose on
    // full Epoch times. The operands are unsigned, so the stop time must not precede the start
    // time. A difference of 2,500,000,000 gives 2.5.
    return static_cast<double>(collectionStopTime - collectionStartTime) / 1e9;
}

int SystemMetadata::buildPCIeTopology(const std::string& databaseList) { return m_pci->enumerate(databaseList); }

bool SystemMetadata::isPlatformYRD() const {
    const CPUMetadata* cpu = getCPUMetadata();
    if (cpu == nullptr || cpu->family != 6) {
        return false;
    }
    // Model 0x9E needs only a stepping from 10 to 13, while 0x8E also needs platformId 6. The
    // platform predicates are not exclusive: model 0x9E with stepping 13 and igfxId 0x9B44
    // satisfies both this one and isPlatformZUV.
    return (cpu->model == 0x9E && cpu->stepping >= 10 && cpu->stepping <= 13) ||
           (cpu->model == 0x8E && cpu->stepping == 10 && cpu->platformId == 6);
}

bool SystemMetadata::isPlatformBYQ() const {
    const CPUMetadata* cpu = getCPUMetadata();
    if (cpu == nullptr || cpu->family != 6 || cpu->model != 0x8E) {
        return false;
    }
    // Stepping and graphics id count as a pair: 0x3EA0 matches with stepping 11 but not with
    // stepping 10. A record that ended before igfxId leaves it at 0, which matches nothing here.
    return (cpu->stepping == 10 && igfxId == 0x3EA9) ||
           ((cpu->stepping == 11 || cpu->stepping == 12) && (igfxId == 0x3EA0 || igfxId == 0x3EA1));
}

bool SystemMetadata::isPlatformQOT() const {
    const CPUMetadata* cpu = getCPUMetadata();
    if (cpu == nullptr || cpu->family != 6 || cpu->model != 0x8E) {
        return false;
    }
    // Steppings 11 and 12 are also accepted by isPlatformBYQ, and there igfxId alone separates the
    // two: 0x87CA matches here, 0x3EA0 there.
    return (cpu->stepping == 9 && (igfxId == 0x591C || igfxId == 0x87C0)) ||
           ((cpu->stepping == 11 || cpu->stepping == 12) && igfxId == 0x87CA);
}

bool SystemMetadata::isPlatformZUV() const {
    const CPUMetadata* cpu = getCPUMetadata();
    if (cpu == nullptr || cpu->family != 6) {
        return false;
    }
    // Stepping 12 of model 0x8E occurs in isPlatformBYQ and isPlatformQOT as well, each with
    // different graphics ids.
    return (cpu->model == 0x9E && cpu->stepping == 13 && igfxId == 0x9B44) ||
           (cpu->model == 0x8E && cpu->stepping == 12 && (igfxId == 0x9B21 || igfxId == 0x9B41));
}

// ---- writing ----

void SystemMetadata::serialize_i(Serializer& s) const {
    // The clamped count goes out first and limits the loop below, so the stored number and the
    // stored entries agree even when some are left out.
    const uint16_t n1 = clampCount16(pluginIds.size(), "plug-in ids");
    writeValue(s, n1);
    uint16_t written = 0;
    for (const auto& [id, uuid] : pluginIds) {
        // The comparison uses the value before the increment. With a limit of 65535, entries 0 to
        // 65534 are written and the next one stops the loop; without the check its bytes would be
        // read as the following field.
        if (written++ == n1) {
            break;
        }
        writeValue(s, id);
        s.write_to(uuid);
    }
    // These bytes fill the place where deserialize_i reads family, model and stepping. The real
    // values travel in the CPU platform entry, but the place must stay or every later field would
    // shift.
    const uint8_t legacyIdentification[3] = {0, 0, 0};
    s.write_to(legacyIdentification, sizeof legacyIdentification);
    writeValue(s, appVersion);
    writeValue(s, driverVersion);
    writeValue(s, scuVersion);
    // The reader lists the same five texts in the same order; swapping two would still load
    // without an error, but under the wrong names.
    for (const std::string* text : {&platformName, &hostName, &osName, &osType, &osVersion}) {
        s.write_to(*text);
    }
    writeValue(s, clockFreqMHz);
    writeValue(s, startTsc);
    writeValue(s, stopTsc);
    writeValue(s, collectionStartTime);
    writeValue(s, collectionStopTime);
    writeValue(s, pollingIntervalMs);
    writeValue(s, maxDetail);
    const uint16_t n2 = clampCount16(commandLine.size(), "command-line arguments");
    writeValue(s, n2);
    for (size_t i = 0; i < n2; ++i) {
        s.write_to(commandLine[i]);
    }
    writeValue(s, collectedSamples);
    writeValue(s, droppedSamples);
    writeValue(s, lowOverhead);
    const uint16_t n3 = clampCount16(platformSpecifiers.size(), "platform specifiers");
    writeValue(s, n3);
    for (size_t i = 0; i < n3; ++i) {
        s.write_to(platformSpecifiers[i].first);
        s.write_to(platformSpecifiers[i].second);
    }
    writeValue(s, hyperV);
    writeValue(s, vsm);
    // A count of zero native model ids: nativeModelIds itself is not stored, so reading this
    // record back leaves that list empty.
    writeValue(s, uint16_t{0});
    writeValue(s, edramState);
    writeValue(s, igfxId);
    s.write_to(driverBuildDate);
    writeValue(s, programStartTime);
    writeValue(s, programStopTime);
    s.write_to(appBuildDate);
    writeValue(s, continuousQuantumUs);
    const uint16_t n4 = clampCount16(clockSyncs.size(), "clock synchronisations");
    writeValue(s, n4);
    for (size_t i = 0; i < n4; ++i) {
        writeSync(s, clockSyncs[i]);
    }
    writeValue(s, hvci);
    s.write_to(versionText);
    s.write_to(buildRef);
    s.write_to(packageType);
    writeValue(s, vtio);
    const uint16_t n5 = clampCount16(pmtEndpoints.size(), "telemetry endpoints");
    writeValue(s, n5);
    written = 0;
    for (const auto& [id, info] : pmtEndpoints) {
        if (written++ == n5) {
            break;
        }
        writeValue(s, id);
        // The structure is stored as raw memory, so its size, padding and member order are part of
        // the file format.
        s.write_to(&info, sizeof info);
    }
    // The devices come after the endpoints and before the platform entries, where readDevices
    // expects them.
    m_pci->serialize(s);
    writeValue(s, static_cast<uint16_t>(m_platforms.map().size()));
    for (const auto& [type, entry] : m_platforms.map()) {
        writeValue(s, type);
        // Types above PLATFORM_PCH are stored as a bare type number. The reader steps over a type
        // it has no branch for without consuming anything more, so a payload added here needs a
        // matching branch there.
        if (type <= PLATFORM_PCH && entry != nullptr) {
            entry->serializePlatformMetadata(s);
        }
    }
    writeValue(s, igfxCapable);
    const uint16_t n7 = clampCount16(activeMetricPluginIds.size(), "active metric plug-in ids");
    writeValue(s, n7);
    written = 0;
    // The set has no defined order, so equal sets may give different bytes, and which ids are
    // dropped beyond the limit is not defined either.
    for (uint32_t id : activeMetricPluginIds) {
        if (written++ == n7) {
            break;
        }
        writeValue(s, id);
    }
    // Stands last in the record, so a file without it still loads and deserialize_i sets the
    // interval to 0.
    writeValue(s, pollingIntervalUs);
}

// ---- reading ----

namespace {

// Reads the fields that older files may lack (steps of the body after the
// command line). Returns c_reachedStage when the platform stage comes next
// (all read, or the body ended as an older file does), else the failure result.
struct OptionalFieldReader {
    SystemMetadata& m;
    Serializer& s;
    unsigned version;
    // Refers to the scratch entry owned by deserialize_i, which fills it from the parts of a
    // legacy body that belong to the CPU.
    CPUMetadata& cpu;

    bool legacy() const { return version <= c_versionLegacyCpu; }

    // A failed read logs the warning and leaves value as it was, so a member missing from the file
    // keeps its earlier value or default. The caller decides whether the failure ends the body
    // quietly or is an error.
    template <class T>
    bool field(T& value, const char* warning, const char* tag = nullptr) {
        if (readValue(s, value)) {
            return true;
        }
        PW_LOG_TAG(tag, 2, "%s", warning);
        return false;
    }

    bool text(std::string& value, const char* warning, const char* tag = nullptr) {
        if (readText(s, value)) {
            return true;
        }
        PW_LOG_TAG(tag, 2, "%s", warning);
        return false;
    }

    // Running out of data at a field boundary counts as an older file and ends the stage normally.
    // Once a count has been read, its entries are owed, and a missing one is a failure. The order
    // of the checks is the order of the bytes, so none can be moved.
    int run() {
        if (!field(m.collectedSamples, "WARNING: couldn't extract # produced samples -- older file?!\n") ||
            !field(m.droppedSamples, "WARNING: couldn't extract # dropped samples -- older file?!\n") ||
            !field(m.lowOverhead, "WARNING: couldn't extract low overhead mode information -- older file?!\n")) {
            return c_reachedStage;
        }
        uint16_t n3 = 0;
        if (!field(n3, "WARNING: couldn't extract platform specifiers -- older file?!\n")) {
            return c_reachedStage;
        }
        for (uint16_t i = 0; i < n3; ++i) {
            std::pair<std::string, std::string> specifier;
            if (!readText(s, specifier.first) || !readText(s, specifier.second)) {
                return -1;
            }
            m.platformSpecifiers.push_back(std::move(specifier));
        }
        if (legacy()) {
            uint16_t changes = 0;
            if (!field(changes, "WARNING: couldn't extract topology changes -- older file?!\n")) {
                return c_reachedStage;
            }
            // Sized from a 16-bit count, so a damaged value creates at most 65535 default entries
            // before a short read stops the loop.
            cpu.topologyChanges().assign(changes, TopologyChange());
            for (auto& change : cpu.topologyChanges()) {
                if (change.deserialize(s) != 0) {
                    return -1;
                }
            }
        }
        uint16_t models = 0;
        if (!field(m.hyperV, "WARNING: couldn't extract HyperV enable information -- older file?!\n") ||
            !field(m.vsm, "WARNING: couldn't extract VSM enable information -- older file?!\n") ||
            !field(models, "WARNING: couldn't extract cpu native model IDs -- older file?!\n")) {
            return c_reachedStage;
        }
        m.nativeModelIds.clear();
        for (uint16_t i = 0; i < models; ++i) {
            uint32_t id = 0;
            if (!readValue(s, id)) {
                return -1;
            }
            m.nativeModelIds.push_back(id);
        }
        // Only legacy bodies hold the platform id here; a newer one has the EDRAM state at this
        // position. Running out of data is accepted without a warning.
        if (legacy() && !readValue(s, cpu.platformId)) {
            return c_reachedStage;
        }
        if (!field(m.edramState, "WARNING: couldn't extract Edram Cap information -- older file?!\n") ||
            !field(m.igfxId, "WARNING: couldn't extract iGfx Id information -- older file?!\n")) {
            return c_reachedStage;
        }
        // The default is "N/A". A file that ends before this point keeps it, while one that ends
        // exactly here is left with an empty text.
        m.driverBuildDate.clear();
        if (!text(m.driverBuildDate, "WARNING: couldn't extract driver build date information -- older file?!\n",
                  c_readTag)) {
            return c_reachedStage;
        }
        // Both times are read before either is stored, so a record cut between them does not leave
        // a start time without its stop time.
        uint64_t times[2] = {0, 0};
        if (!readValue(s, times[0]) || !readValue(s, times[1])) {
            PW_LOG_TAG(c_readTag, 2, "WARNING: couldn't extract program start/stop timeval -- older file?!\n");
            return c_reachedStage;
        }
        m.programStartTime = times[0];
        m.programStopTime = times[1];
        if (!text(m.appBuildDate, "WARNING: couldn't extract .exe build date information -- older file?!\n")) {
            return c_reachedStage;
        }
        const char* quantumWarning =
            "WARNING: couldn't extract continuous collection quantum information -- older file?!\n";
        // Before c_versionQuantumInUs the field is 16 bits wide and in milliseconds, so 5 becomes
        // 5000. The width matters as much as the unit: reading 32 bits would swallow the clock
        // synchronisation count behind it.
        if (version < c_versionQuantumInUs) {
            uint16_t quantumMs = 0;
            if (!field(quantumMs, quantumWarning)) {
                return c_reachedStage;
            }
            m.continuousQuantumUs = quantumMs * 1000u;
        } else if (!field(m.continuousQuantumUs, quantumWarning)) {
            return c_reachedStage;
        }
        uint16_t n4 = 0;
        if (!field(n4, "WARNING: couldn't extract clock sync info -- older file?!\n")) {
            return c_reachedStage;
        }
        for (uint16_t i = 0; i < n4; ++i) {
            HXClockSync sync;
            // The entry is local, so a half-read synchronisation never reaches clockSyncs.
            if (!readSync(s, sync)) {
                PW_LOG(2, "WARNING: Couldn't extract clock sync data\n");
                return -1;
            }
            m.clockSyncs.push_back(std::move(sync));
        }
        if (!field(m.hvci,
                   "WARNING: couldn't extract Hypervisor Enforced Code Integrity enable information -- older file?!\n",
                   c_readTag) ||
            !text(m.versionText, "WARNING: couldn't extract non-numeric version number -- older file?!\n", c_readTag) ||
            !text(m.buildRef, "WARNING: couldn't extract build ref information -- older file?!\n") ||
            !text(m.packageType, "WARNING: couldn't extract package type information -- older file?!\n") ||
            !field(m.vtio, "WARNING: couldn't extract VTIO information -- older file?!\n")) {
            return c_reachedStage;
        }
        // Newer bodies go straight to the endpoints, because their topology arrives with the CPU
        // platform entry.
        if (legacy()) {
            // The second copy of the tree replaces the first unless it is empty.
            TopTree tree;
            tree.deserializeTreeDeprecated(s);
            if (tree.getNumPackages() > 0) {
                cpu.getCPUTopology() = std::move(tree);
            }
            // Applied to whichever tree was kept above, so it has to follow the replacement; done
            // earlier, its data would go into a tree that may then be overwritten.
            cpu.getCPUTopology().deserializeHGS(s);
        }
        return readEndpointsAndDevices();
    }

    int readEndpointsAndDevices() {
        const char* endpointWarning = "WARNING: couldn't extract number of PMT endpoints -- older file?!\n";
        uint16_t n5 = 0;
        if (!field(n5, endpointWarning)) {
            return c_reachedStage;
        }
        for (uint16_t i = 0; i < n5; ++i) {
            uint16_t id = 0;
            _hx_aggregator_info info{};
            if (!readValue(s, id) || !readValue(s, info)) {
                PW_LOG(2, "WARNING: couldn't obtain PMT endpoint information!\n");
                return 1;
            }
            // On a repeated endpoint id the first entry wins, since emplace does not overwrite.
            m.pmtEndpoints.emplace(id, info);
        }
        // From this version on the die section is gone and the device list follows directly; the
        // chipset values come as a payload in the platform stage instead.
        if (version >= c_versionPchPayload) {
            return readDevices();
        }
        uint16_t dies = 0;
        if (!field(dies, endpointWarning)) {
            return c_reachedStage;
        }
        auto pch = std::make_unique<PCHMetadata>();
        for (uint16_t i = 0; i < dies; ++i) {
            uint16_t dieType = 0;
            uint32_t lpm = 0;
            if (!readValue(s, dieType)) {
                PW_LOG(2, "WARNING: Couldn't obtain die type information!\n");
                return 1;
            }
            // Checked before the value is used as an index: 0 to 3 pass, and 4 or more fails the
            // record.
            if (dieType >= sizeof c_dieNames / sizeof c_dieNames[0]) {
                PW_LOG(2, "WARNING: Unknown die type %u!\n", static_cast<unsigned>(dieType));
                return 1;
            }
            if (!readValue(s, lpm)) {
                PW_LOG(2, "WARNING: couldn't obtain LPM register value!\n");
                return 1;
            }
            // Die type 1 with register value 5 is stored as "SOC_LPM-CONFIG" = "5". A second die
            // of the same type overwrites the first.
            pch->keyValues()[std::string(c_dieNames[dieType]) + "_LPM-CONFIG"] = std::to_string(lpm);
        }
        // The entry is created even with zero dies. For versions between the two layout changes,
        // the platform stage skips its own PLATFORM_PCH type, so this entry stays in place.
        m.setPlatformMetadata(PLATFORM_PCH, std::move(pch));
        return readDevices();
    }

    // A cut-off device list leaves nothing sound after it.
    int readDevices() { return m.getPCIEnumeration().deserialize(s) ? c_reachedStage : 1; }
};

}  // namespace

// Members are filled as the bytes arrive, so a nonzero result leaves the object partly loaded. The
// version argument selects the layout, while appVersion from the body is used only for the support
// check.
int SystemMetadata::deserialize_i(Serializer& s, unsigned int version) {
    const bool legacy = version <= c_versionLegacyCpu;
    // Collects the CPU values that a legacy body scatters over several places. It becomes the CPU
    // entry only once the optional stage has succeeded, and newer layouts discard it.
    auto cpu = std::make_unique<CPUMetadata>(0, 0, 0);

    uint16_t n1 = 0;
    if (!readValue(s, n1)) {
        return -1;
    }
    for (uint16_t i = 0; i < n1; ++i) {
        int32_t id = 0;
        std::string uuid;
        if (!readValue(s, id) || !readText(s, uuid)) {
            return -1;
        }
        pluginIds.emplace(id, std::move(uuid));
    }
    // The three reads run for every version because the bytes are always present; in newer records
    // they are zeros that vanish with the scratch entry.
    readValue(s, cpu->family);
    readValue(s, cpu->model);
    readValue(s, cpu->stepping);
    if (!readValue(s, appVersion)) {
        return -1;
    }
    // Refuses the record before the driver version and everything after it is interpreted. The
    // packed form 0x07E600FF prints as 2022.0.255: the year in the upper 16 bits, then one byte
    // each.
    if (appVersion <= c_versionOldestSupported) {
        PW_LOG(1, "ERROR: Unsupported app version %u (%u.%u.%u)!\n", appVersion, appVersion >> 16,
               (appVersion >> 8) & 255, appVersion & 255);
        return -1;
    }
    if (!readValue(s, driverVersion) || !readValue(s, scuVersion)) {
        return -1;
    }
    for (std::string* text : {&platformName, &hostName, &osName, &osType, &osVersion}) {
        if (!readText(s, *text)) {
            return -1;
        }
    }
    // Legacy bodies place the topology tree and bus frequency before the clock, and further
    // frequencies after it. Reading these out of turn would misplace every later field.
    if (legacy && (!cpu->getCPUTopology().deserializeTreeDeprecated(s) || !readValue(s, cpu->busFreqMHz))) {
        return -1;
    }
    if (!readValue(s, clockFreqMHz)) {
        return -1;
    }
    if (legacy && (!readValue(s, cpu->lfmFreqMHz) || !readValue(s, cpu->hfmFreqMHz) ||
                   !readValue(s, cpu->baseOperatingFreqMHz))) {
        return -1;
    }
    uint16_t n2 = 0;
    if (!readValue(s, startTsc) || !readValue(s, stopTsc) || !readValue(s, collectionStartTime) ||
        !readValue(s, collectionStopTime) || !readValue(s, pollingIntervalMs) || !readValue(s, maxDetail) ||
        !readValue(s, n2)) {
        return -1;
    }
    // The texts are created empty first, at most 65535 of them, and then filled in order; a short
    // record fails at the first one missing.
    commandLine.assign(n2, std::string());
    for (auto& argument : commandLine) {
        if (!readText(s, argument)) {
            return -1;
        }
    }

    const int optional = OptionalFieldReader{*this, s, version, *cpu}.run();
    // Every other result ends the load here, before the topology reset, with an existing CPU entry
    // still untouched.
    if (optional != c_reachedStage) {
        return optional;
    }

    // A legacy body has no platform list, so it can end during the optional stage and still yield
    // a CPU entry. In the newer layout the list is mandatory, and a record without its count
    // fails.
    if (legacy) {
        // Must come before the move on the next line, which leaves cpu null.
        setClockRatio(clockFreqMHz, *cpu);
        setPlatformMetadata(PLATFORM_CPU, std::move(cpu));
    } else {
        cpu.reset();
        uint16_t n6 = 0;
        if (!readValue(s, n6)) {
            PW_LOG(2, "WARNING: couldn't obtain the number of platform metadata structures!\n");
            return -1;
        }
        for (uint16_t i = 0; i < n6; ++i) {
            uint16_t type = 0;
            if (!readValue(s, type)) {
                PW_LOG(2, "WARNING: couldn't obtain platform metadata type!\n");
                return -1;
            }
            // Below c_versionPchPayload the type stands alone, so nothing more may be read for it.
            // A type that matches no branch is passed over in the same way.
            if (type == PLATFORM_PCH && version >= c_versionPchPayload) {
                auto pch = std::make_unique<PCHMetadata>();
                if (pch->deserializePlatformMetadata(s) != 0) {
                    return -1;
                }
                setPlatformMetadata(PLATFORM_PCH, std::move(pch));
            } else if (type == PLATFORM_CPU) {
                auto entry = std::make_unique<CPUMetadata>(0, 0, 0);
                if (entry->deserializePlatformMetadata(s, version) != 0) {
                    return -1;
                }
                // The base frequency comes from the payload just read, so the ratio cannot be set
                // earlier in this layout.
                setClockRatio(clockFreqMHz, *entry);
                setPlatformMetadata(PLATFORM_CPU, std::move(entry));
            } else if (type == PLATFORM_GENERIC) {
                auto entry = std::make_unique<PlatformMetadata>("GenericPlatformMetadata", "", "");
                if (entry->deserializePlatformMetadata(s) != 0) {
                    return -1;
                }
                setPlatformMetadata(PLATFORM_GENERIC, std::move(entry));
            }
        }
    }

    // Placed after both layouts have stored their CPU entry and before the tail, so a record that
    // lacks the tail still gets the call.
    DataHandleProvider::resetTopology(*this);

    // Set to 0 explicitly on a short read, so a reused object does not keep the flag of an earlier
    // record.
    if (!readValue(s, igfxCapable)) {
        PW_LOG(2, "WARNING: couldn't extract iGfx Cap information -- older file?!\n");
        igfxCapable = 0;
    }
    uint16_t n7 = 0;
    // Ending at the count is accepted as an older file and returns success, whereas ending inside
    // the announced ids below returns 1.
    if (!readValue(s, n7)) {
        PW_LOG(2, "WARNING: couldn't extract active feature size -- older file?!\n");
        return 0;
    }
    for (uint16_t i = 0; i < n7; ++i) {
        uint32_t id = 0;
        if (!readValue(s, id)) {
            PW_LOG(2, "WARNING: couldn't extract active metric plugin id set!\n");
            return 1;
        }
        activeMetricPluginIds.insert(id);
    }
    if (!readValue(s, pollingIntervalUs)) {
        pollingIntervalUs = 0;
    }
    return 0;
}

}  // namespace pwr
