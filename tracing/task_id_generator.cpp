// Task ids come from one atomic counter shared by every thread of the process.
#include "qv/tracing/task_id_generator.h"

#include <atomic>

namespace qv::tracing {
namespace {

std::atomic<std::uint64_t> gTaskIdCounter{1};

}  // namespace

TaskIdGenerator& TaskIdGenerator::instance() {
    static TaskIdGenerator s_instance;
    return s_instance;
}

std::uint64_t TaskIdGenerator::getTaskId() {
    return gTaskIdCounter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace qv::tracing
