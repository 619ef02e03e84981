// Test doubles for the managers: a metric plug-in that records every call in a
// shared log, and builders of raw records and record buffers.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "buffer/backing_store.h"
#include "buffer/hx_buffer.h"
#include "plugins/metric_plugin.h"

namespace hxtest {

class RecordingMetric : public MetricPlugin {
public:
    RecordingMetric(const std::string& uuid, std::string name, std::vector<std::string>& log)
        : MetricPlugin(uuid), m_name(std::move(name)), m_log(log) {}

    int initReports(WriterStream*, const pwr::SystemMetadata&) override {
        m_log.push_back(m_name + " init");
        return initAnswer;
    }
    int finalizeReports() override {
        m_log.push_back(m_name + " finalize");
        return 0;
    }
    int process(const pwr::SystemMetadata&, const hx_driver_msg* msg) override {
        m_log.push_back(m_name + (msg != nullptr ? " @" + std::to_string(msg->tsc) : " end"));
        return msg != nullptr ? processAnswer : 0;
    }
    uint8_t reset(ResetReason reason, uint64_t tsc, const pwr::SystemMetadata&) override {
        m_log.push_back(m_name + " reset " + std::to_string(reason) + " @" + std::to_string(tsc));
        return resetAnswer;
    }
    int processMetadata(const pwr::SystemMetadata&, const pwr::Metadata*) override {
        m_log.push_back(m_name + " metadata");
        return metadataAnswer;
    }

    int initAnswer = 0;
    int metadataAnswer = 0;
    int processAnswer = 0;  // for each record
    uint8_t resetAnswer = 0;  // non-zero: the record that brought the reset is dropped

private:
    std::string m_name;
    std::vector<std::string>& m_log;
};

// A record (header and payload) as the buffer stores it.
inline std::vector<uint8_t> rawRecord(uint64_t tsc, uint16_t cpu, uint8_t pluginId, uint8_t metricId, uint8_t msgId,
                                      const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> bytes(sizeof(hx_driver_msg) + payload.size());
    const hx_driver_msg header{tsc, cpu, pluginId, metricId, msgId, static_cast<uint16_t>(payload.size())};
    std::memcpy(bytes.data(), &header, sizeof(header));
    if (!payload.empty()) {
        std::memcpy(bytes.data() + sizeof(header), payload.data(), payload.size());
    }
    return bytes;
}

inline const hx_driver_msg* asMsg(const std::vector<uint8_t>& bytes) {
    return reinterpret_cast<const hx_driver_msg*>(bytes.data());
}

inline std::unique_ptr<pwr::HXBuffer> makeBuffer(unsigned long lanes) {
    return std::make_unique<pwr::HXBuffer>(std::make_unique<pwr::HXExtensibleBackingStore>(1 << 16), lanes, 0);
}

}  // namespace hxtest
