// The one way the engine and its plug-ins reach the kernel driver's character
// device: open, ioctl, read, close and access. The real system calls are the
// default; HX_SIM_DRIVER=1 selects the in-process simulated driver described by
// the HX_SIM_PROFILE profile, and tests may install a transport of their own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace pwr {

constexpr const char* c_driverDevice = "/dev/apwr_driver_char_dev";

class DriverTransport {
public:
    virtual ~DriverTransport() = default;
    // Each returns what the system call would, with errno set on failure.
    virtual int open(const char* path, int flags) = 0;
    virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
    virtual ssize_t read(int fd, void* buffer, size_t length) = 0;
    virtual int close(int fd) = 0;
    virtual int access(const char* path, int mode) = 0;
};

// The device path below the path root.
std::string driverDevicePath();

// The active transport: an installed one, else the simulated driver when
// HX_SIM_DRIVER is "1", else the system calls.
std::shared_ptr<DriverTransport> driverTransport();

// Whether the active transport is the simulated driver (none installed, HX_SIM_DRIVER "1").
bool simulatedDriverSelected();

// Installs a transport for the whole process; null returns to the default choice.
void installDriverTransport(std::shared_ptr<DriverTransport> transport);

std::shared_ptr<DriverTransport> systemDriverTransport();

}  // namespace pwr
