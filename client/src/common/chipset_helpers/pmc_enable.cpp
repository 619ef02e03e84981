// Power-management-controller enable registers described in the configuration.
#include <memory>

#include "data/conversions.h"
#include "operations/device_operations.h"
#include "operations/input_msg.h"
#include "utils/chipset_helpers.h"
#include "utils/tokenizer.h"

namespace pwr {

namespace {

const std::unordered_map<std::string, _EnableRegOpType> s_stringToOpType = {
    {"READ", ENABLE_REG_READ},
    {"WRITE", ENABLE_REG_WRITE},
};

// Unlike an unknown operation text, a base text outside this table makes addEnableRegisterInfo
// fail.
const std::unordered_map<std::string, _BaseAddressType> s_stringToBaseAddressType = {
    {"SSRAMBASE", BASE_SSRAMBASE},
    {"PWRMBASE", BASE_PWRMBASE},
};

// Position of the highest set bit, counted from 1: 0 gives 0, 1 gives 1 and 5 (binary 101) gives
// 3.
unsigned bitWidth(uint64_t value) {
    unsigned width = 0;
    for (; value != 0; value >>= 1) {
        ++width;
    }
    return width;
}

}  // namespace

// Derives the field from the value to write: it starts at bitPosition and is as wide as writeValue
// needs. With writeValue 5 and bitPosition 4 the width is 3 and the mask 0x70. False, with mask
// untouched, when the field does not fit the register.
bool EnableRegisterPMC::fieldMask_i(uint64_t& mask) const {
    const unsigned registerBits = 8 * accessSize_i();
    // At least one bit, so that a writeValue of 0 clears the bit at bitPosition instead of giving
    // an empty mask.
    const unsigned width = std::max(1u, bitWidth(writeValue));
    // The order matters: bitPosition is known to be below registerBits before the subtraction,
    // which would otherwise wrap around in unsigned arithmetic.
    if (accessSize_i() > 8 || bitPosition >= registerBits || width > registerBits - bitPosition) {
        return false;
    }
    // A shift by 64 is undefined, so a field of the full 64 bits gets its mask directly.
    mask = (width == 64 ? ~uint64_t{0} : ((uint64_t{1} << width) - 1)) << bitPosition;
    return true;
}

// Compares one bit only, so an expectedReadValue above 1 never matches. The result is 1 both for a
// bit that differs and for a register that could not be read. Positions from 32 up are refused
// before anything is read.
int EnableRegisterPMC::readRegister() {
    MMIOOperation op(baseAddress + offset);
    uint64_t value = 0;
    if (bitPosition >= 32 || op.read(value) != 0) {
        return 1;
    }
    return ((value >> bitPosition) & 1u) == expectedReadValue ? 0 : 1;
}

int EnableRegisterPMC::writeRegister() {
    uint64_t mask = 0;
    if (!fieldMask_i(mask)) {
        return 1;
    }
    MMIOOperation op;
    op.setSize(accessSize_i());
    op.set("ADDRESS", toString(baseAddress + offset));
    op.set("VALUE-MASK", toString(mask));
    // Value and mask are shifted by the same bitPosition, so the value lines up with the bits the
    // mask lets through.
    op.set("VALUE", toString(writeValue << bitPosition));
    return op.write("ANY");
}

int EnableRegisterPMC::handleRegister() {
    switch (operationType) {
        case ENABLE_REG_WRITE:
            return writeRegister();
        case ENABLE_REG_READ:
            return readRegister();
        default:
            return 1;
    }
}

// Must run before writeRegister: it reads the register's present content, which the later restore
// puts back. A record that only checks needs no restore and gives 0 without a message. On failure
// nothing is added to the list.
int EnableRegisterPMC::addRestoreMessage(uint32_t pluginId, uint32_t metricId, const std::string& name,
                                         std::vector<InputMsg*>& messages) {
    if (operationType != ENABLE_REG_WRITE) {
        return 0;
    }
    uint64_t mask = 0;
    if (!fieldMask_i(mask)) {
        return 1;
    }
    MMIOOperation current(baseAddress + offset);
    current.setSize(accessSize_i());
    if (current.read(savedValue) != 0) {
        return 1;
    }
    auto restore = std::make_unique<MMIOOperation>();
    restore->setSize(accessSize_i());
    restore->set("ADDRESS", toString(baseAddress + offset));
    restore->set("VALUE-MASK", toString(mask));
    // The whole register is saved, but the mask limits the restore to the field, so changes made
    // to other bits in the meantime survive.
    restore->set("VALUE", toString(savedValue));
    auto message = std::make_unique<InputMsg>("PMC Residency: " + name, static_cast<int32_t>(pluginId),
                                              static_cast<int32_t>(metricId), 0);
    message->addWriteTrigger("FINI");
    message->setCPU("ANY");
    message->addOperation(restore.release());
    // The list holds plain pointers: ownership leaves this function here, and the holder of the
    // list has to free the message.
    messages.push_back(message.release());
    return 0;
}

// Keys have the form "id:field", and entries with the same id fill one record; a later entry for a
// field replaces the earlier one. Keys that do not split into two parts are skipped. The first bad
// entry ends the call with 1, and records completed or begun by earlier entries stay in registers.
int addEnableRegisterInfo(const std::vector<KeyValuePair>& entries,
                          const std::unordered_map<uint32_t, uint64_t>& baseAddresses, const std::string& name,
                          EnableRegisters& registers) {
    for (const auto& [key, value] : entries) {
        Tokenizer parts(key, ":");
        if (parts.get_num_tokens() != 2) {
            continue;
        }
        const std::string& id = parts.get_all_tokens()[0];
        const std::string& field = parts.get_all_tokens()[1];
        auto existing = registers.find(id);
        // Holds a new record until its entry has been accepted, so a bad first entry for an id
        // leaves no empty record behind.
        std::unique_ptr<EnableRegisterPMC> created;
        EnableRegisterPMC& reg = existing != registers.end() ? *existing->second
                                                             : *(created = std::make_unique<EnableRegisterPMC>(name));
        // Fields are recognised by a part of their name, and the first match in this chain wins.
        if (field.find("BASE-ADDRESS") != std::string::npos) {
            const auto type = s_stringToBaseAddressType.find(value);
            if (type == s_stringToBaseAddressType.end()) {
                return 1;
            }
            const auto base = baseAddresses.find(type->second);
            if (base == baseAddresses.end()) {
                return 1;
            }
            reg.baseAddressType = type->second;
            reg.baseAddress = base->second;
        } else if (field.find("OFFSET") != std::string::npos) {
            reg.offset = extractNumber<uint64_t>(value, false);
        } else if (field.find("SIZE") != std::string::npos) {
            reg.size = extractNumber<uint32_t>(value, false);
        } else if (field.find("BIT-POSITION") != std::string::npos) {
            reg.bitPosition = extractNumber<uint32_t>(value, false);
        } else if (field.find("OP-TYPE") != std::string::npos) {
            // A text outside the table selects a check.
            const auto type = s_stringToOpType.find(value);
            reg.operationType = type == s_stringToOpType.end() ? ENABLE_REG_READ : type->second;
        } else if (field.find("EXPECTED-READ-VALUE") != std::string::npos) {
            reg.expectedReadValue = extractNumber<uint64_t>(value, false);
        } else if (field.find("WRITE-VALUE") != std::string::npos) {
            reg.writeValue = extractNumber<uint64_t>(value, false);
        } else if (field.find("COUNT-OPTION") != std::string::npos) {
            reg.countOption = value == "TRUE";
        } else {
            return 1;
        }
        if (created) {
            registers.emplace(id, std::move(created));
        }
    }
    return 0;
}

// Starting at `from` lets a caller run just the messages added after it noted the list's size. The
// result of a write is not looked at, so one that fails does not stop the rest. The messages stay
// in the list and are not freed here.
void performRestoreMessages(const std::vector<InputMsg*>& messages, size_t from) {
    for (size_t i = from; i < messages.size(); ++i) {
        if (messages[i] == nullptr || messages[i]->getActiveTrigger().triggerNames.count("FINI") == 0) {
            continue;
        }
        for (Operation* op : messages[i]->getOperations()) {
            Operation::dispatchWrite(op, "ANY");
        }
    }
}

}  // namespace pwr
