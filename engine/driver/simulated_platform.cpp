/*
 * Describes in words which parts of the machine are simulated, judged only by HX_SIM_DRIVER and
 * HX_SIM_PROFILE. Both variables are read again at each call, so the texts follow the current
 * environment. The two predicates give four combinations, and advice is produced for just one of
 * them: driver simulated, processor real.
 */
#include "driver/simulated_platform.h"

#include <cstdlib>

namespace pwr {

namespace {

// The same choices the driver transport and the CPUID source make.
bool simulatedDriver() {
    const char* driver = std::getenv("HX_SIM_DRIVER");
    // Just the exact text "1" counts; "0" or an empty value means the real driver.
    return driver != nullptr && std::string(driver) == "1";
}

bool simulatedProcessor() {
    const char* profile = std::getenv("HX_SIM_PROFILE");
    return profile != nullptr && profile[0] != '\0';
}

}  // namespace

std::string simulatedPlatformText() {
    const char* profile = std::getenv("HX_SIM_PROFILE");
    // Tested first, because the two branches below each assume that the other half is real.
    if (simulatedDriver() && simulatedProcessor()) {
        return std::string("kernel driver and processor from the platform profile ") + profile;
    }
    if (simulatedDriver()) {
        return "kernel driver with its built-in defaults (HX_SIM_PROFILE is not set); the processor is this machine's";
    }
    if (simulatedProcessor()) {
        return std::string("processor from the platform profile ") + profile + "; the kernel driver is this machine's";
    }
    return std::string();
}

std::string unidentifiedPlatformAdvice() {
    if (!simulatedDriver() || simulatedProcessor()) {
        return std::string();
    }
    return "the simulated kernel driver (HX_SIM_DRIVER=1) runs without a platform profile, so the processor is this "
           "machine's, which the configuration files do not describe. Set HX_SIM_PROFILE to a simulated machine's "
           "profile and HX_SYSROOT to its system tree: reference/reference.json and reference/sysroot (or "
           "dual-socket/dual-socket.json and dual-socket/sysroot) in the staged tree.";
}

}  // namespace pwr
