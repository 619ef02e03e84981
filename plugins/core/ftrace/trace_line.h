// One line of the kernel's trace_pipe text:
//   <task>-<pid> [<cpu>] <flags> <timestamp>: <event>: <arguments>
// The task name may hold blanks and the flags column depends on the trace
// options, so the CPU is found as the first word "[digits]", the timestamp as
// the first later word "digits:" and the event as the word after it. Lines from
// the kernel are outside input: a line that does not fit is refused.
#pragma once

#include <cstdint>
#include <string>

namespace pwr {

struct TraceLine {
    uint16_t cpu = 0;
    uint64_t timestamp = 0;
    std::string event;
    std::string arguments;  // the words after the event, joined by single blanks
};

// True when `line` holds a CPU, a timestamp and an event name as above.
bool parseTraceLine(const std::string& line, TraceLine& out);

// An ftrace record's payload: a key/value payload of one pair, the event name
// and the argument text, both stored with their NUL.
std::string encodeTracePayload(const TraceLine& line);

}  // namespace pwr
