// While kaprun reads its options it may wait for as long as nobody writes: an
// options file that is a FIFO is read once a writer comes. An ending signal
// that comes meanwhile ends kaprun at once, from a thread of its own that
// takes the signals kaprun holds blocked; once the options are read, a signal
// waits for the run as before.
#pragma once

#include <signal.h>

#include <functional>
#include <mutex>
#include <thread>

class KaprunSignalWatch {
public:
    // From now on a signal of `ending` (blocked in every thread) ends the
    // process with the status `farewell` gives for it, once it has said what
    // it has to. Without the system's means to watch them (no descriptor or
    // thread to be had) the signals wait as before.
    KaprunSignalWatch(const sigset_t& ending, std::function<int(int signal)> farewell);
    // Ends the watch; a signal that was not acted on stays pending.
    ~KaprunSignalWatch();
    KaprunSignalWatch(const KaprunSignalWatch&) = delete;
    KaprunSignalWatch& operator=(const KaprunSignalWatch&) = delete;

private:
    void watch();

    std::function<int(int)> m_farewell;
    std::mutex m_lock;
    bool m_watching = true;
    int m_signals = -1;  // a signalfd over the ending signals
    int m_done = -1;     // an eventfd that tells the watcher to end
    std::thread m_thread;
};
