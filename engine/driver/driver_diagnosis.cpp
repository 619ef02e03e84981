/*
 * Turns a failed contact with the driver into one sentence for the user. An access check on the
 * device path separates a missing device, a refused one and one that is present but silent, and
 * each case ends in its own advice. A selected simulation that reports no such device leaves early
 * with a text of its own.
 */
#include "driver/driver_diagnosis.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "driver/driver_transport.h"

namespace pwr {

namespace {

constexpr const char* c_simulatedAdvice =
    "or run on the simulated platform (HX_SIM_DRIVER=1 with HX_SIM_PROFILE, see the README)";

}  // namespace

std::string describeUnusableSimulation() {
    const char* profile = std::getenv("HX_SIM_PROFILE");
    // An unset variable adds nothing, since a std::string must not be built from a null pointer.
    return std::string("cannot open the simulated Halvorix driver (HX_SIM_DRIVER=1): the platform profile ") +
           (profile != nullptr ? profile : "") +
           " cannot be used (the FATAL line above says why). Correct the profile, or name a simulated machine's "
           "profile of the staged tree (reference/reference.json or dual-socket/dual-socket.json).";
}

std::string describeDriverFailure(DriverTransport& transport, int error) {
    const std::string path = driverDevicePath();
    // Cleared so that an older errno is not taken for the reason of this check.
    errno = 0;
    const int accessible = transport.access(path.c_str(), R_OK | W_OK);
    // With access granted, the request's errno counts: 0 and ENOTTY give ENOTTY. Otherwise the
    // check's own errno does, and EIO replaces a zero.
    const int why = accessible == 0 ? (error != 0 ? error : EIO) : (errno != 0 ? errno : EIO);
    // Loading or simulating a driver is no advice to a user already simulating one.
    if (accessible != 0 && why == ENODEV && simulatedDriverSelected()) {
        return describeUnusableSimulation();
    }
    std::string text = "The kernel driver device " + path;
    if (accessible == 0) {
        text += " is present but does not answer (" + std::string(std::strerror(why)) +
                "): check that the loaded driver matches this engine, ";
    } else if (why == ENOENT) {
        text += " does not exist (" + std::string(std::strerror(why)) + "): load the driver, ";
    } else if (why == EACCES || why == EPERM) {
        text += " cannot be opened (" + std::string(std::strerror(why)) +
                "): give this user read and write access to it, or run as root, ";
    } else {
        text += " cannot be opened (" + std::string(std::strerror(why)) + "): load the driver, ";
    }
    return text + c_simulatedAdvice + ".";
}

}  // namespace pwr
