// What a forking host sees of its collection as it runs: whether the
// engine's collectors have begun writing (a start returns once they are set
// up, before their first records) and what a continuous collection delivered.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "qvl.h"

namespace hx_test {

// True once a collector of this process has written records into its temporary
// section (a file of "halvorix_tmp" it holds open): the collection runs, not only
// its set-up. A forked child's copies of its parent's files read as /dev/null.
inline bool collectorWrites() {
    namespace fs = std::filesystem;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd", error)) {
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (error || target.string().find("/halvorix_tmp/") == std::string::npos) continue;
        if (fs::file_size(target, error) > 0 && !error) return true;
    }
    return false;
}

// What the delivery thread of a continuous collection tells main: the bundles
// and the end of the latest record. Never destroyed: a late delivery finds it.
struct Deliveries {
    std::atomic<uint64_t> lastEndNs{0};
    std::atomic<long> bundles{0};
};

inline Deliveries& deliveries() {
    static Deliveries* const s_deliveries = new Deliveries;
    return *s_deliveries;
}

// The data callback that fills deliveries().
inline void onBundle(_qvlDataBundle* bundle, void*) {
    Deliveries& d = deliveries();
    d.bundles.fetch_add(1);
    uint64_t lastEnd = d.lastEndNs.load();
    uint32_t count = 0;
    if (qvlDataBundleGetCount(bundle, &count) != 0) count = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t timestamp = 0;
        uint64_t duration = 0;
        if (qvlRecordGetTimestamp(bundle, i, &timestamp) != 0 || qvlRecordGetDuration(bundle, i, &duration) != 0) {
            continue;
        }
        lastEnd = std::max(lastEnd, timestamp + duration);
    }
    d.lastEndNs.store(lastEnd);
}

}  // namespace hx_test
