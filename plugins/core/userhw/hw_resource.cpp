/*
 * Picks the resource class for a configured operation and holds the helpers that the resource
 * classes share. getSourceForOp checks for privilege first, then tests the operation's run-time
 * type and constructs the matching resource. Cached descriptors are handed out as shared pointers,
 * so a device stays open while the cache or a resource refers to it.
 */
#include "userhw/hw_resource.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <ostream>

#include "base/log.h"
#include "operations/core_operations.h"
#include "operations/device_operations.h"
#include "pmt/aggr_telem_operation.h"
#include "userhw/hw_resources.h"

namespace hxuser {

namespace {

bool effectiveUserIsRoot() { return geteuid() == 0; }

PrivilegeCheck g_privilegeCheck = &effectiveUserIsRoot;

}  // namespace

bool isPrivileged() { return g_privilegeCheck(); }

PrivilegeCheck setPrivilegeCheck(PrivilegeCheck check) {
    const PrivilegeCheck previous = g_privilegeCheck;
    g_privilegeCheck = check != nullptr ? check : &effectiveUserIsRoot;
    return previous;
}

FD::~FD() {
    if (m_descriptor >= 0) {
        close(m_descriptor);
    }
}

// The lock is held while the device is opened, so two threads asking for the same key cannot both
// open it. A failed open is not stored, and the next call tries again.
std::shared_ptr<FD> FDCache::get(int key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_entries.find(key);
    if (found != m_entries.end()) {
        return found->second;
    }
    const int descriptor = m_opener(key);
    if (descriptor < 0) {
        return nullptr;
    }
    return m_entries.emplace(key, std::make_shared<FD>(descriptor)).first->second;
}

// Drops only the cache's own references; a descriptor that a resource still shares closes when its
// last holder lets go.
void FDCache::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
}

// Reads errno, so call it straight after the transfer. For 8 wanted bytes, 8 gives 8, 4 gives
// -EIO, and -1 with errno EACCES gives -EACCES.
int transferResult(long transferred, uint64_t wanted) {
    if (transferred >= 0 && static_cast<uint64_t>(transferred) == wanted) {
        return static_cast<int>(wanted);
    }
    if (transferred < 0 && errno != 0) {
        return -errno;
    }
    return -EIO;
}

int HWResource::write() const { return -ENOSYS; }

void HWResource::setValueToWrite(uint64_t value) {
    // A separate flag marks the write, so that 0 is a valid value to write.
    m_write = 1;
    m_value = value;
}

bool HWResource::canCollect() {
    const int descriptor = openConnection_i();
    if (descriptor < 0) {
        return false;
    }
    close(descriptor);
    return true;
}

std::unique_ptr<HWResource> HWResource::getSourceForOp(const pwr::Operation* operation, int cpu,
                                                       const std::string& feature) {
    if (operation == nullptr) {
        return nullptr;
    }
    if (!isPrivileged()) {
        PW_LOGS(pwr::PW_LOG_WARNING) << "Accessing hardware resources requires root privileges; please retry as root!"
                                     << std::endl;
        return nullptr;
    }
    try {
        if (const auto* msr = dynamic_cast<const MSROperation*>(operation)) {
            return std::make_unique<MSRResource>(*msr, cpu);
        }
        if (const auto* pci = dynamic_cast<const PCIOperation*>(operation)) {
            return std::make_unique<PCIResource>(*pci);
        }
        // Shares PCIResource with the case above but selects the constructor that sets up the
        // configuration window.
        if (const auto* configDB = dynamic_cast<const CONFIGDBOperation*>(operation)) {
            return std::make_unique<PCIResource>(*configDB);
        }
        if (const auto* mmio = dynamic_cast<const MMIOOperation*>(operation)) {
            return std::make_unique<MMIOResource>(*mmio);
        }
        if (const auto* telemetry = dynamic_cast<const AggrTelemOperation*>(operation)) {
            return std::make_unique<PMTResource>(*telemetry, feature);
        }
    } catch (const std::exception&) {
        PW_LOGS(pwr::PW_LOG_WARNING) << "Couldn't initialize HWResource!" << std::endl;
    }
    // Reached after a caught exception, and without any warning for an operation of none of these
    // kinds.
    return nullptr;
}

}  // namespace hxuser
