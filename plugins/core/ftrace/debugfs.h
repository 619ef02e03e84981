// The kernel's tracing directory as the ftrace collector uses it: the catalogue
// of events (read once), the expansion of a requested subsystem into its
// events, and one collection's tracing set-up — the chosen events in
// set_event, the time-stamp counter as trace clock, the trace cleared, tracing
// switched on at start and off at stop — with one reader per CPU, whose texts
// are gathered into one temp file at the end. The event set, trace clock and
// tracing switch found before the set-up are written back when the collection
// stops, when its set-up fails and when it is abandoned.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/hx_thread.h"
#include "base/temp_paths.h"
#include "ftrace/ftrace_reader.h"

namespace pwr {

class SystemMetadata;

// Writes `text` to an existing file of the tracing directory, truncating it or
// appending to it; 0, or 1 with an errno warning.
int writeTo(const std::string& path, const std::string& text, bool append);

class DebugFS {
public:
    // The tracing directory below the path root.
    DebugFS();
    // Stops readers still running and puts the tracing state back.
    ~DebugFS();
    DebugFS(const DebugFS&) = delete;
    DebugFS& operator=(const DebugFS&) = delete;

    // Reads the catalogue the first time; true when it is usable (also when it
    // is empty or unreadable). Later calls answer the first result.
    bool init();
    bool isValidEvent(const std::string& name) const { return m_validEvents.count(name) != 0; }
    // Appends the events named by `key`: every event of a subsystem, else the
    // event itself ("subsystem:event" names the event).
    void getEventNamesFor(std::deque<std::string>& out, const std::string& key) const;

    // Saves the tracing state, enables `events`, sets the clock, clears the
    // trace and starts one reader per logical CPU of `system`; 0, or nonzero
    // after putting the state back.
    int initCollection(const SystemMetadata& system, const std::deque<std::string>& events);
    // Readers reading, then tracing on; 0 or 1. `tsc` and `ns` are the start's.
    int startCollection(uint64_t& tsc, uint64_t& ns);
    // Tracing off, readers stopped and joined, tracing state put back; 0 or 1.
    int stopCollection(uint64_t& tsc, uint64_t& ns);
    // Ends a collection that did not stop (failure elsewhere): readers stopped
    // and joined, tracing state put back.
    void abandonCollection();
    // Gathers the text of every reader, in CPU order, into a new temp file
    // (getOutputPath) and adds its length to `bytes`; 0, or 1 when the file
    // cannot be made. A reader whose text cannot be copied is left out with a warning.
    int finalizeCollection(uint64_t& bytes);
    const std::string& getOutputPath() const { return m_outputPath; }
    // Removes the gathered text file.
    void removeOutput();

    const std::vector<std::unique_ptr<TraceReader>>& readers() const { return m_readers; }

private:
    struct SavedState {
        bool saved = false;
        std::vector<std::string> events;
        std::string clock;
        std::string tracingOn;
    };

    void saveState_i();
    void restoreState_i();
    // Raises the stop event, lets every reader end and joins it; 0, or 1 when one failed.
    int stopReaders_i();
    void releaseReaders_i();

public:
    // Frees the readers of the last collection and their temp files.
    void releaseReaders() { releaseReaders_i(); }

private:

    std::string m_directory;
    bool m_initialized = false;
    bool m_catalogueUsable = true;
    std::set<std::string> m_validEvents;
    std::map<std::string, std::vector<std::string>> m_subsystems;
    std::vector<std::unique_ptr<TraceReader>> m_readers;
    std::vector<std::unique_ptr<HXThread>> m_threads;
    std::vector<bool> m_signalled;
    int m_stopEvent = -1;
    SavedState m_saved;
    std::string m_outputPath;
    TempPath m_outputRegistration;  // the gathered text is removed if the process ends first
};

}  // namespace pwr
