// The reader of one CPU's trace_pipe: on its own engine thread it copies the
// pipe byte for byte into a private temp file from the start of a collection
// until the stop event is raised, then drains what the pipe still holds and
// ends. The pipe is read without blocking behind a poll on both the pipe and the
// stop event, so a reader waiting on an empty pipe ends as soon as the
// collection stops.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/hx_thread.h"

namespace pwr {

class TraceReader : public HXThreadActor {
public:
    // `cpu` -1 reads the tracing directory's single trace_pipe.
    TraceReader(const std::string& tracingDirectory, int cpu, int stopEvent);
    ~TraceReader() override;
    TraceReader(const TraceReader&) = delete;
    TraceReader& operator=(const TraceReader&) = delete;

    // Opens the pipe and the temp file; 0 or -1.
    int initialize() override;
    // Copies until the stop event or the pipe's end; always ends the thread's loop.
    int action(int command, unsigned long size, const void* payload, int& result) override;

    // Appends the copied text, from its start, to `out` and adds its length to
    // `bytes`; 0, or 1 after an errno warning.
    int appendResults(FILE* out, uint64_t& bytes) const;

    int cpu() const { return m_cpu; }
    const std::string& tracePath() const { return m_tracePath; }

private:
    // 0 at the end of the pipe or after the stop, 1 on an error.
    int read_i();
    // Copies what the pipe holds now; 0 when it is empty, 1 at its end, -1 on an error.
    int copyAvailable_i(bool& ended);

    int m_cpu;
    int m_stopEvent;
    std::string m_tracePath;
    int m_traceFd = -1;
    int m_tempFd = -1;
};

}  // namespace pwr
