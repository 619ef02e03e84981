/*
 * Builds the process-wide list of PCI functions from sysfs, and writes it to or restores it from a
 * binary blob. Enumeration gathers the vendor, class and device files into records keyed by
 * address, keeps those with a driver entry, and lets the database parser attach names in place. A
 * restored list counts as filled too, so a new reading of sysfs needs clear() first.
 */
#include "system/pci_enumeration.h"

#include <deque>
#include <sstream>

#include "base/log.h"
#include "system/pci_db_parser.h"
#include "system/record_io.h"
#include "utils/file_utils.h"
#include "utils/input_file.h"
#include "data/conversions.h"
#include "utils/path_root.h"
#include "utils/tokenizer.h"

namespace pwr {

namespace {

constexpr const char* c_pciEnumTag = "pci-enum-v2";

}  // namespace

// Never destroyed: reading a result fills it, also a reading that another thread's
// exit() lets finish after the statics made since the collection's start are gone.
PCIEnumerationV2& PCIEnumerationV2::getInstance() {
    static PCIEnumerationV2* const s_instance = new PCIEnumerationV2;
    return *s_instance;
}

int PCIEnumerationV2::enumerate(const std::string& databaseList) {
    std::string database;
    // A list none of whose databases opens enumerates nothing.
    if (!databaseList.empty() && !PCIDBParserV2::doesPCIDBExist(databaseList, database)) {
        return 1;
    }
    // Tested after the database lookup, so even a filled list answers 1 when no database of a
    // non-empty list opens.
    if (!m_devices.empty()) {
        return 0;
    }
    return enumerate_i(database);
}

int PCIEnumerationV2::enumerate_i(const std::string& databasePath) {
    // The map is sorted by address text, which fixes the order of the devices when no database is
    // used.
    DeviceMap found;
    for (const char* pattern :
         {"/sys/bus/pci/devices/*/vendor", "/sys/bus/pci/devices/*/class", "/sys/bus/pci/devices/*/device"}) {
        // The result is ignored on purpose of keeping partial data: a pattern that ends early
        // leaves its remaining records with the default "0" ids.
        getValuesFor_i(pattern, found);
    }
    for (const auto& [address, device] : found) {
        // The pointer is null for an address that parse_i could not split into four parts.
        if (device != nullptr && isDeviceDriverLoaded_i(address)) {
            m_devices.push_back(*device);
        }
    }
    if (databasePath.empty()) {
        return 0;
    }
    PCIDBParserV2 parser(databasePath.c_str());
    // The parser may reorder the list while naming it. On failure the devices stay listed.
    if (parser.parse(m_devices) != 0) {
        PW_LOG(2, "WARNING: couldn't parse list of devices\n");
        return 1;
    }
    return 0;
}

bool PCIEnumerationV2::getValuesFor_i(const std::string& pattern, DeviceMap& devices) {
    std::deque<std::string> paths;
    if (!doGlob(sysPath(pattern), paths)) {
        return false;
    }
    // The first path that cannot be used ends the pattern: the paths after it are not read.
    for (const auto& path : paths) {
        std::string content;
        if (!readInputFile(path, content)) {
            PW_LOG(1, "ERROR: Couldn't read path %s to retrieve BDF tokens\n", path.c_str());
            return false;
        }
        std::istringstream file(content);
        std::string line;
        std::getline(file, line);
        if (line.empty()) {
            PW_LOG(1, "ERROR: Couldn't extract any data from path %s\n", path.c_str());
            return false;
        }
        // The root is removed first so that its depth does not change the count.
        // "/sys/bus/pci/devices/0000:3a:00.1/vendor" gives six parts, with the address at index 4
        // and the attribute at index 5.
        Tokenizer parts(unrootedPath(path), "/");
        if (parts.get_num_tokens() != 6) {
            PW_LOG_TAG(c_pciEnumTag, 2, "WARNING: Invalid path syntax for path %s\n", path.c_str());
            return false;
        }
        const auto& tokens = parts.get_all_tokens();
        if (!parse_i(tokens[4], tokens[5], line, devices)) {
            PW_LOG_TAG(c_pciEnumTag, 2, "WARNING: Couldn't parse path and value\n");
            return false;
        }
    }
    return true;
}

bool PCIEnumerationV2::parse_i(const std::string& address, const std::string& attribute, const std::string& value,
                               DeviceMap& devices) {
    // The lookup creates a null entry for a new address; later patterns find the same record and
    // add their attribute to it.
    auto& device = devices[address];
    if (device == nullptr) {
        Tokenizer parts(address, ":.");
        if (parts.get_num_tokens() != 4) {
            // A malformed address is skipped without ending the pattern.
            return true;
        }
        const auto& t = parts.get_all_tokens();
        const auto number = [](const std::string& text) {
            return extractNumber<unsigned short>(PCIDBParserV2::getHexString(text), false);
        };
        device = std::make_unique<PCIDeviceV2>();
        // The parts are hexadecimal without a prefix: "0000:3a:00.1" gives bus 58, device 0 and
        // function 1. The leading "0000" is not kept.
        device->setupMap(number(t[1]), number(t[2]), number(t[3]));
    }
    if (attribute == "vendor") {
        device->set("VENDOR-ID", value);
    } else if (attribute == "device") {
        device->set("DEVICE-ID", value);
    } else if (attribute == "class") {
        // Code 0x0c0330 gives class 12 and subclass 3, stored as decimal text; the low byte 0x30
        // is dropped.
        const unsigned int code = extractNumber<unsigned int>(value, false);
        device->set("CLASS-ID", std::to_string((code >> 16) & 0xFF));
        device->set("SUBCLASS-ID", std::to_string((code >> 8) & 0xFF));
    } else {
        PW_LOG(2, "WARNING: unknown type %s\n", attribute.c_str());
        return false;
    }
    return true;
}

bool PCIEnumerationV2::isDeviceDriverLoaded_i(const std::string& address) const {
    // In sysfs a function's folder has a "driver" entry while a driver is bound to it.
    return hx_dirExists(sysPath("/sys/bus/pci/devices/" + address + "/driver"));
}

void PCIEnumerationV2::serialize(Serializer& s) const {
    // The layout is a 64-bit count, then for each device a 64-bit length and that many bytes of
    // text without a terminator. deserialize reads in the same order.
    writeValue(s, static_cast<uint64_t>(m_devices.size()));
    for (const auto& device : m_devices) {
        const std::string text = device.serialize();
        writeValue(s, static_cast<uint64_t>(text.size()));
        s.write_to(text.data(), text.size());
    }
}

bool PCIEnumerationV2::deserialize(Serializer& s) {
    m_devices.clear();
    uint64_t count = 0;
    if (!readValue(s, count)) {
        return false;
    }
    // Every entry holds at least its 8-byte length, so a damaged count ends
    // at the first entry the data does not hold.
    for (uint64_t i = 0; i < count; ++i) {
        PCIDeviceV2 device;
        // Defaults go in first, so a key absent from the stored text still has a value.
        device.setupMap(0, 0, 0);
        if (!device.deserialize(s)) {
            return false;
        }
        m_devices.push_back(std::move(device));
    }
    return true;
}

}  // namespace pwr
