// The summariser of latency tolerance metrics: every sample's text value (a
// latency in ns, or "No LTR", "Not Received", "Unknown") is sorted per entity
// into fixed latency ranges weighted by the sample's duration; at the end one
// histogram table gives, per entity, the share of its sampled time per range.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "messages/accumulator.h"

struct bucket_data_t {
    uint32_t count = 0;
    uint64_t duration = 0;
    std::string label;  // empty: counted, never reported
};

template <typename Key>
class DataBucket {
public:
    // 0 when added, 1 (nothing changed) when a bucket of that key exists.
    int createBucket(const Key& key, const std::string& label) {
        return m_buckets.emplace(key, bucket_data_t{0, 0, label}).second ? 0 : 1;
    }
    // The reportable buckets in report order (ranges ascending, above range, no requirement,
    // not received, unknown), summed into `total`.
    void getBucketsOrderbyKey(std::vector<bucket_data_t>& out, bucket_data_t& total) const {
        total = bucket_data_t{0, 0, "Total"};
        auto add = [&](const bucket_data_t& bucket) {
            out.push_back(bucket);
            total.count += bucket.count;
            total.duration += bucket.duration;
        };
        for (const auto& entry : m_buckets) add(entry.second);
        for (const bucket_data_t* extra : {&m_aboveRange, &m_noRequirement, &m_notReceived, &m_unknown}) {
            if (!extra->label.empty()) add(*extra);
        }
    }

    std::map<Key, bucket_data_t> m_buckets;
    bucket_data_t m_aboveRange;
    bucket_data_t m_noRequirement;
    bucket_data_t m_notReceived;
    bucket_data_t m_unknown;
};

class LatencyAccumulator : public pwr::Accumulator {
public:
    explicit LatencyAccumulator(std::string name) : m_name(std::move(name)) {}

    int initialize(const pwr::Metric*, const pwr::SystemMetadata&) override { return 0; }
    int finalize(const pwr::Metric* metric) override;
    int processMessage(const pwr::Metric* metric) override;

    // 1 no-snoop, 0 snoop (or another latency tolerance metric), 2 not a latency tolerance metric.
    static int getLTRType(const pwr::Metric* metric);

private:
    std::map<std::string, DataBucket<unsigned long>> m_buckets[2];
    std::string m_name;
};
