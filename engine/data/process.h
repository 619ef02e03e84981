// Process and thread records: what the metrics learn about a process or thread
// (start, parent, path or name, end) turned into a handle the first time
// somebody asks for it, so values and trace records can name it by id.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "data/data_handle.h"

namespace pwr {

struct ProcessDescription {
    ProcessDescription(int pid, std::uint64_t startTime, int parentPid, const std::string& path)
        : startTime(startTime), pid(pid), parentPid(parentPid), path(path) {}
    std::uint64_t startTime;
    std::int32_t pid;
    std::int32_t parentPid;
    std::string path;
};

struct ThreadDescription {
    ThreadDescription(int tid, std::uint64_t startTime, int pid, const std::string& name)
        : startTime(startTime), tid(tid), pid(pid), name(name) {}
    std::uint64_t startTime;
    std::int32_t tid;
    std::int32_t pid;
    std::string name;
};

class Process : public DataHandle {
public:
    explicit Process(const ProcessDescription& description);
    static Process* get(int pid);

    std::int32_t getPid() const { return m_pid; }
    std::uint64_t getStartTime() const { return m_startTime; }
    std::uint64_t getEndTime() const { return m_endTime; }
    std::int32_t getParentPid() const { return m_parentPid; }
    const std::string& getPath() const { return getName(); }
    bool hasEnded() const { return m_ended; }
    void setEndTime(std::uint64_t endTime) {
        m_endTime = endTime;
        m_ended = true;
    }

private:
    std::int32_t m_pid;
    std::uint64_t m_startTime;
    std::uint64_t m_endTime = 0;
    std::int32_t m_parentPid;
    bool m_ended = false;
};

class Thread : public DataHandle {
public:
    explicit Thread(const ThreadDescription& description);
    static Thread* get(int tid);

    std::int32_t getTid() const { return m_tid; }
    std::uint64_t getStartTime() const { return m_startTime; }
    std::uint64_t getEndTime() const { return m_endTime; }
    std::int32_t getPid() const { return m_pid; }
    bool hasEnded() const { return m_ended; }
    void setEndTime(std::uint64_t endTime) {
        m_endTime = endTime;
        m_ended = true;
    }

private:
    std::int32_t m_tid;
    std::uint64_t m_startTime;
    std::uint64_t m_endTime = 0;
    std::int32_t m_pid;
    bool m_ended = false;
};

// Keeps descriptions until their handle is first asked for. A description
// whose end time arrives first is dropped (a later lookup finds an unknown
// id); a description for an id whose handle has ended (a reused pid or tid)
// starts a new record.
class ProcessManager {
public:
    static ProcessManager& instance();

    int create(const ProcessDescription& description);
    int create(const ThreadDescription& description);
    Process* getProcess(int pid);
    Thread* getThread(int tid);
    int addProcessEndTime(int pid, unsigned long endTime);
    int addThreadEndTime(int tid, unsigned long endTime);

    // Forgets every record; the registry that owned the handles is gone.
    void clear();

private:
    std::map<int, Process*> m_processes;
    std::map<int, Thread*> m_threads;
    std::map<int, ProcessDescription> m_pendingProcesses;
    std::map<int, ThreadDescription> m_pendingThreads;
};

}  // namespace pwr
