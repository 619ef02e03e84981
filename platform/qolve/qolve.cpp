// Capability query over the simulated machine's profile.
#include "qolve.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "process_owned.h"
#include "sim_profile.h"

namespace {

// Its address is the handle QOLVE_open gives to every caller; the value is not read, as the calls
// here ignore their handle argument.
int s_handle;

std::vector<uint32_t>& deviceMap() {
    // Built on first use with one zero per CPU, so every CPU maps to device 0. It must outlive the
    // call because QOLVE_get_core_to_dev_map hands out a pointer into it.
    static process_end::LibraryStatic<std::vector<uint32_t>> s_map(kapsim::profile().cpus, 0u);
    return *s_map;
}

}  // namespace

extern "C" {

unsigned int QOLVE_open(void** handle, uint32_t, uint32_t, uint32_t, void*) {
    if (handle == nullptr) return 22;
    if (const uint32_t f = kapsim::fault("QOLVE_open")) return f;
    *handle = &s_handle;
    return 0;
}
unsigned int QOLVE_close(void*) { return 0; }
unsigned int QOLVE_Cleanup(void*) { return 0; }
unsigned int QOLVE_set_cpuid_subleaf_support(void*, uint32_t) { return 0; }
unsigned int QOLVE_check_offline_cpu(void*) { return kapsim::fault("offline_cpu") != 0 ? QOLVE_OFFLINE_CPU : 0u; }

unsigned int QOLVE_get_num_processors(void*, uint32_t* count) {
    if (count == nullptr) return 22;
    *count = kapsim::profile().cpus;
    return 0;
}

unsigned int QOLVE_get_cpu_topology(void*, uint32_t* count, void* list) {
    const kapsim::Profile& p = kapsim::profile();
    if (count == nullptr || list == nullptr) return 22;
    // On entry *count is the room in the list, in records; on return it is the number written, at
    // most the profile's CPU count.
    const uint32_t n = *count < p.cpus ? *count : p.cpus;
    const uint32_t perPackage = p.cpus / p.packages;
    auto* bytes = static_cast<uint8_t*>(list);
    std::memset(bytes, 0, static_cast<size_t>(n) * QOLVE_TOPOLOGY_RECORD);
    for (uint32_t c = 0; c < n; ++c) {
        // CPUs are numbered package by package: with 8 CPUs in 2 packages, perPackage is 4 and CPU
        // 5 becomes package 1, core 1, thread 0. The core-type id keeps the 0 from the memset.
        const uint32_t fields[] = {c, perPackage == 0 ? 0 : c / perPackage, c % perPackage, 0};
        std::memcpy(bytes + c * QOLVE_TOPOLOGY_RECORD, fields, sizeof fields);
        std::memcpy(bytes + c * QOLVE_TOPOLOGY_RECORD + 44, &p.gp_counters, 4);
    }
    *count = n;
    return 0;
}

// The comma expression writes the answer first, then yields 0 as the return code.
unsigned int QOLVE_pebs_hw_available(void*, uint32_t* out) { return out == nullptr ? 22 : (*out = 1, 0); }
unsigned int QOLVE_lbrs_available(void*, uint32_t* out) { return out == nullptr ? 22 : (*out = 1, 0); }
unsigned int QOLVE_perf_capabilities_available(void*, uint32_t* out) { return out == nullptr ? 22 : (*out = 1, 0); }
unsigned int QOLVE_pstate_msrs_available(void*, uint32_t* out) { return out == nullptr ? 22 : (*out = 1, 0); }

unsigned int QOLVE_get_CPU_info(void*, uint32_t query, uint32_t, uint32_t, void* out) {
    if (out == nullptr) return 22;
    const kapsim::Profile& p = kapsim::profile();
    // Kept out of the switch because this query writes four bytes, while the others write eight.
    if (query == 19) {
        std::memcpy(out, &p.packages, 4);
        return 0;
    }
    uint64_t value = 0;
    switch (query) {
    case 30: value = 1; break;
    case 34: value = p.tsc_hz; break;
    case 35: value = 2; break;
    // Integer division drops what lies below 100 MHz: 2450000000 gives 24, hence 48.
    case 36: value = 2 * (p.tsc_hz / 100000000u); break;
    // An unlisted query still succeeds, with the value 0.
    default: value = 0; break;
    }
    std::memcpy(out, &value, sizeof value);
    return 0;
}

unsigned int QOLVE_get_core_to_dev_map(void*, uint32_t** map) {
    if (map == nullptr) return 22;
    *map = deviceMap().data();
    return 0;
}

unsigned int QOLVE_get_most_resembling_cpu(void*, void* cpu_info) {
    if (cpu_info == nullptr) return 22;
    std::memset(cpu_info, 0, QOLVE_CPU_INFO_SIZE);
    const uint32_t id = 150;
    std::memcpy(cpu_info, &id, 4);
    return 0;
}

unsigned int QOLVE_get_platform_name(uint32_t cpu_id, char* out) {
    if (out == nullptr) return 22;
    // 150 is the id QOLVE_get_most_resembling_cpu reports. strncpy pads with zeros to 15 bytes, so
    // the buffer needs 16 bytes however short the name is.
    std::strncpy(out, cpu_id == 150 ? "SIMPLAT" : "UNKNOWN", 15);
    out[15] = '\0';
    return 0;
}

unsigned int QOLVE_get_arch_pebs_info(void*, uint32_t, uint32_t* out) { return out == nullptr ? 22 : (*out = 0, 0); }

}  // extern "C"
