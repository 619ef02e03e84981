/*
 * Turns one configured hardware operation into the fixed-layout descriptor that the kernel driver
 * reads. getHXDriverIODescriptor clears the descriptor, picks a builder by the operation's type
 * string, and that builder reads the settings, looks up the collector id and stores its fields at
 * the offsets of io_arm. A builder reports success as 0 and failure as a non-zero value, possibly
 * after part of the descriptor was filled, so the contents count only after a 0. Builders for
 * memory-mapped targets first read PCI configuration space to find the base address.
 * descriptorLayoutShortfall stands apart: it tells from a driver version whether a kind's fields
 * fit at all.
 */
#include "descriptors/io_descriptor_builder.h"

#include <cstring>
#include <initializer_list>

#include "base/log.h"
#include "driver/driver_protocol.h"
#include "hxkernelcollector_plugin/driver_connection.h"
#include "operations/core_operations.h"
#include "operations/device_operations.h"
#include "operations/tp_operation.h"
#include "pmt/aggr_telem_operation.h"
#include "utils/processor.h"

namespace {

using pwr::hx_driver_io_descriptor;
namespace arm = pwr::io_arm;

constexpr const char* c_tag = "kernel-collector";
// The id that means the driver has no collector of the requested name; setCollector_i compares
// against it.
constexpr uint16_t c_noId = 0xFFFF;
// Serves two purposes: the write mask that lets every bit through, and the result by which
// PCIBarRead reports a failed read. A base address can therefore never legitimately have this
// value.
constexpr uint64_t c_allOnes = ~uint64_t{0};

// Size and collector id of `collector`; false when the driver has no such collector.
bool setCollector_i(const HWOperation& op, const char* collector, hx_driver_io_descriptor& d) {
    // Size and id are stored before the check, so on failure the descriptor already holds the bad
    // id and callers can print it. The size must be in place before setDeviceAccess_i runs, which
    // validates it.
    d.counter_size_in_bytes = static_cast<uint16_t>(op.getSize());
    d.collection_type = driverConnection().getID(collector, pwr::HX_NAME_ID_COLLECTOR);
    return d.collection_type != c_noId;
}

// Same lookup as setCollector_i plus a common warning, for the kinds that need no message of their
// own.
bool setGeneric_i(const HWOperation& op, const char* collector, hx_driver_io_descriptor& d) {
    if (setCollector_i(op, collector, d)) {
        return true;
    }
    PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: invalid collector ID %u -- CANNOT create IODescriptor!\n",
               unsigned{d.collection_type});
    return false;
}

template <typename T>
bool getAll_i(const HWOperation& op, std::initializer_list<std::pair<const char*, T*>> keys) {
    bool all = true;
    for (const auto& key : keys) {
        // The get call stands to the left of && on purpose: every key is read even after one has
        // failed, so the settings that exist still reach their variables. With the operands
        // swapped, the first missing key would stop all later reads.
        all = op.get(key.first, *key.second) && all;
    }
    return all;
}

// The value and mask of a PCI or MMIO access: a write of 4 bytes under VALUE-MASK
// (all ones without one), or a read of 4 or 8 bytes.
bool setDeviceAccess_i(const HWOperation& op, const char* kind, bool gbe, hx_driver_io_descriptor& d) {
    // The presence of VALUE, not its content, makes this a write, so a VALUE of 0 is still
    // written. Relies on setCollector_i having stored the counter size beforehand.
    if (op.get("VALUE", d.write_value)) {
        // With gbe set the access type stays a read although the descriptor carries a value and a
        // mask; only MMIO operations can ask for this.
        d.access_type = gbe ? hx_driver_io_descriptor::c_read : hx_driver_io_descriptor::c_write;
        if (d.counter_size_in_bytes != 4) {
            PW_LOG(pwr::PW_LOG_FATAL, "ERROR: Invalid %s write size = %u, expected 4\n", kind,
                   unsigned{d.counter_size_in_bytes});
            return false;
        }
        if (!op.get("VALUE-MASK", d.write_mask)) {
            d.write_mask = c_allOnes;
        }
        return true;
    }
    if (d.counter_size_in_bytes != 4 && d.counter_size_in_bytes != 8) {
        PW_LOG(pwr::PW_LOG_FATAL, "ERROR: Invalid %s read size = %u, expected 4 or 8\n", kind,
               unsigned{d.counter_size_in_bytes});
        return false;
    }
    // A read leaves access_type, write_value and write_mask as the caller had them.
    return true;
}

// Reads one 32-bit configuration register. On failure it warns and leaves `value` untouched, so
// callers must test the result before using it.
bool readConfigRegister_i(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, uint32_t& value) {
    PCIOperation pci;
    pci.setBus(bus);
    pci.setDevice(device);
    pci.setFunction(function);
    pci.setOffset(offset);
    unsigned int read = 0;
    if (pci.read<unsigned int>(read) != 0) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING,
                   "WARNING: couldn't retrieve an MMIO base address from PCI B/D/F/O = %u.%u.%u.%u!\n", bus, device,
                   function, offset);
        return false;
    }
    value = read;
    return true;
}

template <typename T, typename Build>
int as_i(const HWOperation& op, Build build) {
    // The type string chose T, but the object's real class may differ; the checked cast turns such
    // a mismatch into -1 instead of an invalid reference in the builder.
    const auto* typed = dynamic_cast<const T*>(&op);
    return typed != nullptr ? build(*typed) : -1;
}

// The kinds whose last field lies beyond what the shortest descriptors carry:
// the record offset where that field ends, and what it is.
struct LayoutNeed {
    const char* kind;
    size_t fieldsEnd;
    const char* lastField;
};
// Kinds that are not listed here are taken to fit every driver version.
constexpr LayoutNeed c_layoutNeeds[] = {
    {"AGGR-TELEM", arm::c_pmtEndpoint + 2, "a telemetry endpoint id"},
    {"PCH-MAILBOX", arm::c_pchMailbox + 4, "a PCH mailbox address"},
    {"MAILBOX", arm::c_mbType + 2, "a mailbox run-busy bit and type"},
};

}  // namespace

std::string descriptorLayoutShortfall(const std::string& kind, uint64_t driverVersion) {
    namespace drv = pwr::driver;
    for (const LayoutNeed& need : c_layoutNeeds) {
        // Exact match is needed because MAILBOX is also the tail of PCH-MAILBOX, and the two have
        // different field ends.
        if (kind != need.kind) continue;
        // A shortened descriptor keeps all but its last 8 bytes, which hold the value to write.
        if (need.fieldsEnd <= drv::ioDescriptorSize(driverVersion) - 8) return std::string();
        // Names the earliest sufficient version: the one at c_descriptor42At if its descriptor,
        // less the 8 value bytes, reaches the field's end, otherwise the one right after it. For
        // example, a field ending at byte 30 would need a descriptor of at least 38 bytes.
        const uint64_t needed = need.fieldsEnd <= drv::ioDescriptorSize(drv::c_descriptor42At) - 8
                                    ? drv::c_descriptor42At
                                    : drv::c_descriptor42At + 1;
        return "the loaded Halvorix driver " + pwr::driverVersionText(driverVersion) +
               " has no room for " + need.lastField + " in its I/O descriptors of " + kind +
               " operations; driver " + pwr::driverVersionText(needed) + " or later is required";
    }
    return std::string();
}

// Entry point for all kinds. An unknown type string gives -1 without a log message, and
// featureName matters only to AGGR-TELEM, which puts it in its message about a missing sample id.
int getHXDriverIODescriptor(const HWOperation& op, hx_driver_io_descriptor& d, const std::string& featureName) {
    // Clearing first keeps fields of an earlier operation out of this one when the caller reuses
    // the descriptor. The individual builders do not clear it, and several leave fields unset that
    // they do not need.
    d = hx_driver_io_descriptor{};
    const std::string& kind = op.getType();
    if (kind == "MSR") return as_i<MSROperation>(op, [&](auto& o) { return getMSRHXDriverIODescriptor(o, d); });
    if (kind == "IPC") return as_i<IPCOperation>(op, [&](auto& o) { return getIPCHXDriverIODescriptor(o, d); });
    if (kind == "PCI") return as_i<PCIOperation>(op, [&](auto& o) { return getPCIHXDriverIODescriptor(o, d); });
    if (kind == "MMIO") return as_i<MMIOOperation>(op, [&](auto& o) { return getMMIOHXDriverIODescriptor(o, d); });
    if (kind == "CONFIGDB") {
        return as_i<CONFIGDBOperation>(op, [&](auto& o) { return getCONFIGDBHXDriverIODescriptor(o, d); });
    }
    if (kind == "AGGR-TELEM") {
        return as_i<AggrTelemOperation>(op,
                                        [&](auto& o) { return getAggrTelemHXDriverIODescriptor(o, d, featureName); });
    }
    if (kind == "TELEM") return as_i<TelemOperation>(op, [&](auto& o) { return getTelemHXDriverIODescriptor(o, d); });
    if (kind == "TRACE-OPS") return as_i<TPOperation>(op, [&](auto& o) { return getTPHXDriverIODescriptor(o, d); });
    if (kind == "PCH-MAILBOX") {
        return as_i<PCHMailboxOperation>(op, [&](auto& o) { return getPCHMailboxHXDriverIODescriptor(o, d); });
    }
    if (kind == "MAILBOX") {
        return as_i<MailboxOperation>(op, [&](auto& o) { return getMailboxHXDriverIODescriptor(o, d); });
    }
    return -1;
}

int getMSRHXDriverIODescriptor(const MSROperation& op, hx_driver_io_descriptor& d) {
    const uint64_t address = op.getAddress();
    // Address 0 stands for a missing ADDRESS setting, so the register at 0 cannot be requested.
    if (address == 0) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING,
                   "WARNING: no \"ADDRESS\" specified -- cannot perform MSR operations without an address!\n");
        return -1;
    }
    if (!setCollector_i(op, "MSR", d)) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: invalid collector ID %u -- CANNOT create IO descriptor for MSR!\n",
                   unsigned{d.collection_type});
        return -1;
    }
    d.setField(arm::c_msrAddress, 8, address);
    d.write_value = 0;
    d.write_mask = 0;
    uint64_t mask = 0;
    // Three outcomes: a non-zero VALUE-MASK gives a masked write, VALUE alone gives a plain write,
    // and neither leaves the access type as it was. With VALUE-MASK 0xFF and VALUE 0x12 the driver
    // gets a masked write of 0x12 under 0xFF; with VALUE-MASK 0 the same VALUE becomes a plain
    // write with mask 0.
    if (op.get("VALUE-MASK", mask) && mask != 0) {
        d.access_type = hx_driver_io_descriptor::c_maskedWrite;
        op.get("VALUE", d.write_value);
        d.write_mask = mask;
    } else if (op.get("VALUE", d.write_value)) {
        d.access_type = hx_driver_io_descriptor::c_write;
    }
    return 0;
}

int getMMIOHXDriverIODescriptor(const MMIOOperation& op, hx_driver_io_descriptor& d) {
    uint64_t address = 0;
    op.get("ADDRESS", address);
    bool pciAddressed = false;
    // A single one of these keys switches to PCI addressing, and the ADDRESS setting is then
    // ignored. An operation with ADDRESS and only ADDR-OFFSET thus fails below for want of BUS,
    // DEVICE, FUNCTION and BAR-OFFSET.
    for (const char* key : {"BUS", "DEVICE", "FUNCTION", "BAR-OFFSET", "ADDR-MASK", "ADDR-OFFSET"}) {
        pciAddressed = pciAddressed || op.hasSetting(key);
    }
    if (pciAddressed) {
        uint32_t bus = 0, device = 0, function = 0, bar = 0;
        if (!getAll_i<uint32_t>(op, {{"BUS", &bus}, {"DEVICE", &device}, {"FUNCTION", &function}, {"BAR-OFFSET", &bar}})) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING,
                       "WARNING: pci key set for MMIO operation which requires a valid \"BUS\", \"DEVICE\", "
                       "\"FUNCTION\" and \"BAR-OFFSET\" value!\n");
            return -1;
        }
        uint64_t mask = 0, offset = 0;
        const bool hasMask = op.get("ADDR-MASK", mask);
        const bool hasOffset = op.get("ADDR-OFFSET", offset);
        // A missing mask or offset is only reported; the missing one counts as 0. Mask 0 makes
        // PCIBarRead return the low 32-bit register unmasked, and offset 0 addresses the base
        // itself.
        if (!hasMask || !hasOffset) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: MMIO mask = 0x%llx, offset = 0x%llx\n",
                       static_cast<unsigned long long>(mask), static_cast<unsigned long long>(offset));
        }
        const uint64_t base = PCIBarRead(bus, device, function, bar, mask);
        // This has to be tested before the offset is added, since the sum would no longer be
        // recognisable as a failure.
        if (base == c_allOnes) {
            return -1;
        }
        // For example, base 0xFE000000 and ADDR-OFFSET 0x5000 give 0xFE005000.
        address = base + offset;
    } else if (address == 0) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING,
                   "WARNING: CANNOT perform an MMIO read without a base address: either provide one or tell me how "
                   "to retrieve one!\n");
        return -1;
    }
    if (!setCollector_i(op, "MMIO", d)) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: invalid collector ID %u -- CANNOT create IO Descriptor for MMIO!\n",
                   unsigned{d.collection_type});
        return -1;
    }
    int gbeSetting = 0;
    // Only the value 1 turns the flag on; a missing GBE or any other number means off.
    const bool gbe = op.get("GBE", gbeSetting) && gbeSetting == 1;
    d.setField(arm::c_mmioGbe, 1, gbe ? 1 : 0);
    // Zeroes the three bytes behind the one-byte flag.
    d.setField(arm::c_mmioGbe + 1, 3, 0);
    d.setField(arm::c_mmioAddress, 8, address);
    // Comes last because it checks the counter size that setCollector_i stored above.
    return setDeviceAccess_i(op, "MMIO", gbe, d) ? 0 : -1;
}

int getIPCHXDriverIODescriptor(const IPCOperation& op, hx_driver_io_descriptor& d) {
    uint64_t address = 0;
    // Unlike for MSR and MMIO, a missing address does not end the set-up: the warning is logged
    // and the descriptor goes out with address 0.
    if (!op.get("ADDRESS", address) || address == 0) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: NO DATA ADDRESS specified for IPC operation!\n");
        address = 0;
    }
    const uint16_t command = op.getCommand();
    const uint16_t subCommand = op.getSubCommand();
    if (!setGeneric_i(op, "IPC", d)) {
        return -1;
    }
    d.setField(arm::c_ipcCommand, 2, command);
    d.setField(arm::c_ipcSubCommand, 2, subCommand);
    d.setField(arm::c_ipcAddress, 8, address);
    return 0;
}

int getPCIHXDriverIODescriptor(const PCIOperation& op, hx_driver_io_descriptor& d) {
    uint32_t bus = 0, device = 0, function = 0, offset = 0;
    if (!getAll_i<uint32_t>(op, {{"BUS", &bus}, {"DEVICE", &device}, {"FUNCTION", &function}, {"OFFSET", &offset}})) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: \"PCI\" operation reqiures B/D/F/O to be set!\n");
        return -1;
    }
    if (!setGeneric_i(op, "PCI", d)) {
        return -1;
    }
    d.setField(arm::c_pciBus, 4, bus);
    d.setField(arm::c_pciDevice, 4, device);
    d.setField(arm::c_pciFunction, 4, function);
    d.setField(arm::c_pciOffset, 4, offset);
    // Passing false for gbe makes every PCI operation with a VALUE a write.
    return setDeviceAccess_i(op, "PCI", false, d) ? 0 : -1;
}

int getCONFIGDBHXDriverIODescriptor(const CONFIGDBOperation& op, hx_driver_io_descriptor& d) {
    uint32_t address = 0;
    // Either ADDRESS or the pair PORT and OFFSET names the register; giving both is refused rather
    // than letting one win. Presence decides, so an ADDRESS of 0 is accepted.
    if (op.get("ADDRESS", address)) {
        if (op.hasSetting("PORT") || op.hasSetting("OFFSET")) {
            PW_LOGS(pwr::PW_LOG_ERROR) << "specified an ADDRESS AND a PORT/OFFSET for " << op.getName() << "?!"
                                       << std::endl;
            return -1;
        }
    } else {
        uint32_t port = 0, offset = 0;
        if (!op.get("PORT", port)) {
            PW_LOGS(pwr::PW_LOG_ERROR) << "a valid PORT MUST be specified for " << op.getName()
                                       << " because NO ADDRESS was specified!" << std::endl;
            return -1;
        }
        if (!op.get("OFFSET", offset)) {
            PW_LOGS(pwr::PW_LOG_ERROR) << "a valid OFFSET MUST be specified for " << op.getName()
                                       << " because NO ADDRESS was specified!" << std::endl;
            return -1;
        }
        // Folds port and offset into the single address the driver takes, so both ways of naming a
        // register end in the same field.
        address = static_cast<uint32_t>(pwr::getPCIAddress(port, offset));
    }
    if (!setGeneric_i(op, "CONFIGDB", d)) {
        return -1;
    }
    d.setField(arm::c_configdbAddress, 4, address);
    return 0;
}

int getAggrTelemHXDriverIODescriptor(const AggrTelemOperation& op, hx_driver_io_descriptor& d,
                                     const std::string& featureName) {
    uint32_t guid = 0;
    uint16_t endpoint = 0, sample = 0;
    if (!getAll_i<uint32_t>(op, {{"GUID", &guid}}) || !getAll_i<uint16_t>(op, {{"ENDPOINT-ID", &endpoint}})) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING,
                   "WARNING: Either \"GUID\" or \"ENDPOINT-ID\" was not specified in AggrTelem operation: %s\n",
                   op.getName().c_str());
        return -1;
    }
    // SAMPLE-ID is checked apart from GUID and ENDPOINT-ID because its absence gets a message
    // naming the feature that will not be collected.
    if (!op.get("SAMPLE-ID", sample)) {
        PW_LOG(pwr::PW_LOG_FATAL,
               "WARNING: Feature '%s' will not be collected since the required information is not available!\n",
               featureName.c_str());
        return -1;
    }
    d.setField(arm::c_pmtGuid, 4, guid);
    d.setField(arm::c_pmtEndpoint, 2, endpoint);
    if (!setCollector_i(op, "PMT", d)) {
        PW_LOG(pwr::PW_LOG_ERROR, "ERROR: The PMT driver is not present on the system\n");
        return -1;
    }
    d.setField(arm::c_pmtSampleId, 4, sample);
    return 0;
}

int getTelemHXDriverIODescriptor(const TelemOperation& op, hx_driver_io_descriptor& d) {
    // The telemetry collector's id goes to the driver as it is, 0xFFFF included.
    setCollector_i(op, "TELEM", d);
    if (!op.hasSetting("ID")) {
        PW_LOG(pwr::PW_LOG_ERROR, "       ID fetch ERROR\n");
        return -1;
    }
    const std::string text = op.getSetting("ID");
    char* end = nullptr;
    unsigned long id = 0;
    // The ID setting is a number, optionally followed by an operator and a second number.
    // parseUint leaves `end` at the first character it did not take, which points into `text`, so
    // that string must outlive the parsing.
    if (parseUint(text.c_str(), &end, id) != 0) {
        return -1;
    }
    // X with scale 0 is what the driver gets when no scaling was given. The ID "5*4" gives id 5,
    // operator * and scale 4, while "5" gives id 5, operator X and scale 0.
    char scaleOperator = 'X';
    unsigned long scale = 0;
    if (*end != '\0') {
        // strchr also finds the terminating zero of its string, so the check for the end of the
        // text has to come before this one.
        if (std::strchr("%*+/", *end) == nullptr) {
            PW_LOGS(pwr::PW_LOG_ERROR) << "found invalid scaling operator '" << *end << "'" << "in ID: " << id
                                       << std::endl;
            return -1;
        }
        scaleOperator = *end;
        if (parseUint(end + 1, &end, scale) != 0) {
            return -1;
        }
        // A scale of 0 is not an error: operator and scale are still passed on as parsed.
        if (scale == 0) {
            PW_LOG(pwr::PW_LOG_WARNING, "Telem ID scaling value warning: Ignoring scaling value of 0 for ID: %lu\n", id);
        }
    }
    const std::string unit = op.getSetting("UNIT");
    // UNIT has no default: anything but these two exact spellings, a missing setting included,
    // fails. The descriptor stores PMC as 1 and PUNIT as 0.
    if (unit != "PMC" && unit != "PUNIT") {
        PW_LOG(pwr::PW_LOG_ERROR, "UNIT not set/invalid for telemetry metric; ID = %lu\n", id);
        return -1;
    }
    d.setField(arm::c_telemId, 2, id);
    d.setField(arm::c_telemUnit, 1, unit == "PMC" ? 1 : 0);
    d.setField(arm::c_telemOperator, 1, static_cast<unsigned char>(scaleOperator));
    d.setField(arm::c_telemScale, 2, scale);
    return 0;
}

int getTPHXDriverIODescriptor(const TPOperation& op, hx_driver_io_descriptor& d) {
    std::string collector;
    // The collector's name comes from the operation itself here instead of being fixed by the
    // kind. Beyond size and collector id the descriptor gets no further fields.
    if (!op.getCollectorIDForName(collector)) {
        return -1;
    }
    return setGeneric_i(op, collector.c_str(), d) ? 0 : -1;
}

int getPCHMailboxHXDriverIODescriptor(const PCHMailboxOperation& op, hx_driver_io_descriptor& d) {
    uint32_t bus = 0, device = 0, function = 0, bar = 0, mask = 0, mtpmc = 0, msgFull = 0, mfpmc = 0, mailbox = 0;
    if (!getAll_i<uint32_t>(op, {{"BUS", &bus},
                                 {"DEVICE", &device},
                                 {"FUNCTION", &function},
                                 {"BAR-OFFSET", &bar},
                                 {"ADDR-MASK", &mask},
                                 {"MTPMC-ADDR-OFFSET", &mtpmc},
                                 {"MSG-FULL-STS-ADDR-OFFSET", &msgFull},
                                 {"MFPMC-ADDR-OFFSET", &mfpmc},
                                 {"ADDRESS", &mailbox}})) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING,
                   "WARNING: \"PCH Mailbox\" operation reqiures the followings to be set: B/D/F and BAR-OFFSET, "
                   "ADDR-MASK, MTPMC-ADDR-OFFSET, MSG-FULL-STS-ADDR-OFFSET, MFPMC-ADDR-OFFSET, and ADDRESS\n");
        return -1;
    }
    uint32_t base = 0;
    // Reads just the one 32-bit register, without the upper half that PCIBarRead can add.
    if (!readConfigRegister_i(bus, device, function, bar, base)) {
        return -1;
    }
    // Mask 0 means no masking; applying it would wipe out the base.
    if (mask != 0) {
        base &= mask;
    }
    if (!setCollector_i(op, "PCH-MAILBOX", d)) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: invalid collector ID %u -- CANNOT create IO Descriptor for PCH!\n",
                   unsigned{d.collection_type});
        return -1;
    }
    // Widening the base before adding keeps the carry: 0xFFFFF000 + 0x2000 gives 0x100001000,
    // where 32-bit arithmetic would wrap to 0x1000. The three register addresses are relative to
    // the base, while the mailbox address below is stored as configured.
    d.setField(arm::c_pchMtpmc, 8, uint64_t{base} + mtpmc);
    d.setField(arm::c_pchMsgFullStatus, 8, uint64_t{base} + msgFull);
    d.setField(arm::c_pchMfpmc, 8, uint64_t{base} + mfpmc);
    d.setField(arm::c_pchMailbox, 4, mailbox);
    return 0;
}

// Failures return 1 here, not -1 as in the other builders, so callers must test for non-zero and
// not for a negative result.
int getMailboxHXDriverIODescriptor(const MailboxOperation& op, hx_driver_io_descriptor& d) {
    static const char* const c_missing =
        "WARNING: \"Mailbox\" operation reqiures the followings to be set:                  B/D/F, BAR-OFFSET, "
        "ADDR-MASK or MSR-TYPE in addition to INTERFACE-OFFSET,                  DATA-OFFSET, COMMAND, COMMAND-MASK, "
        "and RUN-BUSY-BIT.\n";
    uint64_t interface = 0, data = 0, command = 0, commandMask = 0;
    uint32_t runBusy = 0;
    if (!getAll_i<uint64_t>(op, {{"INTERFACE-OFFSET", &interface},
                                 {"DATA-OFFSET", &data},
                                 {"COMMAND", &command},
                                 {"COMMAND-MASK", &commandMask}}) ||
        !getAll_i<uint32_t>(op, {{"RUN-BUSY-BIT", &runBusy}})) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "%s", c_missing);
        return 1;
    }
    if (!setCollector_i(op, "MAILBOX", d)) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING,
                   "WARNING: invalid collector ID %u -- CANNOT create IO Descriptor for Mailbox!\n",
                   unsigned{d.collection_type});
        return 1;
    }
    d.setField(arm::c_mbCommand, 8, command);
    d.setField(arm::c_mbCommandMask, 8, commandMask);
    d.setField(arm::c_mbRunBusy, 2, runBusy & 0xFFFF);
    // Without a VALUE the access type is left alone.
    if (op.get("VALUE", d.write_value)) {
        d.access_type = hx_driver_io_descriptor::c_write;
    }
    uint32_t msrType = 0;
    // A non-zero MSR-TYPE means that the interface and data settings are complete addresses
    // already. Otherwise they are offsets from a PCI base address, and the B/D/F, BAR-OFFSET and
    // ADDR-MASK settings become mandatory.
    if (op.get("MSR-TYPE", msrType) && msrType != 0) {
        d.setField(arm::c_mbType, 2, 1);
    } else {
        uint32_t bus = 0, device = 0, function = 0, bar = 0;
        uint64_t mask = 0;
        if (!getAll_i<uint32_t>(op, {{"BUS", &bus}, {"DEVICE", &device}, {"FUNCTION", &function}, {"BAR-OFFSET", &bar}}) ||
            !op.get("ADDR-MASK", mask)) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "%s", c_missing);
            return 1;
        }
        const uint64_t base = PCIBarRead(bus, device, function, bar, mask);
        if (base == c_allOnes) {
            return 1;
        }
        // PCIBarRead has applied the mask already, so doing it again changes nothing; a mask of 0
        // is replaced by all ones to keep the base.
        const uint64_t masked = base & (mask != 0 ? mask : c_allOnes);
        d.setField(arm::c_mbType, 2, 0);
        interface += masked;
        data += masked;
    }
    // Stored only now because the PCI branch still moves both values. With base 0xFE000000,
    // offsets 0x10 and 0x14 become 0xFE000010 and 0xFE000014.
    d.setField(arm::c_mbInterface, 8, interface);
    d.setField(arm::c_mbData, 8, data);
    return 0;
}

// Returns the masked base address held in the register at `offset`, or all ones when a read fails.
// A mask of 0 returns the register as read, with any flag bits in its low end.
uint64_t PCIBarRead(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, uint64_t mask) {
    uint32_t low = 0;
    if (!readConfigRegister_i(bus, device, function, offset, low)) {
        return c_allOnes;
    }
    uint64_t base = low;
    const bool graphicsBar = offset == 0x10 && bus == 0 && device == 2 && function == 0;
    // The mask's width decides whether the register pair is read: only a mask with bits above 31
    // asks for the upper half. For device 0:2.0 at offset 0x10 the register's own type bits are
    // consulted too, where 2 marks a 64-bit BAR, so a 32-bit one there does not pick up its
    // neighbour as an upper half.
    const bool single = (mask >> 32) == 0 || (graphicsBar && ((low >> 1) & 0x3) != 2);
    if (!single) {
        uint32_t high = 0;
        if (!readConfigRegister_i(bus, device, function, offset + 4, high)) {
            return c_allOnes;
        }
        // For example, low 0xFED10004, high 1 and mask 0x7FFFFF0000 combine to 0x1FED10004, and
        // the mask below reduces that to 0x1FED10000.
        base |= uint64_t{high} << 32;
    }
    return mask != 0 ? base & mask : base;
}
