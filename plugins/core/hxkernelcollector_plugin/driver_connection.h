// The core library's one connection to the engine's kernel driver: opens the
// device through the driver transport, reads the driver's version and its
// name-to-id tables, loads the telemetry endpoints it discovered into the plug-in
// environment, passes every ioctl and rewrites configuration buffers for older drivers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver_protocol.h"
#include "driver/driver_transport.h"

class DriverConnection {
public:
    using NameMap = std::map<std::string, int>;

    DriverConnection() = default;
    ~DriverConnection();
    DriverConnection(const DriverConnection&) = delete;
    DriverConnection& operator=(const DriverConnection&) = delete;

    // Opens the device and loads the driver's tables; 0 or -1.
    int doDriverInit_i(bool verbose);
    bool isDriverInitialized_i() const { return m_fd >= 0; }
    // The driver's version (0 when it cannot be reached); opens the connection quietly first.
    uint64_t getDriverVersion();
    // 0, the errno value of a failed ioctl, or -1 when the connection cannot be opened.
    int do_ioctl(int request, void const* in, unsigned long inLength, void* out, unsigned long outLength,
                 int* unused = nullptr);
    // The driver's id of `name` in one table; 0xFFFF when unknown or unreachable.
    uint16_t getID(const std::string& name, pwr::hx_name_id_type kind);
    ssize_t readData(void* buffer, unsigned long length);
    void finalize();
    // Rewrites a buffer of the current layout for the connected driver; true when it holds a header.
    bool translateDriverInterfaceBuffer(std::vector<char>& buffer);
    int loadAggrTelemInfo();
    // Frees the last aggregator reply: a later driver that lists no endpoints
    // (one older than 2.13.0) then has none to load.
    void releaseAggrTelemInfo();
    int retrieve_name_id_mapping_i(pwr::hx_name_id_type kind);
    void dumpKernelNameMap_i(const std::string& kindName, const NameMap& map) const;

    const NameMap& nameMap(pwr::hx_name_id_type kind) const { return m_maps[kind]; }

private:
    int m_fd = -1;
    uint64_t m_version = 0;
    NameMap m_maps[3];
    std::shared_ptr<pwr::DriverTransport> m_transport;
    std::vector<uint8_t> m_telemetryDiscovery;
};

// The process-wide connection of the core library.
DriverConnection& driverConnection();

// strtoul with base 0 into 0..65535, skipping blanks behind the number; 0 or -1.
int parseUint(const char* text, char** end, unsigned long& value);
