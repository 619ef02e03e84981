#include "base/temp_paths.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "utils/file_utils.h"

namespace pwr {

namespace {

// Fixed storage: the handler reads it without allocating or locking. A slot is free (0),
// being changed (1) or holds a path to remove (2).
constexpr int c_slots = 1024;
constexpr size_t c_pathBytes = 4096;
struct Slot {
    std::atomic<int> state{0};
    char path[c_pathBytes];
};
Slot s_slots[c_slots];
std::atomic<int> s_used{0};

constexpr int c_fatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Async-signal-safe: unlink, sigaction and raise only. The action was reset to the
// default on entry (SA_RESETHAND) and the signal is blocked while the handler runs,
// so the raised signal ends the process as soon as the handler returns.
void removeAndEnd(int signalNumber) {
    const int savedErrno = errno;
    for (Slot& slot : s_slots) {
        if (slot.state.load(std::memory_order_acquire) == 2) {
            unlink(slot.path);
        }
    }
    raise(signalNumber);
    errno = savedErrno;
}

void installWhereDefault() {
    for (const int signalNumber : c_fatalSignals) {
        struct sigaction current {};
        if (sigaction(signalNumber, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
            current.sa_handler != SIG_DFL) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = removeAndEnd;
        sigemptyset(&action.sa_mask);
        for (const int other : c_fatalSignals) {
            sigaddset(&action.sa_mask, other);
        }
        action.sa_flags = SA_RESETHAND | SA_RESTART;
        sigaction(signalNumber, &action, nullptr);
    }
}

std::string errorText(int errnum) {
    char text[256] = {};
    pw_strerror(errnum, text, sizeof(text));
    return text;
}

}  // namespace

TempPath::TempPath(const std::string& path) {
    if (path.size() >= c_pathBytes) {
        return;
    }
    installWhereDefault();
    for (int i = 0; i < c_slots; ++i) {
        int expected = 0;
        if (s_slots[i].state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
            std::memcpy(s_slots[i].path, path.c_str(), path.size() + 1);
            s_slots[i].state.store(2, std::memory_order_release);
            s_used.fetch_add(1, std::memory_order_relaxed);
            m_slot = i;
            return;
        }
    }
}

TempPath::~TempPath() {
    if (m_slot >= 0) {
        s_slots[m_slot].state.store(1, std::memory_order_release);
        s_slots[m_slot].path[0] = '\0';
        s_slots[m_slot].state.store(0, std::memory_order_release);
        s_used.fetch_sub(1, std::memory_order_relaxed);
    }
}

TempPath::TempPath(TempPath&& other) noexcept : m_slot(other.m_slot) { other.m_slot = -1; }

TempPath& TempPath::operator=(TempPath&& other) noexcept {
    if (this != &other) {
        TempPath old(std::move(*this));
        m_slot = other.m_slot;
        other.m_slot = -1;
    }
    return *this;
}

size_t TempPath::registered() { return static_cast<size_t>(s_used.load(std::memory_order_relaxed)); }

StagedOutput::StagedOutput(const std::string& path)
    : m_path(path), m_staged(path + "." + std::to_string(getpid()) + ".part"), m_registration(m_staged) {}

StagedOutput::~StagedOutput() { abandon(); }

bool StagedOutput::commit(std::string& why) {
    if (m_done) {
        why = "it was already finished";
        return false;
    }
    if (std::rename(m_staged.c_str(), m_path.c_str()) != 0) {
        why = "the finished file " + m_staged + " cannot replace it: " + errorText(errno);
        abandon();
        return false;
    }
    m_done = true;
    return true;
}

void StagedOutput::abandon() {
    if (!m_done) {
        unlink(m_staged.c_str());
        m_done = true;
    }
}

}  // namespace pwr
