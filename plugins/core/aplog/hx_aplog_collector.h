// The Android log collector: records the lines of the Android log ("aplog" and
// its rotated copies "aplog.N") written during a collection. It does not follow
// the log while the collection runs: it notes the newest line's stamp at start
// and stop (and at every poll for POLL messages, with the time of the poll), and
// at finalisation walks the log files once, oldest needed first, writing every
// line of the window (both ends included) as one record per line and message.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "plugins/collection_span.h"
#include "resultfile/temp_section_file.h"
#include "plugins/collector_plugin.h"

class HXAplogCollector : public CollectorPlugin {
public:
    static constexpr const char* c_uuid = "a77fc8d0-4d66-11e4-916c-0800200c5a17";
    static constexpr const char* c_tempName = "HXAplogCollector";

    // One message filed under one trigger, with the newest stamp seen at each poll.
    struct Elem {
        uint8_t pluginId = 0;
        uint8_t metricId = 0;
        uint8_t msgId = 0;
        std::map<uint64_t, std::string> observations;  // reference-clock TSC -> newest stamp

        // Adds an observation; one already present at `tsc` is kept.
        void updateTimestamp(uint64_t tsc, const std::string& stamp) { observations.emplace(tsc, stamp); }
        // The TSC of the first observation not earlier than `stamp`, else `stopTSC`.
        uint64_t tscFor(const std::string& stamp, uint64_t stopTSC) const;
    };

    HXAplogCollector();
    ~HXAplogCollector() override;

    // 1 in use and the log readable, 0 nothing filed, -1 failure.
    int configure(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata& system,
                  std::vector<pwr::Metadata*>& metadataOut, const std::string& tempPrefix,
                  const std::string& resultPath, bool lowOverhead, const std::vector<pwr::HXClockSource*>& clocks,
                  const std::map<int, std::string>& dryRunNames, unsigned intervalMs) override;
    int startCollection() override;
    // 0, or 1 when the newest stamp cannot be read.
    int pollCollection() override;
    int stopCollection() override;
    // 0, or 1 when the log could not be walked or the descriptor written.
    int finalizeCollection(CollectionData& data) override;
    using CollectorPlugin::doImmediateRead;
    int doImmediateRead(const pwr::InputMsg* message, Results& results) override;

    // The newest log stamp; 0, or 1 when it cannot be read.
    int updateLatestTimestamp(std::string& stamp) const;
    // Writes the records of the collection window; 0, or 1 when the log, its
    // directory or one of its files could not be opened (the walk goes on with the
    // files it can open) or a record could not be written (the walk ends there).
    int parseAplog();

    const std::string& logPath() const { return m_logPath; }

private:
    static constexpr int c_triggers = 5;
    static constexpr int c_poll = 1;

    int writeLine_i(const Elem& elem, const std::string& line, const std::string& stamp);
    int writeWindow_i(const std::string& path);
    // Logs that the log file at `path` could not be opened (errno says why).
    static void openError_i(const std::string& path);

    std::array<std::vector<Elem>, c_triggers> m_elems;
    pwr::TempSectionFile m_section;  // closed and removed unless handed to the engine
    uint64_t m_byteCount = 0;
    std::string m_startStamp;
    std::string m_stopStamp;
    bool m_logAvailable = false;
    std::string m_logPath;
    std::string m_logDirectory;
    bool m_warnedLongLine = false;
    pwr::CollectionSpan m_span;
};
