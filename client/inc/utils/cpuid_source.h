// Where CPUID answers come from: the instruction of the machine (default), or
// a per-CPU table of a simulated platform, chosen by HX_SIM_PROFILE (a profile
// JSON with a "cpuid" section) or installed by a test.
#pragma once

#include <cstdint>
#include <memory>

namespace pwr {

struct CpuidRegisters {
    uint32_t eax = 0;
    uint32_t ebx = 0;
    uint32_t ecx = 0;
    uint32_t edx = 0;
};

class CpuidSource {
public:
    static constexpr int c_currentCpu = -1;

    virtual ~CpuidSource() = default;
    // CPUID (leaf, subleaf) as logical CPU `cpu` answers it (c_currentCpu: the
    // calling thread's CPU); false when that CPU cannot be asked.
    virtual bool query(int cpu, uint32_t leaf, uint32_t subleaf, CpuidRegisters& out) const = 0;
    // Number of logical CPUs.
    virtual int cpuCount() const = 0;
    // The time-stamp counter of a simulated processor; false where the machine's own counter is read.
    virtual bool readTimeStampCounter(uint64_t& ticks) const {
        (void)ticks;
        return false;
    }
};

// The active source: an installed one, else the profile table of HX_SIM_PROFILE
// when that is set and readable, else the instruction.
std::shared_ptr<const CpuidSource> cpuidSource();

// Installs a source for the whole process; null returns to the default choice.
void installCpuidSource(std::shared_ptr<const CpuidSource> source);

// The real instruction; a given CPU is asked by pinning the calling thread to it for the query.
std::shared_ptr<const CpuidSource> instructionCpuidSource();

}  // namespace pwr
