// The chipset's shared SRAM: where its base address register lies and how its reads are switched on.
#include <memory>

#include "base/log.h"
#include "data/conversions.h"
#include "operations/device_operations.h"
#include "operations/input_msg.h"
#include "system/pch_metadata.h"
#include "utils/chipset_helpers.h"
#include "utils/tokenizer.h"

namespace pwr {

namespace {

// Printed in each warning below. The test compares the output with its own copy of this text, so
// the two must change together.
constexpr const char* c_enableSignature =
    "bool pwr::enableSSRAMRead(std::vector<pwr::InputMsg *> &, const std::vector<pwr::KeyValuePair> &, const int, "
    "const int, const std::string &)";

// A location reads "bus/device/function/offset". Callers check for four parts, since a text with
// more or fewer is passed through as it is. The tokens are copied out because they belong to the
// local tokenizer.
std::vector<std::string> splitLocation(const std::string& location) {
    Tokenizer parts(location, "/");
    return parts.get_all_tokens();
}

uint32_t number32(const std::string& text) {
    return extractNumber<uint32_t>(text, false);
}

}  // namespace

// Only the bus comes from the metadata; device, function and offset are fixed. Bus 0x80 gives
// "0x80/0x14/0x2/0x10", in the form discoverSSRAMBar takes. Without metadata the list is empty.
std::vector<std::string> getZFNWSPCHBDF(const PCHMetadata* chipset) {
    if (chipset == nullptr) {
        return {};
    }
    return {getHexValString(chipset->getZFNWSPCHBus()) + "/0x14/0x2/0x10"};
}

// Tries the locations in order and returns the first with a usable value. The value goes to *bar
// as read, low bits included. When none is usable the result is an empty text and *bar keeps its
// content.
std::string discoverSSRAMBar(uint64_t* bar, const std::vector<std::string>& locations) {
    PCIOperation op;
    op.setSize(8);
    for (const std::string& location : locations) {
        const std::vector<std::string> parts = splitLocation(location);
        if (parts.size() != 4) {
            continue;
        }
        // One operation serves all locations; each round sets all four parts of the address, so
        // nothing is left over from the round before.
        op.setBus(number32(parts[0]));
        op.setDevice(number32(parts[1]));
        op.setFunction(number32(parts[2]));
        op.setOffset(number32(parts[3]));
        uint64_t value = 0;
        // A base address register reads 0 when no address was assigned, and a PCI read where no
        // device answers gives all ones, so neither counts as a base.
        if (op.read(value) == 0 && value != 0 && value != ~uint64_t{0}) {
            *bar = value;
            return location;
        }
    }
    return std::string();
}

// The enable write and its restore carry the enable mask, so neither touches
// bits outside it.
bool enableSSRAMRead(std::vector<InputMsg*>& messages, const std::vector<KeyValuePair>& entries, const int pluginId,
                     const int metricId, const std::string& location) {
    uint32_t bus = 0, device = 0, function = 0, offset = 0, mask = 0;
    // Without a location the entries must give all five numbers: mask, bus, device, function and
    // offset. With one, bus, device and function come from it and two entries remain.
    size_t expected = 5;
    if (!location.empty()) {
        const std::vector<std::string> parts = splitLocation(location);
        if (parts.size() != 4) {
            PW_LOG(PW_LOG_WARNING, "WARNING: %s: Could not enable SSRAM.\n", c_enableSignature);
            return false;
        }
        // The location's fourth part is not used: it is the offset of the base address register,
        // while the enable register's offset comes from the entries.
        bus = number32(parts[0]);
        device = number32(parts[1]);
        function = number32(parts[2]);
        expected = 2;
    }
    if (entries.size() != expected) {
        PW_LOG(PW_LOG_WARNING, "WARNING: %s: Unexpected number of SSRAM enable entries in config.\n",
               c_enableSignature);
        return false;
    }
    for (const auto& [key, value] : entries) {
        // The first match in this chain decides, so a key needs only to contain the word:
        // "SSRAM-MASK" sets mask.
        uint32_t* field = key.find("MASK") != std::string::npos       ? &mask
                          : key.find("BUS") != std::string::npos      ? &bus
                          : key.find("DEVICE") != std::string::npos   ? &device
                          : key.find("FUNCTION") != std::string::npos ? &function
                          : key.find("OFFSET") != std::string::npos   ? &offset
                                                                      : nullptr;
        if (field == nullptr) {
            PW_LOG(PW_LOG_WARNING, "WARNING: %s: Unexpected SSRAM enable entry in config.\n", c_enableSignature);
            return false;
        }
        *field = number32(value);
    }
    auto op = std::make_unique<PCIOperation>();
    op->setBus(bus);
    op->setDevice(device);
    op->setFunction(function);
    op->setOffset(offset);
    op->setSize(4);
    uint32_t value = 0;
    if (op->read(value) != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: %s: Could not read SSRAM enable register.\n", c_enableSignature);
        return false;
    }
    const uint32_t enabled = value | mask;
    // The bits are already set, for example 0x13 with mask 0x3. Nothing is written, so there is
    // nothing to restore and no message is added.
    if (enabled == value) {
        return true;
    }
    op->set("VALUE-MASK", toString(mask));
    op->set("VALUE", toString(enabled));
    // The write comes before the restore message is built, so a failed write leaves the list as it
    // was.
    if (op->write("ANY") != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: %s: SSRAM reads could not be enabled.\n", c_enableSignature);
        return false;
    }
    // The same operation becomes the restore: address, size and mask stay, and only the value goes
    // back to what was read before the write.
    op->set("VALUE", toString(value));
    auto restore = std::make_unique<InputMsg>("SSRAMReadRegRestore", pluginId, metricId, 0);
    restore->addWriteTrigger("FINI");
    restore->addOperation(op.release());
    // The message leaves this function as a plain pointer, and the holder of the list has to free
    // it.
    messages.push_back(restore.release());
    return true;
}

}  // namespace pwr
