// Platform identification (stand-in): one table row per known CPU
// signature. The simulated machine "simplat" has one core device served by
// perf4_bigcore and, when its profile has one, an uncore CMS device served
// by unc_server_cms (or by the library the profile names). Every text and record it returns is malloc'd, because the
// collector frees the device list after this library is closed.
#include <cstdlib>
#include <cstring>

#include "kap_library_entries.h"
#include "sim_profile.h"

namespace {

constexpr unsigned int kSimPlatform = 150;
constexpr unsigned int kUnidentified = 146;
const double kFrequencies[] = {2.0e9, 1.6e9, 1.2e9};

char* copy(const char* text) {
    char* out = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    if (out != nullptr) std::strcpy(out, text);
    return out;
}

bool known(uint64_t signature) { return signature == 0xa06a4 || signature == kapsim::profile().signature; }

}  // namespace

extern "C" {

KAP_DEVICE_LIST* DLL_Arch_Oracle(uint64_t signature, void* freq_info, void*, uint32_t, void*, uint32_t,
                                 uint32_t platform_type) {
    if (platform_type != kSimPlatform && (platform_type != 0 || (signature != 0 && !known(signature)))) {
        return nullptr;
    }
    if (freq_info != nullptr) {
        const float multiplier = 1.0f;
        const double* table = kFrequencies;
        const uint32_t length = 3;
        std::memcpy(freq_info, &multiplier, sizeof multiplier);
        std::memcpy(static_cast<char*>(freq_info) + 8, &table, sizeof table);
        std::memcpy(static_cast<char*>(freq_info) + 16, &length, sizeof length);
    }
    const kapsim::Uncore& uncore = kapsim::profile().uncore;
    const uint32_t count = uncore.present ? 2 : 1;
    auto* holder = static_cast<KAP_DEVICE_LIST*>(std::calloc(1, sizeof(KAP_DEVICE_LIST)));
    auto* device = static_cast<KAP_DEVICE_INFO*>(std::calloc(count, sizeof(KAP_DEVICE_INFO)));
    if (holder == nullptr || device == nullptr) {
        std::free(holder);
        std::free(device);
        return nullptr;
    }
    device->library_name = copy("perf4_bigcore");
    device->library_handle = ~0ull;
    device->type_name = copy("p-core");
    device->descriptor = copy("simplat");
    device->kind = KAP_DEVICE_CORE;
    device->platform_id = kSimPlatform;
    device->dispatch_id = ~0u;
    device->unit_count = 1;
    device->core_type = 0;
    device->description = copy("Simulated performance core");
    if (uncore.present) {
        // The CMS units: how many there are is the uncore topology scan's
        // answer, so the device starts with none.
        KAP_DEVICE_INFO* cms = device + 1;
        cms->library_name = uncore.library.empty() ? nullptr : copy(uncore.library.c_str());
        cms->library_handle = ~0ull;
        cms->type_name = copy("cms");
        cms->descriptor = copy("simcms");
        cms->kind = KAP_DEVICE_UNCORE;
        cms->platform_id = uncore.platform_id;
        cms->dispatch_id = ~0u;
        cms->description = copy("Simulated CMS units");
    }
    holder->devices = device;
    holder->count = count;
    return holder;
}

unsigned int DLL_Cpu_Oracle_Get_Representative_Entry(uint32_t type, const char** name, uint32_t* w1, uint32_t* w2,
                                                      uint64_t* signature) {
    if (name != nullptr) *name = type == kSimPlatform || type == 0 ? "simplat" : "Unsupported";
    if (w1 != nullptr) *w1 = 0;
    if (w2 != nullptr) *w2 = 0;
    if (signature != nullptr) *signature = kapsim::profile().signature;
    return 0;
}

unsigned int DLL_Cpu_Oracle_Find_Table_Entry(uint32_t, uint32_t, uint32_t, void*) { return kSimPlatform; }

unsigned int DLL_Cpu_Oracle_Get_Table_Entry(uint32_t type, const char** cpu_name, const char** pmu_name, uint32_t* w1,
                                            uint32_t* w2) {
    const bool ours = type == kSimPlatform;
    if (cpu_name != nullptr) *cpu_name = ours ? "Simulated Processor" : "Unknown";
    if (pmu_name != nullptr) *pmu_name = ours ? "simplat" : "Unknown";
    if (w1 != nullptr) *w1 = 0;
    if (w2 != nullptr) *w2 = 0;
    return ours ? 0 : 1;
}

unsigned int DLL_Get_CPU_ID(void) { return known(kapsim::profile().signature) ? kSimPlatform : kUnidentified; }
void DLL_Set_Ecx_Subleaf_Support(uint32_t) {}
unsigned int DLL_Get_Hypervisor_Info(void) { return 0; }
unsigned int DLL_Get_PMU_Info(void) { return 0; }
void ARCH_ORACLE_Set_Mode(uint32_t) {}

}  // extern "C"
