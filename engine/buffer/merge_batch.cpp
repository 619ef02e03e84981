#include "buffer/merge_batch.h"

#include <algorithm>
#include <cstring>

namespace pwr {

namespace {

// Buckets holding more items than this are sorted on their own instead of by
// the insertion pass, whose cost grows with the square of a bucket's disorder.
constexpr uint32_t c_smallBucket = 32;
// Or-ed counts below a power of two stay below it (see sort).
static_assert((c_smallBucket & (c_smallBucket - 1)) == 0, "c_smallBucket must be a power of two");

}  // namespace

// A counting pass over the time stamps' distance from `lowest`, cut to about
// one bucket per item, places every item in its bucket in the order given; the
// items of a bucket then only need ordering among themselves.
void MergeBatchSorter::sort(const std::vector<MergeRun>& runs, uint64_t lowest, uint64_t highest, size_t total,
                            MergeItem* out) {
    unsigned bucketBits = 1;
    while ((size_t{1} << bucketBits) < total) {
        ++bucketBits;
    }
    const uint64_t range = highest - lowest;
    const unsigned rangeBits = range == 0 ? 0 : 64 - static_cast<unsigned>(__builtin_clzll(range));
    const unsigned shift = rangeBits > bucketBits ? rangeBits - bucketBits : 0;
    const size_t buckets = size_t{1} << bucketBits;

    if (m_places.size() < buckets) {
        m_places.resize(buckets);
    }
    uint32_t* const places = m_places.data();
    std::memset(places, 0, buckets * sizeof(uint32_t));
    // The counts found before each increment, or-ed: 0 when no bucket holds two
    // items, and at least c_smallBucket exactly when one holds more than that.
    uint32_t seen = 0;
    for (const MergeRun& run : runs) {
        for (size_t i = 0; i < run.count; ++i) {
            uint32_t& count = places[(run.items[i].time - lowest) >> shift];
            seen |= count;
            ++count;
        }
    }
    m_crowded.clear();
    uint32_t first = 0;
    for (size_t bucket = 0; bucket < buckets; ++bucket) {
        const uint32_t count = places[bucket];
        places[bucket] = first;
        first += count;
    }
    if (seen >= c_smallBucket) {
        for (size_t bucket = 0; bucket < buckets; ++bucket) {
            const uint32_t end = bucket + 1 < buckets ? places[bucket + 1] : static_cast<uint32_t>(total);
            if (end - places[bucket] > c_smallBucket) {
                m_crowded.push_back(bucket);
            }
        }
    }
    for (const MergeRun& run : runs) {
        for (size_t i = 0; i < run.count; ++i) {
            out[places[(run.items[i].time - lowest) >> shift]++] = run.items[i];
        }
    }
    // places[b] is now where bucket b ends and b + 1 begins.
    for (const size_t bucket : m_crowded) {
        const uint32_t begin = bucket == 0 ? 0 : places[bucket - 1];
        sortBucket_i(out + begin, places[bucket] - begin);
    }
    if (seen == 0) {
        return;  // one item per bucket at most: the buckets' order is the items' order
    }
    for (size_t i = 1; i < total; ++i) {
        if (out[i].time >= out[i - 1].time) {
            continue;
        }
        const MergeItem item = out[i];
        size_t to = i;
        for (; to > 0 && out[to - 1].time > item.time; --to) {
            out[to] = out[to - 1];
        }
        out[to] = item;
    }
}

void MergeBatchSorter::sortBucket_i(MergeItem* items, size_t count) {
    m_order.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        m_order[i] = i;
    }
    std::stable_sort(m_order.begin(), m_order.end(),
                     [items](uint32_t a, uint32_t b) { return items[a].time < items[b].time; });
    m_items.assign(items, items + count);
    for (size_t i = 0; i < count; ++i) {
        items[i] = m_items[m_order[i]];
    }
}

}  // namespace pwr
