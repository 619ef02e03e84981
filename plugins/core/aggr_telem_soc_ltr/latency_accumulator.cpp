/*
 * Accumulates sample durations into latency buckets per entity and, at the end, turns the sums
 * into one percentage table. processMessage and finalize both pass the metric to getLTRType, whose
 * result selects one of the two maps in m_buckets, so the metric name must classify the same way
 * in both calls. Samples have to be processed before finalize, which just reads the maps. The
 * column headings built in finalize and the bucket order returned by getBucketsOrderbyKey form a
 * contract, because cells are filled by position.
 */
#include "aggr_telem_soc_ltr/latency_accumulator.h"

#include "aggr_telem_soc_ltr/latency_calculator.h"
#include "base/log.h"
#include "data/conversions.h"
#include "data/formatter.h"
#include "entity/entity_handle.h"
#include "kit/pending_reset.h"
#include "messages/metric.h"
#include "messages/table_message.h"

namespace {

// Inclusive upper bounds in ns, ascending. The loops over 10 entries, the labelOf(9) calls and the
// switch of unit at index 8 in labelOf all depend on this length and order, so change them
// together.
const int LTR_BUCKET[] = {40000, 60000, 110000, 150000, 250000, 350000, 500000, 750000, 1000000, 3000000};
const char* const headerFieldDevice[] = {"PCI"};

// The index must be below 10. Integer division gives whole units: index 7 is 750000 / 1000,
// "750us", and index 8 is 1000000 / 1000000, "1ms".
std::string labelOf(size_t index) {
    const int bound = LTR_BUCKET[index];
    return index < 8 ? std::to_string(bound / 1000) + "us" : std::to_string(bound / 1000000) + "ms";
}

bool isDeviceMetric(const std::string& name) {
    for (const char* marker : headerFieldDevice) {
        if (name.find(marker) != std::string::npos) return true;
    }
    return false;
}

// Accepts plain digits alone, so an empty text, a sign or a decimal point sends a sample to the
// Unknown bucket instead of to number extraction.
bool isNumber(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

void add(bucket_data_t& bucket, uint64_t duration) {
    ++bucket.count;
    bucket.duration += duration;
}

}  // namespace

int LatencyAccumulator::getLTRType(const pwr::Metric* metric) {
    const std::string& name = metric->getName();
    // "No-Snoop" must be tested first because it contains "Snoop"; in the other order such metrics
    // would be typed 0.
    if (name.find(getLTRTypeName(1, 2)) != std::string::npos) return 1;
    if (name.find(getLTRTypeName(0, 2)) != std::string::npos) return 0;
    if (name.find(getLTRTypeName(0, 1)) != std::string::npos) return 0;
    return 2;
}

int LatencyAccumulator::processMessage(const pwr::Metric* metric) {
    const int type = getLTRType(metric);
    // Type 2 has no map in m_buckets, so it has to leave before the type is used as an index.
    if (type == 2) return 1;
    const bool device = isDeviceMetric(metric->getName());
    for (const pwr::DataElement* element : metric->getData().elements) {
        if (element == nullptr || element->getEntity() == nullptr || !element->hasValue()) continue;
        const std::string key = element->getEntity()->getQualifiedName();
        std::string text;
        if (element->getValue()->toString(text) != 0) {
            PW_LOG(pwr::PW_LOG_WARNING,
                   "WARNING: couldn't convert value to appropriate data type in the accumulator\n");
            // Elements handled earlier in this loop stay counted; the rest of the message is
            // dropped.
            return 1;
        }
        auto found = m_buckets[type].find(key);
        if (found == m_buckets[type].end()) {
            // The first sample of an entity creates its full set of ranges, so ranges without
            // samples still give a cell in the row.
            DataBucket<unsigned long>& created = m_buckets[type][key];
            for (size_t i = 0; i < 10; ++i) created.createBucket(static_cast<unsigned long>(LTR_BUCKET[i]), "<=" + labelOf(i));
            created.m_aboveRange.label = labelOf(9) + "<";
            created.m_noRequirement.label = "No Req";
            // On other metrics the label stays empty, so "Not Received" time is counted but left
            // out of both the row and its total.
            if (device) created.m_notReceived.label = "Not Received";
            // Always labelled, so a reset recorded after this entity's first sample still has its column.
            created.m_unknown.label = "Unknown";
            found = m_buckets[type].find(key);
        }
        DataBucket<unsigned long>& buckets = found->second;
        const uint64_t duration = element->getDuration();
        if (text == "Unknown" || (!isNumber(text) && text != "No LTR" && text != "Not Received")) {
            add(buckets.m_unknown, duration);
        } else if (text == "No LTR") {
            add(buckets.m_noRequirement, duration);
        } else if (text == "Not Received") {
            add(buckets.m_notReceived, duration);
        } else {
            const unsigned long latency = pwr::extractNumber<unsigned long>(text, false);
            // lower_bound finds the first bound not below the latency: 40000 falls in "<=40us",
            // 40001 in "<=60us", and 3000001 finds none and goes above the range.
            const auto range = buckets.m_buckets.lower_bound(latency);
            add(range == buckets.m_buckets.end() ? buckets.m_aboveRange : range->second, duration);
        }
    }
    return 0;
}

int LatencyAccumulator::finalize(const pwr::Metric* metric) {
    const int type = getLTRType(metric);
    if (type == 2) return 1;
    const bool device = isDeviceMetric(metric->getName());
    // The Unknown column is shown when the collection recorded resets or a sample was not a latency.
    bool unknown = kit::resetsRecorded();
    // Decided over all entities before the columns are declared, since the rows share one set of
    // columns.
    for (const auto& entry : m_buckets[type]) unknown = unknown || entry.second.m_unknown.count != 0;
    pwr::TableMessage table(metric->getName() + " Summary - Sampled: Histogram", nullptr);
    // Columns must be added in the order of getBucketsOrderbyKey: ranges, above range, no
    // requirement, not received, unknown.
    table.addField(device ? m_name : "Component Name", pwr::DataType::STRING, false);
    const pwr::RealFormatter percent(0, 2);
    for (size_t i = 0; i < 10; ++i) table.addField("<=" + labelOf(i) + "(%)", pwr::DataType::REAL, percent, false);
    table.addField(labelOf(9) + "<(%)", pwr::DataType::REAL, percent, false);
    table.addField("No Req(%)", pwr::DataType::REAL, percent, false);
    if (device) table.addField("Not Received(%)", pwr::DataType::REAL, percent, false);
    if (unknown) table.addField("Unknown(%)", pwr::DataType::REAL, percent, false);
    table.createTable();
    table.setMetricContainerId(metric->getMetricContainerId());
    auto* target = const_cast<pwr::Metric*>(metric);
    target->addStaticTableRowInfo(&table);
    for (const auto& [key, buckets] : m_buckets[type]) {
        table.setFieldValue(0, key);
        std::vector<bucket_data_t> reported;
        bucket_data_t total;
        buckets.getBucketsOrderbyKey(reported, total);
        unsigned int cell = 1;
        for (const bucket_data_t& bucket : reported) {
            // Skipping is harmless to the shares: without the column, every entity's Unknown count
            // is zero and adds nothing to the total.
            if (bucket.label == "Unknown" && !unknown) continue;
            // An entity whose samples all had zero duration gets 0.00 everywhere instead of a
            // division by zero. Otherwise 30 out of 40 gives 75.00.
            const double share =
                total.duration == 0 ? 0.0 : 100.0 * static_cast<double>(bucket.duration) / static_cast<double>(total.duration);
            table.setFieldValue(cell++, share);
        }
        target->addStaticTableRowInfo(&table);
    }
    return 0;
}
