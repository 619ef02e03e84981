/*
 * Finds the chipset's device ids by probing PCI configuration space and memory-mapped registers,
 * with the probes chosen by the CPU family and model read in the constructor.
 * discoverPlatformDetails collects the ids in a new metadata entry, or replaces them with emulated
 * ones, and moves the entry into the system metadata. discoverAdvancedPlatformDetails is meant to
 * follow it, since it adds power management register values to that same entry through m_pch.
 * Probing a memory region may switch on command bits of a device; m_handlers remembers them until
 * restoreAll_i puts them back.
 */
#include "pch_discovery_plugin/pch_discovery_plugin.h"

#include "base/log.h"
#include "cpu_discovery_plugin/cpu_discovery_plugin.h"
#include "data/conversions.h"
#include "kit/text.h"
#include "operations/device_operations.h"
#include "plugins/emulation_specifiers.h"
#include "plugins/platform_discovery_plugin_capability.h"
#include "system/pch_metadata.h"
#include "system/system_metadata.h"
#include "utils/chipset_helpers.h"
#include "utils/text_utils.h"
#include "utils/tokenizer.h"

namespace {

const char* const c_uuid = "41e36465-eb84-443c-94ff-0dffd50230fc";
const char* const c_configFileTag = "PCH-DETAILS";
const char* const c_logTag = "PCH Discovery Plugin";

constexpr uint32_t c_vendor = 0x8086;
constexpr uint32_t c_commandOffset = 4;
// Bits 1 and 2 of the PCI command register: memory space enable and bus master enable.
constexpr uint32_t c_mseBme = 0x6;
// The low four bits of a PCI memory base address register hold flags, so they are cleared before
// the value is used as an address.
constexpr uint64_t c_lowBits = 0xF;
constexpr uint64_t c_ioePointer = 0x68;
constexpr uint64_t c_pchsPointer = 0x60;
constexpr uint64_t c_deviceIdBehindPointer = 0x70;
constexpr uint32_t c_zfnWsPchId = 0x7F27;
constexpr uint16_t c_kindMain = 0;
constexpr uint16_t c_kindIoDie = 1;
constexpr uint16_t c_kindDesktop = 2;
constexpr uint16_t c_kindEmulated = 0xFFFE;

// The type of the output chooses the access width, so changing a variable from uint32_t to
// uint64_t turns a 4-byte read into an 8-byte one. Callers take 0 as success.
template <typename T>
int readPci(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, T& out) {
    PCIOperation op;
    op.setBus(bus);
    op.setDevice(device);
    op.setFunction(function);
    op.setOffset(offset);
    op.setSize(sizeof(T));
    return op.read(out);
}

template <typename T>
int readMmio(uint64_t address, T& out) {
    MMIOOperation op(address);
    op.setSize(sizeof(T));
    return op.read(out);
}

int writeCommand(uint32_t bus, uint32_t device, uint32_t function, uint32_t value) {
    PCIOperation op;
    op.setBus(bus);
    op.setDevice(device);
    op.setFunction(function);
    op.setOffset(c_commandOffset);
    op.setSize(4);
    op.set("VALUE", pwr::toString(value));
    return pwr::Operation::dispatchWrite(&op, "ANY");
}

}  // namespace

namespace pwr {

// Numbers are appended as they are parsed, so those before a bad piece remain in the list when
// this returns false. It does not clear earlier entries; the caller has to do that.
bool PCHMetadata::setSpoofedPCH(const std::string& text) {
    Tokenizer tokenizer(text, ",");
    for (const std::string& piece : tokenizer.get_all_tokens()) {
        if (!isNumber(piece)) {
            PW_LOG(PW_LOG_ERROR, "ERROR: Invalid PCH specifier given: %s\n", piece.c_str());
            return false;
        }
        m_components.push_back({c_kindEmulated, extractNumber<unsigned int>(piece, false)});
    }
    return true;
}

}  // namespace pwr

void PCHDiscoveryPlugin::MSEBMEHandler::checkAndSetMseBme() {
    // Both bits must be set already for the early return: a command of 0x2 still leads to a write,
    // of 0x6. A failed read also returns, because there would be no word to put back.
    if (readPci(bus, device, function, c_commandOffset, savedCommand) != 0 ||
        (savedCommand & c_mseBme) == c_mseBme) {
        return;
    }
    // Restoring is armed only when the write succeeded, so a device that was not changed is not
    // written later.
    restore = writeCommand(bus, device, function, savedCommand | c_mseBme) == 0;
}

void PCHDiscoveryPlugin::MSEBMEHandler::restoreMseBme() {
    if (restore) {
        writeCommand(bus, device, function, savedCommand);
    }
}

// m_pch is initialised from m_ownPch, which works only while the class declares m_ownPch before
// m_pch, as members are initialised in declaration order.
PCHDiscoveryPlugin::PCHDiscoveryPlugin()
    : PlatformDiscoveryPlugin(c_uuid), m_ownPch(std::make_unique<pwr::PCHMetadata>()), m_pch(m_ownPch.get()) {
    addCapability(new pwr::PlatformDiscoveryPluginCapability("PCHDiscoveryPlugin", "", true, c_configFileTag));
    uint8_t stepping = 0;
    CPUDiscoveryPlugin::getFMS_i(m_family, m_model, stepping);
}

// Covers handlers still recorded at the end, for instance after a base address lookup made outside
// a discovery round.
PCHDiscoveryPlugin::~PCHDiscoveryPlugin() { restoreAll_i(); }

int PCHDiscoveryPlugin::getSSRAMBar_i(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset,
                                      uint64_t& base) {
    uint32_t id = 0;
    uint32_t classCode = 0;
    uint64_t value = 0;
    // The tests run left to right and stop at the first failure. The device must have the expected
    // vendor and PCI class 0x0500, a RAM controller. Bit 0 set in the base register means I/O
    // space, and zero or all ones means no usable address. On failure the output base is left
    // untouched.
    if (readPci(bus, device, function, 0, id) != 0 || (id & 0xFFFF) != c_vendor ||
        readPci(bus, device, function, 8, classCode) != 0 || (classCode >> 16) != 0x0500 ||
        readPci(bus, device, function, offset, value) != 0 || (value & 1) != 0 || value == 0 || value == ~uint64_t{0}) {
        return 1;
    }
    // The flag bits are still included here; callers that need an address must clear them.
    base = value;
    MSEBMEHandler handler;
    handler.bus = bus;
    handler.device = device;
    handler.function = function;
    // Memory decoding has to be on before the caller reads through the base. The handler is copied
    // into the list only afterwards, so that the copy carries the saved command word and the
    // restore flag.
    handler.checkAndSetMseBme();
    m_handlers.push_back(handler);
    return 0;
}

int PCHDiscoveryPlugin::getSOCMPBar(uint64_t& base) { return getSSRAMBar_i(0, 20, 2, 0x10, base); }

int PCHDiscoveryPlugin::getSOCSBar(uint64_t& base) { return getSSRAMBar_i(0, 20, 0, 0x10, base); }

int PCHDiscoveryPlugin::discoverSSRAMBar_i(uint64_t& base) {
    uint64_t value = 0;
    // Function 0 of device 20 is tried only when function 2 gives no base address.
    if (getSOCMPBar(value) != 0 && getSOCSBar(value) != 0) {
        return 1;
    }
    base = value & ~c_lowBits;
    return 0;
}

// The first configuration dword holds the vendor id in its low half and the device id in its high
// half, so 0x12348086 yields 0x1234. Values below 0x10000 have a device id of zero and are
// rejected.
int PCHDiscoveryPlugin::discoverPCDDeviceID_i(uint32_t& id) {
    uint32_t value = 0;
    if (readPci(0, 31, 0, 0, value) != 0 || value == 0 || value == 0xFFFFFFFF || (value >> 16) == 0xFFFF ||
        value < 0x10000) {
        return 1;
    }
    id = value >> 16;
    return 0;
}

// Follows one pointer: reads it at the given offset from the base address, clears its flag bits
// and reads the device id at 0x70 behind it. A pointer of 0xFD000004 leads to a read at
// 0xFD000070. Pointers with nothing above the low four bits, or with all the upper bits set, are
// rejected. A second call in the same round finds the command bits already on and writes nothing,
// so the first handler keeps the original word.
int PCHDiscoveryPlugin::deviceBehindPointer_i(uint64_t pointerOffset, uint32_t& id) {
    uint64_t base = 0;
    uint64_t pointer = 0;
    uint32_t value = 0;
    if (discoverSSRAMBar_i(base) != 0 || readMmio(base + pointerOffset, pointer) != 0 || pointer <= 0xF ||
        pointer >= 0xFFFFFFFFFFFFFFF0 || readMmio((pointer & ~c_lowBits) + c_deviceIdBehindPointer, value) != 0 ||
        value == 0 || value == 0xFFFFFFFF || value == 0xFFFF) {
        return 1;
    }
    id = value & 0xFFFF;
    return 0;
}

int PCHDiscoveryPlugin::discoverIOEDeviceID_i(uint32_t& id) { return deviceBehindPointer_i(c_ioePointer, id); }

int PCHDiscoveryPlugin::discoverPCHSDeviceID_i(uint32_t& id) { return deviceBehindPointer_i(c_pchsPointer, id); }

int PCHDiscoveryPlugin::discoverPCHSDeviceIDByBus_i(uint32_t& id) {
    // A bus that does not answer or does not match is skipped. The range accepts device ids 0x6E00
    // to 0x6E1F, and class 0x0601 is an ISA bridge in PCI terms. The bus number is stored along
    // with the id, because the id alone does not tell where the device was found.
    for (uint32_t bus = 1; bus <= 255; ++bus) {
        uint32_t value = 0;
        uint32_t classCode = 0;
        if (readPci(bus, 31, 0, 0, value) == 0 && value >= 0x6E000000 && value <= 0x6E1FFFFF &&
            (value & 0xFFFF) == c_vendor && readPci(bus, 31, 0, 8, classCode) == 0 && (classCode >> 16) == 0x0601) {
            m_pch->keyValues()["PCH-S-BUS"] = std::to_string(bus);
            id = value >> 16;
            return 0;
        }
    }
    return 1;
}

int PCHDiscoveryPlugin::discoverZFNWSPCH_i(uint32_t& id) {
    for (uint32_t bus = 0; bus <= 255; ++bus) {
        uint64_t value = 0;
        // Reads 8 bytes, so the device id is taken from bits 16 to 31. Unlike the bus scan above,
        // this one starts at bus 0 and gives up at the first failed read.
        if (readPci(bus, 20, 2, 0, value) != 0) {
            return 1;
        }
        if (((value >> 16) & 0xFFFF) == c_zfnWsPchId) {
            m_pch->keyValues()["ZFN-WS-PCH-BUS"] = std::to_string(bus);
            id = c_zfnWsPchId;
            return 0;
        }
    }
    return 1;
}

// Every probe round puts back what it switched on and forgets it, so a later
// round never writes an old command word over a newer one.
void PCHDiscoveryPlugin::restoreAll_i() {
    for (MSEBMEHandler& handler : m_handlers) {
        handler.restoreMseBme();
    }
    m_handlers.clear();
}

// Every identification fills a new entry, so an entry handed to one system
// metadata is never handed to another.
int PCHDiscoveryPlugin::discoverPlatformDetails(pwr::SystemMetadata& system,
                                                const pwr::EmulationSpecifiers& emulation) {
    m_ownPch = std::make_unique<pwr::PCHMetadata>();
    m_pch = m_ownPch.get();
    std::vector<pwr::PCHComponent>& devices = m_pch->components();
    {
        // Runs the restore when the block ends, also if a probe throws, so the command words are
        // back in place before the results are used.
        struct RestoreGuard {
            PCHDiscoveryPlugin& plugin;
            ~RestoreGuard() { plugin.restoreAll_i(); }
        } guard{*this};
        uint32_t id = 0;
        if (discoverPCDDeviceID_i(id) == 0) {
            devices.push_back({c_kindMain, id});
        }
        if (m_family == 0x12 && m_model == 1) {
            if (discoverPCHSDeviceIDByBus_i(id) == 0) {
                devices.push_back({c_kindDesktop, id});
            }
        } else if (m_family == 6 && (m_model == 0xAA || m_model == 0xAC || m_model == 0xB5 || m_model == 0xC5 ||
                                     m_model == 0xC6 || m_model == 0xCA)) {
            // The two pointer probes are independent: either may fail without dropping the other's
            // entry.
            if (discoverIOEDeviceID_i(id) == 0) {
                devices.push_back({c_kindIoDie, id});
            }
            if (discoverPCHSDeviceID_i(id) == 0) {
                devices.push_back({c_kindDesktop, id});
            }
        }
        if (m_family == 6 && (m_model == 0xAD || m_model == 0xAE) && discoverZFNWSPCH_i(id) == 0) {
            devices.push_back({c_kindMain, c_zfnWsPchId});
        }
    }
    // Emulation comes after probing and before the empty check, so it works even when no chipset
    // was found. Only the device list is replaced; key values noted by the bus scans remain.
    if (!emulation.pch.empty()) {
        devices.clear();
        if (!m_pch->setSpoofedPCH(emulation.pch)) {
            PW_LOG(pwr::PW_LOG_FATAL, "FATAL: told to emulate invalid PCH %s\n", emulation.pch.c_str());
            return -1;
        }
    }
    if (devices.empty()) {
        PW_LOG_TAG(c_logTag, pwr::PW_LOG_WARNING, "WARNING: PCH specifier couldn't retrieve PCH device ID\n");
        return 1;
    }
    // The hexadecimal texts are stored in the same order as the devices, so both lists match by
    // index.
    for (const pwr::PCHComponent& device : devices) {
        m_pch->values().push_back(pwr::getHexValString(device.deviceId));
    }
    // Only ownership moves; m_pch keeps the address, which the advanced step falls back on when
    // its own lookup finds no chipset entry.
    system.setPlatformMetadata(pwr::PLATFORM_PCH, std::move(m_ownPch));
    return 0;
}

int PCHDiscoveryPlugin::discoverAdvancedPlatformDetails(pwr::SystemMetadata& system, const Values& values) {
    if (auto* pch = dynamic_cast<pwr::PCHMetadata*>(system.getPlatformMetadata(pwr::PLATFORM_PCH))) {
        m_pch = pch;
    }
    // The keys begin with the configuration tag and one separator.
    const size_t prefix = std::string(c_configFileTag).size() + 1;
    Groups groups;
    for (const auto& pair : values) {
        // The length check keeps substr within the key. With the 11-character tag the prefix is
        // 12, so "PCH-DETAILS-X-POWER-MANAGEMENT-CONFIG-BDF-LIST" belongs to group "X".
        if (!kit::contains(pair.first, "POWER-MANAGEMENT-CONFIG") || pair.first.size() <= prefix) {
            continue;
        }
        const std::string rest = pair.first.substr(prefix);
        const std::string group = rest.substr(0, rest.find('-'));
        if (!group.empty()) {
            groups[group].emplace(rest, pair.second);
        }
    }
    // The result is not passed on: a group that cannot be read costs only its own and later
    // groups' values, and discovery still reports 0.
    addPowerManagementConfiguration_i(groups);
    return 0;
}

// Stops at the first group that fails, while values stored before that point stay in the metadata.
int PCHDiscoveryPlugin::addPowerManagementConfiguration_i(const Groups& groups) {
    for (const auto& [group, entries] : groups) {
        std::vector<std::string> bdfList;
        std::vector<uint64_t> chain;
        uint32_t energyOffset = 0;
        uint32_t lpmOffset = 0;
        for (const auto& [key, value] : entries) {
            if (kit::contains(key, "BDF-LIST")) {
                pwr::Tokenizer tokenizer(value, ",");
                bdfList = tokenizer.get_all_tokens();
            } else if (kit::contains(key, "ADDR-OFFSET")) {
                chain.push_back(pwr::extractNumber<unsigned long>(value, false));
            } else if (kit::contains(key, "PM-CONFIG-REGISTER-OFFSET")) {
                energyOffset = pwr::extractNumber<unsigned int>(value, false);
            } else if (kit::contains(key, "LPM-ENABLE-OFFSET")) {
                lpmOffset = pwr::extractNumber<unsigned int>(value, false);
            }
        }
        uint64_t base = 0;
        pwr::Tokenizer location(pwr::discoverSSRAMBar(&base, bdfList), "/");
        // Four parts separated by slashes are taken as the sign that a device was found; any other
        // count ends the work.
        if (location.get_num_tokens() != 4) {
            return 1;
        }
        base &= ~c_lowBits;
        // Each offset is applied to the address read in the step before, so the order of the
        // entries matters. From base 0x1000, offset 0x60 reads the register at 0x1060; if that
        // holds 0x2004, the next base is 0x2000. Without offsets the first base is used directly.
        for (uint64_t offset : chain) {
            uint64_t next = 0;
            if (readMmio(base + offset, next) != 0 || (next & ~c_lowBits) == 0) {
                return 1;
            }
            base = next & ~c_lowBits;
        }
        uint32_t value = 0;
        // Zero means that no offset was configured, so the register is skipped without an error.
        if (energyOffset != 0) {
            if (readMmio(base + energyOffset, value) != 0) {
                return 1;
            }
            m_pch->keyValues()[group + "_ENERGY-REPORTING-CONFIG"] = std::to_string(value);
        }
        if (lpmOffset != 0) {
            if (readMmio(base + lpmOffset, value) != 0) {
                return 1;
            }
            // The register value is stored whole as decimal text under a key such as
            // "X_LPM-CONFIG"; the group prefix keeps groups from overwriting each other.
            m_pch->keyValues()[group + "_LPM-CONFIG"] = std::to_string(value);
        }
    }
    return 0;
}
