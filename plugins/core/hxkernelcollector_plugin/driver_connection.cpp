/*
 * Keeps one connection to the kernel driver per process and opens it on first use. Connecting
 * reads the driver version, then the name-to-ID tables, then the telemetry aggregators, and each
 * of these requests goes through do_ioctl. The descriptor m_fd is the shared state that decides
 * whether a call must connect first: a negative value means closed. readData is the exception, as
 * it does not connect by itself. A separate helper parses small unsigned numbers from text.
 */
#include "hxkernelcollector_plugin/driver_connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "base/log.h"
#include "collector_interface/process_owned.h"
#include "driver/byte_order.h"
#include "environment/plugin_environment.h"
#include "utils/file_utils.h"

namespace {

constexpr const char* c_tag = "kernel-collector";
// Returned by getID for an unknown name, an unsupported kind or a failed connection, so callers
// must compare against it before using an ID.
constexpr uint16_t c_noId = 0xFFFF;

std::string errorText(int errnum) {
    char text[256] = {};
    pwr::pw_strerror(errnum, text, sizeof(text));
    return text;
}

// Made with the library, not at its first use: a collection's stop talks to the
// driver through it, also the stop that ends a collection at the process's exit,
// which runs only after the statics made since that collection's start are gone.
// A forked child's copy of the connection is its parent's, which may be
// collecting through it: the child's exit leaves it alone (closing the
// simulated driver's would wait for a lock a thread of the parent held;
// collector_interface/process_owned.h).
process_end::ProcessOwned<DriverConnection> s_driverConnection;

}  // namespace

DriverConnection::~DriverConnection() { finalize(); }

DriverConnection& driverConnection() { return s_driverConnection.get(); }

int DriverConnection::doDriverInit_i(bool verbose) {
    m_version = 0;
    // Names from an earlier connection must not survive a reconnect, since the lookup in getID
    // would still find them.
    for (NameMap& map : m_maps) {
        map.clear();
    }
    m_transport = pwr::driverTransport();
    // m_fd has to be set before the first request below: do_ioctl connects when it is negative and
    // would otherwise call back into this method.
    m_fd = m_transport->open(pwr::driverDevicePath().c_str(), O_RDWR);
    if (m_fd < 0) {
        // Saved at once because the logging that follows may change errno.
        const int errnum = errno;
        if (verbose) {
            PW_LOGS(pwr::PW_LOG_WARNING) << "open error in doDriverInit_i" << ": errnum=" << errnum << ": "
                                    << errorText(errnum) << std::endl;
        }
        return -1;
    }
    uint8_t version[8] = {};
    if (do_ioctl(static_cast<int>(pwr::driver::c_reqVersion), nullptr, 0, version, sizeof(version)) != 0) {
        if (verbose) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING,
                       "WARNING: couldn't retrieve driver version when initializing connection to driver\n");
        }
        // A driver that answers no version (one that denies access) leaves no
        // open device behind: the next use connects again.
        finalize();
        return -1;
    }
    m_version = pwr::le::getU64(version);
    const struct {
        pwr::hx_name_id_type kind;
        const char* failure;
        const char* name;
    } tables[] = {{pwr::HX_NAME_ID_TRACEPOINT, "WARNING: couldn't retrieve list of tracepoints\n", "TRACEPOINT"},
                  {pwr::HX_NAME_ID_NOTIFIER, "WARNING: couldn't retrieve list of notifiers\n", "NOTIFIER"},
                  {pwr::HX_NAME_ID_COLLECTOR, "WARNING: couldn't retrieve list of collectors\n", "COLLECTOR"}};
    for (const auto& table : tables) {
        if (retrieve_name_id_mapping_i(table.kind) != 0) {
            if (verbose) PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "%s", table.failure);
            return -1;
        }
        dumpKernelNameMap_i(table.name, m_maps[table.kind]);
    }
    // The result is ignored on purpose of control flow: a failure to load aggregators is logged
    // but does not fail the connection. It runs after m_version is set, which it compares.
    loadAggrTelemInfo();
    return 0;
}

// Yields 0 when the device cannot be opened or does not answer the version request, because
// connecting resets m_version first.
uint64_t DriverConnection::getDriverVersion() {
    if (m_fd < 0 && doDriverInit_i(false) != 0) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING,
                   "WARNING: couldn't initialize driver connection -- CANNOT retrieve a driver version!\n");
    }
    return m_version;
}

// Returns 0 on success, the positive errno of a failed request, or -1 when there is no connection
// or errno was left at 0. Callers should therefore test for non-zero, not for negative.
int DriverConnection::do_ioctl(int request, void const* in, unsigned long inLength, void* out,
                               unsigned long outLength, int*) {
    if (m_fd < 0 && doDriverInit_i(true) != 0) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: couldn't initialize driver connection -- CANNOT send IOCTL!\n");
        return -1;
    }
    uint8_t block[pwr::driver::c_ioctlArgSize];
    pwr::DriverIoctlArg::make(in, inLength, out, outLength).encode(block);
    if (m_transport->ioctl(m_fd, static_cast<unsigned long>(request), block) == 0) {
        return 0;
    }
    const int errnum = errno;
    PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: IOCTL error: %s\n", errorText(errnum).c_str());
    if (errnum == EACCES) {
        PW_LOG(pwr::PW_LOG_ERROR,
               "ERROR: Attempt to access counter with invalid address or size denied! Check system logs.\n");
    }
    return errnum != 0 ? errnum : -1;
}

uint16_t DriverConnection::getID(const std::string& name, pwr::hx_name_id_type kind) {
    if (m_fd < 0 && doDriverInit_i(false) != 0) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING,
                   "WARNING: couldn't initialize connection to driver -- CANNOT retrieve a name<->ID mapping!\n");
        return c_noId;
    }
    // The kind indexes m_maps directly, so it is checked before the lookup.
    if (kind < 0 || kind > pwr::HX_NAME_ID_COLLECTOR) return c_noId;
    auto it = m_maps[kind].find(name);
    return it == m_maps[kind].end() ? c_noId : static_cast<uint16_t>(it->second);
}

// Follows the read convention of -1 plus errno. A closed connection gives EBADF instead of being
// reopened, and m_transport is still null before the first connect.
ssize_t DriverConnection::readData(void* buffer, unsigned long length) {
    if (m_fd < 0 || !m_transport) {
        errno = EBADF;
        return -1;
    }
    return m_transport->read(m_fd, buffer, length);
}

void DriverConnection::finalize() {
    if (m_fd >= 0) {
        m_transport->close(m_fd);
        // Marks the connection closed, so a second call does nothing and the next request connects
        // again. The version and name maps stay until then.
        m_fd = -1;
    }
}

bool DriverConnection::translateDriverInterfaceBuffer(std::vector<char>& buffer) {
    return pwr::driver::translateDriverInterfaceBuffer(buffer, getDriverVersion());
}

int DriverConnection::retrieve_name_id_mapping_i(pwr::hx_name_id_type kind) {
    std::vector<uint8_t> reply(pwr::driver::c_nameIdReplySize, 0);
    if (kind < 0 || kind > pwr::HX_NAME_ID_COLLECTOR) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: CANNOT retrieve name <-> ID mapping for unsupported type %d!\n",
                   static_cast<int>(kind));
        return -1;
    }
    // The request number is the base plus the kind, which is why the kind is checked first.
    if (do_ioctl(static_cast<int>(pwr::driver::c_reqNameIds + kind), nullptr, 0, reply.data(), reply.size()) != 0) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: couldn't retrieve available mappings for type %d!\n",
                   static_cast<int>(kind));
        return -1;
    }
    pwr::NameIdReplyReader reader(reply.data(), reply.size());
    pwr::NameIdRecord record;
    while (reader.next(record)) {
        if (record.kind != kind) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: incompatible name id type %d received, MUST be %d!\n",
                       static_cast<int>(record.kind), static_cast<int>(kind));
            return -1;
        }
        // A name that occurs twice keeps the ID of its last record.
        m_maps[kind][record.name] = record.id;
    }
    // The loop also ends when the reader stops at bad data, so a clean end must be told apart
    // here. Names stored before that point remain in the map.
    if (reader.malformed()) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: malformed name <-> ID mapping of type %d received!\n",
                   static_cast<int>(kind));
        return -1;
    }
    return 0;
}

void DriverConnection::dumpKernelNameMap_i(const std::string& kindName, const NameMap& map) const {
    pwr::Logger* sink = g_pluginEnvironment != nullptr ? g_pluginEnvironment->nullLogger : nullptr;
    if (sink == nullptr) return;
    for (const auto& entry : map) {
        *sink << "Map type = " << kindName << ", Name = " << entry.first << ", ID = " << entry.second << "\n";
    }
}

int DriverConnection::loadAggrTelemInfo() {
    if (getDriverVersion() >= pwr::driver::c_aggregatorListFrom) {
        std::vector<uint8_t> reply(pwr::driver::c_aggregatorReplySize, 0);
        if (do_ioctl(static_cast<int>(pwr::driver::c_reqAggregators), nullptr, 0, reply.data(), reply.size()) != 0) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: Couldn't retrieve PMT aggregator info from driver\n");
            return -1;
        }
        // The stored reply is replaced only after a successful request.
        m_telemetryDiscovery.swap(reply);
    }
    if (m_telemetryDiscovery.empty()) return 0;
    const uint32_t count = pwr::le::getU32(m_telemetryDiscovery.data());
    // Checked before any record is decoded, as the count comes from the driver and controls how
    // far the loop reads.
    if (count > pwr::driver::c_maxAggregators) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: invalid PMT aggregator count %u from driver\n", count);
        return -1;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Records follow the 4-byte count back to back: record 0 starts at offset 4, record 1 at 4
        // plus one record size.
        const _hx_aggregator_info info = pwr::decodeAggregatorRecord(m_telemetryDiscovery.data() + 4 +
                                                                     i * pwr::driver::c_aggregatorRecordSize);
        // A zero guid skips just this aggregator; the remaining ones are still added.
        if (info.guid == 0) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: Aggregate telemetry bar discovery failed.\n");
            continue;
        }
        if (g_pluginEnvironment != nullptr) g_pluginEnvironment->addLoadedPMT(info);
    }
    return 0;
}

// Swapping with an empty temporary gives the memory back, whereas clear() would keep the capacity.
void DriverConnection::releaseAggrTelemInfo() { std::vector<uint8_t>().swap(m_telemetryDiscovery); }

int parseUint(const char* text, char** end, unsigned long& value) {
    // strtoul sets errno only on failure, so an old value would look like an error.
    errno = 0;
    char* stop = nullptr;
    // Base 0 lets the prefix choose: "0x10" gives 16, "010" gives 8 and "10" gives 10.
    value = std::strtoul(text, &stop, 0);
    if (errno != 0 || stop == text) {
        PW_LOGS(pwr::PW_LOG_ERROR) << "ERROR: could not parse value '" << text << "' (expected an integer)" << std::endl;
        return -1;
    }
    // Also catches "-1", which strtoul wraps to the largest unsigned long.
    if (value > 65535) {
        PW_LOGS(pwr::PW_LOG_ERROR) << "Telem value error: value " << value << " is not between 0 and " << 65535
                              << std::endl;
        return -1;
    }
    while (std::isspace(static_cast<unsigned char>(*stop))) ++stop;
    // Points past trailing blanks: for "12 ,7" the value is 12 and end is at the comma. It is left
    // untouched on failure, while value may already be overwritten.
    if (end != nullptr) *end = stop;
    return 0;
}
