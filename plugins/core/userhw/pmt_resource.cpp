/*
 * Finds the telemetry endpoints that sysfs lists and reads 8-byte samples from them. Discovery
 * records the GUID, size and PCI location of each usable endpoint in the plugin environment. A
 * resource looks its endpoint's size up in that environment when it is built, so discovery has to
 * come first for the range check in the read to know the real size. Resources take their
 * descriptor from one shared cache when initialised, read at a fixed offset, and give up their
 * hold when finalised.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

#include "base/log.h"
#include "data/conversions.h"
#include "environment/plugin_environment.h"
#include "pmt/aggr_telem_operation.h"
#include "userhw/hw_resources.h"
#include "utils/input_file.h"
#include "utils/path_root.h"
#include "utils/pmt_helpers.h"

namespace hxuser {

namespace {

constexpr const char* c_tag = "hxusercollector";
// Serves both as the only operation size the constructor accepts and as the distance between
// samples, so sample 3 starts at byte 24.
constexpr uint64_t c_sampleWidth = 8;
// Discovery tries the numbers 0 to 255 at most, and normally stops sooner, at the first gap.
constexpr int c_maxEndpoints = 256;

std::string endpointFile(int endpoint, const char* name) {
    return pwr::sysPath("/sys/class/vexiq_pmt/telem" + std::to_string(endpoint) + "/" + name);
}

// Up to 18 bytes of a small attribute file; false when it cannot be opened (a FIFO
// or folder in its place is refused, never waited on).
bool readAttribute(const std::string& path, std::string& text) {
    const int descriptor = pwr::openInputFile(path);
    if (descriptor < 0) {
        return false;
    }
    char buffer[18];
    const ssize_t n = pread(descriptor, buffer, sizeof(buffer), 0);
    close(descriptor);
    // A failed read and an empty file both give an empty text with a true result. Discovery relies
    // on this to tell an unreadable endpoint, which it skips, from a missing one, which ends the
    // scan.
    text.assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) {
        text.pop_back();
    }
    return true;
}

// bus | (device & 0x1F) << 8 | function << 13 from the device's uevent; 0 when absent.
uint16_t pciLocation(const std::string& deviceDirectory) {
    std::string text;
    pwr::readInputFile(pwr::sysPath(deviceDirectory + "/uevent"), text);
    std::istringstream uevent(text);
    std::string line;
    while (std::getline(uevent, line)) {
        unsigned domain = 0;
        unsigned bus = 0;
        unsigned device = 0;
        unsigned function = 0;
        // All four numbers must convert, or the line is passed over. "PCI_SLOT_NAME=0000:00:0a.1"
        // gives 0 + (10 << 8) + (1 << 13) = 0x2A00. The domain is parsed but left out of the
        // result, so devices that differ only in domain get the same value.
        if (std::sscanf(line.c_str(), "PCI_SLOT_NAME=%x:%x:%x.%x", &domain, &bus, &device, &function) == 4) {
            return static_cast<uint16_t>((bus & 0xFF) + ((device & 0x1F) << 8) + ((function & 0x7) << 13));
        }
    }
    return 0;
}

}  // namespace

// Checks the operation completely and throws std::invalid_argument when something is missing or
// unsuitable. No descriptor is taken until initialize(), so a throw here leaves nothing to
// release.
PMTResource::PMTResource(const AggrTelemOperation& operation, const std::string& feature)
    : HWResource(operation.getSize()) {
    if (!operation.get("GUID", m_guid) || !operation.get("ENDPOINT-ID", m_endpoint)) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING,
                   "WARNING: Either \"GUID\" or \"ENDPOINT-ID\" was not specified in AggrTelem operation: %s\n",
                   operation.getName().c_str());
        throw std::invalid_argument("telemetry operation without endpoint");
    }
    if (!operation.get("SAMPLE-ID", m_sample)) {
        PW_LOG(pwr::PW_LOG_FATAL,
               "WARNING: Feature '%s' will not be collected since the required information is not available!\n",
               feature.c_str());
        throw std::invalid_argument("telemetry operation without sample");
    }
    // read() transfers 8 bytes whatever m_size says, so any other size would disagree with the
    // space a caller sets aside for this resource.
    if (m_size != c_sampleWidth) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: telemetry operation %s has size %llu; samples are %llu bytes\n",
                   operation.getName().c_str(), static_cast<unsigned long long>(m_size),
                   static_cast<unsigned long long>(c_sampleWidth));
        throw std::invalid_argument("telemetry operation of a wrong size");
    }
    if (g_pluginEnvironment != nullptr) {
        const auto it = g_pluginEnvironment->pmtEndpointInfo.find(m_endpoint);
        if (it != g_pluginEnvironment->pmtEndpointInfo.end()) {
            m_endpointSize = it->second.size;
        }
    }
}

int PMTResource::openConnection(int endpoint) {
    const std::string path = endpointFile(endpoint, "telem");
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: couldn't open file %s (%s), PMT reads NOT possible!\n",
                   path.c_str(), std::strerror(errno));
        // The cause is only in the log line above; the caller just sees a negative number.
        return -2;
    }
    return descriptor;
}

FDCache& PMTResource::cache() {
    // Built on first use and shared by all PMT resources, so those on the same endpoint go through
    // the same cache entry.
    static FDCache s_cache(&PMTResource::openConnection);
    return s_cache;
}

int PMTResource::initialize() {
    m_shared = cache().get(m_endpoint);
    if (!m_shared) {
        return 1;
    }
    // A plain copy for read(); m_shared is kept beside it so that the descriptor stays held until
    // finalize().
    m_descriptor = m_shared->get();
    return 0;
}

void PMTResource::finalize() {
    m_shared.reset();
    // With -1, a read after finalize() fails with EBADF rather than reaching whatever file has
    // since been given the old number.
    m_descriptor = -1;
}

int PMTResource::read(char* destination) const {
    const uint32_t offset = static_cast<uint32_t>(m_sample) * static_cast<uint32_t>(c_sampleWidth);
    // A sample starting beyond the endpoint is refused; an endpoint the
    // environment does not know has size 0, so only its sample 0 is read.
    if (offset > m_endpointSize) {
        return -ERANGE;
    }
    // A short pread does not set errno, so it is cleared first to keep an older error from being
    // taken for this one.
    errno = 0;
    // pread takes its own offset and leaves the file position alone, which is what lets several
    // resources share a descriptor.
    const ssize_t n = pread(m_descriptor, destination, c_sampleWidth, static_cast<off_t>(offset));
    return transferResult(n, c_sampleWidth);
}

void PMTResource::discoverPMTEndpoints() {
    for (int n = 0; n < c_maxEndpoints; ++n) {
        std::string text;
        const std::string guidPath = endpointFile(n, "guid");
        if (!readAttribute(guidPath, text)) {
            // Only number 0 may be missing. With telem1, telem2 and telem5 present, 1 and 2 are
            // found, and the missing 3 ends the scan before 5.
            if (n == 0) {
                continue;
            }
            return;
        }
        if (text.empty()) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: couldn't read GUID in %s, PMT endpoint unusable\n",
                       guidPath.c_str());
            continue;
        }
        const uint32_t guid = pwr::extractNumber<uint32_t>(text, false);
        const std::string sizePath = endpointFile(n, "size");
        if (!readAttribute(sizePath, text)) {
            return;
        }
        if (text.empty()) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: couldn't read size in %s, PMT endpoint unusable\n",
                       sizePath.c_str());
            continue;
        }
        const uint32_t size = pwr::extractNumber<uint32_t>(text, false);
        if (guid == 0 || size == 0) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: Invalid PMT endpoint.\n");
            continue;
        }
        // An endpoint without a source directory has no PCI location to report, so it is left out
        // without a warning.
        const std::string directory = pwr::pmtGetSourcePath(n);
        if (directory.empty()) {
            continue;
        }
        _hx_aggregator_info info{};
        info.guid = guid;
        info.size = size;
        info.endpointId = static_cast<uint16_t>(n);
        info.pciLocation = pciLocation(directory);
        if (g_pluginEnvironment != nullptr) {
            g_pluginEnvironment->addLoadedPMT(info);
        }
    }
}

}  // namespace hxuser
