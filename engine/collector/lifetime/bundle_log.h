// What a data callback of the telemetry library received: every bundle with
// the wall-clock time it arrived and a copy of its records (the texts are
// valid only while the callback runs), a wait for a number of bundles, and
// the bundles as text for a failure's message.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "qvl.h"

namespace hx_test {

struct Record {
    std::string name;
    std::string device;
    std::string descriptor;
    double value = 0.0;
    uint64_t timestampNs = 0;
    uint64_t durationNs = 0;
    // When its bundle reached the data callback; 0 where that is not known (a report's record).
    uint64_t arrivalNs = 0;

    // Which series the record belongs to: one metric of one entity.
    std::string series() const { return name + " | " + device + " | " + descriptor; }
};

struct Bundle {
    uint64_t arrivalNs = 0;
    std::vector<Record> records;
};

inline uint64_t wallClockNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Every record of the bundles, in the order they arrived.
inline std::vector<Record> recordsOf(const std::vector<Bundle>& bundles) {
    std::vector<Record> records;
    for (const Bundle& bundle : bundles) records.insert(records.end(), bundle.records.begin(), bundle.records.end());
    return records;
}

// The bundles with their arrival times and records, one line each.
inline std::string describe(const std::vector<Bundle>& bundles) {
    std::ostringstream out;
    for (const Bundle& bundle : bundles) {
        out << "bundle arrived at " << bundle.arrivalNs << "\n";
        for (const Record& record : bundle.records) {
            out << "  " << record.series() << " = " << record.value << " @" << record.timestampNs << " for "
                << record.durationNs << "\n";
        }
    }
    return out.str();
}

class BundleLog {
public:
    // The data callback; `userData` is the log.
    static void receive(_qvlDataBundle* bundle, void* userData) {
        static_cast<BundleLog*>(userData)->add(bundle);
    }

    // True once `count` bundles arrived; false after 20 s without them.
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_arrived.wait_for(lock, std::chrono::seconds(20), [&] { return m_bundles.size() >= count; });
    }

    std::vector<Bundle> bundles() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bundles;
    }

private:
    void add(_qvlDataBundle* handle) {
        Bundle bundle;
        bundle.arrivalNs = wallClockNs();
        uint32_t count = 0;
        qvlDataBundleGetCount(handle, &count);
        for (uint32_t i = 0; i < count; ++i) {
            Record record;
            const char* text = nullptr;
            if (qvlRecordGetName(handle, i, &text) == QVL_SUCCESS) record.name = text;
            if (qvlRecordGetDevice(handle, i, &text) == QVL_SUCCESS) record.device = text;
            if (qvlRecordGetDescriptor(handle, i, &text) == QVL_SUCCESS) record.descriptor = text;
            qvlRecordGetValue(handle, i, &record.value);
            qvlRecordGetTimestamp(handle, i, &record.timestampNs);
            qvlRecordGetDuration(handle, i, &record.durationNs);
            record.arrivalNs = bundle.arrivalNs;
            bundle.records.push_back(std::move(record));
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bundles.push_back(std::move(bundle));
        m_arrived.notify_all();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<Bundle> m_bundles;
};

}  // namespace hx_test
