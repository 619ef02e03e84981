/*
 * Switches hardware register fields to the values that counting depends on and puts the register
 * back afterwards. enable() asks each field for the register word it needs, and writeVerified_i()
 * writes that word and reads it back, with currentValue holding the last confirmed content.
 * initialValue must be filled in before enable(), because it decides which fields need a write and
 * is also what restore() writes.
 */
#include "pch_active/pch_enable_register.h"

#include "base/log.h"

using pwr::PW_LOG_WARNING;

namespace {

constexpr const char* c_logTag = "pch-active";

}  // namespace

EnableInfo::EnableInfo(const std::string& name) : Unit(std::make_unique<UnitProperty>()) {
    setProperty(PROPERTY_NAME, name);
}

bool EnableInfo::getEnabled(uint32_t reg, bool wanted, uint32_t& out) const {
    if (m_layout.mask() > 0xFFFFFFFFu) {
        return false;
    }
    const auto mask = static_cast<uint32_t>(m_layout.mask());
    const uint32_t shift = m_layout.startBit() % 32;
    const uint32_t fieldMask = mask << shift;
    // The mask is applied before the shift, so it is right-aligned. With mask 0x3, start bit 4,
    // value 2 and reg 0xFF, wanted gives 0xEF and not wanted gives 0xDF.
    const uint32_t fieldValue = ((wanted ? value : ~value) & mask) << shift;
    out = fieldValue | (reg & ~fieldMask);
    return true;
}

EnableRegister::EnableRegister(const std::string& name) : Unit(std::make_unique<UnitProperty>()) {
    setProperty(PROPERTY_NAME, name);
}

void EnableRegister::addInfo(std::unique_ptr<EnableInfo> info) { m_fields.insert(std::move(info)); }

EnableInfo* EnableRegister::getInfo(const std::string& name) const {
    return dynamic_cast<EnableInfo*>(m_fields.getOne(Property::createPair(PROPERTY_NAME, name)));
}

void EnableRegister::refuse(const std::string& reason) {
    // Only the first reason is logged, and nothing in the class clears the flag again.
    if (!m_refused) {
        PW_LOG_TAG(c_logTag, PW_LOG_WARNING, "WARNING: Register %s is not used: %s\n", name().c_str(), reason.c_str());
    }
    m_refused = true;
}

bool EnableRegister::writeVerified_i(uint32_t value, const char* action) {
    // The value is set on a clone, which leaves the stored operation as it was for later writes.
    std::unique_ptr<pwr::Operation> copy(m_operation->clone());
    auto* clone = dynamic_cast<HWOperation*>(copy.get());
    if (clone == nullptr) {
        PW_LOG_TAG(c_logTag, PW_LOG_WARNING, "WARNING: HW operation enablement failed!\n");
        return false;
    }
    const std::string opName = clone->getName().empty() ? clone->getType() : clone->getName();
    // Set before the write, so that restore() also acts after a write that failed or read back
    // differently.
    m_written = true;
    if (clone->set("VALUE", std::to_string(value)) != 0 || clone->write("ANY") != 0) {
        PW_LOG_TAG(c_logTag, PW_LOG_WARNING, "WARNING: Couldn't %s %s because couldn't write %u\n", action,
                   opName.c_str(), value);
        return false;
    }
    uint32_t readBack = 0;
    if (clone->read(readBack) != 0) {
        PW_LOG_TAG(c_logTag, PW_LOG_WARNING, "WARNING: Couldn't %s %s because couldn't read\n", action, opName.c_str());
        return false;
    }
    if (readBack != value) {
        PW_LOG_TAG(c_logTag, PW_LOG_WARNING, "WARNING: Couldn't %s %s because got %u instead of %u\n", action,
                   opName.c_str(), readBack, value);
        return false;
    }
    currentValue = readBack;
    return true;
}

bool EnableRegister::enable(bool en) {
    if (m_fields.empty()) {
        return true;
    }
    if (m_refused) {
        return false;
    }
    for (const auto& unit : m_fields) {
        const auto* field = dynamic_cast<const EnableInfo*>(unit.get());
        uint32_t target = 0;
        if (field == nullptr || !field->getEnabled(initialValue, true, target)) {
            PW_LOG_TAG(c_logTag, PW_LOG_WARNING, "WARNING: Field %s of register %s does not fit a 32-bit register\n",
                       unit->name().c_str(), name().c_str());
            return false;
        }
        // Whole words can be compared because getEnabled() changes nothing outside the field. The
        // set-up value decides here, not currentValue.
        const bool fieldSet = initialValue == target;
        if (en == fieldSet) {
            continue;
        }
        if (m_operation == nullptr || !field->overwrite) {
            return false;
        }
        uint32_t toWrite = 0;
        // Built on currentValue so that fields written earlier in this loop keep their new bits.
        field->getEnabled(currentValue, en, toWrite);
        if (!writeVerified_i(toWrite, en ? "enable" : "disable")) {
            return false;
        }
    }
    return true;
}

bool EnableRegister::restore() {
    if (!m_written || m_operation == nullptr) {
        return true;
    }
    std::unique_ptr<pwr::Operation> copy(m_operation->clone());
    auto* clone = dynamic_cast<HWOperation*>(copy.get());
    if (clone == nullptr || clone->set("VALUE", std::to_string(initialValue)) != 0 || clone->write("ANY") != 0) {
        PW_LOG_TAG(c_logTag, PW_LOG_WARNING, "WARNING: Couldn't restore register %s to %u\n", name().c_str(),
                   initialValue);
        return false;
    }
    currentValue = initialValue;
    // Cleared only on success, so a failed restore can be tried again.
    m_written = false;
    return true;
}
