// The collector of FILE operations: at collection start, every poll and
// collection stop it reads the files, sysfs/procfs attributes and directories
// its messages name and records their contents as key/value records (path,
// contents) in its temp file. It also answers immediate FILE reads and lists
// in a dry run what each message would read.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "plugins/collection_span.h"
#include "resultfile/temp_section_file.h"
#include "hxkernelcollector_plugin/dry_run_elem.h"
#include "plugins/collector_plugin.h"

class HXFileCollector : public CollectorPlugin {
public:
    static constexpr const char* c_uuid = "a77fc8d0-4d66-11e4-916c-0800200c9a66";
    static constexpr const char* c_tempName = "HXFileCollector";

    HXFileCollector();
    // Removes a temp file that was never finalised.
    ~HXFileCollector() override;

    // 1 work and temp file ready, 0 nothing to collect or a dry run, -1 failure.
    int configure(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata& system,
                  std::vector<pwr::Metadata*>& metadataOut, const std::string& tempPrefix,
                  const std::string& resultPath, bool lowOverhead, const std::vector<pwr::HXClockSource*>& clocks,
                  const std::map<int, std::string>& dryRunNames, unsigned intervalMs) override;
    int startCollection() override;
    int stopCollection() override;
    int pollCollection() override;
    int finalizeCollection(CollectionData& data) override;
    bool canCollectMessage(const pwr::InputMsg* message) override;
    bool doesSupportLowOverhead() const override;
    using CollectorPlugin::doImmediateRead;
    // Reads a FILE operation now into its (path, value) pairs; 0 or -1.
    int doImmediateRead(pwr::Operation* operation, const std::string& cpu) override;
    int doImmediateRead(const pwr::InputMsg* message, Results& results) override;


private:
    // One message as a trigger reads it.
    struct FileMsg {
        uint8_t pluginId = 0;
        uint8_t metricId = 0;
        uint8_t msgId = 0;
        std::vector<std::pair<std::string, int64_t>> paths;  // (pattern, byte count)
    };

    void addMessage_i(const pwr::InputMsg& message);
    void addDryRunMessage_i(const pwr::InputMsg& message, const std::map<int, std::string>& names);
    // Reads and writes the messages of one trigger; 0, or -1 (the pass's bytes are taken back).
    int pass_i(int trigger);
    int readMessage_i(FileMsg& message, uint64_t& written);

    std::array<std::vector<FileMsg>, 5> m_messages;
    std::map<std::string, pwr::DryRunElem> m_dryRun;
    pwr::TempSectionFile m_section;  // closed and removed unless handed to the engine
    uint64_t m_byteCount = 0;
    bool m_usesPoll = false;
    pwr::CollectionSpan m_span;
};
