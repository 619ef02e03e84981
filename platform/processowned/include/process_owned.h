// State of a stand-in that only the process that made it destroys. A forked
// child inherits a copy of it without the parent's threads: one of them may
// have been waiting on a condition variable of it (whose destruction would then
// wait for that waiter for ever), changing it under its lock, or running as a
// std::thread of it (whose destruction ends the process). At its end the child
// leaves its copy as it is, and the memory goes with the process; the process
// that made it destroys it when the library is unloaded or the process ends.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <new>
#include <utility>

namespace standin {

template <class State>
class ProcessOwned {
public:
    template <class... Arguments>
    explicit ProcessOwned(Arguments&&... arguments) {
        new (m_storage) State(std::forward<Arguments>(arguments)...);
    }
    ~ProcessOwned() {
        if (m_owner == getpid()) get().~State();
    }
    ProcessOwned(const ProcessOwned&) = delete;
    ProcessOwned& operator=(const ProcessOwned&) = delete;

    State& get() { return *std::launder(reinterpret_cast<State*>(m_storage)); }

private:
    const pid_t m_owner = getpid();
    alignas(State) unsigned char m_storage[sizeof(State)];
};

}  // namespace standin
