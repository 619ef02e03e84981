// Fuzz target of the kernel driver's replies as the engine decodes them. The
// first byte picks the reply; the rest fills the reply buffer of the size the
// engine hands the driver (zero-padded, or cut at that size):
//   0: topology changes, decoded and ordered against a clock synchronisation;
//   1: name ids of each kind;
//   2: a driver-information buffer translated to the layout of the version
//      given by the next two bytes (major, minor).
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "base/logger.h"
#include "driver/driver_protocol.h"
#include "environment/plugin_environment.h"
#include "topology_change_reply.h"

namespace {

std::vector<uint8_t> replyBuffer(const uint8_t* data, size_t size, size_t replySize) {
    std::vector<uint8_t> reply(replySize, 0);
    std::memcpy(reply.data(), data, size < replySize ? size : replySize);
    return reply;
}

void topologyChanges(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> reply = replyBuffer(data, size, c_topologyChangeReplySize);
    std::vector<pwr::TopologyChange> changes;
    if (decodeTopologyChanges(reply.data(), reply.size(), 2, changes) == 0) {
        pwr::HXClockSync sync;
        sync.uuidA = "driver-clock";
        sync.freqMHzA = 1000.0f;
        sync.timestampA = size > 0 ? data[0] : 0;
        sync.uuidB = "reference-clock";
        sync.freqMHzB = 2400.0f;
        sync.timestampB = 5;
        orderTopologyChanges(changes, "driver-clock", {sync});
    }
}

void nameIds(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> reply = replyBuffer(data, size, pwr::driver::c_nameIdReplySize);
    pwr::NameIdReplyReader reader(reply.data(), reply.size());
    pwr::NameIdRecord record;
    while (reader.next(record)) {
    }
}

void driverInfo(const uint8_t* data, size_t size) {
    if (size < 2) {
        return;
    }
    std::vector<char> buffer(data + 2, data + size);
    pwr::driver::translateDriverInterfaceBuffer(buffer, pwr::driverVersion(data[0] % 4, data[1] % 32, 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static PluginEnvironment s_environment;
    s_environment.debugLevel = 0;
    s_environment.errorLogger = &g_nullLogger;
    s_environment.outputLogger = &g_nullLogger;
    s_environment.nullLogger = &g_nullLogger;
    g_pluginEnvironment = &s_environment;
    if (size == 0) {
        return 0;
    }
    switch (data[0] % 3) {
        case 0:
            topologyChanges(data + 1, size - 1);
            break;
        case 1:
            nameIds(data + 1, size - 1);
            break;
        default:
            driverInfo(data + 1, size - 1);
            break;
    }
    return 0;
}
