// Fuzz target of the small readers of kernel files: the tracing event
// catalogue (available_events) with the expansion of requested names, the PCI
// enumeration (a device folder's name and its vendor, device and class files)
// and the telemetry endpoints (guid, size and the owning device's uevent). The
// input holds the files' contents separated by NUL bytes; they are written
// into a private system root that the readers see through HX_SYSROOT.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "data/unique_id.h"
#include "environment/plugin_environment.h"
#include "ftrace/debugfs.h"
#include "system/pci_enumeration.h"
#include "userhw/hw_resources.h"

namespace {

namespace fs = std::filesystem;

enum Part { c_events, c_pciAddress, c_vendor, c_device, c_class, c_guid, c_size, c_uevent, c_parts };

constexpr const char* c_pmtDevice = "sys/devices/pci0000:00/0000:00:0a.0";
constexpr const char* c_pmtEndpoint = "vexiq_vsec.telemetry.0/vexiq_pmt/telem0";

std::string g_root;

std::vector<std::string> parts(const uint8_t* data, size_t size) {
    std::vector<std::string> out(c_parts);
    size_t part = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && part + 1 < c_parts) {
            ++part;
        } else {
            out[part] += static_cast<char>(data[i]);
        }
    }
    return out;
}

void put(const std::string& relPath, const std::string& content) {
    const fs::path path = fs::path(g_root) / relPath;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A folder name the PCI reader may see: no separators and not a dot folder.
std::string pciFolder(const std::string& name) {
    if (name.empty() || name.size() > 64 || name.find('/') != std::string::npos || name == "." || name == "..") {
        return "0000:00:02.0";
    }
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    std::string root = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/hx_sysfs_fuzz_XXXXXX";
    if (mkdtemp(&root[0]) == nullptr) {
        std::abort();
    }
    g_root = root;
    setenv("HX_SYSROOT", g_root.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static PluginEnvironment s_environment;
    s_environment.debugLevel = -1;
    g_pluginEnvironment = &s_environment;
    const std::vector<std::string> p = parts(data, size);
    fs::remove_all(fs::path(g_root) / "sys");

    put("sys/kernel/debug/tracing/available_events", p[c_events]);
    {
        pwr::DebugFS debugfs;
        if (debugfs.init()) {
            std::deque<std::string> names;
            for (const char* key : {"sched", "power:cpu_idle", "irq", "cpu_frequency"}) {
                debugfs.getEventNamesFor(names, key);
            }
        }
    }

    const std::string device = "sys/bus/pci/devices/" + pciFolder(p[c_pciAddress]);
    put(device + "/vendor", p[c_vendor]);
    put(device + "/device", p[c_device]);
    put(device + "/class", p[c_class]);
    fs::create_directories(fs::path(g_root) / device / "driver");
    pwr::PCIEnumerationV2::getInstance().clear();
    pwr::PCIEnumerationV2::getInstance().enumerate("");
    pwr::PCIEnumerationV2::getInstance().clear();

    const std::string endpoint = std::string(c_pmtDevice) + "/" + c_pmtEndpoint;
    put(endpoint + "/guid", p[c_guid]);
    put(endpoint + "/size", p[c_size]);
    put(std::string(c_pmtDevice) + "/uevent", p[c_uevent]);
    fs::create_directories(fs::path(g_root) / "sys/class/vexiq_pmt");
    fs::create_symlink("../../devices/pci0000:00/0000:00:0a.0/" + std::string(c_pmtEndpoint),
                       fs::path(g_root) / "sys/class/vexiq_pmt/telem0");
    hxuser::PMTResource::discoverPMTEndpoints();
    s_environment.loadedPMTEndpoints.clear();
    s_environment.loadedPMTGUIDs.clear();
    s_environment.pmtEndpointGUIDs.clear();
    s_environment.pmtEndpointInfo.clear();
    pwr::UniqueId::destroy();
    return 0;
}
