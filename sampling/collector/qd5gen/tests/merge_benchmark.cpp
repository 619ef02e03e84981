// Sample merge throughput: 8 per-CPU sample files of 10 million 48-byte
// records in all (skewed clocks, ties) merged into stream 0 of a trace,
// next to a plain sequential read of the same bytes. Counters: records/s of
// the merge and "ratio" = plain read time / merge time.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qd5gen.h"
#include "qdrw.h"

namespace {

// Writes the input files once, then has the merge read them through links and compares its time
// with a plain read of the same data. The constants fix the amount of work, and c_records must be
// divisible by c_cpus, since each file gets an equal whole share (1,250,000 records) and the
// merged count is compared with the total.
constexpr uint32_t c_cpus = 8;
constexpr uint64_t c_records = 10'000'000;
constexpr uint32_t c_size = 48;

struct Files {
    std::string dir;
    std::string seed;
    std::vector<std::string> data;

    Files() {
        dir = std::string(std::getenv("QD5GEN_BENCH_DIR") != nullptr ? std::getenv("QD5GEN_BENCH_DIR") : "/tmp") + "/qd5gen-bench-" + std::to_string(::getpid());
        ::mkdir(dir.c_str(), 0700);
        seed = dir + "/lwp_";
        std::vector<uint8_t> record(c_size, 0);
        for (uint32_t cpu = 0; cpu < c_cpus; ++cpu) {
            data.push_back(dir + "/data" + std::to_string(cpu));
            std::FILE* f = std::fopen(data.back().c_str(), "wb");
            for (uint64_t i = 0; i < c_records / c_cpus; ++i) {
                // Every CPU advances by 8 per record; CPUs 0-3 tie, 4-7 are offset.
                const uint64_t time = 8 * i + (cpu < 4 ? 0 : cpu);
                // Only the time changes. The descriptor number at the start of the record stays 0,
                // and the merge is given one size and one id.
                std::memcpy(&record[40], &time, 8);
                std::fwrite(record.data(), 1, record.size(), f);
            }
            std::fclose(f);
        }
    }
    ~Files() {
        for (const std::string& d : data) {
            // The directory can be removed only when empty, so links and trace have to be gone by
            // then as well.
            std::remove(d.c_str());
        }
        ::rmdir(dir.c_str());
    }
    // The merge deletes its input: hand it links to the data files.
    void link() const {
        for (uint32_t cpu = 0; cpu < c_cpus; ++cpu) {
            const std::string name = seed + std::to_string(cpu) + ".txt";
            // Creating a link fails if the name exists, so one left by an earlier round goes
            // first.
            std::remove(name.c_str());
            ::link(data[cpu].c_str(), name.c_str());
        }
    }
};

double plainRead(const Files& files) {
    std::vector<char> buffer(1 << 16);
    const auto start = std::chrono::steady_clock::now();
    uint64_t total = 0;
    for (const std::string& name : files.data) {
        std::FILE* f = std::fopen(name.c_str(), "rb");
        size_t n;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) {
            total += n;
        }
        std::fclose(f);
    }
    // Keeps the compiler from treating the byte count as unused.
    benchmark::DoNotOptimize(total);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_MergeSampleFiles(benchmark::State& state) {
    const Files files;
    const std::string trace = files.dir + "/t.qd7";
    const std::wstring wideTrace(trace.begin(), trace.end());
    const uint32_t sizes[1] = {c_size};
    const uint16_t ids[1] = {QD5GEN_RECORD_CORE};
    // With its skew of -4, CPU 4 moves from 8i + 4 to 8i, so five CPUs tie at each step.
    const int64_t skews[c_cpus] = {0, 0, 0, 0, -4, 4, -8, 8};
    double merge = 0;
    double plain = 0;
    uint64_t merged = 0;
    for (auto _ : state) {
        state.PauseTiming();
        files.link();
        // Runs untimed and loads the files into the page cache, which the merge then shares
        // because the links lead to the same data.
        plain += plainRead(files);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        QDRW_HANDLE h = nullptr;
        QDRW_open(&h, wideTrace.c_str(), QDRW_MODE_CREATE);
        QDRW_writing_stream(h, 0);
        QDRW_writing_stream_section(h, 0, QDRW_STREAM_SECTION_DATA);
        merged = MERGE_Sample_Files(c_cpus, c_size, files.seed.c_str(), skews, sizes, ids, 1, nullptr, h, 0, 0);
        QDRW_done_stream_section(h, 0, QDRW_STREAM_SECTION_DATA);
        QDRW_done_stream(h, 0);
        QDRW_close(h);
        merge += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        std::remove(trace.c_str());
        state.ResumeTiming();
    }
    if (merged != c_records) {
        state.SkipWithError("the merge lost records");
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["records_per_s"] = static_cast<double>(c_records) * iterations / merge;
    // A ratio of 0.5 means the merge took twice as long as the plain read.
    state.counters["ratio"] = plain / merge;
}

// Wall time is reported because waiting for the disk does not count as processor time.
BENCHMARK(BM_MergeSampleFiles)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
