/*
 * At collection time one pass over the configuration yields a message that reads one register per
 * counter and a metadata record listing the counters in the same order. For reports, that record
 * must be loaded first, then initReports creates the metrics and one data element per counter, and
 * only then can samples be processed. Payload word, counter and element share one index
 * throughout, so the order must survive all these steps. The plug-in object forwards to a state
 * object that lasts until the next read of a result begins.
 */
#include "big_core_bw/big_core_bw.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/log.h"
#include "data/conversions.h"
#include "data/data_descriptor.h"
#include "data/description.h"
#include "data/quantity.h"
#include "entity/entity_handle.h"
#include "kit/text.h"
#include "messages/metric.h"
#include "operations/device_operations.h"
#include "operations/input_msg.h"
#include "plugins/metric_plugin_capability.h"
#include "system/keyvalue_metadata.h"
#include "utils/file_utils.h"
#include "utils/plugin_requirements.h"
#include "utils/text_utils.h"
#include "writer/text_message.h"

using pwr::PW_LOG_WARNING;

namespace {

// Bytes per count for a counter without a SCALE-FACTOR entry. initReports puts it in the
// descriptor name and process multiplies by it; if the two fell back to different values, a column
// named Read64 would hold something else.
constexpr uint64_t c_defaultScale = 64;
// This key and the next are written by initializeCollection and matched again by
// processMetricMetadata. A key that stopped matching there would be taken for a counter, and
// process would then refuse the samples.
const char* const c_requestsKey = "PW_MEM_BW_REQUESTS";
const char* const c_countersKey = "PW_MEM_BW_COUNTERS";
const char* const c_requestsNote =
    "Note: A partial request increments the request count. However partial requests occurring on the same cache "
    "line are combined into a single transfer.\nTherefore the bandwidth shown (#Requests * (scaleFactor) / time) "
    "may be higher than actual bandwidth (#Requests includes every read & write request).";

// The notice of counters that counted backwards reaches the log and the writers once per process.
bool s_backwardLogged = false;
bool s_backwardTold = false;

// The descriptor name of a counter; empty when its name says neither requests, reads nor writes.
std::string descriptorName(const std::string& name, uint64_t scale) {
    // The order of the tests matters: a request counter keeps its own name whatever else it
    // contains, and the -ACTUAL forms must be caught before plain READS and WRITES. With a scale
    // of 32, READS-ACTUAL becomes Read32.
    if (kit::contains(name, "REQUEST")) return name;
    if (kit::contains(name, "READS-ACTUAL")) return "Read" + std::to_string(scale);
    if (kit::contains(name, "WRITES-ACTUAL")) return "Write" + std::to_string(scale);
    if (kit::contains(name, "READS") || kit::contains(name, "WRITES")) return name;
    return "";
}

}  // namespace

BigCoreBW::BigCoreBW() : MetricPlugin("a3db7c21-6d2e-431b-8aa7-51c7fea834e2") {
    auto* capability = new pwr::MetricPluginCapability("ddr-bw", "DDR memory bandwidth statistics", "DDR-BW", 1);
    capability->groupNames().insert("sys");
    capability->groupNames().insert("bw-all");
    capability->addRequirement(std::make_shared<pwr::MetricEnabledRequirement>());
    capability->setFlags(capability->getFlags() | pwr::PluginCapability::c_flagNoConstantCheck);
    addCapability(capability);
}

BigCoreBW::~BigCoreBW() = default;

// Creates the state on first use, not in the constructor, because the plug-in id it copies can be
// set after construction. The id must be final before the first call that comes through here.
BigCoreBW::Impl& BigCoreBW::impl_i() {
    if (!m_impl) m_impl = std::make_unique<Impl>(static_cast<uint32_t>(getId()));
    return *m_impl;
}

// Only notes the reset; process asks for it with the time stamp of a sample and then decides
// whether that sample reports or merely becomes the reference.
uint8_t BigCoreBW::reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata&) {
    impl_i().setPendingReset(reason, tsc);
    return 0;
}

int BigCoreBW::initReports(WriterStream*, const pwr::SystemMetadata& system) { return impl_i().initReports(system); }

// Drops counters, scale factors, metrics and readings together. Otherwise processMetricMetadata
// would keep the earlier counters and ignore the new record. Pointers obtained from requestsMetric
// or accessTypeMetric are invalid afterwards.
void BigCoreBW::beginResultRead() { m_impl.reset(); }

int BigCoreBW::finalizeReports() { return m_impl ? m_impl->finalizeReports() : 0; }

int BigCoreBW::process(const pwr::SystemMetadata&, const hx_driver_msg* msg) {
    if (msg == nullptr) return 0;
    return impl_i().process(msg);
}

int BigCoreBW::processMetadata(const pwr::SystemMetadata&, const pwr::Metadata* metadata) {
    Impl& impl = impl_i();
    if (const auto* metric = dynamic_cast<const pwr::MetricMetadata*>(metadata)) {
        impl.processMetricMetadata(metric->getValues());
    }
    return 0;
}

int BigCoreBW::initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                                    const KeyValues& initValues, const pwr::SystemMetadata&, const FeatureMetadata&) {
    return impl_i().initializeCollection(msgs, metadata, initValues);
}

const pwr::Metric* BigCoreBW::requestsMetric() const { return m_impl ? m_impl->requestsMetric() : nullptr; }
const pwr::Metric* BigCoreBW::accessTypeMetric() const { return m_impl ? m_impl->accessTypeMetric() : nullptr; }

BigCoreBW::Impl::Impl(uint32_t pluginId) : m_pluginId(pluginId) {}

// Defined here because the header only forward-declares Metric and DataElement, and unique_ptr
// needs the complete types to delete them.
BigCoreBW::Impl::~Impl() = default;

std::string BigCoreBW::Impl::extractCounterName_i(const std::string& key) {
    // Nothing to destroy: a collection that the process's exit stops may still name counters.
    static constexpr std::string_view c_prefixes[] = {"MMIO-REQUEST-", "MMIO-ACTUAL-", "SCALE-FACTOR-"};
    // Prefixes are tried in list order. The search for _VALUE starts behind the match, so an
    // earlier _VALUE does not cut the name short. The name is empty if no prefix occurs or _VALUE
    // follows it directly.
    for (const std::string_view prefix : c_prefixes) {
        const size_t at = key.find(prefix);
        if (at == std::string::npos) continue;
        const size_t start = at + prefix.size();
        const size_t end = key.find("_VALUE", start);
        return key.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    return "";
}

int BigCoreBW::Impl::initializeCollection(std::vector<pwr::InputMsg*>& msgs, std::vector<pwr::Metadata*>& metadata,
                                          const KeyValues& initValues) {
    auto record = std::make_unique<pwr::MetricMetadata>(static_cast<int>(m_pluginId), 1);
    uint64_t base = 0;
    uint64_t mask = 0;
    uint64_t requests = 0;
    std::vector<MemBwElemType> counters;
    for (const auto& [key, value] : initValues) {
        const bool request = kit::contains(key, "DDR-BW_MMIO-REQUEST");
        if (kit::contains(key, "DDR-BW_MMIO-BASEADDR")) {
            base = pwr::extractNumber<unsigned long>(value, false);
        } else if (kit::contains(key, "DDR-BW_BASEADDR-MASK")) {
            mask = pwr::extractNumber<unsigned long>(value, false);
        } else if (request || kit::contains(key, "DDR-BW_MMIO-ACTUAL")) {
            const std::string name = extractCounterName_i(key);
            const unsigned long offset = pwr::extract_number_i(value);
            // Tested before the counter is recorded, listed or counted, so a skipped one is
            // missing from all three and the record still matches the words the message reads.
            if (offset > UINT32_MAX) {
                PW_LOG(PW_LOG_WARNING, "WARNING: ddr-bw counter %s = %s ignored: the offset does not fit 32 bits\n",
                       key.c_str(), value.c_str());
                continue;
            }
            // Record and operations follow the same key order, which process relies on to pair
            // words with names. Request counters must come ahead of the actual ones, because
            // process tells them apart by position only.
            record->addValue(name, value);
            counters.push_back({name, static_cast<uint32_t>(offset)});
            if (request) ++requests;
        } else if (kit::contains(key, "SCALE-FACTOR")) {
            // Kept under its full key, by which processMetricMetadata tells a factor from a
            // counter.
            record->addValue(key, value);
        }
    }
    record->addValue(c_requestsKey, std::to_string(requests));
    record->addValue(c_countersKey, std::to_string(counters.size()));
    if (counters.empty()) {
        PW_LOG(PW_LOG_WARNING,
               "WARNING: The HalvorixConfig.txt does not have any entries for configuring the ddr-bw plugin metric.\n");
        return 0;
    }
    auto message = std::make_unique<pwr::InputMsg>("DDRBW-COUNTS", static_cast<int32_t>(m_pluginId), 1, 0);
    message->addReadTrigger("BEGIN");
    message->addReadTrigger("END");
    message->addReadTrigger("POLL");
    message->setCPU("ANY");
    // Masked after the loop because the base and mask keys may come in either order. 0xFED1234F
    // with mask 0xFFFFFF00 gives 0xFED12300, and offset 0x50 then reads 0xFED12350.
    base &= mask;
    for (const MemBwElemType& counter : counters) {
        auto op = std::make_unique<MMIOOperation>(base + counter.offset);
        op->setSize(4);
        message->addOperation(op.release());
    }
    msgs.push_back(message.release());
    metadata.push_back(record.release());
    return 0;
}

int BigCoreBW::Impl::processMetricMetadata(const KeyValues& values) {
    // The first record with counters wins. Appending a second would leave more counters than
    // payload words, and process would refuse the samples.
    if (!m_counters.empty()) return 0;
    for (const auto& [key, value] : values) {
        const uint64_t number = pwr::extract_number_i(value);
        if (kit::contains(key, c_requestsKey)) {
            m_requestCount = number;
        } else if (kit::contains(key, c_countersKey)) {
            m_counterCount = number;
        } else if (kit::contains(key, "SCALE-FACTOR")) {
            // Stored by bare counter name, so a factor may stand before or after its counter in
            // the record.
            m_scaleFactors[extractCounterName_i(key)] = number;
        } else {
            m_counters.push_back({key, static_cast<uint32_t>(number)});
        }
    }
    return 0;
}

int BigCoreBW::Impl::initReports(const pwr::SystemMetadata& system) {
    m_dumpSamples = pwr::check_env("PW_DO_REPORT_BANDWIDTH_TRANSACTIONS");
    m_backwardCount = 0;
    // A repeated call keeps the metrics and elements and clears only the sampling state. Otherwise
    // the first sample of the new run would be subtracted from the last one of the run before.
    if (m_requestsMetric) {
        m_previous.clear();
        m_baselineTsc = 0;
        m_pendingReset.clear();
        return 0;
    }
    m_requestsMetric = std::make_unique<pwr::Metric>("DDR Bandwidth Requests by Component", pwr::Metric::SampledDelta,
                                                     "BIGCORE-DDR-BW-REQUESTS-DELTA", "DDR-BW", system,
                                                     pwr::Quantity::data());
    m_requestsMetric->setPreMetricTextInfo(c_requestsNote);
    m_ddrEntity = pwr::EntityHandle::create("DDR", pwr::EntityHandle::getSystemHandle());
    m_accessTypeMetric = std::make_unique<pwr::Metric>("DDR Bandwidth by Access Type", pwr::Metric::SampledDelta,
                                                       "BIGCORE-DDR-BW-DELTA", "DDR-BW", system, pwr::Quantity::data());
    m_accessTypeMetric->setLegacyMetricType(12);
    for (pwr::Metric* metric : {m_accessTypeMetric.get(), m_requestsMetric.get()}) {
        metric->setEntityGroupInfo(pwr::FieldDescription("Device", ""));
        metric->setDescriptorGroupInfo(pwr::FieldDescription("Event", ""));
    }
    for (const MemBwElemType& counter : m_counters) {
        const auto scale = m_scaleFactors.find(counter.name);
        const std::string name =
            descriptorName(counter.name, scale != m_scaleFactors.end() ? scale->second : c_defaultScale);
        // The elements made so far stay. They are fewer than the counters, which is how process
        // comes to refuse the samples that follow.
        if (name.empty()) {
            PW_LOG(PW_LOG_WARNING, "WARNING: big_core_bw metric plugin could not find any counter description\n");
            return 1;
        }
        const pwr::DataDescriptor* descriptor = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder(name, ""));
        m_elements.push_back(std::make_unique<pwr::DataElement>(m_ddrEntity, descriptor));
    }
    return 0;
}

void BigCoreBW::Impl::rearmBackwardNotice() {
    s_backwardLogged = false;
    s_backwardTold = false;
}

void BigCoreBW::Impl::warnBackwards_i() {
    char text[200];
    std::snprintf(text, sizeof(text),
                  "Warning : DDR Bandwidth counters appear to have unexpectedly counted backwards %u times.The average "
                  "value may not be reliable. Please re-run the collection\n",
                  m_backwardCount);
    if (!s_backwardLogged) {
        s_backwardLogged = true;
        PW_LOG(PW_LOG_WARNING, "%s", text);
    }
    if (!s_backwardTold) {
        // Set before the message is built, so a missing writer stream is not tried again at the
        // next step backwards.
        s_backwardTold = true;
        try {
            pwr::HeaderTextMessage header;
            header.setMessage(text);
        } catch (const char*) {
            // No writer stream: the log line is all the user gets.
        }
    }
}

int BigCoreBW::Impl::process(const hx_driver_msg* msg) {
    const uint8_t reason = m_pendingReset.take(msg->tsc);
    // Integer division drops an incomplete last word: 10 bytes count as 2 words. The copy below
    // does not depend on the payload's alignment.
    const size_t n = msg->payloadLength / 4;
    std::vector<uint32_t> current(n);
    if (n != 0) std::memcpy(current.data(), msg->payload(), n * 4);
    if (m_dumpSamples) {
        std::fprintf(stderr, "At TSC = %llu: \n", static_cast<unsigned long long>(msg->tsc));
        for (size_t i = 0; i < n; ++i) {
            std::fprintf(stderr, "\t[%u] ==> %lu\n", static_cast<unsigned>(i), static_cast<unsigned long>(current[i]));
        }
    }
    // Elements are checked too, because a failed initReports leaves too few of them. A refused
    // sample does not touch m_previous, so the next accepted one is measured from the last
    // accepted one.
    if (m_counters.size() != n || m_elements.size() != n) {
        PW_LOG(PW_LOG_WARNING, "WARNING: Mismatch between m_bwElems size and number of Counters in payload.\n");
        return 1;
    }
    const bool report = !m_previous.empty() && reason != 0 && reason != 1 && reason != 2;
    if (report) {
        // 0 lets the metric measure the interval from its previous point.
        const uint64_t duration = m_baselineTsc != 0 ? msg->tsc - m_baselineTsc : 0;
        int result = 0;
        for (size_t i = 0; i < n && result == 0; ++i) {
            const uint32_t c = current[i];
            const uint32_t p = m_previous[i];
            // Unsigned subtraction is modulo 2^32, so a wrap comes out right: 4294967040 to 256
            // gives 512. From 1000 to 900 it gives 4294967196, far more than the fall of 100, so
            // the test below makes it 0.
            uint32_t delta = c - p;
            // A fall by less than half the counter's range is a step backwards, not a wrap:
            // the counter restarted, so this interval's count is unknown and reported as 0.
            if (c < p && delta > p - c) {
                ++m_backwardCount;
                warnBackwards_i();
                delta = 0;
            }
            const auto scale = m_scaleFactors.find(m_counters[i].name);
            // Widened before multiplying: at 64 bytes per count, a delta of 67108864 already
            // reaches 2^32.
            const uint64_t bytes = uint64_t{delta} * (scale != m_scaleFactors.end() ? scale->second : c_defaultScale);
            pwr::DataElement& element = *m_elements[i];
            if (element.setValue(static_cast<unsigned long>(bytes)) != 0) {
                PW_LOG(PW_LOG_WARNING,
                       "WARNING: big_core_bw metric plugin couldn't set value for Data Element at TSC %llu!\n",
                       static_cast<unsigned long long>(msg->tsc));
                result = 1;
                break;
            }
            pwr::Metric& metric = i < m_requestCount ? *m_requestsMetric : *m_accessTypeMetric;
            if (metric.setData(msg->tsc, element, duration) != 0) {
                PW_LOG(PW_LOG_WARNING,
                       "WARNING: big_core_bw metric plugin couldn't set data for Summary Container at TSC %llu!\n",
                       static_cast<unsigned long long>(msg->tsc));
                result = 1;
            }
        }
        // The readings become the reference even after a refused value: counters already
        // handed to the metrics must not report this interval a second time.
        m_previous = current;
        // The baseline serves one successful report; after that the metrics have a point of their
        // own to measure from.
        if (result == 0) m_baselineTsc = 0;
        return result;
    }
    // A reset sample (any of reasons 0, 1, 2) is the reference of the next interval, whose
    // duration then runs from it rather than from the metric's last point before the gap.
    m_previous = current;
    if (reason <= 2) m_baselineTsc = msg->tsc;
    return 0;
}

int BigCoreBW::Impl::finalizeReports() {
    // A metric without data is skipped, not treated as an error, since a configuration may hold
    // counters of one kind only. A failure here returns before the access-type metric is
    // finalized.
    if (m_requestsMetric && !m_requestsMetric->isEmpty() && m_requestsMetric->finalize() != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: big_core_bw metric plugin could not finalize Request Summary Container\n");
        return 1;
    }
    if (m_accessTypeMetric && !m_accessTypeMetric->isEmpty() && m_accessTypeMetric->finalize() != 0) {
        PW_LOG(PW_LOG_WARNING, "WARNING: big_core_bw metric plugin could not finalize Actual Summary Container\n");
        return 1;
    }
    return 0;
}
