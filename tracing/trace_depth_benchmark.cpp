// Hot paths of instrumented programs: a push and pop pair on a task stack,
// and task ids handed out under contention.
#include <benchmark/benchmark.h>

#include <cstring>

#include "qv/tracing/task_id_generator.h"
#include "qv/tracing/trace_depth.h"

namespace qv::tracing {
namespace {

void pushPopPair(benchmark::State& state) {
    TraceDepth& stacks = TraceDepth::instance();
    rec_task_trace_t record;
    std::memset(static_cast<void*>(&record), 0x5a, sizeof record);
    for (auto _ : state) {
        stacks.push(7, record);
        benchmark::DoNotOptimize(stacks.pop(7));
    }
}
BENCHMARK(pushPopPair)->Threads(1)->Threads(16);

void taskIds(benchmark::State& state) {
    TaskIdGenerator& generator = TaskIdGenerator::instance();
    for (auto _ : state) {
        benchmark::DoNotOptimize(generator.getTaskId());
    }
}
BENCHMARK(taskIds)->Threads(1)->Threads(32);

}  // namespace
}  // namespace qv::tracing
