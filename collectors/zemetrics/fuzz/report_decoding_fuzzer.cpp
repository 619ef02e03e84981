// Fuzz target of the Level Zero collector's report decoding and time-stamp
// correlation: a block of raw reports (the in-process test driver's format,
// one 64-bit word per metric) is decoded for a GPU or an NPU group whose
// metric count, value types, time-stamp metric, valid time-stamp bits and
// reference point come from the input's head; the calibration of time-stamp
// units is fed the head's deltas.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "in_process_dependencies.h"
#include "test_driver.h"
#include "zemetrics_api.h"

namespace {

using namespace zemetrics;

// Input head: flags, valid bits, time-stamp metric, eight value types, then
// three 64-bit words (reference device time, global delta, metric delta).
constexpr size_t c_maxMetrics = 8;
constexpr size_t c_headSize = 3 + c_maxMetrics + 3 * sizeof(uint64_t);

uint64_t word(const uint8_t* p) {
    uint64_t w = 0;
    std::memcpy(&w, p, sizeof w);
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    unsetenv("QVL_L0_DEBUG");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < c_headSize) {
        return 0;
    }
    const bool npu = (data[0] & 1) != 0;
    const size_t metrics = 1 + (data[0] >> 1) % c_maxMetrics;
    const uint32_t validBits = data[1] % 65;
    const int32_t timestampIndex = data[2] < metrics ? data[2] : -1;
    const uint8_t* types = data + 3;
    const uint64_t referenceDevice = word(data + 3 + c_maxMetrics);
    const uint64_t globalDelta = word(data + 3 + c_maxMetrics + 8);
    const uint64_t metricDelta = word(data + 3 + c_maxMetrics + 16);

    zetestdrv::MetricGroup group;
    group.name = "G";
    for (size_t i = 0; i < metrics; ++i) {
        group.metrics.push_back({"m" + std::to_string(i), "", "", static_cast<uint32_t>(types[i] % 6)});
    }
    zetestdrv::Device device;
    device.type = npu ? ZE_DEVICE_TYPE_VPU : ZE_DEVICE_TYPE_GPU;
    device.timerResolution = 19200000;
    device.metricGroups.push_back(group);
    zetestdrv::Scenario scenario;
    scenario.devices.push_back(device);
    zetestdrv::UseScenario(scenario);

    ZemetricsAPI collector(zemetrics::testing::InProcessDependencies());
    if (collector.Initialize() != 0 || collector.devices.size() != 1) {
        std::abort();  // the scenario's one device must register
    }
    device_collection_t& target = collector.devices[0];
    target.timestamp_valid_bits = validBits;
    target.reference.device_ticks = referenceDevice;
    target.reference.host_ns = 1700000000000000000ull;
    target.reference.ns_per_tick = 1e9 / 19200000.0;
    zet_metric_group_handle_t handle = nullptr;
    uint32_t count = 1;
    zetestdrv::MetricGroupGet(target.device, &count, &handle);
    metric_group_streamer_t streamer;
    streamer.group = handle;
    streamer.group_name = "G";
    streamer.timestamp_index = timestampIndex;
    streamer.timestamp_valid_bits = validBits;
    streamer.reference.device_ns = referenceDevice;
    streamer.reference.host_ns = 1700000000000000000ull;
    streamer.reference.ns_per_tick = 1e9 / 19200000.0;
    for (size_t i = 0; i < metrics; ++i) {
        streamer.metric_names.push_back("m" + std::to_string(i));
        streamer.metric_ids.push_back(i);
    }
    streamer.reference.timestamp_multiplier =
        collector.chooseTimestampMultiplier(globalDelta, metricDelta, streamer.reference.ns_per_tick, "G");
    collector.calculateMetrics(0, streamer, size - c_headSize, data + c_headSize);
    return 0;
}
