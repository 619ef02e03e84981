// The file road's collection run: the measured program, starting, polling and
// stopping the collectors' worker threads, and the run's time span and counts.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "base/log.h"
#include "managers/collector_manager.h"
#include "managers/collector_manager_run_pipe.h"
#include "managers/connected_standby.h"
#include "plugins/collection_data.h"
#include "plugins/collector_plugin.h"
#include "utils/file_utils.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_FATAL;
using pwr::PW_LOG_WARNING;

namespace {

constexpr const char* c_tag = "collectormanager";

std::string errorText(int errnum) {
    char text[256] = {};
    pwr::pw_strerror(errnum, text, sizeof(text));
    return text;
}

// Duration 0 means unlimited here, as it does for the wait: 0 gives "infinite seconds", 1 "1
// second", 5 "5 seconds".
std::string durationText(unsigned duration) {
    if (duration == 0) {
        return "infinite seconds";
    }
    return duration == 1 ? "1 second" : std::to_string(duration) + " seconds";
}

void delay(const char* format, unsigned seconds) {
    if (seconds == 0) {
        return;
    }
    PW_LOG(PW_LOG_FATAL, format, seconds);
    unsigned left = seconds;
    while (left > 0) {
        // A signal handler can cut sleep short, and it then returns the seconds left: a delay of
        // 10 interrupted after 4 goes on for about 6.
        left = sleep(left);
    }
}

}  // namespace

CollectorManager::CollectorManager() : m_commandRunner(std::make_unique<ShellCommandRunner>()) {}

int CollectorManager::runCollection(unsigned startDelay, unsigned programDelay, unsigned duration,
                                    unsigned intervalMs, std::vector<std::string>& files,
                                    const std::deque<pwr::HXClockSync>& clockSyncs,
                                    const std::vector<std::string>& program, bool standby, bool ignored) {
    int pid = -1;
    m_programStartTimeval = 0;
    m_programStopTimeval = 0;
    // Once this has succeeded, every way out must pass endCollection_i, either directly or through
    // stopCollectors.
    if (!beginCollection_i()) {
        PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: couldn't open pipe in timed waitpid!\n");
        return -1;
    }
    // This delay runs before the program starts, the other one after it. With a program delay of 2
    // and a start delay of 5, the collectors start about 7 seconds in and miss the program's first
    // 5.
    delay("Delaying program execution for %u seconds\n", programDelay);
    if (!program.empty()) {
        pid = forkAndExec_i(program);
        if (pid < 0) {
            PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: ERROR executing command!\n");
            endCollection_i();
            return -1;
        }
        // Stays 0 without a program, and that zero later decides whether a stop time is taken.
        m_programStartTimeval = pwr::getTimevalNano();
    }
    delay("Delaying collection for %u seconds\n", startDelay);
    // Ctrl-C stops the collection from the moment the user is told so.
    if (!armWait_i(pid, duration)) {
        PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: couldn't open pipe in timed waitpid!\n");
        endProgram_i(pid);
        endCollection_i();
        return -1;
    }
    PW_LOG_TO(pwr::logTarget(PW_LOG_WARNING), PW_LOG_FATAL,
              "\n*** Started %s data collection. Use %s to stop collection.\n", durationText(duration).c_str(),
              "Ctrl-C");
    std::fflush(stdout);

    // A partial start is accepted: if 2 of 3 collectors start, the run goes on and the stop count
    // is measured against 2.
    const int started = startCollectors();
    if (started == 0) {
        PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: ERROR starting collection!\n");
        // A started program keeps running; the workers are stopped, so that the
        // next configuration frees no running thread.
        int stopped = 0;
        stopThreads_i(stopped);
        endCollection_i();
        return -1;
    }
    const unsigned result = timedWaitPID_i(pid, duration, intervalMs, standby, ignored, 0, nullptr);
    if (result == c_waitError) {
        PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: ERROR in timed wait!\n");
        // The workers must be stopped and joined even now. The count is ignored, and `files` may
        // have been filled although the answer is -1.
        stopCollectors(files, clockSyncs);
        return -1;
    }
    // Taken before the collectors are stopped, so that the time they need for finalising is not
    // added to the program's span.
    if (m_programStartTimeval != 0) {
        m_programStopTimeval = pwr::getTimevalNano();
    }
    const int stopped = stopCollectors(files, clockSyncs);
    // The count is also lowered by collectors whose records were lost: 3 started, 3 stopped and 1
    // not finalised gives 2, and the run fails.
    if (stopped < started) {
        PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: ERROR stopping some collectors!\n");
        return -1;
    }
    return 0;
}

// Returns the child's pid only once its exec has gone through. The child reports a failed exec by
// writing errno into a pipe; a successful exec closes the pipe, which the parent sees as end of
// file.
int CollectorManager::forkAndExec_i(const std::vector<std::string>& program) {
    // execvp wants writable strings, so the pointers refer to these copies, which must not change
    // afterwards. All this is built before fork because the child must not allocate memory.
    std::vector<std::string> copies(program);
    std::vector<char*> arguments;
    for (std::string& argument : copies) {
        arguments.push_back(&argument[0]);
    }
    arguments.push_back(nullptr);

    int status[2];
    // Close-on-exec makes a successful exec visible: without it the program would inherit the
    // write end and the parent's read would block while the program keeps it open.
    if (pipe2(status, O_CLOEXEC) != 0) {
        const int errnum = errno;
        PW_LOGS(PW_LOG_WARNING) << "pipe error in forkAndExec_i!\n"
                                << ": errnum=" << errnum << ": " << errorText(errnum) << std::endl;
        return -1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        ::close(status[0]);
        ::close(status[1]);
        return -1;
    }
    if (pid == 0) {
        // Only async-signal-safe calls until exec: the parent reports a failure.
        ::close(status[0]);
        // Returns only on failure, so the lines after it are the error path.
        execvp(arguments[0], arguments.data());
        const int errnum = errno;
        const ssize_t ignored = ::write(status[1], &errnum, sizeof(errnum));
        (void)ignored;
        // Unlike exit, this neither runs the parent's exit handlers nor flushes its copied stdio
        // buffers a second time.
        _exit(127);
    }
    ::close(status[1]);
    int errnum = 0;
    ssize_t n;
    do {
        // End of file can arrive only because the parent has closed its own write end before
        // reading.
        n = ::read(status[0], &errnum, sizeof(errnum));
    } while (n < 0 && errno == EINTR);
    // Saved first, since close may overwrite errno.
    const int readErrno = errno;
    ::close(status[0]);
    if (n == 0) {
        return pid;
    }
    if (n < 0) {
        PW_LOGS(PW_LOG_WARNING) << "read error in parent pipe!\n"
                                << ": errnum=" << readErrno << ": " << errorText(readErrno) << std::endl;
        // After a read error it is unknown whether the exec succeeded. The child is killed so that
        // the wait below does not last as long as the program.
        kill(pid, SIGKILL);
    } else {
        PW_LOG(PW_LOG_ERROR, "ERROR: couldn't execute command %s: %s\n", program[0].c_str(), errorText(errnum).c_str());
    }
    // Reaps the child so that no zombie remains; an interrupted wait is repeated.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

// Kills and reaps the one process, not its children. The pid is reset through the reference, so a
// second call does nothing and cannot hit a pid the system has since reused.
void CollectorManager::endProgram_i(int& pid) {
    if (pid < 0) {
        return;
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

// Works in three passes: start the threads, send c_start to each, then read the answers. Sending
// everything before the first read lets the collectors start side by side instead of one after
// another.
int CollectorManager::startCollectors() {
    beginCollection_i();
    m_continuousStarted = false;
    m_periodEndUs = 0.0;
    // With -1, endProgram_i in stopCollectors does nothing unless a pid is stored here again.
    m_programPid = -1;
    m_collectionStartTimestamp = 0;
    m_collectionStopTimestamp = 0;
    // The wall-clock start is seeded with the present time, and stopCollectors replaces it only by
    // an earlier one. The timestamps begin at 0, which means not yet known.
    m_collectionStartTimeval = pwr::getTimevalNano();
    m_collectionStopTimeval = 0;
    m_totalSamplesProduced = 0;
    m_totalSamplesDropped = 0;
    for (const auto& thread : m_threads) {
        // Only reported: the result counts the successful answers, not the threads.
        if (thread->start() != 0) {
            PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: couldn't spawn a thread\n");
        }
    }
    std::vector<std::pair<int, pwr::HXThread*>> requests;
    for (const auto& thread : m_threads) {
        const int id = thread->signal(CollectorActor::c_start, true, false);
        if (id == -1) {
            PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: couldn't start a collector!\n");
            // Without a request id there is no answer to read, so this worker is left out of the
            // next pass.
            continue;
        }
        requests.emplace_back(id, thread.get());
    }
    int started = 0;
    for (const auto& request : requests) {
        if (request.second->readResponse(request.first) == 0) {
            ++started;
        } else {
            PW_LOG_TAG(c_tag, PW_LOG_WARNING,
                       "WARNING: collector responded with error when told to start collecting!\n");
        }
    }
    return started;
}

int CollectorManager::pollCollection() {
    for (const auto& thread : m_threads) {
        // The second argument is false where start and stop pass true, and no answer is read. The
        // first failure ends the round, so later workers are not polled in it.
        if (thread->signal(CollectorActor::c_poll, false, false) == -1) {
            PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: could NOT poll a collector!\n");
            return -1;
        }
    }
    return 0;
}

int CollectorManager::stopCollection() {
    // Touches no member of this object, only the shared pipe instance.
    pwr::CollectionPipe::instance().requestStop();
    return 0;
}

// Asks the running workers to stop, collects their answers, then ends and joins the threads.
// `stopped` is added to, not reset, so callers pass it in as 0. Afterwards both lists are empty,
// and a second call finds nothing to do.
void CollectorManager::stopThreads_i(int& stopped) {
    std::vector<std::pair<int, pwr::HXThread*>> requests;
    for (const auto& thread : m_threads) {
        if (thread->getState() != pwr::HXThread::RUNNING) {
            continue;
        }
        const int id = thread->signal(CollectorActor::c_stop, true, false);
        if (id == -1) {
            PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: couldn't stop a collector thread!\n");
            continue;
        }
        requests.emplace_back(id, thread.get());
    }
    for (const auto& request : requests) {
        if (request.second->readResponse(request.first) == 0) {
            ++stopped;
        } else {
            PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: couldn't stop a collector thread!\n");
        }
    }
    for (const auto& thread : m_threads) {
        // Read afresh, because a worker may have left its loop since the first pass.
        const uint8_t state = thread->getState();
        bool ok = false;
        if (state == pwr::HXThread::RUNNING) {
            ok = thread->kill() != -1 && thread->join() != -1;
        } else if (state == pwr::HXThread::STOPPING) {
            // The worker's loop has ended by itself: it only needs joining.
            thread->join();
        }
        if (!ok) {
            PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: couldn't kill/join a collector thread!\n");
        }
    }
    // The threads refer to their actors, so they have to go first.
    m_threads.clear();
    m_actors.clear();
}

int CollectorManager::stopCollectors(std::vector<std::string>& files, const std::deque<pwr::HXClockSync>& clockSyncs) {
    int stopped = 0;
    // The workers are joined before finalizeCollection is called, so no worker is still using a
    // collector while its records are closed.
    stopThreads_i(stopped);
    endProgram_i(m_programPid);
    endCollection_i();
    // The continuous road hands over no files: the data is dropped, `files` stays as it was, and a
    // failed finalising is logged without lowering the count.
    if (m_continuousMode) {
        for (CollectorPlugin* collector : m_collectorsInUse) {
            CollectionData data;
            if (collector->finalizeCollection(data) != 0) {
                PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: could NOT finalize collector %s!\n",
                           collector->getUUID().c_str());
            }
        }
        return stopped;
    }
    // Work goes on in a copy, so a failed conversion leaves the caller's list unchanged.
    std::vector<std::string> collected(files);
    // A collector that could not keep its records fails the collection: a result
    // without them would read as a complete one.
    int unfinished = 0;
    for (CollectorPlugin* collector : m_collectorsInUse) {
        CollectionData data;
        if (collector->finalizeCollection(data) != 0) {
            PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: could NOT finalize collector %s!\n",
                       collector->getUUID().c_str());
            ++unfinished;
            continue;
        }
        collected.push_back(data.filePath);
        // Registered at once rather than after the loop, so the file is already covered while the
        // other collectors are finalised.
        m_collectedFiles.emplace_back(data.filePath);
        m_totalSamplesProduced += data.producedSamples;
        m_totalSamplesDropped += data.droppedSamples;
        uint64_t start = data.startTimestamp;
        uint64_t stop = data.stopTimestamp;
        pwr::HXClockSync sync;
        // Spans from different clocks can be compared only on the reference clock. Equal UUIDs
        // mean that no conversion is needed, and two zeros mean that the collector reported no
        // timestamps.
        if ((start != 0 || stop != 0) && pwr::wasClockSynchronized(data.clockUUID, clockSyncs, sync) &&
            sync.uuidA != sync.uuidB) {
            start = pwr::convertTimestamp(sync, start);
            stop = pwr::convertTimestamp(sync, stop);
        }
        // The span grows to the earliest start and the latest stop, with 0 as unknown: collectors
        // reporting 100 to 500 and 80 to 450 give 80 to 500.
        if (m_collectionStartTimestamp == 0 || (start != 0 && start < m_collectionStartTimestamp)) {
            m_collectionStartTimestamp = start;
        }
        if (m_collectionStopTimestamp == 0 || m_collectionStopTimestamp < stop) {
            m_collectionStopTimestamp = stop;
        }
        if (m_collectionStartTimeval == 0 || (data.startTimeval != 0 && data.startTimeval < m_collectionStartTimeval)) {
            m_collectionStartTimeval = data.startTimeval;
        }
        if (m_collectionStopTimeval == 0 || m_collectionStopTimeval < data.stopTimeval) {
            m_collectionStopTimeval = data.stopTimeval;
        }
    }
    // No collector gave a stop timestamp, so the present one has to serve.
    if (m_collectionStopTimestamp == 0) {
        m_collectionStopTimestamp = pwr::getHXATimestamp();
        PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: zero stop TSC! Setting stop = %llu\n",
                   static_cast<unsigned long long>(m_collectionStopTimestamp));
    }
    if (m_collectionStopTimeval == 0) {
        m_collectionStopTimeval = pwr::getTimevalNano();
        PW_LOG_TAG(c_tag, PW_LOG_WARNING, "WARNING: zero stop Timeval! Setting stop = %llu\n",
                   static_cast<unsigned long long>(m_collectionStopTimeval));
    }
    if (!convertCollectorFiles_i(collected, clockSyncs)) {
        PW_LOG(PW_LOG_FATAL, "FATAL: couldn't convert timestamps for a collector file!\n");
        // runCollection goes on only with at least one started collector, so 0 is always below its
        // count and fails the run.
        return 0;
    }
    // The converted copies that replace some of them.
    for (const std::string& path : collected) {
        m_collectedFiles.emplace_back(path);
    }
    files.swap(collected);
    return stopped - unfinished;
}

// On the file road the span is complete once stopCollectors has returned; timestamps without a
// matching clock sync stay in their collector's own clock.
void CollectorManager::getCollectionStartStopTimestamp(uint64_t& start, uint64_t& stop) const {
    start = m_collectionStartTimestamp;
    stop = m_collectionStopTimestamp;
}

// Both are 0 when no program was run; after a failed wait only the stop is 0.
void CollectorManager::getProgramStartStopTimeval(uint64_t& start, uint64_t& stop) const {
    start = m_programStartTimeval;
    stop = m_programStopTimeval;
}

// Sums over the finalised collectors only; one that failed adds nothing.
void CollectorManager::getCollectionSampleStats(uint64_t& produced, uint64_t& dropped) const {
    produced = m_totalSamplesProduced;
    dropped = m_totalSamplesDropped;
}

void CollectorManager::getCollectionStartStopTimeval(uint64_t& start, uint64_t& stop, float tscMHz) {
    start = m_collectionStartTimeval;
    // The checks keep the unsigned difference from wrapping and the division from meeting zero. If
    // they fail, the stored stop is returned as it is, even if it lies before the start.
    if (m_collectionStopTimeval < start && tscMHz > 0.0f && m_collectionStopTimestamp >= m_collectionStartTimestamp) {
        const double ticks = static_cast<double>(m_collectionStopTimestamp - m_collectionStartTimestamp);
        // Ticks divided by MHz are microseconds, times 1000 nanoseconds: 3,000,000 ticks at 3000
        // MHz add 1,000,000 ns to the start. The result is stored, so later calls return the same
        // stop.
        m_collectionStopTimeval = start + static_cast<uint64_t>(ticks * 1000.0 / static_cast<double>(tscMHz));
    }
    stop = m_collectionStopTimeval;
}
