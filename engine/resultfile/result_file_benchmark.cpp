// Throughput of writing a result file from a collector temp file of a few
// million records and reading it back through per-CPU record lanes, against a
// plain copy, a plain sequential write and a plain sequential read of the same bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchmark_size.h"
#include "buffer/hx_buffer.h"
#include "environment/plugin_environment.h"
#include "resultfile/result_file_io.h"
#include "resultfile/temp_section.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"

namespace {

// HX_RESULTFILE_RECORDS sets another record count (a file larger than the read's window budget spills).
const size_t c_records = [] {
    const char* given = getenv("HX_RESULTFILE_RECORDS");
    return given != nullptr && *given != '\0' ? static_cast<size_t>(std::strtoull(given, nullptr, 10))
                                              : hxbench::inputSize<size_t>(2000000, 20000);
}();
constexpr uint16_t c_payload = 16;
constexpr int c_cpus = 8;

std::string tempDir() {
    const char* t = getenv("TMPDIR");
    return std::string(t != nullptr ? t : "/tmp") + "/";
}

// A per-CPU sorted temp section of c_records records spread over c_cpus CPUs; its path.
const std::string& tempSection() {
    static const std::string path = [] {
        const std::string p = tempDir() + "hx_bench_section";
        FILE* f = fopen(p.c_str(), "wb");
        pwr::CollectionDescriptor d;
        d.byteCount = c_records * (15 + c_payload);
        d.sortingLevel = pwr::SORTING_PER_CPU;
        pwr::writeCollectionDescriptor(f, d);
        uint8_t rec[15 + c_payload] = {};
        // Time stamps as a running clock gives them: far from 0, low bits anything, a few hundred ticks apart.
        const uint64_t first = 0x2F4A8C3D1E57ULL;
        for (size_t i = 0; i < c_records; ++i) {
            const uint64_t tsc = first + i * 317;
            for (int b = 0; b < 8; ++b) rec[b] = static_cast<uint8_t>(tsc >> (8 * b));
            rec[8] = static_cast<uint8_t>(i % c_cpus);
            rec[13] = c_payload;
            fwrite(rec, 1, sizeof(rec), f);
        }
        fclose(f);
        return p;
    }();
    return path;
}

pwr::SystemMetadata systemMetadata() {
    pwr::SystemMetadata system;
    system.appVersion = 0x07EA0100;
    auto cpu = std::make_unique<pwr::CPUMetadata>(6, 0x8C, 1);
    for (int t = 0; t < c_cpus; ++t) cpu->getCPUTopology().addNode(t, t, -1, 0);
    system.setPlatformMetadata(pwr::PlatformMetadataType(1), std::move(cpu));
    return system;
}

void BM_ResultFileWriteAndReadBack(benchmark::State& state) {
    static PluginEnvironment s_environment;
    s_environment.debugLevel = 0;
    g_pluginEnvironment = &s_environment;
    const std::string out = tempDir() + "hx_bench_result.hx2";
    const pwr::SystemMetadata system = systemMetadata();
    const std::string& temp = tempSection();
    size_t bytes = 0;
    for (auto _ : state) {
        pwr::writeResultFile(out, system, {}, {temp});
        pwr::SystemMetadata back;
        std::vector<pwr::Metadata*> metadata;
        pwr::HXBuffer buffer(nullptr, 0, 0);
        pwr::readResultFile(out, system.appVersion, back, metadata, buffer);
        size_t records = 0;
        while (buffer.get_msg() != nullptr) ++records;
        if (records != c_records) state.SkipWithError("records lost");
        bytes += pwr::c_collectionDescriptorSize + c_records * (15 + c_payload);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    unlink(out.c_str());
}
BENCHMARK(BM_ResultFileWriteAndReadBack)->Unit(benchmark::kMillisecond);

// Only the writing of the result file from the temp file (for profiling that path alone).
void BM_ResultFileWrite(benchmark::State& state) {
    static PluginEnvironment s_environment;
    s_environment.debugLevel = 0;
    g_pluginEnvironment = &s_environment;
    const std::string out = tempDir() + "hx_bench_result.hx2";
    const pwr::SystemMetadata system = systemMetadata();
    size_t bytes = 0;
    for (auto _ : state) {
        pwr::writeResultFile(out, system, {}, {tempSection()});
        bytes += pwr::c_collectionDescriptorSize + c_records * (15 + c_payload);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    unlink(out.c_str());
}
BENCHMARK(BM_ResultFileWrite)->Unit(benchmark::kMillisecond);

// Only the read back into lanes of a result file written once (for profiling that path alone).
void BM_ResultFileReadBack(benchmark::State& state) {
    static PluginEnvironment s_environment;
    s_environment.debugLevel = 0;
    g_pluginEnvironment = &s_environment;
    const std::string out = tempDir() + "hx_bench_result.hx2";
    const pwr::SystemMetadata system = systemMetadata();
    pwr::writeResultFile(out, system, {}, {tempSection()});
    size_t bytes = 0;
    for (auto _ : state) {
        pwr::SystemMetadata back;
        std::vector<pwr::Metadata*> metadata;
        pwr::HXBuffer buffer(nullptr, 0, 0);
        pwr::readResultFile(out, system.appVersion, back, metadata, buffer);
        bytes += pwr::c_collectionDescriptorSize + c_records * (15 + c_payload);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    unlink(out.c_str());
}
BENCHMARK(BM_ResultFileReadBack)->Unit(benchmark::kMillisecond);

void BM_PlainFileCopy(benchmark::State& state) {
    const std::string out = tempDir() + "hx_bench_copy";
    size_t bytes = 0;
    std::vector<char> piece(65536);
    for (auto _ : state) {
        FILE* in = fopen(tempSection().c_str(), "rb");
        FILE* f = fopen(out.c_str(), "wb");
        size_t n = 0;
        while ((n = fread(piece.data(), 1, piece.size(), in)) > 0) {
            fwrite(piece.data(), 1, n, f);
            bytes += n;
        }
        fclose(f);
        fclose(in);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    unlink(out.c_str());
}
BENCHMARK(BM_PlainFileCopy)->Unit(benchmark::kMillisecond);

// The temp section's bytes, held in memory.
const std::vector<char>& sectionBytes() {
    static const std::vector<char> bytes = [] {
        std::vector<char> all;
        FILE* in = fopen(tempSection().c_str(), "rb");
        std::vector<char> piece(65536);
        for (size_t n; (n = fread(piece.data(), 1, piece.size(), in)) > 0;) all.insert(all.end(), piece.data(), piece.data() + n);
        fclose(in);
        return all;
    }();
    return bytes;
}

// The temp section's bytes written to a file in pieces of 64 KiB, as a plain program writes them.
void writePlain(const std::string& out) {
    const std::vector<char>& bytes = sectionBytes();
    FILE* f = fopen(out.c_str(), "wb");
    for (size_t at = 0; at < bytes.size(); at += 65536) {
        fwrite(bytes.data() + at, 1, std::min<size_t>(65536, bytes.size() - at), f);
    }
    fclose(f);
}

// Every byte of a file read in pieces of 64 KiB.
void readPlain(const std::string& path) {
    FILE* in = fopen(path.c_str(), "rb");
    std::vector<char> piece(65536);
    while (fread(piece.data(), 1, piece.size(), in) > 0) benchmark::DoNotOptimize(piece.data());
    fclose(in);
}

// Writing the result file and reading it back into lanes, each against its
// plain counterpart in the same iteration (load on a shared machine weighs on
// both alike): "write_ratio" is the result file's write throughput over a plain
// sequential write of the same bytes, "read_ratio" the read back into lanes
// over a plain sequential read of the file.
void BM_ResultFileToPlainRatios(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    static PluginEnvironment s_environment;
    s_environment.debugLevel = 0;
    g_pluginEnvironment = &s_environment;
    const std::string out = tempDir() + "hx_bench_result.hx2";
    const std::string plain = tempDir() + "hx_bench_plain";
    const pwr::SystemMetadata system = systemMetadata();
    const std::string& temp = tempSection();
    sectionBytes();
    Clock::duration plainWrite{}, resultWrite{}, plainRead{}, resultRead{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        writePlain(plain);
        auto t1 = Clock::now();
        pwr::writeResultFile(out, system, {}, {temp});
        auto t2 = Clock::now();
        readPlain(out);
        auto t3 = Clock::now();
        pwr::SystemMetadata back;
        std::vector<pwr::Metadata*> metadata;
        pwr::HXBuffer buffer(nullptr, 0, 0);
        pwr::readResultFile(out, system.appVersion, back, metadata, buffer);
        auto t4 = Clock::now();
        plainWrite += t1 - t0;
        resultWrite += t2 - t1;
        plainRead += t3 - t2;
        resultRead += t4 - t3;
    }
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    state.counters["write_ratio"] = seconds(plainWrite) / seconds(resultWrite);
    state.counters["read_ratio"] = seconds(plainRead) / seconds(resultRead);
    const double megabytes = static_cast<double>(state.iterations()) * static_cast<double>(sectionBytes().size()) / 1e6;
    state.counters["plain_write_MBps"] = megabytes / seconds(plainWrite);
    state.counters["write_MBps"] = megabytes / seconds(resultWrite);
    state.counters["plain_read_MBps"] = megabytes / seconds(plainRead);
    state.counters["read_MBps"] = megabytes / seconds(resultRead);
    unlink(out.c_str());
    unlink(plain.c_str());
}
BENCHMARK(BM_ResultFileToPlainRatios)->Unit(benchmark::kMillisecond);

}  // namespace
