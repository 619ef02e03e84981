// Enable registers of the chipset IP-active worker: the configuration grammar
// that describes them, writing them so that the activity counters count, and
// putting them back (at the end of the collection, or at once when set-up fails).
#include "base/log.h"
#include "data/conversions.h"
#include "kit/text.h"
#include "operations/device_operations.h"
#include "operations/input_msg.h"
#include "pch_active/pch_active_instance.h"
#include "pch_active/pch_active_text.h"
#include "pch_active/pch_enable_register.h"

using pwr::PW_LOG_WARNING;

// Finds the register by name or creates it. The pairs describing one register arrive separately,
// so whichever comes first makes the entry and the later ones add to it. The store owns the
// register; callers get a borrowed pointer.
EnableRegister* PCHActiveInstance::registerNamed_i(const std::string& name) {
    Unit* found = m_enableRegisters.getOne(Property::createPair(PROPERTY_NAME, name));
    if (auto* reg = dynamic_cast<EnableRegister*>(found)) {
        return reg;
    }
    return m_enableRegisters.add(std::make_unique<EnableRegister>(name));
}

// Takes one configuration pair in two stages. The key must split at "_" into exactly three parts,
// of which the second is the name and the third the kind; other keys are ignored. The first stage
// turns hardware-relative kinds into a plain number in text and a simpler kind. The second picks
// the action from the suffix inside the name: -REG, -ENABLECHK or -WRITE.
void PCHActiveInstance::processRegisterMetadata(const std::string& key, const std::string& value,
                                                const BaseAttributes& bases) {
    const std::vector<std::string> tokens = kit::split(key, "_");
    if (tokens.size() != 3) {
        return;
    }
    const std::string& name = tokens[1];
    std::string kind = tokens[2];
    std::string text = value;
    // Why the register this pair belongs to cannot be used; empty when it can.
    std::string unusable;

    // The flag is kept apart from the address, so a missing base is not mistaken for a base of
    // zero.
    uint64_t pwrmBase = 0;
    bool hasPwrmBase = false;
    const auto pwrm = bases.find(c_pwrmKind);
    if (pwrm != bases.end() && pwrm->second.count("PWRMBASE") != 0) {
        pwrmBase = pwrm->second.at("PWRMBASE");
        hasPwrmBase = true;
    }
    // Bus, device and function, in that order. Fewer than three parts means that there is no
    // device to address.
    const std::vector<std::string> location = kit::split(m_ssramLocation, "/");

    // The register is read here, during set-up, and the value read replaces the configured offset
    // in text. After a failure text becomes "0", which is why unusable has to be set as well: zero
    // alone would look like a real register value.
    if (kit::contains(kind, "PWRM-OFFSET-READ")) {
        uint32_t read = 0;
        if (!hasPwrmBase) {
            unusable = "no PWRM base address is known";
        } else {
            MMIOOperation op(pwrmBase + kit::number<uint64_t>(value));
            if (op.read(read) != 0) {
                unusable = "its initial value could not be read";
            }
        }
        text = std::to_string(read);
        kind = "MMIO";
    } else if (kit::contains(kind, "PWRM-OFFSET-WRITE")) {
        // Only the address is computed here; nothing is written yet. With a base of 4096 and an
        // offset of 100, text becomes "4196" and is stored as ADDRESS by the -WRITE branch below.
        if (!hasPwrmBase) {
            unusable = "no PWRM base address is known";
        }
        text = std::to_string(pwrmBase + kit::number<uint64_t>(value));
        kind = "ADDRESS";
    } else if (kit::contains(kind, "PCI-READ-BDF-OFFSET")) {
        uint32_t read = 0;
        if (location.size() < 3) {
            unusable = "no SSRAM device was discovered";
        } else {
            PCIOperation op;
            op.set("BUS", location[0]);
            op.set("DEVICE", location[1]);
            op.set("FUNCTION", location[2]);
            op.setOffset(kit::number<uint32_t>(value));
            op.setSize(4);
            if (op.read(read) != 0) {
                unusable = "its initial value could not be read";
            }
        }
        text = std::to_string(read);
        kind = "PCI";
    } else if (kit::contains(kind, "PCI-WRITE-BDF-OFFSET")) {
        // This kind is finished here, because one pair fills five attributes of the write
        // operation, while the -WRITE branch sets a single one. Falling through would apply the
        // raw offset a second time under an unsuitable attribute name.
        const std::vector<std::string> parts = kit::split(name, "-");
        if (parts.size() != 3) {
            return;
        }
        EnableRegister* reg = registerNamed_i(parts[0]);
        if (location.size() < 3) {
            reg->refuse("no SSRAM device was discovered");
            return;
        }
        // An operation made by an earlier pair is kept, so attributes already set on it survive.
        if (reg->operation() == nullptr) {
            reg->setHWOperation(std::make_unique<PCIOperation>());
        }
        HWOperation* op = reg->operation();
        op->set("BUS", location[0]);
        op->set("DEVICE", location[1]);
        op->set("FUNCTION", location[2]);
        op->set("OFFSET", std::to_string(kit::number<uint32_t>(value)));
        op->set("SIZE", "4");
        return;
    }

    if (kit::contains(name, "-REG")) {
        const std::vector<std::string> parts = kit::split(name, "-");
        if (parts.size() != 2) {
            return;
        }
        EnableRegister* reg = registerNamed_i(parts[0]);
        // The reason is recorded on the register, which stays in the store instead of being left
        // out unnoticed.
        if (!unusable.empty()) {
            reg->refuse(unusable);
        }
        // Both values start equal, which scheduleRestore reads as "unchanged". Only a later change
        // of currentValue makes the register a candidate for restoring.
        reg->initialValue = reg->currentValue = kit::number<uint32_t>(text);
    }
    if (kit::contains(name, "-ENABLECHK")) {
        const std::vector<std::string> parts = kit::split(name, "-");
        if (parts.size() != 3) {
            return;
        }
        EnableRegister* reg = registerNamed_i(parts[0]);
        // Mask, start bit, description and value of a field come in separate pairs, so the field
        // is also found or created. The raw pointer is taken before ownership moves to the
        // register and stays usable, since the object itself does not move.
        EnableInfo* field = reg->getInfo(parts[1]);
        if (field == nullptr) {
            auto created = std::make_unique<EnableInfo>(parts[1]);
            field = created.get();
            reg->addInfo(std::move(created));
        }
        if (kind == "MASK") {
            field->layout().set(META_MASK, text);
        } else if (kind == "STARTING-BIT") {
            field->layout().set(META_START_BIT, text);
        } else if (kind == "DESCRIPTION") {
            field->setProperty(PROPERTY_DESCRIPTION, text);
        } else if (kind == "OVERWRITE") {
            field->overwrite = true;
            // A POLICY field ignores the configured number and takes 1 for counting always or 0
            // otherwise. m_countAlways must therefore have its final value before this pair is
            // processed.
            field->value = kit::contains(name, "POLICY") ? (m_countAlways ? 1u : 0u) : kit::number<uint32_t>(text);
        } else if (kind == "READ") {
            field->value = kit::number<uint32_t>(text);
        }
    }
    if (kit::contains(name, "-WRITE")) {
        const std::vector<std::string> parts = kit::split(name, "-");
        if (parts.size() != 3) {
            return;
        }
        EnableRegister* reg = registerNamed_i(parts[0]);
        // The middle part of the name chooses the access type, but only for the first pair; later
        // pairs reuse the operation whatever their middle part says.
        if (reg->operation() == nullptr) {
            if (parts[1] == "PCI") {
                reg->setHWOperation(std::make_unique<PCIOperation>());
            } else if (parts[1] == "MMIO") {
                reg->setHWOperation(std::make_unique<MMIOOperation>());
            } else {
                return;
            }
        }
        if (!unusable.empty()) {
            reg->refuse(unusable);
        }
        // The kind itself is the attribute name, for example ADDRESS. Passing the text through a
        // number gives the operation a plain decimal value.
        reg->operation()->set(kind, std::to_string(kit::number<uint64_t>(text)));
    }
}

int PCHActiveInstance::enableEnergyReporting(const std::string&) {
    if (m_enableRegisters.empty()) {
        return 1;
    }
    for (const auto& unit : m_enableRegisters) {
        auto* reg = dynamic_cast<EnableRegister*>(unit.get());
        if (reg == nullptr) {
            continue;
        }
        // A HALT field always asks for the disabled state. A POLICY field does so only when
        // counting is not set to always: with POLICY alone and m_countAlways true, the register is
        // enabled.
        const bool disable = (reg->getInfo("POLICY") != nullptr && !m_countAlways) || reg->getInfo("HALT") != nullptr;
        if (!reg->enable(!disable)) {
            PW_LOG_TAG(m_name.c_str(), PW_LOG_WARNING, "WARNING: Register %s could not be %s.\n", reg->name().c_str(),
                       disable ? "disabled" : "enabled");
            // Registers earlier in the loop may already have been changed, so a failure undoes
            // them before returning and leaves no half-configured set behind.
            rollbackRegisters();
            return 1;
        }
    }
    return 0;
}

void PCHActiveInstance::rollbackRegisters() {
    for (const auto& unit : m_enableRegisters) {
        if (auto* reg = dynamic_cast<EnableRegister*>(unit.get())) {
            reg->restore();
        }
    }
}

// Defers the restore to the end of the collection by queueing messages, whereas rollbackRegisters
// writes at once. A register with initial value 5 and current value 7 gets a message writing 5;
// one whose two values are equal gets none.
void PCHActiveInstance::scheduleRestore(std::vector<pwr::InputMsg*>& messages) {
    for (const auto& unit : m_enableRegisters) {
        auto* reg = dynamic_cast<EnableRegister*>(unit.get());
        if (reg == nullptr || reg->operation() == nullptr || reg->initialValue == reg->currentValue) {
            continue;
        }
        // The clone receives the restore value, so the register's own operation stays unchanged.
        // Until release below, the unique_ptr frees the clone if the cast fails; op is only a view
        // of it.
        std::unique_ptr<pwr::Operation> clone(reg->operation()->clone());
        auto* op = dynamic_cast<HWOperation*>(clone.get());
        if (op == nullptr) {
            continue;
        }
        op->set("VALUE", std::to_string(reg->initialValue));
        auto message = std::make_unique<pwr::InputMsg>("PCH-ACTIVE_REGISTER-RESTORE");
        message->setPluginId(static_cast<int32_t>(m_pluginId));
        message->setMetricId(static_cast<int32_t>(m_metricId));
        message->addWriteTrigger("FINI");
        message->setCPU("ANY");
        message->addOperation(clone.release());
        messages.push_back(message.release());
    }
}
