// Says when a run measures the simulated machine instead of this one: the
// simulated kernel driver (HX_SIM_DRIVER=1) and the simulated processor
// (HX_SIM_PROFILE) stand in for the hardware, from a platform profile or, for
// the driver without one, from its built-in defaults.
#pragma once

#include <string>

namespace pwr {

// The platform specifier under which a run records what was simulated; the
// report header shows it.
constexpr const char* c_simulatedPlatformSpecifier = "Simulated platform";

// Empty on the real machine; otherwise what is simulated and from what, for
// example "kernel driver and processor from the platform profile /p/reference.json".
std::string simulatedPlatformText();

// Why the platform cannot be identified and what to set, when the simulated driver
// runs without a profile: the processor is then this machine's, which the shipped
// configuration files do not describe. Empty in every other case.
std::string unidentifiedPlatformAdvice();

}  // namespace pwr
