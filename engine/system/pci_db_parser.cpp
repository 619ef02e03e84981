/*
 * Fills in vendor, device, class and subclass names by merging sorted devices with an id database
 * read once from front to back. parse makes two passes, and m_pass selects which pair of ids is
 * compared in each. A cursor record holds the last entry read; the process methods advance it
 * until its id reaches the device's, then copy the names. A line that belongs to a higher level
 * stays in m_lookAhead, so the next search starts with it. The stream is not rewound, so a parser
 * object serves one parse.
 */
#include "system/pci_db_parser.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "base/log.h"
#include "utils/file_utils.h"
#include "utils/line_reader.h"
#include "utils/path_root.h"
#include "utils/tokenizer.h"

namespace pwr {

namespace {

// The largest 16-bit id, so a cursor holding it ends a search for a greater id. Ids from the
// database carry a 0x prefix, so ffff becomes "0xffff" and does not equal this text.
constexpr const char* c_noEntry = "65535";

// A new vendor or class starts its own list. Device id 0 lies below any id searched for, while
// subclass 0 can itself be searched for, so there the no-entry value marks that nothing has been
// read yet.
void resetCursor(PCIDeviceV2& cursor) {
    cursor.set("DEVICE-ID", "0");
    cursor.set("SUBCLASS-ID", c_noEntry);
}

std::string withoutCommas(std::string text) {
    LineReader::strip(text, ',');
    return text;
}

// A device in the database's place is read no further than the size it has, as
// seeking to its end tells it: none for /dev/null or /dev/zero, nor for one that
// cannot seek, so a device that never ends is an empty database. Its stream is one
// that ends there.
struct DeviceReading {
    FILE* device;
    uint64_t left;
};

ssize_t readDevice(void* cookie, char* buffer, size_t size) {
    auto* reading = static_cast<DeviceReading*>(cookie);
    // With 100 bytes left and a 4096-byte buffer, 100 are asked for; once they are read, the next
    // call returns 0, which ends the stream.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, reading->left));
    if (want == 0) {
        return 0;
    }
    const size_t n = std::fread(buffer, 1, want, reading->device);
    if (n == 0 && std::ferror(reading->device)) {
        return -1;
    }
    reading->left -= n;
    return static_cast<ssize_t>(n);
}

int closeDevice(void* cookie) {
    // Takes the struct back from the stream, so it is freed here after the device is closed.
    const std::unique_ptr<DeviceReading> reading(static_cast<DeviceReading*>(cookie));
    return std::fclose(reading->device);
}

uint64_t deviceSize(FILE* device) {
    if (fseeko(device, 0, SEEK_END) != 0) {
        return 0;
    }
    const off_t end = ftello(device);
    // The size counts only if the device can also be rewound, since reading must start at its
    // first byte.
    return end > 0 && fseeko(device, 0, SEEK_SET) == 0 ? static_cast<uint64_t>(end) : 0;
}

// `file` itself, or for a device a stream over it that ends at its size; null
// (with `file` closed) when that stream cannot be made.
FILE* endingAtItsSize(FILE* file) {
    struct stat status {};
    if (fstat(fileno(file), &status) != 0 || !(S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))) {
        return file;
    }
    auto reading = std::make_unique<DeviceReading>(DeviceReading{file, deviceSize(file)});
    FILE* stream = fopencookie(reading.get(), "r", cookie_io_functions_t{readDevice, nullptr, nullptr, closeDevice});
    if (stream == nullptr) {
        std::fclose(file);
        return nullptr;
    }
    // From here the stream owns the struct and closeDevice frees it; until then the unique_ptr
    // frees it on failure.
    reading.release();
    return stream;
}

}  // namespace

bool PCIDBParserV2::doesPCIDBExist(const std::string& list, std::string& found) {
    Tokenizer paths(list, ",");
    for (const auto& path : paths.get_all_tokens()) {
        FILE* file = nullptr;
        if (openFileHandle(&file, sysPath(path).c_str(), "r")) {
            std::fclose(file);
            // The path is handed back as listed, not as sysPath maps it, because the constructor
            // applies sysPath itself.
            found = path;
            return true;
        }
    }
    return false;
}

std::string PCIDBParserV2::getHexString(const std::string& text) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        return text;
    }
    return "0x" + text;
}

PCIDBParserV2::PCIDBParserV2(const char* path) {
    if (path == nullptr) {
        return;
    }
    m_path = path;
    FILE* file = nullptr;
    if (openFileHandle(&file, sysPath(m_path).c_str(), "r")) {
        m_file.reset(endingAtItsSize(file));
    }
}

PCIDBParserV2::LineState PCIDBParserV2::getState_i(const std::string& line) {
    if (LineReader::trim(line).empty()) {
        return BLANK;
    }
    // Two tabs are tested before one, or a subsystem line would be taken for a device.
    if (line.compare(0, 2, "\t\t") == 0) {
        return SUBSYSTEM;
    }
    if (line[0] == '\t') {
        return DEVICE_OR_SUBCLASS;
    }
    if (line[0] == '#') {
        return COMMENT;
    }
    if (line.compare(0, 2, "C ") == 0) {
        return CLASS;
    }
    return VENDOR;
}

std::string PCIDBParserV2::getLineID_i(const std::string& line, LineState state) {
    Tokenizer parts(line, " \t");
    if (parts.get_num_tokens() <= 1) {
        return c_noEntry;
    }
    return getHexString(parts.get_all_tokens()[state == CLASS ? 1 : 0]);
}

// Steps over the leading fields and takes the rest, inner blanks included. In "C 03  Display
// controller" pos goes from 0 to 2 to 6, giving "Display controller". A line with an id alone
// returns 1 and leaves name untouched.
int PCIDBParserV2::getName_i(const std::string& line, LineState state, std::string& name) {
    const char* blanks = " \t";
    size_t pos = line.find_first_not_of(blanks);
    const int fields = state == CLASS ? 2 : 1;  // "C" and the code, or the id
    for (int i = 0; i < fields && pos != std::string::npos; ++i) {
        pos = line.find_first_of(blanks, pos);
        pos = pos == std::string::npos ? pos : line.find_first_not_of(blanks, pos);
    }
    if (pos == std::string::npos) {
        return 1;
    }
    std::string text = LineReader::trim(line.substr(pos));
    if (text.empty()) {
        return 1;
    }
    name = std::move(text);
    return 0;
}

int PCIDBParserV2::getNext_i(LineState wanted, LineState& state, std::string& id, std::string& name) {
    for (;;) {
        if (m_lookAhead.empty() && LineReader::getline(m_file.get(), m_lookAhead, false) < 0) {
            m_lookAhead.clear();
            return FAILED;
        }
        if (m_lookAhead.empty()) {
            return END_OF_FILE;
        }
        state = getState_i(m_lookAhead);
        // The order of the LineState values decides here: a smaller state ends the search and its
        // line stays in m_lookAhead, while a larger one is consumed and skipped.
        if (state < wanted) {
            return HIGHER_LEVEL;
        }
        const std::string line = std::move(m_lookAhead);
        m_lookAhead.clear();
        if (state != wanted) {
            continue;
        }
        id = getLineID_i(line, state);
        // A line of the wanted kind without an id or a name makes the whole parse return 1.
        if (id == c_noEntry || getName_i(line, state, name) != 0) {
            return FAILED;
        }
        return ENTRY;
    }
}

int PCIDBParserV2::getNextEntry_i(LineState wanted, PCIDeviceV2& cursor, const char* idKey, const char* nameKey,
                                  LineState& reached) {
    std::string id;
    std::string name;
    const int result = getNext_i(wanted, reached, id, name);
    if (result == ENTRY) {
        cursor.set(idKey, id);
        cursor.set(nameKey, name);
    }
    return result;
}

int PCIDBParserV2::getNextVendor_i(PCIDeviceV2& cursor) {
    LineState reached = BLANK;
    return getNextEntry_i(VENDOR, cursor, "VENDOR-ID", "VENDOR-NAME", reached);
}

int PCIDBParserV2::getNextDevice_i(PCIDeviceV2& cursor) {
    LineState reached = BLANK;
    const int result = getNextEntry_i(DEVICE_OR_SUBCLASS, cursor, "DEVICE-ID", "DEVICE-NAME", reached);
    if (result == ENTRY) {
        return result;
    }
    // Whatever ended the list, this value stops the search loop in processVendor_i. The start of
    // the next vendor then counts as ENTRY, and only a class line is reported as a higher level.
    cursor.set("DEVICE-ID", c_noEntry);
    if (result == HIGHER_LEVEL) {
        return reached == CLASS ? HIGHER_LEVEL : ENTRY;
    }
    return result;
}

int PCIDBParserV2::getNextClass_i(PCIDeviceV2& cursor) {
    LineState reached = BLANK;
    return getNextEntry_i(CLASS, cursor, "CLASS-ID", "CLASS-NAME", reached);
}

int PCIDBParserV2::getNextSubclass_i(PCIDeviceV2& cursor) {
    LineState reached = BLANK;
    const int result = getNextEntry_i(DEVICE_OR_SUBCLASS, cursor, "SUBCLASS-ID", "SUBCLASS-NAME", reached);
    if (result != ENTRY) {
        cursor.set("SUBCLASS-ID", c_noEntry);
    }
    return result;
}

unsigned short PCIDBParserV2::getVendorOrClassID_i(const PCIDeviceV2& record) const {
    return record.getNumber(m_pass == 0 ? "VENDOR-ID" : "CLASS-ID");
}

unsigned short PCIDBParserV2::getDeviceOrSubclassID_i(const PCIDeviceV2& record) const {
    return record.getNumber(m_pass == 0 ? "DEVICE-ID" : "SUBCLASS-ID");
}

int PCIDBParserV2::processVendor_i(PCIDeviceV2& cursor, PCIDeviceV2& device) {
    const unsigned short vendor = getVendorOrClassID_i(device);
    if (vendor == 0) {
        return ENTRY;
    }
    while (getVendorOrClassID_i(cursor) < vendor) {
        const int result = getNextVendor_i(cursor);
        if (result != ENTRY) {
            return result;
        }
        resetCursor(cursor);
    }
    // The cursor has passed the vendor, so the database lacks it. The cursor stays there for the
    // devices that follow, whose vendor ids are no smaller.
    if (getVendorOrClassID_i(cursor) != vendor) {
        return ENTRY;
    }
    device.set("VENDOR-NAME", withoutCommas(cursor.get("VENDOR-NAME")));
    const unsigned short id = getDeviceOrSubclassID_i(device);
    if (id == 0) {
        return ENTRY;
    }
    while (getDeviceOrSubclassID_i(cursor) < id) {
        const int result = getNextDevice_i(cursor);
        if (result != ENTRY) {
            return result;
        }
    }
    if (getDeviceOrSubclassID_i(cursor) == id) {
        device.set("DEVICE-NAME", withoutCommas(cursor.get("DEVICE-NAME")));
    }
    return ENTRY;
}

int PCIDBParserV2::processClass_i(PCIDeviceV2& cursor, PCIDeviceV2& device) {
    const unsigned short cls = getVendorOrClassID_i(device);
    while (getVendorOrClassID_i(cursor) < cls) {
        const int result = getNextClass_i(cursor);
        if (result != ENTRY) {
            return result;
        }
        resetCursor(cursor);
    }
    if (getVendorOrClassID_i(cursor) != cls) {
        return ENTRY;
    }
    device.set("CLASS-NAME", cursor.get("CLASS-NAME"));
    const unsigned short sub = getDeviceOrSubclassID_i(device);
    // A class just entered has no subclass read yet, hence the first test; without it 65535 would
    // look greater than the subclass searched for and the list would be skipped.
    while (cursor.get("SUBCLASS-ID") == c_noEntry || getDeviceOrSubclassID_i(cursor) < sub) {
        const int result = getNextSubclass_i(cursor);
        if (result != ENTRY) {
            return result;
        }
    }
    if (getDeviceOrSubclassID_i(cursor) == sub) {
        device.set("SUBCLASS-NAME", cursor.get("SUBCLASS-NAME"));
    }
    return ENTRY;
}

int PCIDBParserV2::parse(std::deque<PCIDeviceV2>& devices) {
    PCIDeviceV2 cursor;
    cursor.setupMap(0, 0, 0);
    if (m_file == nullptr) {
        PW_LOG(1, "ERROR: CANNOT retrieve device info without an open connection to a PCI hardware ID database!\n");
        return 1;
    }
    for (m_pass = 0; m_pass < 2; ++m_pass) {
        // The merge only moves forward, so the devices must be in the order of the ids compared in
        // this pass. The caller's deque is left in the order of the last sort.
        std::sort(devices.begin(), devices.end(),
                  m_pass == 0 ? PCIDeviceV2::pciVendorCmp : PCIDeviceV2::pciClassCmp);
        for (auto& device : devices) {
            // The end of the file ends the reading: the devices after this one keep
            // their names empty, and after the vendor pass the class pass does not run.
            const int result = m_pass == 0 ? processVendor_i(cursor, device) : processClass_i(cursor, device);
            if (result == END_OF_FILE) {
                return 0;
            }
            if (result == FAILED) {
                return 1;
            }
        }
    }
    return 0;
}

}  // namespace pwr
