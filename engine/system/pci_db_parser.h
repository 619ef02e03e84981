// Attaches vendor, device, class and subclass names to PCI devices from a
// PCI id database text file. The file is read once, front to back, merging it
// with the devices sorted first by vendor/device and then by class/subclass; a
// device in its place is read no further than the size it has.
#pragma once

#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include "system/pci_device.h"

namespace pwr {

class PCIDBParserV2 {
public:
    enum LineState { CLASS = 0, VENDOR = 1, DEVICE_OR_SUBCLASS = 2, SUBSYSTEM = 3, COMMENT = 4, BLANK = 5 };
    // Results of the line and entry operations.
    enum Result { HIGHER_LEVEL = 0, END_OF_FILE = 1, ENTRY = 2, FAILED = 3 };

    // The first path of the comma-separated list (below the system path root)
    // that opens for reading; a path that does not is warned about by its open.
    static bool doesPCIDBExist(const std::string& list, std::string& found);
    static std::string getHexString(const std::string& text);

    // Opens the database at `path` (below the system path root); a failed open
    // is warned about by the open itself.
    explicit PCIDBParserV2(const char* path);

    // 0 on success (also when the file ends early: the reading ends there), 1 on failure.
    int parse(std::deque<PCIDeviceV2>& devices);

private:
    struct FileCloser {
        void operator()(FILE* f) const { std::fclose(f); }
    };

    static LineState getState_i(const std::string& line);
    static std::string getLineID_i(const std::string& line, LineState state);
    static int getName_i(const std::string& line, LineState state, std::string& name);

    int getNext_i(LineState wanted, LineState& state, std::string& id, std::string& name);
    int getNextEntry_i(LineState wanted, PCIDeviceV2& cursor, const char* idKey, const char* nameKey,
                       LineState& reached);
    int getNextVendor_i(PCIDeviceV2& cursor);
    int getNextDevice_i(PCIDeviceV2& cursor);
    int getNextClass_i(PCIDeviceV2& cursor);
    int getNextSubclass_i(PCIDeviceV2& cursor);
    int processVendor_i(PCIDeviceV2& cursor, PCIDeviceV2& device);
    int processClass_i(PCIDeviceV2& cursor, PCIDeviceV2& device);
    unsigned short getVendorOrClassID_i(const PCIDeviceV2& record) const;
    unsigned short getDeviceOrSubclassID_i(const PCIDeviceV2& record) const;

    int m_pass = 0;
    std::string m_lookAhead;
    std::string m_path;
    std::unique_ptr<FILE, FileCloser> m_file;
};

}  // namespace pwr
