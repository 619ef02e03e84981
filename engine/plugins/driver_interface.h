// How plug-ins other than the kernel-driver collector reach the engine's
// kernel driver: ioctls, the driver's version and its clock source.
#pragma once

#include <cstdint>
#include <string>

class DriverInterface {
public:
    virtual ~DriverInterface() = default;
    virtual int doIOCTL(int request, const void* in, unsigned long inLength, void* out, unsigned long outLength) = 0;
    // Major number in bits 32-47, minor in bits 16-31, patch in bits 0-15.
    virtual uint64_t getDriverVersion() = 0;
    virtual bool getClockSourceUUID(std::string& uuid) = 0;
};
