// Profile of the simulated sampling driver: the machine it pretends to
// sample and the faults it injects. Read once from the JSON file named by
// KAP_SIM_PROFILE; built-in values otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kapsim {

// One guest of a virtualised machine: its OS id and its virtual-to-physical
// CPU pairs.
struct VirtualMachine {
    uint32_t os_id = 0;
    std::vector<std::pair<uint32_t, uint32_t>> cpus;  // {vCPU, pCPU}
};

// A remote target the driver reaches by address (and port, when given):
// the simulated machine itself, reached through an agent that reports these
// facts when its driver is opened.
struct RemoteOs {
    uint32_t os_id = 1;
    uint32_t os_family = 1;
    std::string sysname = "Linux";
    std::string release;
    std::string version;
};

// A thread the remote agent reports (its process id, thread id and name).
struct RemoteThread {
    uint32_t pid = 0;
    uint32_t tid = 0;
    std::string name;
};

struct RemoteTarget {
    bool present = false;
    std::string address;
    std::string host_name;  // the target's own name; its address when not given
    std::string port;
    uint32_t flags = 0;
    uint32_t cpu_id[3] = {0, 0, 0};
    uint64_t reference_frequency = 0;
    std::string os_text;
    std::vector<RemoteOs> os;
    std::vector<RemoteThread> threads;
};

// The uncore CMS device of a server processor: its platform id (the CMS
// library's tables know 149, 158, 159 and 170) and the units the topology
// scan finds on each package, and the event library that serves it (empty:
// platform identification names none). Without it the machine has core
// devices only.
struct Uncore {
    bool present = false;
    uint32_t platform_id = 158;
    uint32_t units = 8;
    std::string library = "unc_server_cms";
};

// The register the driver names when it refuses programming (status 228).
struct RefusedRegister {
    uint32_t type = 0;
    uint64_t key1 = 0;
    uint32_t key2 = 0;
};

struct Profile {
    uint32_t cpus = 4;
    uint32_t packages = 1;
    uint64_t signature = 0xa06a4;
    uint64_t tsc_hz = 2000000000;
    uint32_t samples_per_second = 1000;  // per CPU
    uint32_t buffer_samples = 200000;    // per CPU; further samples are dropped and reported
    uint32_t driver_version = 5u | (62u << 8) | (23u << 16);
    uint64_t setup_bits = 1ull << 11;  // PEBS accessible
    uint32_t hyperv_version = 0;       // the hypervisor's own version query (vendor 4)
    uint32_t gp_counters = 8;
    uint32_t fixed_counters = 4;
    // Value of the PMU status register: bit i = general-purpose counter i
    // in use by other software, bit 32+j = fixed counter j.
    uint64_t pmu_in_use = 0;
    // Processor-trace capability bits of the CPUID record (0: no trace).
    uint64_t ipt_capabilities = 0;
    // Architectural last-branch records in the CPUID record.
    bool arch_lbr = true;
    // Architectural PEBS in the CPUID record: the record groups it
    // announces (bit 0 general registers, 1 XMM, 7 memory, 8 call stack);
    // 0: the processor has no architectural PEBS.
    uint64_t arch_pebs_groups = 0;
    std::vector<VirtualMachine> vms;
    RefusedRegister refused_register;
    RemoteTarget remote_target;
    uint32_t log_primary_slots = 64;
    uint32_t log_aux_slots = 32;
    std::string module_path = "/usr/bin/simapp";
    // Memory configuration of a server processor, reported with the
    // software information; empty: the machine has none.
    std::string cluster_mode;
    std::string memory_mode;
    Uncore uncore;
    // Entry-point name -> status it returns instead of doing its work.
    std::map<std::string, uint32_t> faults;
    // Entry-point name -> milliseconds it takes before doing its work (a slow
    // driver, so that a moment inside that step can be reached from outside).
    std::map<std::string, uint32_t> delays;
};

const Profile& profile();
// The status injected for the named entry point, 0 when none.
uint32_t fault(const char* entry);
// Sleeps for the delay the profile gives the named entry point, if any.
void delayAt(const char* entry);
// Directory of the shared session state (created 0700 on first use).
const std::string& sessionDir();

}  // namespace kapsim
