// Simulated CPUID: a per-CPU table of (leaf, sub-leaf) answers, read from the
// "cpuid" section of a simulated-platform profile or filled by a test.
//   "cpuid": { "cpus": 4, "tsc_hz": 2400000000,
//              "leaves": [ { "cpu": "*", "leaf": "0x1", "subleaf": 0,
//                            "eax": "0xa06a4", "ebx": 0, "ecx": 0, "edx": 0 } ] }
// "cpu" is a CPU number or "*" (every CPU); numbers may be JSON numbers or
// decimal/"0x" texts; omitted registers and sub-leaf are 0. Leaves not listed answer zeros.
// The table also keeps the simulated time-stamp counter: it runs at "tsc_hz", or
// without one at the base frequency of leaf 0x16, from the monotonic clock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "utils/cpuid_source.h"

namespace hxsim {

class CpuidTable : public pwr::CpuidSource {
public:
    static constexpr int c_everyCpu = -1;

    explicit CpuidTable(int cpuCount);

    void set(int cpu, uint32_t leaf, uint32_t subleaf, const pwr::CpuidRegisters& regs);

    // c_currentCpu is the CPU the calling thread runs on (taken modulo the table's CPU count).
    bool query(int cpu, uint32_t leaf, uint32_t subleaf, pwr::CpuidRegisters& out) const override;
    int cpuCount() const override { return m_cpuCount; }
    bool readTimeStampCounter(uint64_t& ticks) const override;
    uint64_t tscHz() const { return m_tscHz; }

    // Null with `error` set when the text or file is not a profile with a valid "cpuid" section.
    static std::shared_ptr<CpuidTable> fromProfileText(const std::string& text, std::string& error);
    static std::shared_ptr<CpuidTable> fromProfileFile(const std::string& path, std::string& error);

private:
    int m_cpuCount;
    uint64_t m_tscHz = 0;
    std::map<std::tuple<int, uint32_t, uint32_t>, pwr::CpuidRegisters> m_entries;
};

}  // namespace hxsim
