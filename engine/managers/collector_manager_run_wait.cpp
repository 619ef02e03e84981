// The wait of a collection: the self-pipe (signals, stop requests, the end of
// the measured program), the duration count-down and the polling period, or a
// client's commands on a socket; connected standby in place of the wait.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/select_group.h"
#include "base/socket.h"
#include "managers/collector_manager.h"
#include "managers/collector_manager_run_pipe.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_FATAL;
using pwr::PW_LOG_WARNING;

namespace {

constexpr const char* c_tag = "collectormanager";
// Message type that handleData_i demands of a client's message before it reads a command from it.
constexpr uint32_t c_commandMessage = 3;

double nowUs() { return static_cast<double>(pwr::getTimevalNano()) / 1000.0; }

// Waits on `group` at most `timeoutUs` (0: without limit), rounded up to whole milliseconds.
int waitOn(pwr::SelectGroup& group, std::vector<pwr::Selectable*>& ready, double timeoutUs) {
    ready.clear();
    if (timeoutUs <= 0.0) {
        return group.select(ready, 0, 0);
    }
    // Zero means no limit to select, so a positive wait must never round down to it. Rounding up
    // also keeps the loop from waking just short of its deadline and spinning: 1500 us becomes 2
    // ms, and 2500000 us becomes 2 s plus 500000 us.
    const long ms = std::max(1L, static_cast<long>(std::ceil(timeoutUs / 1000.0)));
    return group.select(ready, ms / 1000, (ms % 1000) * 1000);
}

}  // namespace

// Can be called repeatedly: an active pipe is left as it is, so a caller may begin the collection
// early and armWait_i can still call this again.
bool CollectorManager::beginCollection_i() {
    pwr::CollectionPipe& pipe = pwr::CollectionPipe::instance();
    if (pipe.isActive()) {
        return true;
    }
    if (!pipe.ensureOpen()) {
        return false;
    }
    pipe.activate();
    return true;
}

// Installs the handlers and the alarm once per collection and records what they replace, so that
// endCollection_i can put it back. A negative pid means there is no program to watch, and a
// duration of 0 means no time limit.
bool CollectorManager::armWait_i(int pid, unsigned duration) {
    if (!beginCollection_i()) {
        return false;
    }
    std::vector<int> signals;
    // A host that handles SIGINT itself keeps its own handler.
    if (!m_hostOwnsSignals) {
        signals.push_back(SIGINT);
    }
    if (pid >= 0) {
        signals.push_back(SIGCHLD);
    }
    if (duration != 0) {
        signals.push_back(SIGALRM);
    }
    for (int signalNumber : signals) {
        struct sigaction action {};
        action.sa_handler = pwr::pw_sig_handler_i;
        sigemptyset(&action.sa_mask);
        // SA_NOCLDSTOP limits SIGCHLD to children that end, so a program that is merely stopped
        // raises no event.
        action.sa_flags = SA_RESTART | (signalNumber == SIGCHLD ? SA_NOCLDSTOP : 0);
        struct sigaction previous {};
        // Only a handler that was really replaced is remembered, so endCollection_i never restores
        // an unfilled entry.
        if (sigaction(signalNumber, &action, &previous) == 0) {
            m_savedHandlers.emplace_back(signalNumber, previous);
        }
    }
    if (duration != 0) {
        // The alarm is a backstop five seconds behind the count-down in waitLoop_i: a 10 second
        // collection arms it for 15. alarm() returns the seconds left on an alarm the process had
        // already set, or 0, and these are kept for endCollection_i.
        m_savedAlarm = alarm(duration + 5);
        m_alarmArmedAt = pwr::getTimevalNano();
        m_alarmArmed = true;
    }
    // Widened before multiplying, because a 32-bit product would overflow from 4295 seconds on.
    // Zero stands for no limit in waitLoop_i.
    m_remainingTimeUSecs = static_cast<int64_t>(duration) * 1000000;
    m_waitArmed = true;
    if (pid >= 0) {
        // A program that ended before its handler was installed is noticed at the first wait.
        pwr::CollectionPipe::instance().post(pwr::CollectionPipe::c_childEvent);
    }
    return true;
}

// Undoes armWait_i, and the order matters. The collection's own alarm is cancelled while its
// handler is still installed, since the default action of SIGALRM ends the process; an earlier
// alarm is re-armed only after its own handler is back.
void CollectorManager::endCollection_i() {
    if (m_alarmArmed) {
        alarm(0);
        m_alarmArmed = false;
    }
    for (auto it = m_savedHandlers.rbegin(); it != m_savedHandlers.rend(); ++it) {
        sigaction(it->first, &it->second, nullptr);
    }
    m_savedHandlers.clear();
    if (m_savedAlarm != 0) {
        const uint64_t elapsed = (pwr::getTimevalNano() - m_alarmArmedAt) / 1000000000ull;
        // The earlier alarm resumes with the time it has left: 30 seconds saved and 12 elapsed
        // gives 18. If it is overdue it gets 1 second, as alarm(0) would cancel it.
        alarm(elapsed < m_savedAlarm ? m_savedAlarm - static_cast<unsigned>(elapsed) : 1);
        m_savedAlarm = 0;
    }
    m_waitArmed = false;
    m_remainingTimeUSecs = 0;
    pwr::CollectionPipe::instance().deactivate();
}

// Runs one wait and returns why it ended. After c_periodOver the handlers, pipe and count-down
// stay armed, so the next call continues the same collection; any other result of the wait ends
// the program and tears the collection down. With a client socket none of this is set up, and the
// commands alone steer the wait.
unsigned CollectorManager::timedWaitPID_i(int& pid, unsigned duration, unsigned intervalMs, bool standby, bool,
                                          unsigned periodMs, pwr::TCPClientSocket* clientSocket) {
    if (clientSocket != nullptr) {
        return doContinuousTimedWaitPID_i(periodMs, clientSocket);
    }
    const uint64_t durationMs = static_cast<uint64_t>(duration) * 1000;
    if (durationMs != 0 && intervalMs > durationMs) {
        PW_LOG_TAG(c_tag, PW_LOG_WARNING,
                   "WARNING: specified a polling time of %u, which is greater than the collection time (%u); "
                   "truncating!\n",
                   intervalMs, static_cast<unsigned>(durationMs));
        intervalMs = static_cast<unsigned>(durationMs);
    }
    if (!m_waitArmed && !armWait_i(pid, duration)) {
        PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: couldn't open pipe in timed waitpid!\n");
        return c_waitError;
    }
    m_programPid = pid;
    // Zero turns polling off in waitLoop_i. Continuous periods do without it because each one
    // returns to the caller instead.
    const unsigned waitMs = (m_lowOverheadMode || periodMs != 0) ? 0 : intervalMs;
    unsigned result;
    if (standby) {
        if (duration == 0) {
            PW_LOG_TO(pwr::logTarget(PW_LOG_WARNING), PW_LOG_FATAL,
                      "Note: Started data collection in connected standby mode for infinite seconds. User input is "
                      "required to wakeup and stop collection.\n");
        } else {
            PW_LOG_TO(pwr::logTarget(PW_LOG_WARNING), PW_LOG_FATAL,
                      "Note: Started data collection in connected standby mode for %d seconds.\n",
                      static_cast<int>(duration));
        }
        // Pushes out buffered text before standby is entered.
        std::fflush(stdout);
        if (enterConnectedStandby(static_cast<int>(duration)) != 0) {
            PW_LOG(PW_LOG_ERROR, "ERROR: Could not enter Connected Standby.\n");
        }
        result = c_collectionOver;
    } else {
        result = waitLoop_i(waitMs, periodMs);
    }
    if (m_alarmArmed) {
        alarm(0);
        m_alarmArmed = false;
    }
    // Teardown belongs to the end of the collection, not of a period.
    if (result != c_periodOver) {
        endProgram_i(m_programPid);
        endCollection_i();
    }
    // Hands back -1 once handleData_i has reaped the program, so the caller does not go on using a
    // process id that the system may reuse.
    pid = m_programPid;
    return result;
}

// Sleeps until the nearest of the next poll, the end of the period and the end of the count-down,
// then handles commands before timeouts. With none of the three set, only the pipe can wake it.
unsigned CollectorManager::waitLoop_i(unsigned waitMs, unsigned periodMs) {
    pwr::SelectGroup group;
    group.addRead(&pwr::CollectionPipe::instance());
    std::vector<pwr::Selectable*> ready;
    double lastUs = nowUs();
    double nextPollUs = lastUs + waitMs * 1000.0;
    // Continuous periods keep to one schedule from the collection's start, so
    // the time a period takes to process never shifts the later ones. The
    // driver samples on its own timer at the same period from the same start:
    // fetching half a period after each of its samples never races one.
    const double periodUs = periodMs * 1000.0;
    // With a 100 ms period started at 0, the periods end at 150, 250 and 350 ms. A zero
    // m_periodEndUs marks the first period.
    m_periodEndUs = m_periodEndUs == 0.0 ? lastUs + 1.5 * periodUs : m_periodEndUs + periodUs;
    const double periodEndUs = m_periodEndUs;
    for (;;) {
        const double now = nowUs();
        double timeoutUs = 0.0;
        if (waitMs != 0) {
            // The floor of 1 keeps an overdue deadline from turning into 0, which waitOn takes as
            // no limit.
            timeoutUs = std::max(1.0, nextPollUs - now);
        } else if (periodMs != 0) {
            timeoutUs = std::max(1.0, periodEndUs - now);
        }
        if (m_remainingTimeUSecs > 0) {
            const double rest = std::max(1.0, static_cast<double>(m_remainingTimeUSecs) - (now - lastUs));
            timeoutUs = timeoutUs == 0.0 ? rest : std::min(timeoutUs, rest);
        }
        if (waitOn(group, ready, timeoutUs) != 0) {
            PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: ERROR calling select\n");
            return c_waitError;
        }
        int status = NO_COMMAND;
        if (!ready.empty() && handleData_i(status, ready) != 0) {
            return c_waitError;
        }
        if (status == STOP) {
            return c_collectionOver;
        }
        // Also called after a PULL, so a count-down that expires in the same round replaces it
        // with STOP.
        if (handleSelectTimeout_i(status, lastUs, nextPollUs, waitMs) != 0) {
            return c_waitError;
        }
        if (status == STOP) {
            return c_collectionOver;
        }
        // The clock is checked again because a wake-up may come from an event that ends nothing.
        // Without a period, PULL has no effect here.
        if (periodMs != 0 && (status == PULL || nowUs() >= periodEndUs)) {
            return c_periodOver;
        }
    }
}

// Charges the time since lastUs to the count-down, then polls if a poll is due. Expiry sets STOP
// and returns before polling; the two go together, since a remaining time of 0 by itself means no
// limit.
int CollectorManager::handleSelectTimeout_i(int& status, double& lastUs, double& nextPollUs, unsigned waitMs) {
    const double now = nowUs();
    if (m_remainingTimeUSecs > 0) {
        m_remainingTimeUSecs -= static_cast<int64_t>(now - lastUs);
        if (m_remainingTimeUSecs < 1) {
            m_remainingTimeUSecs = 0;
            status = STOP;
            return 0;
        }
    }
    lastUs = now;
    if (waitMs != 0 && now >= nextPollUs) {
        // The next poll is one period after this one, whatever polling costs.
        nextPollUs = now + waitMs * 1000.0;
        if (pollCollection() != 0) {
            return -1;
        }
    }
    return 0;
}

// Takes one command from the first ready reader and leaves it in status. A malformed or unknown
// message from a socket is an error that ends the wait, while an unknown value in the pipe is only
// logged.
int CollectorManager::handleData_i(int& status, const std::vector<pwr::Selectable*>& readyList) {
    status = NO_COMMAND;
    if (readyList.empty()) {
        return -1;
    }
    if (readyList.size() > 1) {
        PW_LOG_TAG(c_tag, PW_LOG_WARNING,
                   "WARNING: Implementation limitation: Only one Reader can be handled, but %zu readers are ready\n",
                   readyList.size());
    }
    pwr::Selectable* first = readyList.front();
    if (first == nullptr) {
        PW_LOG(PW_LOG_ERROR, "ERROR: ERROR in handleData_i, reader pointer is NULL");
        return -1;
    }
    if (auto* socket = dynamic_cast<pwr::Socket*>(first)) {
        std::vector<char> data;
        pwr::MsgType type{};
        if (pwr::readData(*socket, data, type) < 1) {
            std::fprintf(stderr, "ERROR reading data from socket\n");
            return -1;
        }
        if (static_cast<uint32_t>(type) != c_commandMessage || data.size() != sizeof(int32_t)) {
            return -1;
        }
        int32_t command = 0;
        // Copied rather than cast, as the char buffer need not be aligned for an int32_t.
        std::memcpy(&command, data.data(), sizeof(command));
        status = command;
        if (command == STOP || command == PULL) {
            return 0;
        }
        std::fprintf(stderr, "ERROR: invalid cmd %d\n", command);
        return -1;
    }
    int32_t command = 0;
    const int n = pwr::CollectionPipe::instance().take(command);
    if (n == static_cast<int>(sizeof(command))) {
        if (command == STOP || command == PULL) {
            status = command;
        } else if (command == pwr::CollectionPipe::c_childEvent) {
            // WNOHANG keeps this from blocking when the event concerns another child or the
            // program is still running. Asking for this one pid leaves other children for their
            // owners to reap.
            if (m_programPid >= 0 && waitpid(m_programPid, nullptr, WNOHANG) == m_programPid) {
                m_programPid = -1;
                status = STOP;
            }
        } else {
            PW_LOG_TAG(c_tag, PW_LOG_WARNING,
                       "WARNING: invalid command %d passed to collector manager: only \"STOP\" and \"PULL\" "
                       "supported for now!\n",
                       command);
        }
    } else if (n != 0) {
        PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: couldn't read child command\n");
    }
    return 0;
}

// Waits on the client's socket alone: STOP ends the collection, PULL ends the period, and a
// timeout gives c_periodWithoutCommand.
unsigned CollectorManager::doContinuousTimedWaitPID_i(unsigned periodMs, pwr::TCPClientSocket* clientSocket) {
    if (clientSocket == nullptr) {
        return c_waitError;
    }
    pwr::SelectGroup group;
    group.addRead(clientSocket);
    std::vector<pwr::Selectable*> ready;
    int status = NO_COMMAND;
    unsigned result;
    do {
        ready.clear();
        // Splits the period into seconds and microseconds: 2500 ms gives 2 and 500000.
        if (group.select(ready, periodMs / 1000, (static_cast<long>(periodMs) * 1000) % 1000000) != 0) {
            return c_waitError;
        }
        if (!ready.empty() && handleData_i(status, ready) != 0) {
            return c_waitError;
        }
        result = status == STOP ? c_collectionOver : status == PULL ? c_periodOver : c_periodWithoutCommand;
    } while (result == c_periodOver && periodMs == 0);
    return result;
}
