// The PCI functions of the measured machine that have a driver bound, read
// from sysfs below the system path root and named from a PCI id database.
// One list per process, shared by every system metadata.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>

#include "system/pci_device.h"

namespace pwr {

class Serializer;

class PCIEnumerationV2 {
public:
    static PCIEnumerationV2& getInstance();

    // Fills the list once from sysfs. Returns 0 on success or when already
    // filled; 1 when no database of a non-empty list opens (nothing is then
    // enumerated) or the database cannot be parsed. An empty list lists the
    // devices without names.
    int enumerate(const std::string& databaseList);

    void serialize(Serializer& s) const;
    // Replaces the list; false when the blob was cut off (entries read so far stay).
    bool deserialize(Serializer& s);

    const std::deque<PCIDeviceV2>& getDevices() const { return m_devices; }
    void clear() { m_devices.clear(); }

private:
    using DeviceMap = std::map<std::string, std::unique_ptr<PCIDeviceV2>>;

    int enumerate_i(const std::string& databasePath);
    bool getValuesFor_i(const std::string& pattern, DeviceMap& devices);
    bool parse_i(const std::string& address, const std::string& attribute, const std::string& value,
                 DeviceMap& devices);
    bool isDeviceDriverLoaded_i(const std::string& address) const;

    std::deque<PCIDeviceV2> m_devices;
};

}  // namespace pwr
