/*
 * Reads and writes model-specific registers of one CPU through the msr device files, using the
 * register address as the file offset. Descriptors come from a cache shared by all MSRResource
 * objects, so initialize() borrows one for its CPU and finalize() only gives up its share. Reads
 * and writes use the descriptor stored by initialize(), which therefore has to come first.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/log.h"
#include "operations/hw_operation.h"
#include "userhw/hw_resources.h"
#include "utils/path_root.h"

namespace hxuser {

namespace {

constexpr const char* c_tag = "hxusercollector";

}  // namespace

MSRResource::MSRResource(const HWOperation& operation, int cpu)
    : HWResource(operation.getSize()), m_address(operation.getAddress()), m_cpu(cpu) {}

// Tries the per-CPU directory path, then the flat one: for cpu 3, /dev/cpu/3/msr and then
// /dev/msr3. A negative result means that no descriptor was opened.
int MSRResource::openConnection(int cpu) {
    if (cpu < 0) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: invalid cpu %d -- CANNOT open connection to msr driver!\n", cpu);
        return -22;
    }
    const std::string first = pwr::sysPath("/dev/cpu/" + std::to_string(cpu) + "/msr");
    int descriptor = open(first.c_str(), O_RDWR | O_CLOEXEC);
    if (descriptor >= 0) {
        return descriptor;
    }
    PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: couldn't open file %s (%s), trying alternate path!\n",
               first.c_str(), std::strerror(errno));
    const std::string second = pwr::sysPath("/dev/msr" + std::to_string(cpu));
    descriptor = open(second.c_str(), O_RDWR | O_CLOEXEC);
    if (descriptor >= 0) {
        return descriptor;
    }
    PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: couldn't open file %s (%s); MSR reads NOT possible!\n",
               second.c_str(), std::strerror(errno));
    return -2;
}

FDCache& MSRResource::cache() {
    // Built on the first call and kept for the rest of the program, with openConnection as its
    // opener.
    static FDCache s_cache(&MSRResource::openConnection);
    return s_cache;
}

int MSRResource::initialize() {
    m_shared = cache().get(m_cpu);
    if (!m_shared) {
        return 1;
    }
    m_descriptor = m_shared->get();
    return 0;
}

void MSRResource::finalize() {
    // The descriptor is not closed here, since other resources may share it; only this object's
    // reference is dropped.
    m_shared.reset();
    m_descriptor = -1;
}

int MSRResource::read(char* destination) const {
    errno = 0;
    // The positional call leaves the file position alone, which matters because the descriptor may
    // be shared.
    const ssize_t n = pread(m_descriptor, destination, m_size, static_cast<off_t>(m_address));
    return transferResult(n, m_size);
}

int MSRResource::write() const {
    // Without this limit pwrite() would read past the end of m_value.
    if (m_size > sizeof(m_value)) {
        return -EINVAL;
    }
    errno = 0;
    const ssize_t n = pwrite(m_descriptor, &m_value, m_size, static_cast<off_t>(m_address));
    return transferResult(n, m_size);
}

}  // namespace hxuser
