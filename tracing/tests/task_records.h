// Test records for the task stacks: twelve 64-bit words derived from a tag, so
// that every record differs from every other in all 96 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>

#include "record_types.h"

namespace tracingtest {

inline rec_task_trace_t makeRecord(std::uint64_t tag) {
    std::array<std::uint64_t, 12> words{};
    for (std::size_t i = 0; i < words.size(); ++i) {
        words[i] = (tag << 8) | (i + 1);
    }
    rec_task_trace_t record;
    static_assert(sizeof record == sizeof words);
    std::memcpy(static_cast<void*>(&record), words.data(), sizeof record);
    return record;
}

inline bool sameRecord(const rec_task_trace_t* a, const rec_task_trace_t& b) {
    return a != nullptr && std::memcmp(a, &b, sizeof b) == 0;
}

inline bool isZeroRecord(const rec_task_trace_t* record) {
    static const rec_task_trace_t c_zero{};
    return sameRecord(record, c_zero);
}

// Runs fn on a thread of its own, so it starts without stacks or cached ids.
template <typename Fn>
void onFreshThread(Fn&& fn) {
    std::thread(std::forward<Fn>(fn)).join();
}

}  // namespace tracingtest
