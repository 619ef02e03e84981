// Processor topology from the Linux files below the system path root: the sysfs
// topology folders of each processor, or "/proc/cpuinfo". Both give the same
// six-number text as the CPUID source, without core types, modules or HFI indices.
#pragma once

#include <string>

namespace pwr {
class CPUMetadata;
}

// Appends one line per "cpuN" folder of "/sys/devices/system/cpu" that has a
// topology folder (-1 for an id whose file is missing or holds none); -1 when
// the folder cannot be opened.
int getSYSFSTopology_i(std::string& text);

// Appends the processor, physical id and core id of each processor block of
// "/proc/cpuinfo" (-1 for a line the block lacks); -1 (with a warning) when
// the file cannot be opened.
int getCpuinfoTopology_i(std::string& text);

// The topology of every online processor from CPUID, else sysfs, else
// "/proc/cpuinfo", built into the CPU metadata's topology tree; 0 or -1.
int getCPUTopology_i(pwr::CPUMetadata& cpu, unsigned long coresPerModule);
