// Process-wide unique task ids for task-trace records: 1, 2, 3, ... in the
// order of the calls, from any thread.
#pragma once

#include <cstdint>

#include "qv/tracing/export.h"

namespace qv::tracing {

class QV_TRACING_EXPORT TaskIdGenerator {
public:
    static TaskIdGenerator& instance();

    TaskIdGenerator(const TaskIdGenerator&) = delete;
    TaskIdGenerator& operator=(const TaskIdGenerator&) = delete;

    std::uint64_t getTaskId();

private:
    TaskIdGenerator() = default;
};

}  // namespace qv::tracing
