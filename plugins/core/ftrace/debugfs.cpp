/*
 * Drives a system-wide ftrace collection by writing to the kernel's tracing files, with one reader
 * thread for each processor. The calls run in the order initCollection, startCollection,
 * stopCollection, finalizeCollection: settings are saved and replaced, readers are released and
 * tracing is switched on, then tracing stops, the readers are joined and the old settings return,
 * and last the readers' results are joined into one temp file. The threads, readers and signalled
 * flags are parallel lists, and the stop event tells whether there are readers to stop. The event
 * catalogue, read once by init, serves name lookups and is independent of a collection.
 */
#include "ftrace/debugfs.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <ostream>
#include <sstream>

#include "base/clock_source.h"
#include "base/log.h"
#include "base/temp_paths.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "utils/file_utils.h"
#include "utils/input_file.h"
#include "utils/line_reader.h"
#include "utils/path_root.h"

namespace pwr {

namespace {

// The trailing slash is needed, as file names are appended directly to the directory.
const char* const c_tracingDirectory = "/sys/kernel/debug/tracing/";
constexpr long c_joinTimeoutMs = 1000;

// The error number is passed by value, so logging calls that change errno cannot alter what is
// reported.
void errnoWarning(const char* what, int errnum) {
    PW_LOGS(PW_LOG_WARNING) << what << ": errnum=" << errnum << ": " << std::strerror(errnum) << std::endl;
}

// The file's text; empty when it cannot be read (a FIFO or folder in its place is not waited on).
std::string readText(const std::string& path) {
    std::string text;
    pwr::readInputFile(path, text);
    return text;
}

// The selected clock of a trace_clock text ("[local] global x86-tsc" -> "local").
std::string selectedClock(const std::string& text) {
    // Without a complete pair of brackets, close stays npos and the whole trimmed text is taken as
    // the clock.
    const size_t open = text.find('[');
    const size_t close = open == std::string::npos ? std::string::npos : text.find(']', open);
    if (close != std::string::npos) return text.substr(open + 1, close - open - 1);
    return LineReader::trim(text);
}

}  // namespace

// Returns 0 on success and 1 on failure. There is no O_CREAT, so a missing tracing file is an
// error and is not created. Without append the open itself truncates, which is how an empty text
// clears "set_event" or "trace" although nothing is written.
int writeTo(const std::string& path, const std::string& text, bool append) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | (append ? O_APPEND : O_TRUNC));
    if (fd < 0) {
        errnoWarning("open error", errno);
        return 1;
    }
    const std::string bytes = text.substr(0, text.find('\0'));
    if (!bytes.empty()) {
        // The text goes out in a single write, and a partial one counts as a failure and is not
        // continued.
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written != static_cast<ssize_t>(bytes.size())) {
            errnoWarning("write error", errno);
            close(fd);
            return 1;
        }
    }
    close(fd);
    return 0;
}

DebugFS::DebugFS() : m_directory(sysPath(c_tracingDirectory)) {}

// The order matters: the threads must be joined before they and the readers they point to are
// destroyed.
DebugFS::~DebugFS() {
    abandonCollection();
    releaseReaders_i();
    removeOutput();
}

bool DebugFS::init() {
    if (m_initialized) return m_catalogueUsable;
    // Set before the file is read, so a failed attempt is not repeated; later calls return the
    // stored verdict.
    m_initialized = true;
    std::vector<std::string> lines;
    LineReader::get_all_lines((m_directory + "available_events").c_str(), lines, false);
    for (const std::string& line : lines) {
        if (line.empty()) continue;
        const size_t colon = line.find(':');
        // Exactly one colon with text on both sides is accepted: "sched:sched_switch" passes,
        // while ":a", "a:" and "a:b:c" make the whole catalogue unusable.
        if (colon == std::string::npos || colon == 0 || colon + 1 == line.size() ||
            line.find(':', colon + 1) != std::string::npos) {
            PW_LOGS(PW_LOG_ERROR) << "invalid ftrace event name " << line << "found!" << std::endl;
            m_catalogueUsable = false;
            return false;
        }
        const std::string subsystem = line.substr(0, colon);
        const std::string event = line.substr(colon + 1);
        // Three spellings become valid: the subsystem alone, the event alone, and the full
        // "subsystem:event".
        m_validEvents.insert(subsystem);
        m_validEvents.insert(event);
        m_validEvents.insert(line);
        m_subsystems[subsystem].push_back(event);
    }
    return true;
}

// Appends to out without clearing it. "sched" expands to the events of that subsystem;
// "sched:sched_switch" loses its prefix and yields "sched_switch". A name that is not a known
// subsystem is passed on without a check.
void DebugFS::getEventNamesFor(std::deque<std::string>& out, const std::string& key) const {
    const size_t colon = key.find(':');
    const std::string name = colon == std::string::npos ? key : key.substr(colon + 1);
    const auto subsystem = m_subsystems.find(name);
    if (subsystem == m_subsystems.end()) {
        out.push_back(name);
        return;
    }
    out.insert(out.end(), subsystem->second.begin(), subsystem->second.end());
}

void DebugFS::saveState_i() {
    m_saved = SavedState();
    std::istringstream events(readText(m_directory + "set_event"));
    std::string line;
    while (std::getline(events, line)) {
        LineReader::trim(line);
        if (!line.empty()) m_saved.events.push_back(line);
    }
    m_saved.clock = selectedClock(readText(m_directory + "trace_clock"));
    m_saved.tracingOn = LineReader::trim(readText(m_directory + "tracing_on"));
    m_saved.saved = true;
}

void DebugFS::restoreState_i() {
    if (!m_saved.saved) return;
    // Cleared first, so the settings are put back once for each save. The destructor's call after
    // a normal stop then does not overwrite what others have set since.
    m_saved.saved = false;
    bool restored = writeTo(m_directory + "set_event", "", false) == 0;
    for (const std::string& event : m_saved.events) {
        // The write stands left of the &&, so the remaining settings are still attempted after one
        // has failed. Appending keeps the events already restored.
        restored = writeTo(m_directory + "set_event", event + "\n", true) == 0 && restored;
    }
    // An empty saved value means that the file gave no text, so the current setting is left alone.
    // Tracing itself comes last, when events and clock are back in place.
    if (!m_saved.clock.empty()) restored = writeTo(m_directory + "trace_clock", m_saved.clock, false) == 0 && restored;
    if (!m_saved.tracingOn.empty()) {
        restored = writeTo(m_directory + "tracing_on", m_saved.tracingOn, false) == 0 && restored;
    }
    if (!restored) PW_LOG(PW_LOG_WARNING, "WARNING: couldn't put the tracing settings back as they were\n");
}

// Returns 0 when the readers are started, -1 without a temp folder and 1 for other failures. An
// earlier collection is ended first, so that the state saved below is the user's and not this
// collector's own.
int DebugFS::initCollection(const SystemMetadata& system, const std::deque<std::string>& events) {
    abandonCollection();
    releaseReaders_i();
    removeOutput();
    if (mkpath(hx_temp_directory_path()) != 0) {
        PW_LOG(PW_LOG_ERROR, "ERROR: Couldn't create a temp file for storing ftrace output!\n");
        return -1;
    }
    saveState_i();
    // From the save onwards each failure must leave through here, so that started readers are
    // joined and the settings put back.
    const auto fail = [this](int result) {
        abandonCollection();
        return result;
    };
    if (writeTo(m_directory + "set_event", "", false) != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: couldn't clear \"set_event\" file -- ftrace based collection not possible!\n");
        return fail(1);
    }
    for (const std::string& event : events) {
        // Appended one by one, because a truncating open would drop the events set before.
        if (writeTo(m_directory + "set_event", event + "\n", true) != 0) {
            PW_LOGS(PW_LOG_ERROR) << "couldn't set event \"" << event << "\" -- ftrace based collection not possible!"
                                  << std::endl;
            return fail(1);
        }
    }
    if (writeTo(m_directory + "trace_clock", "x86-tsc", false) != 0) {
        PW_LOGS(PW_LOG_ERROR) << "couldn't set x86-TSC clock -- ftrace based collection not possible!" << std::endl;
        return fail(1);
    }
    if (writeTo(m_directory + "trace", "", false) != 0) {
        PW_LOGS(PW_LOG_ERROR) << "couldn't clear trace file -- ftrace based collection not possible!" << std::endl;
        return fail(1);
    }
    const CPUMetadata* cpu = system.getCPUMetadata();
    if (cpu == nullptr) return fail(1);
    std::list<TNode*> threads;
    cpu->getCPUTopology().getAllThreads(threads);

    m_stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_stopEvent < 0) {
        errnoWarning("eventfd error", errno);
        return fail(1);
    }
    for (const TNode* node : threads) {
        if (node->getID() < 0) continue;
        m_readers.push_back(std::make_unique<TraceReader>(m_directory, node->getID(), m_stopEvent));
        // The thread keeps a plain pointer to its reader. The reader is held by unique_ptr, so it
        // stays in place when the list grows.
        m_threads.push_back(std::make_unique<HXThread>(m_readers.back().get()));
        m_signalled.push_back(false);
        HXThread& thread = *m_threads.back();
        if (thread.init() != 0 || thread.start() != 0) {
            PW_LOG(PW_LOG_WARNING, "WARNING: couldn't start ftrace reader thread for path %s (cpu %d)\n",
                   m_readers.back()->tracePath().c_str(), node->getID());
            // A thread that did not start is not joined.
            if (thread.getState() != HXThread::RUNNING) {
                m_threads.pop_back();
                m_readers.pop_back();
                m_signalled.pop_back();
            }
            return fail(1);
        }
    }
    return 0;
}

// The readers are released before tracing is enabled. On failure nothing is undone here: released
// readers run on until stopCollection or abandonCollection.
int DebugFS::startCollection(uint64_t& tsc, uint64_t& ns) {
    for (size_t i = 0; i < m_threads.size(); ++i) {
        if (m_threads[i]->signal(0, false, false) < 0) {
            PW_LOG(PW_LOG_WARNING, "WARNING: couldn't signal an ftrace reader thread to start reading!\n");
            return 1;
        }
        m_signalled[i] = true;
    }
    // Taken before tracing is enabled, so the start stamp does not lie after the first event.
    tsc = getHXATimestamp();
    ns = getTimevalNano();
    if (writeTo(m_directory + "tracing_on", "1", false) != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: couldn't enable tracing\n");
        return 1;
    }
    return 0;
}

// The stamps are taken once tracing is off; if it cannot be switched off, tsc and ns keep the
// caller's values. The readers are stopped and the settings restored in either case, in that
// order, so that restored events do not reach the readers.
int DebugFS::stopCollection(uint64_t& tsc, uint64_t& ns) {
    int result = 0;
    if (writeTo(m_directory + "tracing_on", "0", false) != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: couldn't disable tracing\n");
        result = 1;
    } else {
        tsc = getHXATimestamp();
        ns = getTimevalNano();
    }
    if (stopReaders_i() != 0) result = 1;
    restoreState_i();
    return result;
}

// Call it after the readers have been joined, since it reads their results. The sizes are added to
// bytes, which the caller must initialise. A reader whose results cannot be copied is warned about
// and left out, and the result is still 0.
int DebugFS::finalizeCollection(uint64_t& bytes) {
    removeOutput();
    std::string path = hx_temp_directory_path() + "_halv_" + std::to_string(getpid()) + "_XXXXXX";
    const int descriptor = createRegisteredFile(path, 0, m_outputRegistration);
    FILE* out = descriptor >= 0 ? fdopen(descriptor, "wb") : nullptr;
    if (out == nullptr) {
        // Kept before close and unlink can change errno.
        const int errnum = errno;
        if (descriptor >= 0) {
            close(descriptor);
            unlink(path.c_str());
        }
        m_outputRegistration = TempPath();
        PW_LOG(PW_LOG_WARNING, "WARNING: couldn't open tmp file in ftrace collector: %s\n", std::strerror(errnum));
        return 1;
    }
    m_outputPath = path;
    for (const auto& reader : m_readers) {
        uint64_t copied = 0;
        if (reader->appendResults(out, copied) == 0) {
            bytes += copied;
        } else {
            PW_LOG(PW_LOG_WARNING, "WARNING: WARNING: couldn't copy results for ftrace path %s\n",
                   reader->tracePath().c_str());
        }
    }
    std::fclose(out);
    return 0;
}

void DebugFS::removeOutput() {
    if (!m_outputPath.empty()) unlink(m_outputPath.c_str());
    m_outputPath.clear();
    m_outputRegistration = TempPath();
}

void DebugFS::abandonCollection() {
    stopReaders_i();
    restoreState_i();
}

int DebugFS::stopReaders_i() {
    // Without a stop event there are no readers to stop, which makes repeated calls harmless.
    if (m_stopEvent < 0) return 0;
    int result = 0;
    const uint64_t one = 1;
    if (write(m_stopEvent, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) {
        errnoWarning("eventfd write error", errno);
    }
    for (size_t i = 0; i < m_threads.size(); ++i) {
        // A reader that never started reading runs once and sees the stop at once.
        if (!m_signalled[i] && m_threads[i]->signal(0, false, false) >= 0) m_signalled[i] = true;
        bool timedOut = false;
        const int joined = m_threads[i]->timedJoin(c_joinTimeoutMs, &timedOut);
        // A timeout makes the result 1 even though the wait then goes on without limit. A reader's
        // own failure, a positive value, is only logged.
        if (timedOut || joined < 0) {
            PW_LOG(PW_LOG_WARNING, "WARNING: couldn't join on a reader thread\n");
            result = 1;
            // Its temp file is read only once it has ended.
            if (timedOut) m_threads[i]->join();
        } else if (joined != 0) {
            PW_LOG(PW_LOG_WARNING, "WARNING: ftrace reader of %s failed; its data may be incomplete\n",
                   m_readers[i]->tracePath().c_str());
        }
    }
    // Closed after the last join, because the readers use this descriptor until they end.
    close(m_stopEvent);
    m_stopEvent = -1;
    return result;
}

void DebugFS::releaseReaders_i() {
    // Threads go before the readers they point to. This is separate from stopping because
    // finalizeCollection still needs the readers.
    m_threads.clear();
    m_readers.clear();
    m_signalled.clear();
}

}  // namespace pwr
