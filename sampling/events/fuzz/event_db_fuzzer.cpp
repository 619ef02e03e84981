// Fuzz target: event database files of the core and uncore event libraries.
// The first byte picks the library; the rest is the platform's main
// database file, loaded through a listing, a query and an event completion,
// then dropped again.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "drv_events.h"
#include "fuzz_input_file.h"
#include "kap_library_entries.h"
#include "kap_options.h"
#include "kap_records.h"

namespace {

// Loads each event library once, aborting if that fails, and drives it through entry points looked
// up by name. Every non-empty input is written to a file whose path supplies the directory and
// platform name passed to the library. Sampling parameters go in first, followed by device
// information for the uncore library; then come the listing, the event count, the event names and
// the completion of the first name. Both libraries stay loaded between inputs, so each run ends
// with the cleanup calls.
struct Library {
    void* handle;
    explicit Library(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
        if (handle == nullptr) {
            std::fprintf(stderr, "%s\n", dlerror());
            std::abort();
        }
    }
    template <typename F>
    F fn(const char* name) const {
        return reinterpret_cast<F>(dlsym(handle, name));
    }
};

__dlsa_sampling_params g_params;

}  // namespace

// The listings print on standard output; libFuzzer reports on standard error.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
        dup2(devnull, 1);
        close(devnull);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Library core(HX_PERF4_BIGCORE);
    static Library uncore(HX_UNC_SERVER_CMS);
    static hxfuzz::InputFile file("_db.txt");
    if (size < 1) {
        return 0;
    }
    const std::string& path = file.write(data + 1, size - 1);
    // The platform name is the file name without its suffix: "/tmp/x_db.txt" gives directory
    // "/tmp" and platform "x".
    const std::string dir = path.substr(0, path.rfind('/'));
    std::string platform = path.substr(dir.size() + 1);
    platform.resize(platform.size() - std::strlen("_db.txt"));
    // Bit 0 picks the library, bit 1 the experimental setting and bit 2 the uncore platform
    // number. A first byte of 5 thus means uncore, not experimental, platform 158.
    const bool useCore = (data[0] & 1) == 0;
    const Library& lib = useCore ? core : uncore;
    std::memset(&g_params, 0, sizeof g_params);
    g_params.experimental = data[0] >> 1 & 1;
    g_params.pebs_enabled = 1;
    lib.fn<decltype(&DLL_Set_Sampling_Params)>("DLL_Set_Sampling_Params")(&g_params);
    if (!useCore) {
        KAP_DEVICE_INFO device{};
        // Points into the string's own buffer, so the platform string must not be resized or
        // destroyed while the descriptor is in use.
        device.descriptor = &platform[0];
        device.platform_id = (data[0] & 4) != 0 ? 158 : 149;
        lib.fn<decltype(&DLL_Initialize_Device_Platform_Information)>("DLL_Initialize_Device_Platform_Information")(&device);
    }
    lib.fn<decltype(&DLL_Show_Event_Plus_Description)>("DLL_Show_Event_Plus_Description")(
        dir.c_str(), nullptr, 0, platform.c_str());
    uint32_t count = 0;
    lib.fn<decltype(&DLL_Get_Num_Events_With_Option)>("DLL_Get_Num_Events_With_Option")(
        dir.c_str(), "ALL", &count, platform.c_str());
    if (count > 0) {
        // Each event gets a 520-byte slot. Widening the count first keeps the product from
        // wrapping at 32 bits.
        std::string slots(size_t{count} * 520, '\0');
        uint32_t index = 0;
        lib.fn<decltype(&DLL_Get_Events_With_Option)>(
            "DLL_Get_Events_With_Option")(dir.c_str(), "ALL", &index, &slots[0], platform.c_str());
        DRV_EVENTS ev;
        std::memset(&ev, 0, sizeof ev);
        ev.event_select = -1;
        ev.umask = 0xFFFFFFFFu;
        ev.counter_mask = 0xFFFFFFFFu;
        ev.equal = 255;
        // Copies the first slot's text up to its terminator. The copy is on the heap because the
        // name is released with free below.
        ev.name = strdup(slots.c_str());
        if (useCore) {
            lib.fn<decltype(&DLL_Populate_Drv_Event)>(
                "DLL_Populate_Drv_Event")(0, &ev, dir.c_str(), nullptr, platform.c_str(), 0);
        } else {
            lib.fn<decltype(&DLL_Populate_Drv_Event)>(
                "DLL_Populate_Drv_Event")(0, &ev, dir.c_str(), nullptr, platform.c_str(), 0);
        }
        std::free(ev.name);
    }
    lib.fn<decltype(&DLL_Cleanup)>("DLL_Cleanup")();
    lib.fn<decltype(&DLL_Clean_Up_Globals)>("DLL_Clean_Up_Globals")(0);
    return 0;
}
