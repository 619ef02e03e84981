// What a user is told when the engine cannot reach the kernel driver: the device
// path it looked for, why that path cannot be used, and what to do about it.
#pragma once

#include <string>

namespace pwr {

class DriverTransport;

// One line (no newline) for a driver that did not answer; `error` is the errno of
// the failed request, used when the device itself is present and accessible.
std::string describeDriverFailure(DriverTransport& transport, int error);

// The simulated driver answers "no such device" only when its platform profile
// cannot be used; the transport has said why in a FATAL line.
std::string describeUnusableSimulation();

}  // namespace pwr
