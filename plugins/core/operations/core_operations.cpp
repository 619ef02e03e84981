/*
 * Gives the core operation kinds their name, starting size in bytes and accepted setting keys, all
 * during construction, so that the inherited set() can judge a key from the first call on. A kind
 * that needs a stricter rule overrides one step of that path: MSR checks TYPE values, CONFIGDB
 * checks which keys may stand together, and TELEM refuses changes of size. MSR and MAILBOX
 * operations also override the command check to take writes as well as reads.
 */
#include "operations/core_operations.h"

#include <initializer_list>

#include "base/log.h"

namespace {

bool readOrWrite(pwr::HXOpCommand command) {
    return command == pwr::HX_OP_READ || command == pwr::HX_OP_WRITE;
}

}  // namespace

MSROperation::MSROperation() : HWOperation("MSR", uint32_t{8}) {
    addCategories_i();
    addTypes_i();
}

// The address becomes the ADDRESS setting as decimal text: 0x611 is read back as "1553".
MSROperation::MSROperation(unsigned long address) : HWOperation("MSR", uint64_t{address}, 8) {
    addCategories_i();
    addTypes_i();
}

void MSROperation::addCategories_i() {
    for (const char* key : {"ADDRESS", "TYPE", "VALUE", "VALUE-MASK"}) {
        addValidKey(key);
    }
}

void MSROperation::addTypes_i() {
    m_types = {{"THREAD", HX_MSR_THREAD}, {"CORE", HX_MSR_CORE}, {"MODULE", HX_MSR_MODULE},
               {"PACKAGE", HX_MSR_PACKAGE}, {"SOC", HX_MSR_SOC}};
}

int MSROperation::set(const std::string& key, const std::string& value) {
    // The lookup is case-sensitive: "CORE" passes and "core" does not. It runs before the base
    // class stores anything, so an earlier TYPE survives a refusal.
    if (key == "TYPE" && m_types.count(value) == 0) {
        return -1;
    }
    return HWOperation::set(key, value);
}

bool MSROperation::isValidCommand_i(pwr::HXOpCommand command) const {
    return readOrWrite(command);
}

IPCOperation::IPCOperation() : HWOperation("IPC", uint32_t{4}) {
    for (const char* key : {"ADDRESS", "COMMAND", "SUB-COMMAND"}) {
        addValidKey(key);
    }
}

std::string IPCOperation::get(const std::string& key) const {
    if (!hasSetting(key)) {
        PW_LOG(pwr::PW_LOG_WARNING, "WARNING: Unable to retrieve operation %s \n", key.c_str());
        return std::string();
    }
    return getSetting(key);
}

uint16_t IPCOperation::getCommand() const {
    // Decimal and 0x-prefixed text both parse: "31" and "0x1F" give 31. With no COMMAND stored the
    // result is 0, the same as for a stored 0; hasSetting() tells the two apart.
    return pwr::extractNumber<unsigned short>(get("COMMAND"), false);
}

uint16_t IPCOperation::getSubCommand() const {
    return pwr::extractNumber<unsigned short>(get("SUB-COMMAND"), false);
}

CONFIGDBOperation::CONFIGDBOperation() : HWOperation("CONFIGDB", uint32_t{4}) {
    addCategories_i();
}

void CONFIGDBOperation::addCategories_i() {
    for (const char* key : {"ADDRESS", "PORT", "OFFSET"}) {
        addValidKey(key);
    }
}

bool CONFIGDBOperation::canSetCategory(const std::string& key) const {
    // Only the opposite form blocks a key. After PORT, OFFSET stays open and ADDRESS is refused;
    // after ADDRESS, ADDRESS itself may be set again.
    if (hasSetting("ADDRESS") && (key == "OFFSET" || key == "PORT")) {
        return false;
    }
    if ((hasSetting("PORT") || hasSetting("OFFSET")) && key == "ADDRESS") {
        return false;
    }
    return true;
}

TelemOperation::TelemOperation() : HWOperation("TELEM", uint32_t{8}) {
    addValidKey("UNIT");
    addValidKey("ID");
}

int TelemOperation::set(const std::string& key, const std::string& value) {
    // SIZE is caught before the base class could store it. The 0 is a placeholder, since setSize()
    // ignores its argument.
    if (key == "SIZE") {
        return setSize(0);
    }
    return HWOperation::set(key, value);
}

int TelemOperation::setSize(uint32_t) {
    PW_LOG(pwr::PW_LOG_WARNING, "WARNING: Invalid operation ignored: set size of telemetry data..");
    return -1;
}

PCHMailboxOperation::PCHMailboxOperation() : HWOperation("PCH-MAILBOX", uint32_t{4}) {
    for (const char* key : {"BUS", "DEVICE", "FUNCTION", "BAR-OFFSET", "ADDR-MASK", "MTPMC-ADDR-OFFSET",
                            "MSG-FULL-STS-ADDR-OFFSET", "MFPMC-ADDR-OFFSET", "ADDRESS"}) {
        addValidKey(key);
    }
}

MailboxOperation::MailboxOperation() : HWOperation("MAILBOX", uint32_t{4}) {
    for (const char* key : {"BUS", "DEVICE", "FUNCTION", "BAR-OFFSET", "ADDR-MASK", "MSR-TYPE", "INTERFACE-OFFSET",
                            "DATA-OFFSET", "COMMAND", "COMMAND-MASK", "RUN-BUSY-BIT", "VALUE"}) {
        addValidKey(key);
    }
}

bool MailboxOperation::isValidCommand_i(pwr::HXOpCommand command) const {
    return readOrWrite(command);
}
