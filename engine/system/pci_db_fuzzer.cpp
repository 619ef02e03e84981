// Fuzz target of the PCI id database reader: the first 12 bytes give the ids
// of two devices (vendor, device, class, subclass), the rest is the database
// file, read front to back as it is merged with the sorted devices.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

#include "base/logger.h"
#include "environment/plugin_environment.h"
#include "fuzz_input_file.h"
#include "system/pci_db_parser.h"

namespace {

std::string hexText(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", value);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static PluginEnvironment s_environment;
    static const hxfuzz::InputFile s_input(".ids");
    s_environment.debugLevel = 0;
    s_environment.errorLogger = &g_nullLogger;
    s_environment.outputLogger = &g_nullLogger;
    s_environment.nullLogger = &g_nullLogger;
    g_pluginEnvironment = &s_environment;
    constexpr size_t c_idBytes = 12;
    if (size < c_idBytes) {
        return 0;
    }
    std::deque<pwr::PCIDeviceV2> devices(2);
    for (size_t i = 0; i < devices.size(); ++i) {
        const uint8_t* ids = data + 6 * i;
        pwr::PCIDeviceV2& device = devices[i];
        device.setupMap(0, static_cast<unsigned short>(i), 0);
        device.set("VENDOR-ID", hexText(ids[0] | ids[1] << 8));
        device.set("DEVICE-ID", hexText(ids[2] | ids[3] << 8));
        device.set("CLASS-ID", hexText(ids[4]));
        device.set("SUBCLASS-ID", hexText(ids[5]));
    }
    // The path is absolute and the fuzzer runs with the real path root.
    pwr::PCIDBParserV2 parser(s_input.write(data + c_idBytes, size - c_idBytes).c_str());
    parser.parse(devices);
    for (const pwr::PCIDeviceV2& device : devices) {
        device.getName();
    }
    return 0;
}
