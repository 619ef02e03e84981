// The text-report writer base and its implementation: tables and texts arrive
// one message at a time and are spooled per table into temporary files; the
// report is assembled at the end, metric container by metric container in the
// order of the report layout.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "plugins/writer_plugin.h"
#include "textwriter_plugin/temp_file_manager.h"
#include "textwriter_plugin/text_notes_helpers.h"

namespace pwr {
class EntityHandle;
class TableMessage;
class WriterInterfaceConfigFileParser;
}  // namespace pwr

// Metric-container ids in first-seen order, and feature tag -> container tag -> id.
using MetricList = std::vector<std::uint32_t>;
using FeatureMap = std::unordered_map<std::string, std::unordered_map<std::string, std::uint32_t>>;

class TextWriterImpl {
public:
    // Reserved table keys of the header texts and of the free texts.
    static constexpr std::uint64_t c_headerTextKey = ~0ULL;
    static constexpr std::uint64_t c_freeTextKey = ~0ULL - 1;

    TextWriterImpl(const std::string& delimiter, const std::string& extension);
    ~TextWriterImpl();
    TextWriterImpl(const TextWriterImpl&) = delete;
    TextWriterImpl& operator=(const TextWriterImpl&) = delete;

    // Forgets the previous collection and opens "<outputBase><extension>"; 0 or 1.
    int init(const std::string& outputBase);
    // Writes the report and closes it; 0 or 1.
    int fini();

    void setOrdering(const MetricList& metricList, const FeatureMap& featureMap);
    TempFileManager* getTempFile(std::uint64_t key, bool& created, int columnCount);
    TempFileManager* getTempMetricInfoFile(const pwr::TableMessage* table, bool& created, int extraColumns);

    int handleTitle(const pwr::TableMessage* table, TempFileManager* file);
    int handleFieldHeaders(const pwr::TableMessage* table, TempFileManager* file, int leadingColumns);
    int handleFieldMetadata(const pwr::TableMessage* table, TempFileManager* file, int firstColumn);
    int handleData(const pwr::TableMessage* table, const pwr::EntityHandle* entity, TempFileManager* file,
                   int firstColumn);
    int handlePerTableTextNotes(const pwr::TableMessage* table);

    void setContainerNotes(std::uint32_t containerId, const pwr::TextNotes& notes) { m_containerNotes[containerId] = notes; }
    void setContainerHeader(std::uint32_t containerId, const std::string& header) { m_containerHeaders[containerId] = header; }

    static std::string getDelimiter(unsigned long n) { return std::string(n, '-'); }
    const std::string& getOutputPath() const { return m_outputPath; }

private:
    void processPerMetricTables(std::uint32_t containerId, std::uint32_t previousContainerId);
    void resetCollectionState_i();
    std::vector<std::uint32_t> finalOrder_i();

    std::string m_delimiter;
    std::string m_extension;
    std::string m_outputPath;
    std::map<std::uint64_t, std::unique_ptr<TempFileManager>> m_tableFiles;
    std::map<std::uint64_t, std::unique_ptr<TempFileManager>> m_containerInfoFiles;
    FILE* m_output = nullptr;
    std::unique_ptr<pwr::StagedOutput> m_staged;
    TextNotesMap m_tableNotes;
    TextNotesMap m_containerNotes;
    std::unordered_map<std::uint32_t, std::string> m_containerHeaders;
    bool m_hasOrdering = false;
    MetricList m_metricList;
    FeatureMap m_featureMap;
    pwr::WriterInterfaceConfigFileParser* m_parser;
    int m_result = 0;
};

class TextWriter : public WriterPlugin {
public:
    explicit TextWriter(const std::string& uuid);
    ~TextWriter() override;

    int init(const std::string& outputBase, bool continuous) override;
    int fini() override;
    // Each text becomes a one-column table keyed by its message id.
    int writeMessage(const pwr::TextMessage& message) override;
    int writeMessage(const pwr::SystemMessage& message) override;
    using WriterPlugin::writeMessage;

protected:
    std::unique_ptr<TextWriterImpl> m_impl;
};
