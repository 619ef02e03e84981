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
    uint32_t event = 0;   // the event its core samples are taken for
};

// One sampling moment: its time stamp and the process that ran.
struct SampleTime {
    uint64_t tsc;
    uint32_t pid;
};

// Writes "<seed><cpu>.txt" for every CPU with one record per sampling
// moment (the CPU number added to its time stamp; the sample head holds
// the instruction pointer, the process id as thread and process, and the
// descriptor's event index in bits 20-27 of the word at 36), "<seed>.mod"
// and the user module file "<seed><user_modules>". Returns the number of
// records written.
uint64_t writeSampleFiles(const std::string& seed, const std::vector<SampleDescriptor>& descriptors,
                          const std::vector<SampleTime>& moments, const std::string& user_modules);

// Timer-read uncore events: "<seed><cpus + package>.unc" for every
// package, one record of each uncore descriptor per read time (index at 0,
// package at 4, time stamp at 24, one growing count per 8-byte field from 40).
void writeUncoreFiles(const std::string& seed, const std::vector<SampleDescriptor>& descriptors,
                      const std::vector<uint64_t>& reads);

// Context-switch runs: "<seed><cpu>_sideband.txt", one 40-byte switch
// record (time stamp at 8, process id at 16, thread id at 20) every
// kSamplesPerSwitch sampling moments.
constexpr uint64_t kSamplesPerSwitch = 100;
void writeSidebandFiles(const std::string& seed, const std::vector<SampleTime>& moments);

// Processor-trace runs: "<seed><cpu>.ipt" (one synchronisation packet) and
// "<seed><cpu>.pif" (CPU number and start time stamp).
void writeProcessorTraceFiles(const std::string& seed, uint64_t start_tsc);

}  // namespace kapsim
