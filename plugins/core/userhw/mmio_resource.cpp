/*
 * Gives access to one device register through a shared mapping of /dev/mem. The constructor
 * settles the physical address, either straight from the operation or by reading a PCI base
 * address register through a temporary PCIResource. initialize() then opens the file and maps the
 * pages around that address, after which read() and write() go through the m_register pointer
 * instead of file calls. Both return -EBADF while no mapping exists, so initialize() has to
 * succeed first, and finalize() undoes it.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/log.h"
#include "operations/device_operations.h"
#include "userhw/hw_resources.h"
#include "utils/path_root.h"

namespace hxuser {

namespace {

constexpr const char* c_tag = "hxusercollector";
constexpr const char* c_memPath = "/dev/mem";

}  // namespace

MMIOResource::MMIOResource(const MMIOOperation& operation)
    : HWResource(operation.getSize()), m_address(operation.getAddress()) {
    // Address 0 means that none was given, so it is derived from PCI settings. All four location
    // settings are mandatory here, and a missing one aborts construction with an exception.
    if (m_address == 0) {
        uint32_t bus = 0;
        uint32_t device = 0;
        uint32_t function = 0;
        uint32_t barOffset = 0;
        if (!operation.get("BUS", bus) || !operation.get("DEVICE", device) || !operation.get("FUNCTION", function) ||
            !operation.get("BAR-OFFSET", barOffset)) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING,
                       "WARNING: pci key set for MMIO operation which requires a valid \"BUS\", \"DEVICE\", "
                       "\"FUNCTION\" and \"BAR-OFFSET\" value!\n");
            throw std::invalid_argument("MMIO operation without an address");
        }
        uint64_t mask = 0;
        uint64_t offset = 0;
        const bool hasMask = operation.get("ADDR-MASK", mask);
        const bool hasOffset = operation.get("ADDR-OFFSET", offset);
        // Missing mask or offset only produces a warning; construction goes on with the variables,
        // which start at 0.
        if (!hasMask || !hasOffset) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: MMIO mask = 0x%llx, offset = 0x%llx\n",
                       static_cast<unsigned long long>(mask), static_cast<unsigned long long>(offset));
        }
        PCIResource bar(static_cast<uint16_t>(bus), static_cast<uint16_t>(device), static_cast<uint16_t>(function),
                        static_cast<uint16_t>(barOffset));
        uint32_t low = 0;
        // This PCIResource constructor fixes the size at 4 bytes, so any result other than 4 is a
        // failed or short read and low cannot be used.
        if (bar.initialize() != 0 || bar.read(reinterpret_cast<char*>(&low)) != 4) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING,
                       "WARNING: Couldn't read MMIO BAR address from B/D/F/O = 0x%x/0x%x/0x%x/0x%x!\n", bus, device,
                       function, barOffset);
            throw std::runtime_error("MMIO BAR unreadable");
        }
        // The mask strips the flag bits from the low end of the register before the offset is
        // added. With low = 0xFED10001, mask = 0xFFFF8000 and offset = 0x5918, the result is
        // 0xFED10000 + 0x5918 = 0xFED15918.
        m_address = (low & mask) + offset;
    }
    // All ones means every bit may be replaced, which lets write() skip reading the old value.
    uint32_t writeMask = 0xFFFFFFFF;
    operation.get("VALUE-MASK", writeMask);
    m_writeMask = writeMask;
}

int MMIOResource::openConnection_i() {
    const std::string path = pwr::sysPath(c_memPath);
    const int descriptor = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (descriptor < 0) {
        // Logging can change errno, so it is saved and restored for initialize(), which prints it
        // again.
        const int errnum = errno;
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: couldn't open file %s (%s); MMIO reads NOT possible!\n",
                   c_memPath, std::strerror(errnum));
        errno = errnum;
        return -2;
    }
    return descriptor;
}

int MMIOResource::initialize() {
    // Must run before m_mappingLength is recomputed below, because munmap() needs the length of
    // the old mapping. It also keeps a repeated call from leaking the earlier descriptor.
    finalize();
    const long pageSize = sysconf(_SC_PAGESIZE);
    m_descriptor = openConnection_i();
    if (m_descriptor < 0) {
        // Said once by the opening and once more for the mapping that cannot be made.
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: couldn't open file %s (%s); MMIO reads NOT possible!\n",
                   c_memPath, std::strerror(errno));
        return 1;
    }
    // mmap() accepts only page-aligned file offsets, so the mapping starts at the page boundary
    // and grows by the distance skipped. With 4096-byte pages, address 0xFED15910 and size 4,
    // inPage is 0x910, base is 0xFED15000 and the length is 0x914.
    const uint64_t inPage = m_address % static_cast<uint64_t>(pageSize);
    const uint64_t base = m_address - inPage;
    m_mappingLength = m_size + inPage;
    // A regular file stands in for physical memory on machines without the
    // device: mapping past its end would fault on the first access.
    struct stat info {};
    // The address is compared first so that the unsigned subtraction cannot wrap. In a 4096-byte
    // file, address 4092 leaves 4 bytes: size 4 passes and size 8 is refused.
    if (fstat(m_descriptor, &info) == 0 && S_ISREG(info.st_mode) &&
        (m_address > static_cast<uint64_t>(info.st_size) ||
         m_size > static_cast<uint64_t>(info.st_size) - m_address)) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING,
                   "WARNING: mmap error while trying to map address %llu: beyond the end of %s\n",
                   static_cast<unsigned long long>(m_address), c_memPath);
        finalize();
        return 1;
    }
    void* mapping = mmap(nullptr, m_mappingLength, PROT_READ | PROT_WRITE, MAP_SHARED, m_descriptor,
                         static_cast<off_t>(base));
    if (mapping == MAP_FAILED) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: mmap error while trying to map address %llu: %s\n",
                   static_cast<unsigned long long>(m_address), std::strerror(errno));
        finalize();
        return 1;
    }
    m_mapping = mapping;
    // m_mapping keeps the page-aligned start that munmap() needs, while m_register points at the
    // register itself inside the mapping.
    m_register = static_cast<volatile uint8_t*>(mapping) + inPage;
    return 0;
}

void MMIOResource::finalize() {
    if (m_mapping != nullptr) {
        munmap(m_mapping, m_mappingLength);
        m_mapping = nullptr;
        m_register = nullptr;
    }
    if (m_descriptor >= 0) {
        close(m_descriptor);
    }
    m_descriptor = -1;
}

// Probes by performing the whole open and map sequence, then undoing it. A mapping this object
// already held is gone afterwards, so initialize() is needed again before reading.
bool MMIOResource::canCollect() {
    if (initialize() != 0) {
        return false;
    }
    finalize();
    return true;
}

int MMIOResource::read(char* destination) const {
    if (m_size != 4 && m_size != 8) {
        PW_LOG(pwr::PW_LOG_FATAL, "ERROR: Invalid MMIO read size = %lu, expected 4 or 8\n",
               static_cast<unsigned long>(m_size));
        return -1;
    }
    if (m_register == nullptr) {
        return -EBADF;
    }
    if (m_size == 4) {
        // One volatile load of the full width makes the compiler really access the device and not
        // reuse an earlier value. The copy then goes through memcpy because destination is a char
        // buffer that may not be aligned.
        const uint32_t value = *reinterpret_cast<volatile const uint32_t*>(m_register);
        std::memcpy(destination, &value, sizeof(value));
    } else {
        const uint64_t value = *reinterpret_cast<volatile const uint64_t*>(m_register);
        std::memcpy(destination, &value, sizeof(value));
    }
    return static_cast<int>(m_size);
}

// Writes exactly 4 bytes, taken from the low 32 bits of m_value, and returns 4 on success.
int MMIOResource::write() const {
    if (m_size != 4) {
        PW_LOG(pwr::PW_LOG_FATAL, "ERROR: Invalid MMIO write size = %lu, expected 4\n",
               static_cast<unsigned long>(m_size));
        return -1;
    }
    if (m_register == nullptr) {
        return -EBADF;
    }
    volatile uint32_t* target = reinterpret_cast<volatile uint32_t*>(m_register);
    uint32_t value = static_cast<uint32_t>(m_value);
    if (m_writeMask != 0xFFFFFFFF) {
        const uint32_t old = *target;
        // Takes the masked bits from value and the others from old. With old = 0x12345678, value =
        // 0xAABBCCDD and mask = 0x0000FF00, the register receives 0x1234CC78.
        value = ((value ^ old) & m_writeMask) ^ old;
    }
    *target = value;
    return 4;
}

}  // namespace hxuser
