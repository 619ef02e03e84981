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
    uint32_t branchStart = 0;     // where its branch records begin (0: none)
    uint32_t callstackStart = 0;  // where its call-stack slots begin (0: none)
    uint32_t callstackDepth = 0;
};

// One register of the core device's branch-record list: its kind (1 from,
// 2 to, 3 information, 4-6 control) and number.
struct BranchRegister {
    uint16_t kind;
    uint16_t index;
};

// One sampling moment: its time stamp and the process that ran.
struct SampleTime {
    uint64_t tsc;
    uint32_t pid;
};

// A process the collection saw besides the collecting one (a launched
// application) and the program it runs.
struct SeenProcess {
    uint32_t pid;
    std::string path;
};

// Whether the CPU samples under the mask (one byte per CPU, nonzero: it
// samples; empty: every CPU samples).
bool samplesOn(const std::vector<uint8_t>& cpuMask, uint32_t cpu);

// Writes "<seed><cpu>.txt" for every CPU the mask selects with one record
// per sampling moment (the CPU number added to its time stamp; the sample
// head holds the instruction pointer, the process id as thread and process,
// and the descriptor's event index in bits 20-27 of the word at 36; a
// descriptor with branch records gets the last kBranchesTaken branches
// before the instruction pointer in the layout of the branch registers
// given, one with call-stack slots the callers' return addresses),
// "<seed>.mod" with the collecting process's module and the user module
// file "<seed><user_modules>" with the program of every other process seen.
// Returns the number of records written for each CPU of the machine.
constexpr uint32_t kBranchesTaken = 4;
std::vector<uint64_t> writeSampleFiles(const std::string& seed, const std::vector<SampleDescriptor>& descriptors,
                                       const std::vector<BranchRegister>& branches,
                                       const std::vector<SampleTime>& moments, const std::vector<uint8_t>& cpuMask,
                                       const std::vector<SeenProcess>& processes, const std::string& user_modules);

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
