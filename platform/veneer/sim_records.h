// Records the simulated driver hands out: the system configuration record
// (node, per-CPU and CPUID arrays), per-CPU frequencies, the software
// information and the sample files of a finished collection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kapsim {

// Per-CPU entry bytes the common utility library reads beyond the fixed ones.
constexpr uint32_t kPerCpuOnline = 48, kPerCpuPackage = 52, kPerCpuCoreType = 72;

// malloc'd; *size receives its byte size.
void* buildSysConfig(uint32_t* size);
// malloc'd: one u64 frequency (Hz) per CPU.
void* buildFrequencies();
// malloc'd software-information record.
void* buildSoftwareInfo();

struct SampleDescriptor {
    uint32_t index;
    uint32_t size;
    bool uncore = false;  // read on the uncore timer, not at core samples
};

// Writes "<seed><cpu>.txt" for every CPU with `per_cpu` records each (time
// stamps from start_tsc in steps of period), "<seed>.mod" and the user
// module file "<seed><user_modules>". Returns the number of records written.
uint64_t writeSampleFiles(const std::string& seed, const std::vector<SampleDescriptor>& descriptors,
                          uint64_t start_tsc, uint64_t period, uint64_t per_cpu, const std::string& user_modules);

// Timer-read uncore events: "<seed><cpus + package>.unc" for every
// package, `count` records of each uncore descriptor (index at 0, package at
// 4, time stamp at 24, one growing count per 8-byte field from 40).
void writeUncoreFiles(const std::string& seed, const std::vector<SampleDescriptor>& descriptors, uint64_t start_tsc,
                      uint64_t period, uint64_t count);

// Context-switch runs: "<seed><cpu>_sideband.txt", one 40-byte switch
// record (time stamp at 8, process id at 16, thread id at 20) every
// kSamplesPerSwitch sample periods.
constexpr uint64_t kSamplesPerSwitch = 100;
void writeSidebandFiles(const std::string& seed, uint64_t start_tsc, uint64_t period, uint64_t per_cpu);

// Processor-trace runs: "<seed><cpu>.ipt" (one synchronisation packet) and
// "<seed><cpu>.pif" (CPU number and start time stamp).
void writeProcessorTraceFiles(const std::string& seed, uint64_t start_tsc);

}  // namespace kapsim
