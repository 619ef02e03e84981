// Writing sample records through the trace-file library next to a plain
// buffered write of the same bytes; the counter "ratio" is library time over
// plain time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "qdrw.h"

namespace {

constexpr size_t c_blockBytes = 4096;
constexpr size_t c_blocks = 4096;  // 16 MiB per iteration

std::string scratchFile(const char* name) {
    return std::string("/tmp/qdrw-bench-") + std::to_string(::getpid()) + "-" + name;
}

double plainWrite(const std::vector<char>& block) {
    const std::string path = scratchFile("plain");
    const auto start = std::chrono::steady_clock::now();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    for (size_t i = 0; i < c_blocks; ++i) {
        std::fwrite(block.data(), 1, block.size(), f);
    }
    std::fclose(f);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::remove(path.c_str());
    return seconds;
}

void BM_AddData(benchmark::State& state) {
    std::vector<char> block(c_blockBytes, 'x');
    const std::string path = scratchFile("trace.qd7");
    const std::wstring wide(path.begin(), path.end());
    double library = 0;
    double plain = 0;
    unsigned int failed = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        QDRW_HANDLE h = nullptr;
        failed |= QDRW_open(&h, wide.c_str(), QDRW_MODE_CREATE);
        failed |= QDRW_writing_stream(h, 0);
        failed |= QDRW_writing_stream_section(h, 0, QDRW_STREAM_SECTION_DATA);
        for (size_t i = 0; i < c_blocks; ++i) {
            failed |= QDRW_add_data(h, 0, static_cast<unsigned int>(block.size()), block.data());
        }
        failed |= QDRW_done_stream_section(h, 0, QDRW_STREAM_SECTION_DATA);
        failed |= QDRW_done_stream(h, 0);
        failed |= QDRW_close(h);
        library += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        plain += plainWrite(block);
    }
    // Once, after the timed runs: every call succeeded and the last file holds
    // every block in a data chunk of its own (a 16-byte head each), plus the
    // header, the stream and section chunks and the end chunk.
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    std::remove(path.c_str());
    constexpr std::uintmax_t c_chunks = c_blocks * (16 + c_blockBytes);
    if (failed != 0 || ec || size < c_chunks || size > c_chunks + 256) {
        const std::string why = "status " + std::to_string(failed) + ", " + std::to_string(ec ? 0 : size) + " bytes";
        state.SkipWithError(why.c_str());
        return;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c_blocks * c_blockBytes));
    state.counters["ratio"] = plain > 0 ? library / plain : 0;
}
BENCHMARK(BM_AddData)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
