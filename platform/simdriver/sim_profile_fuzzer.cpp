// Fuzz target of the simulated-platform profile: any text as a profile, read
// by the CPUID stand-in (its "cpuid" section) and by the simulated driver
// (its "driver" section), then a version query and a register read.
#include <cstdint>
#include <string>

#include "cpuid/cpuid_table.h"
#include "simdriver/simulated_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    if (const auto table = hxsim::CpuidTable::fromProfileText(text, error)) {
        pwr::CpuidRegisters registers{};
        table->query(0, 1, 0, registers);
        table->query(table->cpuCount() - 1, 0xb, 1, registers);
    }
    if (const auto driver = hxsim::SimulatedDriver::fromProfileText(text, error)) {
        driver->registerValue("MSR:0:0x611");
    }
    return 0;
}
