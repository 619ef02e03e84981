// Static state that only the process that made it destroys: the libraries'
// statics that threads of the process change while it collects or aggregates
// (registries, loggers, parsers, sessions, driver selections), and the
// stand-ins' state. A forked child inherits a copy of it without the parent's
// threads: one of them may have been changing it under its lock at the fork,
// waiting on a condition variable of it (whose destruction would then wait
// for that waiter for ever) or running as a std::thread of it (whose
// destruction ends the process). At its end the child leaves its copy as it
// is, and the memory goes with the process; the process that made it
// destroys it where the plain static would have been destroyed, at its exit
// or when its library is unloaded, so the order of process_end.h holds.
// Constants need none of this: no thread changes them.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <new>
#include <utility>

namespace process_end {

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
    const State& get() const { return *std::launder(reinterpret_cast<const State*>(m_storage)); }
    State* operator->() { return &get(); }
    const State* operator->() const { return &get(); }
    State& operator*() { return get(); }
    const State& operator*() const { return get(); }

private:
    const pid_t m_owner = getpid();
    alignas(State) unsigned char m_storage[sizeof(State)];
};

}  // namespace process_end
