// The per-line work of the text collectors at finalisation and at a poll:
// turning trace_pipe lines into record payloads (ftrace), reading the stamp of
// Android log lines (the log walk), and finding the newest stamp of a large
// log, which must cost only the length of its last lines, not of the log.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "aplog/aplog_lines.h"
#include "benchmark_size.h"
#include "ftrace/trace_line.h"

namespace {

std::vector<std::string> traceLines(size_t count) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < count; ++i) {
        lines.push_back("kworker/" + std::to_string(i % 8) + ":1-" + std::to_string(100 + i % 50) + " [00" +
                        std::to_string(i % 8) + "] d..2 " + std::to_string(123456789 + i * 10) +
                        ": sched_switch: prev_comm=a prev_pid=1 prev_prio=120 prev_state=S ==> next_comm=b next_pid=2");
    }
    return lines;
}

void BM_TraceLineToPayload(benchmark::State& state) {
    const std::vector<std::string> lines = traceLines(hxbench::inputSize<size_t>(100000, 100));
    pwr::TraceLine parsed;
    for (auto _ : state) {
        size_t bytes = 0;
        for (const std::string& line : lines) {
            if (pwr::parseTraceLine(line, parsed)) bytes += pwr::encodeTracePayload(parsed).size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_TraceLineToPayload)->Unit(benchmark::kMillisecond);

void BM_AplogLineStamp(benchmark::State& state) {
    std::vector<std::string> lines;
    const size_t count = hxbench::inputSize<size_t>(100000, 100);
    for (size_t i = 0; i < count; ++i) {
        lines.push_back("  01-02 03:04:" + std::to_string(10 + i % 50) + ".500  1234  1234 I tag: message " +
                        std::to_string(i) + "  ");
    }
    std::string stamp;
    for (auto _ : state) {
        size_t stamped = 0;
        for (const std::string& line : lines) stamped += pwr::parseAplogStamp(pwr::trimAplogLine(line), stamp) ? 1 : 0;
        benchmark::DoNotOptimize(stamped);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_AplogLineStamp)->Unit(benchmark::kMillisecond);

// The newest stamp of logs of 1 MB and 64 MB: the time should not grow with the size.
void BM_NewestStamp(benchmark::State& state) {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/hx_aplog_bench_XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        state.SkipWithError("no scratch file");
        return;
    }
    close(fd);
    {
        FILE* file = std::fopen(path.c_str(), "wb");
        const std::string line = "01-02 03:04:05.500  1234  1234 I tag: " + std::string(60, 'x') + "\n";
        const size_t lines = hxbench::inputSize<size_t>(static_cast<size_t>(state.range(0)), 4096) / line.size();
        for (size_t i = 0; i < lines; ++i) std::fwrite(line.data(), 1, line.size(), file);
        std::fputs("\tat com.example.Trace(Trace.java:1)\n", file);
        std::fclose(file);
    }
    std::string stamp;
    for (auto _ : state) benchmark::DoNotOptimize(pwr::findNewestAplogStamp(path, stamp));
    std::remove(path.c_str());
}
BENCHMARK(BM_NewestStamp)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
