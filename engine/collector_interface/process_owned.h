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
//
// LibraryStatic is the same state destroyed by its library's finaliser
// instead (when the library is unloaded, or after the exit handlers at the
// process's end), so that it registers no exit handler. The C library
// registers one (the destructor of a static made on its first use, or of any
// static of a library loaded then) under a lock of its own that fork() does not
// hand to the child: a host thread that forks while another thread is in a
// registration leaves the lock held in the child, whose exit() then waits for
// ever. The sampling family's statics are all of this kind, constants too:
// they are first made during a host's calls.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <utility>

namespace process_end {

// The state and the process that made it; destroying it is the owner's.
template <class State>
class OwnedStorage {
public:
    template <class... Arguments>
    explicit OwnedStorage(Arguments&&... arguments) {
        new (m_storage) State(std::forward<Arguments>(arguments)...);
    }
    OwnedStorage(const OwnedStorage&) = delete;
    OwnedStorage& operator=(const OwnedStorage&) = delete;

    State& get() { return *std::launder(reinterpret_cast<State*>(m_storage)); }
    const State& get() const { return *std::launder(reinterpret_cast<const State*>(m_storage)); }
    State* operator->() { return &get(); }
    const State* operator->() const { return &get(); }
    State& operator*() { return get(); }
    const State& operator*() const { return get(); }

protected:
    void destroyInOwner() {
        if (m_owner == getpid()) get().~State();
    }

private:
    const pid_t m_owner = getpid();
    alignas(State) unsigned char m_storage[sizeof(State)];
};

template <class State>
class ProcessOwned : public OwnedStorage<State> {
public:
    using OwnedStorage<State>::OwnedStorage;
    ~ProcessOwned() { this->destroyInOwner(); }
};

// Hidden, like everything below: each library keeps its own list, which no
// other library's copy of these functions may reach through symbol interposition.
#pragma GCC visibility push(hidden)

namespace library_statics {

struct Entry {
    void (*destroy)(Entry*);
    Entry* next;
};

// This library's statics, the last made first.
inline std::atomic<Entry*> g_made{nullptr};

inline void add(Entry* entry) {
    entry->next = g_made.load(std::memory_order_relaxed);
    while (!g_made.compare_exchange_weak(entry->next, entry, std::memory_order_release, std::memory_order_relaxed)) {
    }
}

// A finaliser of every file that uses this header; the first of the library's to run destroys them all.
[[gnu::destructor]] static void destroyAll() {
    for (Entry* entry = g_made.exchange(nullptr, std::memory_order_acquire); entry != nullptr;) {
        Entry* const next = entry->next;
        entry->destroy(entry);
        entry = next;
    }
}

}  // namespace library_statics

// Trivially destructible: as a function-local static it is made at its first use
// and registers nothing.
template <class State>
class LibraryStatic : public OwnedStorage<State>, private library_statics::Entry {
public:
    template <class... Arguments>
    explicit LibraryStatic(Arguments&&... arguments)
        : OwnedStorage<State>(std::forward<Arguments>(arguments)...), library_statics::Entry{&destroyMade, nullptr} {
        library_statics::add(this);
    }

private:
    static void destroyMade(library_statics::Entry* entry) { static_cast<LibraryStatic*>(entry)->destroyInOwner(); }
};

#pragma GCC visibility pop

}  // namespace process_end
