// Post-processing of generated result files. BM_PostProcessMillionRecords: one
// million records (four CPUs, one message each) read back, routed in time order
// and written through the test writer; the records belong either to the test
// suite's recording metric plug-in (one text line per record reaches the writer)
// or to no plug-in (the default handler drops them; the first record alone goes
// to the recording plug-in, as a result that holds nothing usable fails).
// BM_PostProcessToReadRatio: a larger file of 31-byte records over eight CPUs
// whose records, but the first, the default handler drops (open, read, merge,
// route, drop),
// against a plain sequential read of the file's bytes measured back to back in
// each iteration; it prints the ratio, records per second of CPU time and the
// peak resident memory of post-processing. Its size is HX_POSTPROCESS_BYTES
// (a byte count, K/M/G suffixes allowed), 256M by default.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
constexpr const char* c_recordMetricUUID = "e2e0c0de-0000-4000-8000-000000000001";
constexpr const char* c_unknownUUID = "00000000-0000-4000-8000-0000000000c8";
constexpr int32_t c_unknownPluginId = 200;

// The shape of a generated result file: `records` records of `payload` bytes
// each, spread over `cpus` CPUs in turn, time stamps 1 ns apart.
struct FileShape {
    uint64_t records;
    uint16_t cpus;
    uint16_t payload;
};

// A plug-in of a result file: its id there and its UUID.
struct FilePlugin {
    int32_t id;
    std::string uuid;
};

// Writes the result file of `shape` whose records carry `plugin`'s id, but the
// first, which carries `first`'s.
bool writeResult(const std::string& path, const std::string& directory, const FileShape& shape,
                 const FilePlugin& plugin, const FilePlugin& first) {
    std::string tempPath;
    pwr::TempPath registration;
    FILE* temp = pwr::createCollectorTempFile(directory, "bench", tempPath, registration);
    if (temp == nullptr) {
        return false;
    }
    const size_t recordSize = sizeof(hx_driver_msg) + shape.payload;
    pwr::CollectionDescriptor descriptor;
    descriptor.byteCount = shape.records * recordSize;
    descriptor.sortingLevel = pwr::SORTING_PER_CPU;
    descriptor.clockUUID = pwr::HXNanoClock::c_uuid;
    pwr::writeCollectionDescriptor(temp, descriptor);
    std::vector<uint8_t> chunk;
    chunk.reserve(recordSize * 65536);
    bool written = true;
    for (uint64_t i = 0; i < shape.records && written; ++i) {
        const int32_t pluginId = i == 0 ? first.id : plugin.id;
        const hx_driver_msg header{1000 + i, static_cast<uint16_t>(i % shape.cpus), static_cast<uint8_t>(pluginId), 0,
                                   0, shape.payload};
        const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
        chunk.insert(chunk.end(), bytes, bytes + sizeof(header));
        for (uint16_t b = 0; b < shape.payload; ++b) {
            chunk.push_back(static_cast<uint8_t>(i >> (8 * (b % 8))));
        }
        if (chunk.size() + recordSize > chunk.capacity() || i + 1 == shape.records) {
            written = std::fwrite(chunk.data(), 1, chunk.size(), temp) == chunk.size();
            chunk.clear();
        }
    }
    written = std::fclose(temp) == 0 && written;

    pwr::SystemMetadata system;
    system.appVersion = engineVersion();
    system.clockFreqMHz = 1000.0f;
    system.startTsc = 1000;
    system.stopTsc = 1000 + shape.records;
    system.pluginIds[plugin.id] = plugin.uuid;
    system.pluginIds[first.id] = first.uuid;
    auto cpu = std::make_unique<pwr::CPUMetadata>(6, 170, 4);
    for (uint16_t t = 0; t < shape.cpus; ++t) {
        cpu->getCPUTopology().addNode(t, t, -1, 0);
    }
    system.setPlatformMetadata(pwr::PlatformMetadataType(1), std::move(cpu));
    // The messages' metadata makes their plug-in ids known to the routing.
    pwr::MsgMetadata message(static_cast<uint8_t>(plugin.id), 0, 0);
    message.setMsgName("COUNTER");
    pwr::MsgMetadata firstMessage(static_cast<uint8_t>(first.id), 0, 0);
    firstMessage.setMsgName("COUNTER");
    std::vector<pwr::Metadata*> messages{&message};
    if (first.id != plugin.id) {
        messages.push_back(&firstMessage);
    }
    const int result = written ? pwr::writeResultFile(path, system, messages, {tempPath}) : -1;
    unlink(tempPath.c_str());
    return result == 0;
}

// An engine with the test suite's plug-ins in a private temporary tree, removed again at the end.
class BenchEngine {
public:
    BenchEngine() : m_root((fs::temp_directory_path() / ("hxbench-" + std::to_string(getpid()))).string()) {
        fs::create_directories(m_root + "/engine/plugins");
        fs::copy_file(HX_RUN_PLUGINS_LIBRARY, m_root + "/engine/plugins/libhxrun_full.so",
                      fs::copy_options::overwrite_existing);
        m_controller.initEnv(&g_nullLogger, nullptr, nullptr, m_root + "/engine");
        m_ready = m_controller.init() == 0;
    }
    ~BenchEngine() {
        m_controller.destroy();
        delete g_pluginEnvironment;
        g_pluginEnvironment = nullptr;
        fs::remove_all(m_root);
    }
    BenchEngine(const BenchEngine&) = delete;
    BenchEngine& operator=(const BenchEngine&) = delete;

    bool ready() const { return m_ready; }
    const std::string& root() const { return m_root; }

    // The id the engine gave the plug-in of `uuid`; -1 when it has none.
    int32_t pluginId(const std::string& uuid) {
        for (const auto& entry : m_controller.getMetricManager()->getPlugins()) {
            if (entry.second != nullptr && entry.second->getUUID() == uuid) {
                return entry.first;
            }
        }
        return -1;
    }

    int postProcess(const std::string& input) {
        pwr::SystemMetadata system;
        Controller::CommandLineArgs args;
        args.input = input;
        args.output = m_root + "/out";
        args.outputFormats = {"e2e-rec"};
        m_controller.configure(system, args);
        return m_controller.postProcess(system, args, {});
    }

private:
    std::string m_root;
    Controller m_controller;
    bool m_ready = false;
};

// arg 0: 1 = records go to the recording metric plug-in, 0 = to no plug-in.
void BM_PostProcessMillionRecords(benchmark::State& state) {
    BenchEngine engine;
    const int32_t metricId = engine.pluginId(c_recordMetricUUID);
    if (!engine.ready() || metricId < 0) {
        state.SkipWithError("engine initialisation failed");
        return;
    }
    const bool recorded = state.range(0) != 0;
    const std::string resultPath = engine.root() + "/run.hx2";
    const FilePlugin recording{metricId, c_recordMetricUUID};
    const FilePlugin plugin = recorded ? recording : FilePlugin{c_unknownPluginId, c_unknownUUID};
    if (!writeResult(resultPath, engine.root(), {c_records, 4, sizeof(uint64_t)}, plugin, recording)) {
        state.SkipWithError("result file not written");
        return;
    }
    for (auto _ : state) {
        if (engine.postProcess(resultPath) != 0) {
            state.SkipWithError("post-processing failed");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c_records));
    if (recorded) {
        std::ifstream written(engine.root() + "/out.rec");
        uint64_t lines = 0;
        for (std::string line; std::getline(written, line);) {
            lines += line.rfind("text record ", 0) == 0 ? 1 : 0;
        }
        if (lines != c_records) {
            state.SkipWithError(("not every record reached the writer: " + std::to_string(lines)).c_str());
        }
    }
}
BENCHMARK(BM_PostProcessMillionRecords)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

// HX_POSTPROCESS_BYTES as a byte count with an optional K, M or G suffix; `fallback` when unset or unreadable.
uint64_t postProcessBytes(uint64_t fallback) {
    const char* text = std::getenv("HX_POSTPROCESS_BYTES");
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    const int shift = *end == 'K' || *end == 'k' ? 10 : *end == 'M' || *end == 'm' ? 20 : *end == 'G' || *end == 'g' ? 30 : 0;
    return value == 0 ? fallback : static_cast<uint64_t>(value) << shift;
}

double seconds(const timespec& from, const timespec& to) {
    return static_cast<double>(to.tv_sec - from.tv_sec) + static_cast<double>(to.tv_nsec - from.tv_nsec) * 1e-9;
}

timespec now(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return t;
}

// Reads the whole file in 1 MiB pieces; false on a failed read.
bool readPlain(const std::string& path, uint64_t& bytes) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::vector<char> piece(1 << 20);
    bytes = 0;
    ssize_t n = 0;
    while ((n = read(fd, piece.data(), piece.size())) > 0) {
        bytes += static_cast<uint64_t>(n);
    }
    close(fd);
    return n == 0;
}

// The process's peak resident memory in bytes since the last resetPeakResident (VmHWM).
uint64_t peakResident() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtoull(line.c_str() + 6, nullptr, 10) << 10;
        }
    }
    return 0;
}

// Lowers the peak to the present resident size, so the next peak is that of the work in between.
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_PostProcessToReadRatio(benchmark::State& state) {
    constexpr uint16_t c_payload = 16;
    constexpr uint64_t c_recordSize = sizeof(hx_driver_msg) + c_payload;
    const uint64_t bytes = postProcessBytes(hxbench::inputSize<uint64_t>(256 << 20, 1 << 20));
    const FileShape shape{std::max<uint64_t>(bytes / c_recordSize, 1), 8, c_payload};
    BenchEngine engine;
    if (!engine.ready()) {
        state.SkipWithError("engine initialisation failed");
        return;
    }
    const std::string resultPath = engine.root() + "/big.hx2";
    const int32_t metricId = engine.pluginId(c_recordMetricUUID);
    const FilePlugin recording{metricId, c_recordMetricUUID};
    if (metricId < 0 || !writeResult(resultPath, engine.root(), shape, {c_unknownPluginId, c_unknownUUID}, recording)) {
        state.SkipWithError("result file not written");
        return;
    }
    double plainSeconds = 0;
    double processSeconds = 0;
    double processCpuSeconds = 0;
    uint64_t fileBytes = 0;
    uint64_t peak = 0;
    for (auto _ : state) {
        const timespec readStart = now(CLOCK_MONOTONIC);
        if (!readPlain(resultPath, fileBytes)) {
            state.SkipWithError("plain read failed");
            break;
        }
        const timespec readEnd = now(CLOCK_MONOTONIC);
        resetPeakResident();
        const timespec cpuStart = now(CLOCK_PROCESS_CPUTIME_ID);
        const timespec start = now(CLOCK_MONOTONIC);
        if (engine.postProcess(resultPath) != 0) {
            state.SkipWithError("post-processing failed");
            break;
        }
        const timespec end = now(CLOCK_MONOTONIC);
        const timespec cpuEnd = now(CLOCK_PROCESS_CPUTIME_ID);
        peak = std::max(peak, peakResident());
        plainSeconds += seconds(readStart, readEnd);
        processSeconds += seconds(start, end);
        processCpuSeconds += seconds(cpuStart, cpuEnd);
        state.SetIterationTime(seconds(start, end));
    }
    const auto records = static_cast<double>(state.iterations() * shape.records);
    state.SetItemsProcessed(static_cast<int64_t>(records));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileBytes));
    state.counters["ratio"] = processSeconds > 0 ? plainSeconds / processSeconds : 0;
    state.counters["records_per_cpu_s"] = processCpuSeconds > 0 ? records / processCpuSeconds : 0;
    state.counters["plain_read_MBps"] =
        plainSeconds > 0 ? static_cast<double>(state.iterations() * fileBytes) / plainSeconds / 1e6 : 0;
    state.counters["file_MB"] = static_cast<double>(fileBytes) / 1e6;
    state.counters["peak_resident_MB"] = static_cast<double>(peak) / 1e6;
}
BENCHMARK(BM_PostProcessToReadRatio)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
