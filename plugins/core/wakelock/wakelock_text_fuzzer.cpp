// Fuzz target of the parsers of outside text. The first byte picks the parser,
// the rest is the text: 0 a trace_pipe line, 1 an Android log line (stamp,
// trimming and wakelock fields), 2 dumpsys power output, 3 a wakeup-source table
// (the second byte is the active-since column), 4 a UID-to-package list, 5 a
// /proc task path, 6 the binary wakelock, fork and exit tracepoint payloads.
#include <cstdint>
#include <string>

#include "aplog/aplog_lines.h"
#include "ftrace/trace_line.h"
#include "wakelock/wakelock_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (selector % 7) {
        case 0: {
            pwr::TraceLine line;
            if (pwr::parseTraceLine(text, line)) pwr::encodeTracePayload(line);
            break;
        }
        case 1: {
            std::string stamp;
            pwr::parseAplogStamp(pwr::trimAplogLine(text), stamp);
            pwr::AplogWakelock line;
            pwr::decodeAplogWakelock(text, line);
            uint32_t level = 0;
            pwr::wakelockLevel(line.levelText, level);
            unsigned long number = 0;
            pwr::aplogRotation(text, number);
            break;
        }
        case 2:
            pwr::decodeDumpsysWakelocks(text);
            break;
        case 3:
            if (!text.empty()) pwr::decodeWakeupSources(text.substr(1), static_cast<uint8_t>(text[0]) % 8);
            break;
        case 4:
            pwr::decodeUidPackages(text);
            break;
        case 5: {
            uint32_t pid = 0;
            uint32_t tid = 0;
            pwr::decodeTaskPath(text, pid, tid);
            break;
        }
        default: {
            const auto* payload = data + 1;
            pwr::KernelWakelockEvent event;
            pwr::decodeKernelWakelockEvent(payload, size - 1, event);
            uint32_t pid = 0;
            uint32_t tid = 0;
            std::string name;
            pwr::decodeProcessFork(payload, size - 1, pid, tid, name);
            pwr::decodeProcessExit(payload, size - 1, pid, tid);
            break;
        }
    }
    return 0;
}
