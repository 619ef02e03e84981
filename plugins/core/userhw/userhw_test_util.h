// Fake hardware files for the user-space hardware collector's tests: MSR
// devices, PCI configuration spaces, a physical-memory stand-in and
// telemetry endpoints, all under the test path root.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fake_tree.h"

namespace hxtest {

// A file of `size` zero bytes (replacing an existing one).
inline void makeSizedFile(const std::string& relPath, uint64_t size) {
    FakeTree tree;
    tree.addFile(relPath, "");
    std::filebuf file;
    file.open(tree.path(relPath), std::ios::in | std::ios::out | std::ios::binary);
    if (size > 0) {
        file.pubseekpos(static_cast<std::streamoff>(size - 1));
        file.sputc(0);
    }
}

// Stores the `width` low bytes of value (little-endian) at `offset`.
inline void pokeFile(const std::string& relPath, uint64_t offset, uint64_t value, size_t width = 8) {
    std::filebuf file;
    file.open(FakeTree().path(relPath), std::ios::in | std::ios::out | std::ios::binary);
    file.pubseekpos(static_cast<std::streamoff>(offset));
    char bytes[8];
    std::memcpy(bytes, &value, sizeof(bytes));
    file.sputn(bytes, static_cast<std::streamsize>(width));
}

inline uint64_t peekFile(const std::string& relPath, uint64_t offset, size_t width = 4) {
    std::ifstream file(FakeTree().path(relPath), std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    uint64_t value = 0;
    file.read(reinterpret_cast<char*>(&value), static_cast<std::streamsize>(width));
    return value;
}

inline std::string msrPath(int cpu) { return "dev/cpu/" + std::to_string(cpu) + "/msr"; }
inline std::string pciConfigPath(unsigned bus, unsigned device, unsigned function) {
    char text[64];
    std::snprintf(text, sizeof(text), "sys/bus/pci/devices/0000:%02x:%02x.%x/config", bus, device, function);
    return text;
}

// Telemetry endpoint telem<n> of the PCI device 0000:bb:dd.f.
inline void addEndpoint(int n, uint32_t guid, uint32_t size, const std::string& slot) {
    FakeTree tree;
    const std::string device = "sys/devices/pci0000:00/" + slot;
    const std::string node = device + "/pmt.0/vexiq_pmt/telem" + std::to_string(n);
    char guidText[16];
    std::snprintf(guidText, sizeof(guidText), "0x%08x\n", guid);
    tree.addFile(node + "/guid", guidText);
    tree.addFile(node + "/size", std::to_string(size) + "\n");
    makeSizedFile(node + "/telem", size);
    tree.addFile(device + "/uevent", "DRIVER=vexiq_vsec\nPCI_SLOT_NAME=" + slot + "\n");
    tree.addDir("sys/class/vexiq_pmt");
    tree.addSymlink("sys/class/vexiq_pmt/telem" + std::to_string(n),
                    "../../devices/pci0000:00/" + slot + "/pmt.0/vexiq_pmt/telem" + std::to_string(n));
}

inline std::string endpointTelem(int n, const std::string& slot) {
    return "sys/devices/pci0000:00/" + slot + "/pmt.0/vexiq_pmt/telem" + std::to_string(n) + "/telem";
}

}  // namespace hxtest
