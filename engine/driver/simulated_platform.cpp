#include "driver/simulated_platform.h"

#include <cstdlib>

namespace pwr {

// The same choices the driver transport and the CPUID source make.
std::string simulatedPlatformText() {
    const char* driver = std::getenv("HX_SIM_DRIVER");
    const char* profile = std::getenv("HX_SIM_PROFILE");
    const bool simulatedDriver = driver != nullptr && std::string(driver) == "1";
    const bool simulatedProcessor = profile != nullptr && profile[0] != '\0';
    if (simulatedDriver && simulatedProcessor) {
        return std::string("kernel driver and processor from the platform profile ") + profile;
    }
    if (simulatedDriver) {
        return "kernel driver with its built-in defaults (HX_SIM_PROFILE is not set); the processor is this machine's";
    }
    if (simulatedProcessor) {
        return std::string("processor from the platform profile ") + profile + "; the kernel driver is this machine's";
    }
    return std::string();
}

}  // namespace pwr
