#include "driver/driver_transport.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/log.h"
#include "simdriver/simulated_driver.h"
#include "utils/path_root.h"

namespace pwr {

namespace {

class SystemTransport : public DriverTransport {
public:
    int open(const char* path, int flags) override { return ::open(path, flags | O_CLOEXEC); }
    int ioctl(int fd, unsigned long request, void* argument) override {
        // The request travels as the int the kernel decodes.
        return ::ioctl(fd, static_cast<int>(request), argument);
    }
    ssize_t read(int fd, void* buffer, size_t length) override {
        ssize_t n;
        do {
            n = ::read(fd, buffer, length);
        } while (n < 0 && errno == EINTR);
        return n;
    }
    int close(int fd) override { return ::close(fd); }
    int access(const char* path, int mode) override { return ::access(path, mode); }
};

struct Selection {
    std::mutex mutex;
    std::shared_ptr<DriverTransport> installed;
    std::shared_ptr<DriverTransport> simulated;
};

Selection& selection() {
    static Selection s;
    return s;
}

}  // namespace

std::string driverDevicePath() { return sysPath(c_driverDevice); }

std::shared_ptr<DriverTransport> systemDriverTransport() {
    static const std::shared_ptr<DriverTransport> transport = std::make_shared<SystemTransport>();
    return transport;
}

std::shared_ptr<DriverTransport> driverTransport() {
    Selection& s = selection();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.installed) {
        return s.installed;
    }
    const char* sim = std::getenv("HX_SIM_DRIVER");
    if (sim == nullptr || std::string(sim) != "1") {
        return systemDriverTransport();
    }
    if (!s.simulated) {
        const char* profile = std::getenv("HX_SIM_PROFILE");
        std::string error;
        s.simulated = hxsim::SimulatedDriver::fromProfileFile(profile != nullptr ? profile : "", error);
        if (!s.simulated) {
            PW_LOG(PW_LOG_ERROR, "ERROR: cannot start the simulated driver: %s\n", error.c_str());
            return systemDriverTransport();
        }
    }
    return s.simulated;
}

void installDriverTransport(std::shared_ptr<DriverTransport> transport) {
    Selection& s = selection();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.installed = std::move(transport);
}

}  // namespace pwr
