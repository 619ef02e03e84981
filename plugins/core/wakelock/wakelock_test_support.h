// Test helper of the wakelock plug-in: a kernel wakelock trace event laid out
// as the tracepoint records it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace hxtest {

// A kernel wakelock trace event: timeout, operation (0 acquire, 1 release), name, process id and name.
inline std::vector<uint8_t> kernelWakelockEvent(const std::string& name, uint32_t operation, uint32_t pid,
                                                uint64_t timeoutMs = 0) {
    std::vector<uint8_t> event(136, 0);
    std::memcpy(event.data(), &timeoutMs, 8);
    std::memcpy(event.data() + 8, &operation, 4);
    std::memcpy(event.data() + 12, name.data(), name.size());
    std::memcpy(event.data() + 112, &pid, 4);
    std::memcpy(event.data() + 120, "kworker", 7);
    return event;
}

}  // namespace hxtest
