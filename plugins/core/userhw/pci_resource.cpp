/*
 * Reads and writes PCI configuration space through the sysfs config file of one device. Registers
 * are reached either directly at an offset, or indirectly by first writing an address to one
 * register and then using a second one for the data. The constructors choose the mode: a nonzero
 * m_addressOffset selects the indirect one. initialize() opens the file that the transfers use,
 * and setValueToWrite() has to precede write() because it also fixes the offset written to.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <stdexcept>

#include "base/log.h"
#include "data/conversions.h"
#include "operations/core_operations.h"
#include "operations/device_operations.h"
#include "userhw/hw_resources.h"
#include "utils/path_root.h"
#include "utils/processor.h"

namespace hxuser {

namespace {

constexpr const char* c_tag = "hxusercollector";

// The numeric value of a setting; 0 (after the parser's warning) when it is absent.
uint32_t numberSetting(const HWOperation& operation, const char* key) {
    return pwr::extractNumber<uint32_t>(operation.getSetting(key), false);
}

// Logs the text and throws, so the checks in the constructor below need no return after calling
// it.
[[noreturn]] void refuse(const std::string& text) {
    PW_LOGS(pwr::PW_LOG_ERROR) << text << std::endl;
    throw std::invalid_argument(text);
}

}  // namespace

PCIResource::PCIResource(const PCIOperation& operation)
    : HWResource(operation.getSize()),
      m_bus(static_cast<uint16_t>(numberSetting(operation, "BUS"))),
      m_device(static_cast<uint16_t>(numberSetting(operation, "DEVICE"))),
      m_function(static_cast<uint16_t>(numberSetting(operation, "FUNCTION"))),
      m_offset(static_cast<uint16_t>(numberSetting(operation, "OFFSET"))) {
    uint32_t mask = 0xFFFFFFFF;
    operation.get("VALUE-MASK", mask);
    m_writeMask = mask;
}

// Sets up indirect access. The target comes either from ADDRESS alone or from PORT and OFFSET
// together; mixing the two forms, or leaving out half of the pair, throws.
PCIResource::PCIResource(const CONFIGDBOperation& operation)
    : HWResource(operation.getSize()),
      m_offset(c_configDBDataOffset),
      m_addressOffset(c_configDBAddressOffset) {
    const bool hasAddress = operation.hasSetting("ADDRESS");
    const bool hasPort = operation.hasSetting("PORT");
    const bool hasOffset = operation.hasSetting("OFFSET");
    if (hasAddress && (hasPort || hasOffset)) {
        refuse("ERROR: specified an ADDRESS AND a PORT/OFFSET for " + operation.getName() + "?!");
    }
    if (hasAddress) {
        operation.get("ADDRESS", m_configDBAddress);
        return;
    }
    if (!hasPort) {
        refuse("ERROR: a valid PORT MUST be specified for " + operation.getName() + " because NO ADDRESS was specified!");
    }
    if (!hasOffset) {
        refuse("ERROR: a valid OFFSET MUST be specified for " + operation.getName() +
               " because NO ADDRESS was specified!");
    }
    uint32_t port = 0;
    uint32_t offset = 0;
    operation.get("PORT", port);
    operation.get("OFFSET", offset);
    // Packs port and offset into the single address value that selectConfigAddress_i() later
    // writes.
    m_configDBAddress = static_cast<uint32_t>(pwr::getPCIAddress(port, offset));
}

// Plain 4-byte access at a known location, as MMIOResource uses to read a base address register.
PCIResource::PCIResource(uint16_t bus, uint16_t device, uint16_t function, uint16_t offset)
    : HWResource(4), m_bus(bus), m_device(device), m_function(function), m_offset(offset) {}

std::string PCIResource::path() const {
    char text[64];
    // Bus and device are printed in hexadecimal and the domain is fixed at 0. Bus 0, device 31,
    // function 3 gives /sys/bus/pci/devices/0000:00:1f.3/config.
    std::snprintf(text, sizeof(text), "/sys/bus/pci/devices/%04x:%02x:%02x.%x/config", 0u, m_bus, m_device,
                  m_function);
    return pwr::sysPath(text);
}

int PCIResource::openConnection_i() {
    const std::string file = path();
    const int descriptor = open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (descriptor < 0) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: couldn't open file %s (%s); PCI reads NOT possible!\n",
                   file.c_str(), std::strerror(errno));
        return -2;
    }
    return descriptor;
}

int PCIResource::initialize() {
    // Closes a descriptor left from an earlier call, which would otherwise leak when overwritten.
    finalize();
    m_descriptor = openConnection_i();
    return m_descriptor < 0 ? 1 : 0;
}

void PCIResource::finalize() {
    if (m_descriptor >= 0) {
        close(m_descriptor);
    }
    // The reset to -1 makes a second call do nothing, instead of closing a number the system may
    // have reused.
    m_descriptor = -1;
}

// Points the data register at the wanted address. It does nothing in direct mode, and a successful
// transfer is reduced to 0 so that callers need only test for a negative result.
int PCIResource::selectConfigAddress_i() const {
    if (m_addressOffset == 0) {
        return 0;
    }
    errno = 0;
    const ssize_t n = pwrite(m_descriptor, &m_configDBAddress, sizeof(m_configDBAddress), m_addressOffset);
    const int result = transferResult(n, sizeof(m_configDBAddress));
    return result < 0 ? result : 0;
}

int PCIResource::read(char* destination) const {
    // The selection must come before the data read, because the data register shows whatever
    // address was written last.
    if (const int result = selectConfigAddress_i(); result < 0) {
        return result;
    }
    if (m_size != 4 && m_size != 8) {
        PW_LOG(pwr::PW_LOG_FATAL, "ERROR: Invalid PCI read size = %lu, expected 4 or 8\n",
               static_cast<unsigned long>(m_size));
        return -1;
    }
    // A short transfer does not set errno, so clearing it keeps an old error from being taken for
    // this one.
    errno = 0;
    const ssize_t n = pread(m_descriptor, destination, m_size, m_offset);
    return transferResult(n, m_size);
}

void PCIResource::setValueToWrite(uint64_t value) {
    HWResource::setValueToWrite(value);
    // write() uses this stored offset, not m_offset, both for reading the old value and for
    // writing the new one.
    m_writeOffset = m_offset;
}

int PCIResource::write() const {
    if (m_write == 0) {
        return -1;
    }
    if (m_size != 4) {
        PW_LOG(pwr::PW_LOG_FATAL, "ERROR: Invalid PCI write size = %lu, expected 4\n", static_cast<unsigned long>(m_size));
        return -1;
    }
    // One selection serves both the read of the old value and the write below.
    if (const int result = selectConfigAddress_i(); result < 0) {
        return result;
    }
    uint32_t value = static_cast<uint32_t>(m_value);
    if (m_writeMask != 0xFFFFFFFF) {
        uint32_t old = 0;
        errno = 0;
        const int result = transferResult(pread(m_descriptor, &old, sizeof(old), m_writeOffset), sizeof(old));
        if (result < 0) {
            return result;
        }
        // Only masked bits change: with old = 0xF0F0F0F0, value = 0x12 and mask = 0xFF, 0xF0F0F012
        // is written. If the old value cannot be read, the function has already returned without
        // writing data.
        value = ((value ^ old) & m_writeMask) ^ old;
    }
    errno = 0;
    return transferResult(pwrite(m_descriptor, &value, sizeof(value), m_writeOffset), sizeof(value));
}

}  // namespace hxuser
