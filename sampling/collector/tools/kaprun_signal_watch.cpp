#include "kaprun_signal_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <utility>

KaprunSignalWatch::KaprunSignalWatch(const sigset_t& ending, std::function<int(int signal)> farewell)
    : m_farewell(std::move(farewell)) {
    m_signals = ::signalfd(-1, &ending, SFD_CLOEXEC);
    m_done = ::eventfd(0, EFD_CLOEXEC);
    if (m_signals < 0 || m_done < 0) return;
    try {
        m_thread = std::thread(&KaprunSignalWatch::watch, this);
    } catch (const std::system_error&) {
    }
}

KaprunSignalWatch::~KaprunSignalWatch() {
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        m_watching = false;
    }
    if (m_thread.joinable()) {
        const uint64_t one = 1;
        while (::write(m_done, &one, sizeof one) < 0 && errno == EINTR) {
        }
        m_thread.join();
    }
    for (const int fd : {m_signals, m_done}) {
        if (fd >= 0) ::close(fd);
    }
}

void KaprunSignalWatch::watch() {
    pollfd watched[2] = {{m_signals, POLLIN, 0}, {m_done, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(watched, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || watched[1].revents != 0) return;
        if ((watched[0].revents & POLLIN) == 0) continue;
        // Decided under the lock: once the watch has ended the signal is
        // left pending for the run.
        const std::lock_guard<std::mutex> hold(m_lock);
        if (!m_watching) return;
        signalfd_siginfo taken{};
        if (::read(m_signals, &taken, sizeof taken) != static_cast<ssize_t>(sizeof taken)) continue;
        // What was said on standard output comes before the last word.
        std::fflush(stdout);
        const int status = m_farewell(static_cast<int>(taken.ssi_signo));
        std::fflush(stderr);
        // Nothing of a run exists yet; the process ends here, while the
        // request's thread may still be inside the options it reads.
        ::_exit(status);
    }
}
