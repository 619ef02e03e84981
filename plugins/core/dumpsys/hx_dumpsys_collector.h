// The dumpsys collector: runs the Android dumpsys tool for its messages'
// services at collection start, every poll and collection stop, and records
// the output as one record per message and pass (the outputs of the message's
// commands one after the other). Only services on a fixed list are run, each
// as the command line "dumpsys <service>".
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "plugins/collection_span.h"
#include "resultfile/temp_section_file.h"
#include "dumpsys/command_output.h"
#include "plugins/collector_plugin.h"

class HXDumpsysCollector : public CollectorPlugin {
public:
    static constexpr const char* c_uuid = "a77fc8d0-4d66-11e4-916c-0800200c9a87";
    static constexpr const char* c_tempName = "HXDumpsysCollector";

    HXDumpsysCollector();
    ~HXDumpsysCollector() override;

    // 1 in use, 0 nothing filed, -1 the temp file cannot be made ready.
    int configure(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata& system,
                  std::vector<pwr::Metadata*>& metadataOut, const std::string& tempPrefix,
                  const std::string& resultPath, bool lowOverhead, const std::vector<pwr::HXClockSource*>& clocks,
                  const std::map<int, std::string>& dryRunNames, unsigned intervalMs) override;
    // 0, or 1 when a command could not be started or a record written.
    int startCollection() override;
    int pollCollection() override;
    int stopCollection() override;
    // 0, or 1 when the descriptor could not be written.
    int finalizeCollection(CollectionData& data) override;
    int doImmediateRead(pwr::Operation* operation, const std::string& cpu) override;
    int doImmediateRead(const pwr::InputMsg* message, Results& results) override;
    using CollectorPlugin::doImmediateRead;

    // Replaces the runner of the tool (tests script its output).
    void setCommandRunner(std::unique_ptr<pwr::OutputCommandRunner> runner) { m_runner = std::move(runner); }

private:
    struct DumpsysList {
        uint8_t pluginId = 0;
        uint8_t metricId = 0;
        uint8_t msgId = 0;
        std::vector<std::string> commands;
    };

    // Files the message; 1 when it names a command that is not allowed.
    int addMessage_i(const pwr::InputMsg& message);
    // Runs the messages of one trigger; 0 or 1 (the pass's records are taken back).
    int pass_i(int trigger);
    int updateDumpsys_i(const DumpsysList& list, uint64_t& written);

    std::vector<std::string> m_validCommands;
    std::array<std::vector<DumpsysList>, 5> m_lists;
    std::unique_ptr<pwr::OutputCommandRunner> m_runner;
    pwr::TempSectionFile m_section;  // closed and removed unless handed to the engine
    uint64_t m_byteCount = 0;
    bool m_warnedLongOutput = false;
    pwr::CollectionSpan m_span;
};
