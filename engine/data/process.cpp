/*
 * Turns process and thread descriptions into registered handles on demand. A description waits in
 * a pending map until the first lookup builds a handle from it, hands that to IdManager and keeps
 * a plain pointer in a second map. An end time either drops the waiting description or is stored
 * in the handle, which is then announced again. Processes and threads share the same three
 * templates, with overloads of keyOf() and unknownRecord() supplying what differs. The registry
 * owns the handles, so the maps must be cleared when it goes away.
 */
#include "data/process.h"

#include <memory>

#include "collector_interface/process_owned.h"
#include "data/description.h"
#include "data/id_manager.h"

namespace pwr {

namespace {

// Filled as records name processes and threads, on the threads of a collection and of an
// aggregation: a forked child's exit leaves the parent's as it is (collector_interface/process_owned.h).
process_end::ProcessOwned<ProcessManager> s_processManagerStorage;
// Has to stay below the storage: objects in one source file are initialized in the order they are
// written.
ProcessManager& s_processManager = s_processManagerStorage.get();

int keyOf(const ProcessDescription& d) { return d.pid; }
int keyOf(const ThreadDescription& d) { return d.tid; }

// The unnamed pointer is passed as null and serves just to select the overload by type.
ProcessDescription unknownRecord(int pid, const ProcessDescription*) { return {pid, 0, 0, "unknown"}; }
// With nothing known about the thread, its tid doubles as its pid: an unknown thread 8 reports
// process 8.
ThreadDescription unknownRecord(int tid, const ThreadDescription*) { return {tid, 0, tid, "unknown"}; }

// Returns 0 whether or not the description is kept. The first waiting description wins: after
// start times 100 and 200 for pid 10, the process starts at 100.
template <typename Desc, typename Handle>
int createRecord(std::map<int, Desc>& pending, const std::map<int, Handle*>& handles, const Desc& description) {
    const int key = keyOf(description);
    if (pending.count(key) != 0) {
        return 0;
    }
    const auto live = handles.find(key);
    // An ended handle doesn't block a new description, since the system may reuse the id. While
    // the handle is still running, a further description is ignored.
    if (live == handles.end() || live->second->hasEnded()) {
        pending.emplace(key, description);
    }
    return 0;
}

// A waiting description takes precedence over an existing handle, because createRecord() lets the
// two coexist only when the handle has ended. With neither present, a handle named "unknown" is
// made, so the result isn't null.
template <typename Desc, typename Handle>
Handle* getRecord(std::map<int, Desc>& pending, std::map<int, Handle*>& handles, int key) {
    const auto live = handles.find(key);
    const auto waiting = pending.find(key);
    if (live != handles.end() && waiting == pending.end()) {
        return live->second;
    }
    // Fetched before the handle is built: if this call creates the registry, the predefined
    // quantities draw their ids first.
    IdManager& registry = IdManager::instance();
    std::unique_ptr<Handle> handle;
    if (waiting != pending.end()) {
        handle = std::make_unique<Handle>(waiting->second);
        pending.erase(waiting);
    } else {
        handle = std::make_unique<Handle>(unknownRecord(key, static_cast<const Desc*>(nullptr)));
    }
    Handle* created = handle.get();
    registry.addId(handle.release());
    // Assignment, not emplace(): for a reused id it must replace the pointer to the ended handle,
    // which itself stays in the registry.
    handles[key] = created;
    return created;
}

// An end time before the first lookup drops the description: the process or
// thread ended before anybody asked for it.
template <typename Desc, typename Handle>
int endRecord(std::map<int, Desc>& pending, std::map<int, Handle*>& handles, int key, unsigned long endTime) {
    // Returning here leaves a handle from an earlier use of the id untouched, so its end time
    // isn't overwritten.
    if (pending.erase(key) != 0) {
        return 0;
    }
    const auto live = handles.find(key);
    if (live == handles.end()) {
        return 1;
    }
    live->second->setEndTime(endTime);
    // Announces the id again, so that an attached stream learns that the record has changed.
    IdManager::instance().update(live->second);
    return 0;
}

}  // namespace

Process::Process(const ProcessDescription& description)
    : DataHandle(Description(description.path, std::string()), HANDLE_PROCESS),
      m_pid(description.pid),
      m_startTime(description.startTime),
      m_parentPid(description.parentPid) {}

Process* Process::get(int pid) { return s_processManager.getProcess(pid); }

Thread::Thread(const ThreadDescription& description)
    : DataHandle(Description(description.name, std::string()), HANDLE_THREAD),
      m_tid(description.tid),
      m_startTime(description.startTime),
      m_pid(description.pid) {}

Thread* Thread::get(int tid) { return s_processManager.getThread(tid); }

ProcessManager& ProcessManager::instance() { return s_processManager; }

int ProcessManager::create(const ProcessDescription& description) {
    return createRecord(m_pendingProcesses, m_processes, description);
}

int ProcessManager::create(const ThreadDescription& description) {
    return createRecord(m_pendingThreads, m_threads, description);
}

Process* ProcessManager::getProcess(int pid) { return getRecord(m_pendingProcesses, m_processes, pid); }

Thread* ProcessManager::getThread(int tid) { return getRecord(m_pendingThreads, m_threads, tid); }

int ProcessManager::addProcessEndTime(int pid, unsigned long endTime) {
    return endRecord(m_pendingProcesses, m_processes, pid, endTime);
}

int ProcessManager::addThreadEndTime(int tid, unsigned long endTime) {
    return endRecord(m_pendingThreads, m_threads, tid, endTime);
}

// Drops the pointers without deleting the handles: they belong to IdManager, and freeing them here
// as well would free them twice.
void ProcessManager::clear() {
    m_processes.clear();
    m_threads.clear();
    m_pendingProcesses.clear();
    m_pendingThreads.clear();
}

}  // namespace pwr
