// Task stacks live in thread-local storage: each thread owns a map from domain
// key to its stack of records, created by the thread's first push and freed
// with every record in it when the thread exits.
#include "qv/tracing/trace_depth.h"

#include <pthread.h>
#include <unistd.h>

#include <memory>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace qv::tracing {
namespace {

static_assert(sizeof(rec_task_trace_t) == 96, "a task-trace record is 96 bytes");
static_assert(std::is_trivially_copyable_v<rec_task_trace_t>, "records are copied as a whole");

using TaskStack = std::vector<rec_task_trace_t>;
using DomainStacks = std::unordered_map<std::uint64_t, TaskStack>;

// The unique_ptr's thread-exit destructor frees the map; it is registered on
// the thread's first use of gDomainStacks.
thread_local std::unique_ptr<DomainStacks> gDomainStacks;
thread_local rec_task_trace_t gLastPoppedRecord;
// Handed out for "no record". Callers get a non-const pointer, so it is kept
// per thread and cleared before every hand-out: a write through one pointer
// can neither reach another thread nor show up in a later "no record".
thread_local rec_task_trace_t gNullRecord;
thread_local std::uint32_t gCurrThreadID = 0;
thread_local std::uint32_t gCurrProcessID = 0;

void cacheIds() {
    gCurrThreadID = static_cast<std::uint32_t>(::gettid());
    gCurrProcessID = static_cast<std::uint32_t>(::getpid());
}

// The child of a fork runs as a new thread of a new process: a thread that
// had cached its ids takes the child's own.
void recacheIdsInForkChild() {
    if (gDomainStacks) {
        cacheIds();
    }
}

[[maybe_unused]] const int c_forkHandlerRegistered = ::pthread_atfork(nullptr, nullptr, &recacheIdsInForkChild);

rec_task_trace_t* nullRecord() {
    gNullRecord = rec_task_trace_t{};
    return &gNullRecord;
}

TaskStack* findStack(std::uint64_t key) {
    if (!gDomainStacks) {
        return nullptr;
    }
    auto it = gDomainStacks->find(key);
    return it == gDomainStacks->end() ? nullptr : &it->second;
}

}  // namespace

TraceDepth& TraceDepth::instance() {
    static TraceDepth s_instance;
    return s_instance;
}

void TraceDepth::push(std::uint64_t key, const rec_task_trace_t& record) {
    if (!gDomainStacks) {
        gDomainStacks = std::make_unique<DomainStacks>();
        cacheIds();
    }
    (*gDomainStacks)[key].push_back(record);
}

rec_task_trace_t* TraceDepth::pop(std::uint64_t key) {
    TaskStack* stack = findStack(key);
    if (stack == nullptr || stack->empty()) {
        return nullRecord();
    }
    gLastPoppedRecord = stack->back();
    stack->pop_back();
    return &gLastPoppedRecord;
}

rec_task_trace_t* TraceDepth::checkTop(std::uint64_t key) {
    TaskStack* stack = findStack(key);
    if (stack == nullptr || stack->empty()) {
        return nullRecord();
    }
    return &stack->back();
}

bool TraceDepth::empty(std::uint64_t key) const {
    return depth(key) == 0;
}

std::uint64_t TraceDepth::depth(std::uint64_t key) const {
    const TaskStack* stack = findStack(key);
    return stack == nullptr ? 0 : stack->size();
}

std::uint32_t TraceDepth::getThreadId() const {
    return gCurrThreadID;
}

std::uint32_t TraceDepth::getProcessId() const {
    return gCurrProcessID;
}

}  // namespace qv::tracing
