// Cost of one second of monitoring for N metrics: building snapshots from a
// bundle, merging them into the aggregator, and drawing one frame per mode.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "metric_aggregator.h"
#include "snapshot_builder.h"
#include "terminal_renderer.h"

namespace qvmon {
namespace {

// Owns the text that the getters lend out as raw c_str() pointers. Those pointers stay valid for
// the accessor's lifetime, because the vector is filled in the constructor and not changed
// afterwards.
struct Description {
    std::string name;
    std::string device;
    std::string unit;
};

// Serves N records from memory, as the library's getters would.
class MemoryAccessor : public IRecordAccessor {
public:
    explicit MemoryAccessor(std::uint32_t count) {
        for (std::uint32_t i = 0; i < count; ++i) {
            // Each index gets its own pair of name and device: 120 becomes "metric-20" on "cpu2",
            // 170 becomes "metric-20" on "cpu3". The size check in BM_BuildAndAggregate relies on
            // this.
            descriptions_.push_back({"metric-" + std::to_string(i % 50), "cpu" + std::to_string(i / 50), "MHz"});
        }
    }
    qv_result_t GetCount(_qvlDataBundle*, std::uint32_t* n) override {
        *n = static_cast<std::uint32_t>(descriptions_.size());
        return 0;
    }
    qv_result_t GetName(_qvlDataBundle*, std::uint32_t i, const char** o) override {
        *o = descriptions_[i].name.c_str();
        return 0;
    }
    qv_result_t GetDevice(_qvlDataBundle*, std::uint32_t i, const char** o) override {
        *o = descriptions_[i].device.c_str();
        return 0;
    }
    qv_result_t GetUnit(_qvlDataBundle*, std::uint32_t i, const char** o) override {
        *o = descriptions_[i].unit.c_str();
        return 0;
    }
    qv_result_t GetProcessName(_qvlDataBundle*, std::uint32_t, const char** o) override {
        *o = "";
        return 0;
    }
    qv_result_t GetDescriptor(_qvlDataBundle*, std::uint32_t, const char** o) override {
        *o = "avg";
        return 0;
    }
    qv_result_t GetValue(_qvlDataBundle*, std::uint32_t i, double* o) override {
        *o = 1000.0 + i;
        return 0;
    }
    // The timestamp depends on the index alone, so every build of the bundle yields the same
    // records again.
    qv_result_t GetTimestamp(_qvlDataBundle*, std::uint32_t i, std::uint64_t* o) override {
        *o = 1700000000000000000ULL + i;
        return 0;
    }
    qv_result_t GetDuration(_qvlDataBundle*, std::uint32_t, std::uint64_t* o) override {
        *o = 1000000000ULL;
        return 0;
    }
    qv_result_t GetPid(_qvlDataBundle*, std::uint32_t, std::uint32_t* o) override {
        *o = 0xFFFFFFFFu;
        return 0;
    }

private:
    std::vector<Description> descriptions_;
};

// Keeps nothing but the number of lines printed.
class NullOutput : public ITerminalOutput {
public:
    // The renderer takes ownership of the output, so the count lives with the caller and must
    // outlive the renderer.
    explicit NullOutput(std::size_t* lines) : lines_(lines) {}
    void Clear() override {}
    void Print(const std::string& text) override {
        // Keeps the compiler from dropping the work of composing text that nobody reads.
        benchmark::DoNotOptimize(text.data());
        *lines_ += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    void Flush() override {}

private:
    std::size_t* lines_;
};

class FixedClock : public IClock {
public:
    std::string FormatNow() override { return "2025-03-02 09:05:03"; }
    void SleepFor(std::chrono::milliseconds) override {}
};

// A non-null marker that MemoryAccessor ignores; it must not be dereferenced. Null would not do,
// since the builder answers a null bundle with no snapshots.
_qvlDataBundle* const kBundle = reinterpret_cast<_qvlDataBundle*>(0x1000);

void BM_BuildAndAggregate(benchmark::State& state) {
    SnapshotBuilder builder(std::make_unique<MemoryAccessor>(static_cast<std::uint32_t>(state.range(0))));
    MetricAggregator aggregator;
    for (auto _ : state) {
        // The aggregator is kept across iterations, so only the first one brings new metrics; the
        // later ones measure the merge into metrics already present.
        aggregator.UpdateMetrics(builder.BuildFromBundle(kBundle));
    }
    // Once, after the timed runs: every record is one metric (no two share name and device).
    if (aggregator.GetLatestMetrics().size() != static_cast<std::size_t>(state.range(0))) {
        state.SkipWithError("metrics lost or merged");
        return;
    }
    // Counting metrics instead of iterations makes the rates for 1000 and 10000 comparable.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildAndAggregate)->Arg(1000)->Arg(10000);

void BM_RenderFrame(benchmark::State& state, OutputMode mode) {
    SnapshotBuilder builder(std::make_unique<MemoryAccessor>(static_cast<std::uint32_t>(state.range(0))));
    MetricAggregator aggregator;
    // Filled once outside the loop, so the timed part is fetching the latest metrics and drawing
    // them, without building or merging.
    aggregator.UpdateMetrics(builder.BuildFromBundle(kBundle));
    FixedClock clock;
    std::size_t lines = 0;
    TerminalRenderer renderer(std::make_unique<NullOutput>(&lines), mode, &clock);
    // Once, before the timed runs: a frame shows a line per metric, and a header.
    renderer.Render(aggregator.GetLatestMetrics(), 1);
    // With 1000 metrics at least 1001 line ends are needed, so a renderer that drops rows cannot
    // pass as a fast one. The count keeps growing in the timed loop but is not read again.
    if (lines <= static_cast<std::size_t>(state.range(0))) {
        state.SkipWithError(("a frame of " + std::to_string(lines) + " lines").c_str());
        return;
    }
    for (auto _ : state) {
        renderer.Render(aggregator.GetLatestMetrics(), 1);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Both modes write to the same NullOutput, so the two results differ by the renderer's own work
// and not by the cost of a terminal.
BENCHMARK_CAPTURE(BM_RenderFrame, top, OutputMode::top)->Arg(1000)->Arg(10000);
BENCHMARK_CAPTURE(BM_RenderFrame, log, OutputMode::log)->Arg(1000)->Arg(10000);

}  // namespace
}  // namespace qvmon
