// Post-processing of a generated result file of one million records (four
// CPUs, one message each): reading the file back, routing every record in time
// order and writing through the test writer. The records belong either to the
// test suite's recording metric plug-in (one text line per record reaches the
// writer) or to no plug-in (the default handler drops them).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "benchmark_size.h"
#include "base/clock_source.h"
#include "base/logger.h"
#include "controller/controller.h"
#include "environment/plugin_environment.h"
#include "managers/metric_manager.h"
#include "plugins/hx_driver_msg.h"
#include "plugins/plugin.h"
#include "resultfile/collection_descriptor.h"
#include "resultfile/result_file_io.h"
#include "resultfile/temp_section.h"
#include "system/engine_build_info.h"
#include "system/message_metadata.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"

namespace fs = std::filesystem;

namespace {

// The engine's own version, packed as its result files carry it.
uint32_t engineVersion() {
    unsigned major = 0, minor = 0, patch = 0;
    std::sscanf(pwr::engineVersionText(), "%u.%u.%u", &major, &minor, &patch);
    return major << 16 | (minor & 0xFF) << 8 | (patch & 0xFF);
}

const uint64_t c_records = hxbench::inputSize<uint64_t>(1000000, 10000);
constexpr uint16_t c_cpus = 4;
constexpr const char* c_recordMetricUUID = "e2e0c0de-0000-4000-8000-000000000001";

// Writes the result file; records of plug-in id `pluginId` (the plug-in `uuid`), time stamps 1 ns apart.
bool writeResult(const std::string& path, const std::string& directory, int32_t pluginId, const std::string& uuid) {
    std::string tempPath;
    FILE* temp = pwr::createCollectorTempFile(directory, "bench", tempPath);
    if (temp == nullptr) {
        return false;
    }
    pwr::CollectionDescriptor descriptor;
    descriptor.byteCount = c_records * (sizeof(hx_driver_msg) + sizeof(uint64_t));
    descriptor.sortingLevel = pwr::SORTING_PER_CPU;
    descriptor.clockUUID = pwr::HXNanoClock::c_uuid;
    pwr::writeCollectionDescriptor(temp, descriptor);
    for (uint64_t i = 0; i < c_records; ++i) {
        const hx_driver_msg header{1000 + i, static_cast<uint16_t>(i % c_cpus), static_cast<uint8_t>(pluginId), 0, 0,
                                   sizeof(uint64_t)};
        std::fwrite(&header, sizeof(header), 1, temp);
        std::fwrite(&i, sizeof(i), 1, temp);
    }
    std::fclose(temp);

    pwr::SystemMetadata system;
    system.appVersion = engineVersion();
    system.clockFreqMHz = 1000.0f;
    system.startTsc = 1000;
    system.stopTsc = 1000 + c_records;
    system.pluginIds[pluginId] = uuid;
    auto cpu = std::make_unique<pwr::CPUMetadata>(6, 170, 4);
    cpu->buildTopology("0 0 0 0 0 0 1 0 1 0 0 0 2 0 2 0 0 0 3 0 3 0 0 0 ", 1);
    system.setPlatformMetadata(pwr::PlatformMetadataType(1), std::move(cpu));
    // The message's metadata makes its plug-in id known to the routing.
    pwr::MsgMetadata message(static_cast<uint8_t>(pluginId), 0, 0);
    message.setMsgName("COUNTER");
    const int result = pwr::writeResultFile(path, system, {&message}, {tempPath});
    unlink(tempPath.c_str());
    return result == 0;
}

// arg 0: 1 = records go to the recording metric plug-in, 0 = to no plug-in.
void BM_PostProcessMillionRecords(benchmark::State& state) {
    const std::string root = (fs::temp_directory_path() / ("hxbench-" + std::to_string(getpid()))).string();
    fs::create_directories(root + "/engine/plugins");
    fs::copy_file(HX_RUN_PLUGINS_LIBRARY, root + "/engine/plugins/libhxrun_full.so",
                  fs::copy_options::overwrite_existing);

    Controller controller;
    controller.initEnv(&g_nullLogger, nullptr, nullptr, root + "/engine");
    if (controller.init() != 0) {
        state.SkipWithError("engine initialisation failed");
        return;
    }
    int32_t metricId = -1;
    for (const auto& entry : controller.getMetricManager()->getPlugins()) {
        if (entry.second != nullptr && entry.second->getUUID() == c_recordMetricUUID) {
            metricId = entry.first;
        }
    }
    const bool recorded = state.range(0) != 0;
    const std::string resultPath = root + "/run.hx2";
    if (metricId < 0 || !writeResult(resultPath, root, recorded ? metricId : 200,
                                     recorded ? c_recordMetricUUID : "00000000-0000-4000-8000-0000000000c8")) {
        state.SkipWithError("result file not written");
        return;
    }

    pwr::SystemMetadata system;
    for (auto _ : state) {
        Controller::CommandLineArgs args;
        args.input = resultPath;
        args.output = root + "/out";
        args.outputFormats = {"e2e-rec"};
        controller.configure(system, args);
        if (controller.postProcess(system, args, {}) != 0) {
            state.SkipWithError("post-processing failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c_records));
    if (recorded) {
        std::ifstream written(root + "/out.rec");
        uint64_t lines = 0;
        for (std::string line; std::getline(written, line);) {
            lines += line.rfind("text record ", 0) == 0 ? 1 : 0;
        }
        if (lines != c_records) {
            state.SkipWithError(("not every record reached the writer: " + std::to_string(lines)).c_str());
        }
    }
    controller.destroy();
    delete g_pluginEnvironment;
    g_pluginEnvironment = nullptr;
    fs::remove_all(root);
}
BENCHMARK(BM_PostProcessMillionRecords)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
