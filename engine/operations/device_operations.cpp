/*
 * Defines which setting keys the ioctl, PCI and MMIO operations accept and which rules bind them.
 * Constructors register the keys, because the inherited set() refuses a key that is not
 * registered. Values are then stored as text by the base class and turned back into numbers on
 * reading, as getIOCTLParams() does for an ioctl. MMIO also overrides canSetCategory(), which
 * set() consults before it stores anything, to keep its two ways of addressing apart.
 */
#include "operations/device_operations.h"

#include <algorithm>

#include "base/log.h"

// The keys have to be registered before setNumber() and setType() run, or both would fail. The
// exception is a plain string literal, so a handler must catch const char*.
IOCTLOperation::IOCTLOperation(uint64_t number, const std::string& type) : HWOperation("IOCTL", 8) {
    addValidKey("NUMBER");
    addValidKey("TYPE");
    addValidKey("INPUT_PARAM");
    if (setNumber(number) != 0 || setType(type) != 0) {
        throw "Invalid parameters passed to IOCTL Read operation constructor!";
    }
}

IOCTLOperation::IOCTLOperation() : HWOperation("IOCTL", uint32_t{8}) {
    addValidKey("NUMBER");
    addValidKey("TYPE");
    addValidKey("INPUT_PARAM");
}

// The flags are only ever raised here, so the caller passes both in as false. On -1 some outputs
// may already be filled: a "W" without INPUT_PARAM has set number and hasInput.
int IOCTLOperation::getIOCTLParams(uint64_t& number, bool& hasInput, std::vector<uint64_t>& inputParams,
                                   bool& hasOutput) const {
    if (!get("NUMBER", number)) {
        PW_LOG(pwr::PW_LOG_ERROR, "ERROR: ERROR: no/invalid ioctl number specified?!\n");
        return -1;
    }
    if (!hasSetting("TYPE")) {
        PW_LOG(pwr::PW_LOG_ERROR, "ERROR: ERROR: no/invalid ioctl type specified?!\n");
        return -1;
    }
    const std::string type = getSetting("TYPE");
    if (type == "R" || type == "RW") {
        hasOutput = true;
    }
    if (type == "W" || type == "RW") {
        hasInput = true;
    }
    // setType() checks the direction, but a creator can store other text through set("TYPE", ...),
    // so it is checked again here.
    if (type != "R" && type != "W" && type != "RW") {
        PW_LOGS(pwr::PW_LOG_ERROR) << "invalid IOCTL type " << type << " specified!" << std::endl;
        return -1;
    }
    if (!hasInput) {
        return 0;
    }
    if (!hasSetting("INPUT_PARAM")) {
        PW_LOG(pwr::PW_LOG_ERROR, "ERROR: input IOCTL without an INPUT_PARAM?!\n");
        return -1;
    }
    const std::string text = getSetting("INPUT_PARAM");
    size_t start = 0;
    // For "1,2,3" the pieces start at 0, 2 and 4; the last search finds no comma, the end of the
    // text (5) stands in, and start becomes 6, which ends the loop. Empty pieces are skipped:
    // "1,,2" gives two values and an empty text none.
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        if (comma > start) {
            inputParams.push_back(pwr::extractNumber<unsigned long>(text.substr(start, comma - start), false));
        }
        start = comma + 1;
    }
    return 0;
}

int IOCTLOperation::setNumber(uint64_t number) {
    return set("NUMBER", pwr::toString(number));
}

// A refused direction returns before set(), so the earlier TYPE stays.
int IOCTLOperation::setType(const std::string& type) {
    if (type != "R" && type != "W" && type != "RW") {
        return -1;
    }
    return set("TYPE", type);
}

// ADDRESS is not among the keys: a register is named by bus, device, function and offset.
PCIOperation::PCIOperation() : HWOperation("PCI", 4) {
    for (const char* key : {"BUS", "DEVICE", "FUNCTION", "OFFSET", "VALUE", "VALUE-MASK"}) {
        addValidKey(key);
    }
}

bool PCIOperation::isValidCommand_i(pwr::HXOpCommand command) const {
    return command == pwr::HX_OP_READ || command == pwr::HX_OP_WRITE;
}

// The base constructor stores ADDRESS before m_categories exists. That works because a virtual
// call made there does not reach this class's canSetCategory().
MMIOOperation::MMIOOperation(uint64_t address) : HWOperation("MMIO", address, 4) {
    init_i();
    addCategories_i();
}

MMIOOperation::MMIOOperation() : HWOperation("MMIO", uint32_t{4}) {
    init_i();
    addCategories_i();
}

void MMIOOperation::init_i() {
    for (const char* category : {"BUS", "DEVICE", "FUNCTION", "BAR-OFFSET", "ADDR-MASK", "ADDR-OFFSET"}) {
        m_categories.insert(category);
    }
}

// Runs after init_i(), since it registers whatever m_categories holds by then.
void MMIOOperation::addCategories_i() {
    for (const char* key : {"ADDRESS", "VALUE", "GBE", "VALUE-MASK"}) {
        addValidKey(key);
    }
    for (const std::string& category : m_categories) {
        addValidKey(category);
    }
}

// Whichever form is set first wins. After BUS, ADDRESS is refused and BAR-OFFSET accepted; after
// ADDRESS, BUS is refused while ADDRESS itself may be replaced. Keys such as VALUE pass in both
// cases.
bool MMIOOperation::canSetCategory(const std::string& key) const {
    const bool isCategory = m_categories.count(key) != 0;
    if (hasSetting("ADDRESS") && isCategory) {
        return false;
    }
    for (const std::string& category : m_categories) {
        if (hasSetting(category)) {
            return key != "ADDRESS";
        }
    }
    return true;
}

bool MMIOOperation::isValidCommand_i(pwr::HXOpCommand command) const {
    return command == pwr::HX_OP_READ || command == pwr::HX_OP_WRITE;
}
