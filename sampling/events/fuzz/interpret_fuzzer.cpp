// Fuzz target of the device event interpretation (DRV_EVENT_Interpret_Event_String)
// over the core event library and the simulated platform's event database: the
// input is an event list as a user writes it, one event string (name and
// modifiers) a line; its first byte chooses the list mode, the NMI watchdog and
// whether the default events join the list.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drv_interpret.h"
#include "kap_library_entries.h"
#include "kap_options.h"
#include "kap_records.h"
#include "sysglue.h"

namespace {

constexpr size_t c_maxEvents = 32;

struct Library {
    GKW_HANDLE handle = GKW_DLL_Open(HX_PERF4_BIGCORE, 0);
    std::vector<uint8_t> sysInfo = std::vector<uint8_t>(KAP_SYS_INFO_SIZE, 0);
    DRV_SETUP_INFO setup{};
    __dlsa_sampling_params params{};

    Library() {
        if (handle == nullptr || handle == reinterpret_cast<GKW_HANDLE>(~uintptr_t{0})) {
            std::abort();
        }
        KAP_CORE_TYPE_INFO* core = KAP_Sys_Info_Core_Type(sysInfo.data(), 0);
        core->fixed_counters = 4;
        core->fixed_mask = 0x7;
        core->gp_counters = 8;
        setup.bits = DRV_SETUP_PEBS_ACCESSIBLE;
        fn<decltype(&DLL_Set_Sampling_Params)>("DLL_Set_Sampling_Params")(&params);
        fn<decltype(&DLL_Set_System_Info)>("DLL_Set_System_Info")(sysInfo.data());
        fn<decltype(&DLL_Set_Drv_Setup_Info)>("DLL_Set_Drv_Setup_Info")(&setup);
    }
    template <typename F>
    F fn(const char* name) const {
        return reinterpret_cast<F>(GKW_DLL_Sym(handle, name));
    }
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size() && out.size() < c_maxEvents) {
        const size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

// The interpretation prints on standard output; libFuzzer reports on standard error.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
        dup2(devnull, 1);
        close(devnull);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Library s_library;
    if (size < 1) {
        return 0;
    }
    __dlsa_sampling_params& p = s_library.params;
    std::memset(&p, 0, sizeof p);
    p.pebs_enabled = 1;
    p.all_lbr = data[0] & 1;
    p.combined_list = data[0] >> 1 & 1;
    const unsigned int nmi = data[0] >> 2 & 1;
    const std::vector<std::string> names = lines(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    // As the collector lists them: no array without events; the count may grow
    // past the array (default events and the trigger are counted, not listed).
    p.num_events = static_cast<uint32_t>(names.size());
    if (!names.empty()) {
        p.events = static_cast<KAP_EVENT_ENTRY*>(std::calloc(names.size() + 1, sizeof(KAP_EVENT_ENTRY)));
        for (size_t i = 0; i < names.size(); ++i) {
            p.events[i].name = strdup(names[i].c_str());
            p.events[i].core_ordinal = ~uint64_t{0};
        }
    }
    uint32_t count = 0;
    uint32_t added = 0;
    DRV_EVENTS* records = DRV_EVENT_Interpret_Event_String(p.output_mode, HX_SIMPLAT_DIR, s_library.handle, &p,
                                                           nullptr, 0, 0, &count, &added, nmi, "simplat", 0, 0, 0);
    for (uint32_t i = 0; records != nullptr && i < count; ++i) {
        DRV_EVENT_Free_Strings(&records[i]);
    }
    std::free(records);
    // Names the interpretation refused are freed and cleared; others may have been replaced.
    for (size_t i = 0; p.events != nullptr && i < names.size(); ++i) {
        std::free(p.events[i].name);
    }
    std::free(p.events);
    for (uint32_t i = 0; p.default_events != nullptr && i < p.num_default_events; ++i) {
        std::free(p.default_events[i].name);
    }
    std::free(p.default_events);
    return 0;
}
