// Common utility library stand-in: platform side. The system configuration
// record is walked by its array headers (u32 first-entry offset at 0, u32
// count at 52, u32 stride at 56, u16 type at 60); per-CPU entries carry the
// online word at 48 and the package at 52.
#include "shared_kit_platform.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kap_library_entries.h"
#include "kap_options.h"
#include "kap_records.h"
#include "kap_sys_info.h"
#include "shared_kit.h"
#include "sim_profile.h"
#include "utils/input_file.h"
#include "veneer_slots.h"

namespace {

// Copies the bytes out with memcpy, so the offset may be unaligned and the record needs no
// matching C++ type. Nothing is bounds-checked here: the caller must know that at + sizeof(T) lies
// inside the record.
template <typename T>
T get(const void* base, size_t at) {
    T v{};
    std::memcpy(&v, static_cast<const uint8_t*>(base) + at, sizeof v);
    return v;
}

KAP_SYS_INFO_HEAD_S* head(void* si) { return static_cast<KAP_SYS_INFO_HEAD_S*>(si); }

// Zero and all ones both stand for no loaded library. They must not reach dlsym, because glibc
// reads those two values as RTLD_DEFAULT and RTLD_NEXT and would search the whole process instead
// of one library.
bool validHandle(uint64_t h) { return h != 0 && h != ~0ull; }

constexpr unsigned int kPmuStatusRegister = 0x392;  // the one register the simulated machine serves

}  // namespace

extern "C" {

// Gathers the feature slots of every block no newer than the given driver, registers their names
// for SHARED_KIT_Is_Drv_Feature_Available, and hands the caller a new list and an empty info node.
// The outputs are written only on success. SHARED_KIT_Clean_Up frees the node, but the list and
// its name copies are separate allocations.
uint32_t SHARED_KIT_Populate_Feature_List(uint32_t driver_version, void** list, DRV_FEATURE_INFO_NODE_S** info,
                                          uint32_t* size) {
    if (list == nullptr || info == nullptr || size == nullptr) return 22;
    // The map is looked up by symbol name at run time. When no loaded module exports it, the
    // result is an empty list and still a return of 0.
    const auto* map = static_cast<const KAP_FEATURE_BLOCK*>(::dlsym(RTLD_DEFAULT, "drv_ver_to_feature_map"));
    // The lowest byte of a version weighs most, so the three low bytes are swapped before
    // comparing: 0x00030205 becomes 0x050203. Compared raw, a higher third byte would outrank a
    // higher first one. The top byte is ignored.
    auto key = [](uint32_t v) { return ((v & 0xFFu) << 16) | (((v >> 8) & 0xFFu) << 8) | ((v >> 16) & 0xFFu); };
    std::vector<const KAP_FEATURE_SLOT*> chosen;
    // The table ends at its first zero version or at KAP_FEATURE_BLOCKS. Blocks that are too new
    // are skipped rather than ending the walk, so the blocks need not be in version order.
    for (uint32_t b = 0; map != nullptr && b < KAP_FEATURE_BLOCKS && map[b].driver_version != 0; ++b) {
        if (key(map[b].driver_version) > key(driver_version)) continue;
        for (const KAP_FEATURE_SLOT& s : map[b].slots) {
            if (s.name != nullptr) chosen.push_back(&s);
        }
    }
    // At least one entry is requested, because calloc may return null for a size of zero and an
    // empty list would then look like a failed allocation.
    auto* entries = static_cast<KAP_DRV_FEATURE_ENTRY*>(std::calloc(chosen.empty() ? 1 : chosen.size(), sizeof(KAP_DRV_FEATURE_ENTRY)));
    auto* node = static_cast<DRV_FEATURE_INFO_NODE_S*>(std::calloc(1, sizeof(DRV_FEATURE_INFO_NODE_S)));
    if (entries == nullptr || node == nullptr) {
        std::free(entries);
        std::free(node);
        return 26;
    }
    std::vector<const char*> names;
    for (size_t i = 0; i < chosen.size(); ++i) {
        entries[i].id = chosen[i]->id;
        entries[i].name = ::strdup(chosen[i]->name);
        entries[i].value_size = chosen[i]->value_size;
        entries[i].scope = chosen[i]->scope;
        entries[i].default_value = chosen[i]->default_value;
        names.push_back(chosen[i]->name);
    }
    // Replaces the whole registry, so names from an earlier call with another driver version do
    // not linger. The registry makes its own copies of the strings.
    SHARED_KIT_Set_Drv_Features(names.data(), static_cast<unsigned int>(names.size()));
    *list = entries;
    *info = node;
    *size = static_cast<uint32_t>(chosen.size());
    return 0;
}

// Follows the record from its node header to the first node entry, and from there to the per-CPU
// array header. Header offsets count from the start of the record, while a first-entry offset
// counts from its own header. Both results point into sys_config, so they are usable only as long
// as that record lives.
uint32_t SHARED_KIT_Set_Global_Sys_Pointers(void* sys_config, void** percpu_header, void** per_cpu) {
    if (const uint32_t f = kapsim::fault("Set_Global_Sys_Pointers")) return f;
    if (sys_config == nullptr || percpu_header == nullptr || per_cpu == nullptr) return 22;
    // The record states its own size in its first word, and every later check relies on it. The
    // first 16 bytes are read before any check, so they must be present.
    const uint32_t total = get<uint32_t>(sys_config, 0);
    const uint64_t nodeHeader = get<uint64_t>(sys_config, 8);
    if (nodeHeader + 64 > total) return 22;
    const uint64_t nodeEntry = nodeHeader + get<uint32_t>(sys_config, nodeHeader);
    if (nodeEntry + 40 > total) return 22;
    const uint64_t cpuHeader = get<uint64_t>(sys_config, nodeEntry + 32);
    if (cpuHeader + 64 > total) return 22;
    const uint64_t first = cpuHeader + get<uint32_t>(sys_config, cpuHeader);
    // Count and stride are widened to 64 bits so that their product does not wrap: 0x10000 entries
    // of 0x10000 bytes would give 0 in 32 bits and pass the size check.
    const uint64_t count = get<uint32_t>(sys_config, cpuHeader + 52);
    const uint64_t stride = get<uint32_t>(sys_config, cpuHeader + 56);
    // An entry must reach byte 56 because the package word occupies bytes 52 to 55. With the first
    // entry at 200 and four entries of 64 bytes, the array ends at 456, so the record must be at
    // least that long.
    if (stride < 56 || first + count * stride > total) return 22;
    *percpu_header = static_cast<uint8_t*>(sys_config) + cpuHeader;
    *per_cpu = static_cast<uint8_t*>(sys_config) + first;
    return 0;
}

// Counts processors per core type and in total. The per-type counts are incremented, not reset, so
// they must be zero beforehand and a second call on the same record would add to them; the totals
// in the head are overwritten.
uint32_t SHARED_KIT_Get_Num_Processors(uint32_t cpu_count, const uint32_t* map, const void* per_cpu,
                                       KAP_DEVICE_INFO* devices, void* si, uint32_t) {
    if (si == nullptr) return 22;
    KAP_SYS_INFO_HEAD_S* h = head(si);
    // The stride is read from the array header, taken to be the 64 bytes directly before the first
    // entry. This holds when the header's first-entry offset is 64.
    const uint32_t stride = per_cpu != nullptr ? get<uint32_t>(static_cast<const uint8_t*>(per_cpu) - 64, 56) : 0;
    uint32_t online = 0;
    for (uint32_t c = 0; c < cpu_count; ++c) {
        // Without per-CPU entries each processor counts as online. The null test comes first so
        // that nothing is read through a null pointer.
        const bool up = per_cpu == nullptr || get<uint32_t>(per_cpu, static_cast<size_t>(c) * stride + 48) != 0;
        const uint32_t type = map != nullptr ? map[c] : 0;
        // A processor mapped to a device that is not a core is counted under type 0. The map's
        // values index the device array directly, so each must be below the number of devices.
        const uint32_t coreType = devices != nullptr && devices[type].kind == KAP_DEVICE_CORE ? type : 0;
        KAP_CORE_TYPE_INFO* t = KAP_Sys_Info_Core_Type(si, coreType);
        ++t->processors;
        if (up) {
            ++t->online;
            ++online;
        }
        t->threads_per_core = 1;
    }
    h->processors = cpu_count;
    h->online = online;
    return 0;
}

// The counters of every core type come from the simulated machine, as the
// processor's own enumeration would give them.
uint32_t SHARED_KIT_Load_Platform_Config(void*, void* si, const DRV_SETUP_INFO*, void*, uint32_t core_types) {
    if (si == nullptr) return 8;
    const kapsim::Profile& machine = kapsim::profile();
    for (uint32_t t = 0; t < core_types; ++t) {
        KAP_CORE_TYPE_INFO* e = KAP_Sys_Info_Core_Type(si, t);
        if (e->threads_per_core == 0) e->threads_per_core = 1;
        // Counters are filled in only when both counts are still zero, so values set earlier are
        // kept.
        if (e->fixed_counters == 0 && e->gp_counters == 0) {
            e->fixed_counters = machine.fixed_counters;
            // One bit per counter from bit 0 up: three fixed counters give 0x7. The shift is
            // defined only for counts below 64.
            e->fixed_mask = (1ull << machine.fixed_counters) - 1;
            e->gp_counters = machine.gp_counters;
        }
    }
    // Needs the processor total that SHARED_KIT_Get_Num_Processors stores, so that call comes
    // first. The total includes offline processors. Eight processors in two packages give 4, and a
    // package count of zero is treated as one package, avoiding a division by zero.
    head(si)->cores_per_package = head(si)->packages == 0 ? head(si)->processors : head(si)->processors / head(si)->packages;
    return 0;
}

// The rate is a constant, so one millisecond is 2,000,000 ticks. A null output is accepted and
// still returns 0.
uint32_t SHARED_KIT_Get_Cpu_Ticks_Per_USec(void*, uint64_t* out) {
    if (out != nullptr) *out = 2000;
    return 0;
}

// Gives every core type identical values from the simulated profile. Either output array may be
// null and is then skipped; one that is given must hold core_types elements.
uint32_t SHARED_KIT_Populate_Drv_Feature_Core_Type_Fields(KAP_PERF_CAPAB_INFO* perf, const void* capab,
                                                          KAP_CPUID_INFO* cpuid, uint32_t core_types, uint32_t,
                                                          KAP_DEVICE_INFO*, const void*, void*, uint32_t,
                                                          const DRV_SETUP_INFO*, uint32_t) {
    for (uint32_t t = 0; t < core_types; ++t) {
        if (cpuid != nullptr) {
            std::memset(&cpuid[t], 0, sizeof cpuid[t]);
            cpuid[t].words[KAP_CPUID_FIXED_COUNTERS] = 0x7;
            // Architectural branch records come with every depth up to 32.
            const bool archLbr = kapsim::profile().arch_lbr;
            cpuid[t].words[KAP_CPUID_LBR_DEPTHS] = archLbr ? 0x01010101 : 0x1;
            cpuid[t].words[KAP_CPUID_LBRS] = archLbr ? 1 : 0;
            cpuid[t].words[KAP_CPUID_PROCESSOR_TRACE] = kapsim::profile().ipt_capabilities;
            const uint64_t pebsGroups = kapsim::profile().arch_pebs_groups;
            cpuid[t].words[KAP_CPUID_ARCH_PEBS] = pebsGroups != 0 ? 1 : 0;
            cpuid[t].words[KAP_CPUID_PEBS_GROUPS] = pebsGroups;
        }
        // The source is a single capability record, not an array, and is copied whole to each
        // type.
        if (perf != nullptr && capab != nullptr) perf[t] = *static_cast<const KAP_PERF_CAPAB_INFO*>(capab);
    }
    return 0;
}

// Passes the feature node to each core library that exports the setter, together with that
// device's index among the cores.
uint32_t SHARED_KIT_Set_Drv_Feature_Info(KAP_DEVICE_INFO* devices, uint32_t count, DRV_FEATURE_INFO_NODE_S* info) {
    if (devices == nullptr || info == nullptr) return 22;
    uint32_t core = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (devices[i].kind != KAP_DEVICE_CORE) continue;
        if (validHandle(devices[i].library_handle)) {
            auto fn = reinterpret_cast<decltype(&DLL_Set_Drv_Feature_Info)>(
                ::dlsym(reinterpret_cast<void*>(devices[i].library_handle), "DLL_Set_Drv_Feature_Info"));
            if (fn != nullptr) fn(info, core);
        }
        // Cores without a library still advance the index, while other devices do not. For a core
        // without a library, a non-core device and a core with one, the last receives index 1.
        ++core;
    }
    return 0;
}

// Reads the platform's registers through the driver (the simulated driver
// answers with its platform record) and gives every core type the record's
// byte 16 and its word at byte 24.
uint32_t SHARED_KIT_Get_Platform_Info(void** veneer, void* si, void* platform_data, uint32_t core_types) {
    if (veneer == nullptr || veneer[kap::Get_Platform_Info] == nullptr) return 38;
    if (si == nullptr || platform_data == nullptr) return 22;
    using Fn = unsigned int (*)(uint32_t*, uint32_t, uint8_t*);
    auto* data = static_cast<uint8_t*>(platform_data);
    // The driver fills the caller's buffer, which must reach past the word at byte 24. A nonzero
    // driver code is returned unchanged, before any core type is touched.
    const uint32_t rc = reinterpret_cast<Fn>(veneer[kap::Get_Platform_Info])(nullptr, 0, data);
    if (rc != 0) return rc;
    for (uint32_t t = 0; t < core_types && t < KAP_SYS_INFO_TYPES; ++t) {
        KAP_CORE_TYPE_INFO* e = KAP_Sys_Info_Core_Type(si, t);
        e->platform_byte = data[16];
        std::memcpy(&e->platform_word, data + 24, sizeof e->platform_word);
    }
    return 0;
}
uint32_t SHARED_KIT_Load_Cache_Config(void*, void*, uint32_t, const uint32_t*, const void*) { return 0; }
uint32_t SHARED_KIT_Get_TSC_Frequency(void*, void*) { return 0; }
// Returns 233 for any arguments and leaves the tables untouched, unlike the neighbouring stubs,
// which report success.
uint32_t SHARED_KIT_Get_Uncore_Discovery_Tables(void**, KAP_DEVICE_INFO*, void*, void*) { return 233; }
uint32_t SHARED_KIT_Check_Core_PMU_MSR(void**, void*, uint32_t, uint32_t) { return 0; }
uint32_t SHARED_KIT_Detect_Platform_Topology(void**, const DRV_SETUP_INFO*, uint32_t, uint32_t processors, void* topology,
                                             void*) {
    if (topology == nullptr) return 22;
    // Packages go to byte 0 and processors to byte 4, the offsets the two print functions read
    // back. They omit their topology line when the package word is zero.
    const uint32_t words[2] = {kapsim::profile().packages, processors};
    std::memcpy(topology, words, sizeof words);
    return 0;
}

// Returns 1 only when the file holds the number 1; a missing file, unreadable text or another
// value gives 0. HX_SYSROOT is put before the path, so a root of /tmp/r reads
// /tmp/r/proc/sys/kernel/nmi_watchdog.
uint32_t SHARED_KIT_Is_NMIWatchdog_Enabled(void) {
    const char* root = std::getenv("HX_SYSROOT");
    // Through the input-file helper: a FIFO or folder in the file's place is refused, never waited on.
    std::FILE* in = pwr::openInputStream(std::string(root != nullptr ? root : "") + "/proc/sys/kernel/nmi_watchdog");
    int value = 0;
    const bool read = in != nullptr && std::fscanf(in, "%d", &value) == 1;
    if (in != nullptr) std::fclose(in);
    return read && value == 1 ? 1u : 0u;
}

uint32_t SHARED_KIT_Is_KVM_Enabled(void) { return 0; }
uint32_t SHARED_KIT_Get_HyperV_Version(uint32_t* version) {
    if (version == nullptr) return 22;
    *version = 0;
    // The version is already zero here, so a simulated failure never leaves the caller with a
    // stale number.
    if (const uint32_t f = kapsim::fault("Get_HyperV_Version")) return f;
    *version = kapsim::profile().hyperv_version;
    return 0;
}
// A library that serves several platforms picks its tables for the device.
uint32_t SHARED_KIT_Initialize_Multiplatform_DLL(KAP_DEVICE_INFO* device) {
    if (device == nullptr || !validHandle(device->library_handle)) return 22;
    auto init = reinterpret_cast<decltype(&DLL_Initialize_Device_Platform_Information)>(
        ::dlsym(reinterpret_cast<void*>(device->library_handle), "DLL_Initialize_Device_Platform_Information"));
    // The export is optional: a library without it has nothing to select, which counts as success.
    // When it exists, only a negative result is turned into the error 1.
    if (init == nullptr) return 0;
    return init(device) < 0 ? 1 : 0;
}
// Reads the PMU status register the core libraries name (their counters in
// use by other software) and lends its value to each of them.
uint32_t SHARED_KIT_Get_PMU_Status(void**, void*, uint32_t count, KAP_DEVICE_INFO* devices, const uint32_t*) {
    if (const uint32_t f = kapsim::fault("Get_PMU_Status")) return f;
    for (uint32_t i = 0; devices != nullptr && i < count; ++i) {
        if (devices[i].kind != KAP_DEVICE_CORE || !validHandle(devices[i].library_handle)) continue;
        void* lib = reinterpret_cast<void*>(devices[i].library_handle);
        auto reg = reinterpret_cast<decltype(&DLL_Get_PMU_Status_Reg)>(::dlsym(lib, "DLL_Get_PMU_Status_Reg"));
        auto set = reinterpret_cast<decltype(&DLL_Set_PMU_Status)>(::dlsym(lib, "DLL_Set_PMU_Status"));
        // A library takes part only if it exports both functions and names the register served
        // here. Others are passed over without an error.
        if (reg == nullptr || set == nullptr || reg() != kPmuStatusRegister) continue;
        set(kapsim::profile().pmu_in_use);
    }
    return 0;
}
// Cluster and memory modes are a server processor's: the simulated platform
// (150) stands for one.
uint32_t SHARED_KIT_Is_Clustermode_Supported(uint32_t platform) { return platform == 150 ? 1 : 0; }

void SHARED_KIT_Print_DRV_CONFIG(const void* drv_cfg) {
    if (drv_cfg == nullptr) return;
    std::printf("DRV_CONFIG: size=%u events=%u flags=0x%llx\n", get<uint32_t>(drv_cfg, 0), get<uint32_t>(drv_cfg, 8),
                static_cast<unsigned long long>(get<uint64_t>(drv_cfg, 40)));
}

void SHARED_KIT_Print_ECB(void* const*, uint32_t count) { std::printf("ECB groups: %u\n", count); }

void SHARED_KIT_Print_Feature_Type_List(const void* list, uint32_t size) {
    const auto* entries = static_cast<const KAP_DRV_FEATURE_ENTRY*>(list);
    for (uint32_t i = 0; entries != nullptr && i < size; ++i) {
        std::printf("  %s\n", entries[i].name != nullptr ? entries[i].name : "?");
    }
}

void SHARED_KIT_Print_Platform_Information(void**, const void* si, const void*, const void*, FILE* out,
                                           KAP_DEVICE_INFO*, const void* pmt, uint64_t*, uint32_t core_types,
                                           const void* topology, const void*, const void*) {
    if (si == nullptr || out == nullptr) return;
    if (topology != nullptr && get<uint32_t>(topology, 0) != 0) {
        std::fprintf(out, "platform_topology           ...... %u packages, %u processors\n", get<uint32_t>(topology, 0),
                     get<uint32_t>(topology, 4));
    }
    if (pmt != nullptr) std::fprintf(out, "number_of_pmt_units         ...... %u\n", get<uint32_t>(pmt, 0));
    const auto* h = static_cast<const KAP_SYS_INFO_HEAD_S*>(si);
    std::fprintf(out, "number_of_packages          ...... %llu\n", static_cast<unsigned long long>(h->packages));
    // The precision stops printing after 15 characters even if the name has no terminator within
    // them.
    std::fprintf(out, "platform_name               ...... %.15s\n", h->platform_name);
    std::fprintf(out, "number_of_core_types        ...... %u\n", core_types);
    for (uint32_t t = 0; t < core_types && t < KAP_SYS_INFO_TYPES; ++t) {
        for (uint32_t i = 0; i < KAP_FIXED_COUNTER_NAMES; ++i) {
            // The cast is needed because the accessor takes a non-const pointer; the name is only
            // read here.
            const char* name = KAP_Sys_Info_Fixed_Counter_Name(const_cast<void*>(si), t, i);
            if (name[0] != '\0') std::fprintf(out, "core_type_%u_fixed_counter_%u  ...... %.1023s\n", t, i, name);
        }
    }
}

void SHARED_KIT_Print_Processor_Mapping(const void*, const void* per_cpu, uint32_t cpu_count, const uint32_t* map,
                                        const void*, FILE* out, uint32_t, const void* topology, uint32_t, uint32_t) {
    if (out == nullptr) return;
    std::fprintf(out, "\nProcessor mapping:\n");
    if (topology != nullptr && get<uint32_t>(topology, 0) != 0) {
        std::fprintf(out, "  %u processors in %u packages\n", get<uint32_t>(topology, 4), get<uint32_t>(topology, 0));
    }
    // As in SHARED_KIT_Get_Num_Processors, the header must sit in the 64 bytes before the first
    // entry. Without per-CPU entries the stride stays 0 and no processor lines are printed.
    const uint32_t stride = per_cpu != nullptr ? get<uint32_t>(static_cast<const uint8_t*>(per_cpu) - 64, 56) : 0;
    for (uint32_t c = 0; per_cpu != nullptr && c < cpu_count; ++c) {
        std::fprintf(out, "  cpu %u: package %u, device %u\n", c,
                     get<uint32_t>(per_cpu, static_cast<size_t>(c) * stride + 52), map != nullptr ? map[c] : 0);
    }
}

void SHARED_KIT_Print_VMM_Information(const DRV_SETUP_INFO* setup, FILE* out, uint64_t*) {
    if (setup != nullptr && out != nullptr) std::fprintf(out, "VMM vendor: %u\n", DRV_SETUP_Vmm_Vendor(setup));
}

// Frees the node's two arrays before the node that holds their pointers.
// SHARED_KIT_Populate_Feature_List zeroes the node, so arrays never attached are null and free
// ignores them. The caller's pointer is dead afterwards.
void SHARED_KIT_Clean_Up(DRV_FEATURE_INFO_NODE_S* info, uint32_t, void*) {
    if (info == nullptr) return;
    std::free(info->cpuid);
    std::free(info->perf_capab);
    std::free(info);
}

}  // extern "C"
