// Per-thread stacks of open task-trace records, one stack per 64-bit domain
// key, for instrumented programs: a task's record is pushed when the task
// begins and taken back when it ends. All state is thread-local; no locks.
#pragma once

#include <cstdint>

#include "qv/tracing/export.h"
#include "record_types.h"

namespace qv::tracing {

class QV_TRACING_EXPORT TraceDepth {
public:
    static TraceDepth& instance();

    TraceDepth(const TraceDepth&) = delete;
    TraceDepth& operator=(const TraceDepth&) = delete;

    // Pushes a copy of the record onto the calling thread's stack for key.
    void push(std::uint64_t key, const rec_task_trace_t& record);

    // Removes the top record of key's stack and returns a pointer to a
    // thread-local copy of it, valid until the thread's next pop. An empty
    // stack gives a pointer to an all-zero record.
    rec_task_trace_t* pop(std::uint64_t key);

    // Pointer to the top record itself (valid until key's stack changes), or
    // to an all-zero record when the stack is empty.
    rec_task_trace_t* checkTop(std::uint64_t key);

    bool empty(std::uint64_t key) const;
    std::uint64_t depth(std::uint64_t key) const;

    // Thread and process ids cached by the calling thread's first push; 0
    // when the thread never pushed.
    std::uint32_t getThreadId() const;
    std::uint32_t getProcessId() const;

private:
    TraceDepth() = default;
};

}  // namespace qv::tracing
