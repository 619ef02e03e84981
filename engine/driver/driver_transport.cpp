#include "driver/driver_transport.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/log.h"
#include "collector_interface/process_owned.h"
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

// What stands in for the simulated driver when its profile cannot be used: the
// user asked for a simulated machine, so the real device is never opened in its
// place; every call fails as a missing device would, after the reason was given.
class UnusableTransport : public DriverTransport {
public:
    int open(const char*, int) override { return fail(); }
    int ioctl(int, unsigned long, void*) override { return fail(); }
    ssize_t read(int, void*, size_t) override { return fail(); }
    int close(int) override { return fail(); }
    int access(const char*, int) override { return fail(); }

private:
    static int fail() {
        errno = ENODEV;
        return -1;
    }
};

struct Selection {
    std::mutex mutex;
    std::shared_ptr<DriverTransport> installed;
    std::string profilePath;
    std::shared_ptr<DriverTransport> simulated;
};

// A forked child's copy of the simulated driver is its parent's: the parent's
// collection may be running on it, its pacer thread (not in the child) waiting
// on it, and destroying it would wait for that thread for ever. A child's exit
// leaves the selection as it is (collector_interface/process_owned.h).
Selection& selection() {
    static process_end::ProcessOwned<Selection> s_selection;
    return s_selection.get();
}

}  // namespace

std::string driverDevicePath() { return sysPath(c_driverDevice); }

std::shared_ptr<DriverTransport> systemDriverTransport() {
    // Every collection thread's copy counts in it.
    static const process_end::ProcessOwned<std::shared_ptr<DriverTransport>> s_transport(
        std::make_shared<SystemTransport>());
    return s_transport.get();
}

namespace {

bool simulationAsked() {
    const char* sim = std::getenv("HX_SIM_DRIVER");
    return sim != nullptr && std::string(sim) == "1";
}

}  // namespace

bool simulatedDriverSelected() {
    Selection& s = selection();
    std::lock_guard<std::mutex> lock(s.mutex);
    return !s.installed && simulationAsked();
}

std::shared_ptr<DriverTransport> driverTransport() {
    Selection& s = selection();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.installed) {
        return s.installed;
    }
    if (!simulationAsked()) {
        return systemDriverTransport();
    }
    const char* profile = std::getenv("HX_SIM_PROFILE");
    const std::string path = profile != nullptr ? profile : "";
    if (!s.simulated || s.profilePath != path) {
        s.profilePath = path;
        std::string error;
        s.simulated = hxsim::SimulatedDriver::fromProfileFile(path, error);
        if (!s.simulated) {
            PW_LOG(PW_LOG_FATAL,
                   "FATAL: the simulated driver (HX_SIM_DRIVER=1) cannot use the platform profile %s: %s; the real "
                   "driver is not used in its place\n",
                   path.c_str(), error.c_str());
            s.simulated = std::make_shared<UnusableTransport>();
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
