// The hidden output format "raw": "<output base>.txt" with the run's texts on
// top and every metric's samples over time, one table per metric, one column
// per entity (and data descriptor), columns appearing as their values arrive.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/temp_paths.h"
#include "plugins/writer_plugin.h"
#include "textwriter_plugin/backing_store_wrapper.h"

class RawWriterV2 : public WriterPlugin {
public:
    RawWriterV2();
    ~RawWriterV2() override;

    int init(const std::string& outputBase, bool continuous) override;
    int fini() override;
    int writeMessage(const pwr::TextMessage& message) override;
    int writeMessage(const pwr::SystemMessage& message) override;
    int writeMessage(const pwr::Metric& metric) override;
    int writeMessage(const pwr::MetricContainerInfoMessage& message) override;
    using WriterPlugin::writeMessage;

    BackingStoreWrapper* getStore(const std::string& name, std::uint32_t metricId);

private:
    std::string m_extension = ".txt";
    std::string m_outputPath;
    FILE* m_output = nullptr;
    std::unique_ptr<pwr::StagedOutput> m_staged;
    // The memory budget and spill stream all tables of this writer share.
    std::shared_ptr<ColumnStorePool> m_storePool = std::make_shared<ColumnStorePool>();
    // Ordered by metric id, so the tables follow each other in a stable order.
    std::map<std::uint32_t, std::unique_ptr<BackingStoreWrapper>> m_stores;
    std::unordered_map<std::uint32_t, std::unordered_map<std::uint64_t, std::uint16_t>> m_columns;
    std::unordered_set<std::uint32_t> m_seenMetrics;
};
