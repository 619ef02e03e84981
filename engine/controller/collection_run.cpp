// One collection: metric and collector configuration, clock synchronisation,
// then the file road (collectors run to their end, result file written) or
// the continuous road; the run's temp files and metadata are removed after it.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <system_error>

#include "base/log.h"
#include "controller/controller.h"
#include "controller/controller_log.h"
#include "environment/plugin_environment.h"
#include "managers/collector_manager.h"
#include "managers/metric_manager.h"
#include "managers/platform_discovery_manager.h"
#include "managers/result_file_manager.h"
#include "operations/input_msg.h"
#include "plugins/plugin.h"
#include "system/metadata.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "utils/file_utils.h"
#include "utils/hx_config_file_parser.h"

using controller_detail::c_controllerLogTag;

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_FATAL;
using pwr::PW_LOG_WARNING;

namespace {

// Needs the global plug-in environment to be in place. What goes to this stream is tracing: the
// working folder, the dry-run dump and topology changes.
std::ostream& nullLog() {
    return *g_pluginEnvironment->nullLogger;
}

// A kept file by its whole path, which finds it from anywhere: the temporary folder may
// be named relative to the working directory ("./" when no other could be used).
std::string wholePath(const std::string& path) {
    // The overload with an error code does not throw. On an error the path is returned as it came,
    // so the message about kept data is still printed.
    std::error_code error;
    const std::filesystem::path whole = std::filesystem::weakly_canonical(path, error);
    return error ? path : whole.string();
}

}  // namespace

// With no collector manager there is nothing to stop, and the request ends with 0.
int Controller::stopCollection() {
    return m_collectorManager != nullptr ? m_collectorManager->stopCollection() : 0;
}

// Turns the inner result into the caller's: 1 from do_collection_i becomes 0, and any other value,
// be it 0 or -1, becomes -1. An empty feature list is no failure: it ends with a warning and 0,
// before anything is set up.
int Controller::runCollection(pwr::SystemMetadata& system, const CommandLineArgs& args,
                              const std::vector<std::string>& configFiles,
                              const std::vector<std::string>& outputConfigFiles, pwr::TCPClientSocket* clientSocket) {
    if (args.features.empty()) {
        PW_LOG_TAG(c_controllerLogTag, PW_LOG_WARNING, "WARNING: Error no metrics specified when trying to run a collection");
        return 0;
    }
    if (do_collection_i(system, m_resultPath, configFiles, args, m_outputBase, outputConfigFiles, clientSocket) != 1) {
        PW_LOG(PW_LOG_FATAL, "ERROR running collection\n");
        return -1;
    }
    return 0;
}

// Returns 1 on success; 0 and -1 are both failures. The early returns come before the metrics are
// configured and before there are temp files. From configureCollection on, success and failure
// meet at the cleanup at the end.
int Controller::do_collection_i(pwr::SystemMetadata& system, const std::string& resultPath,
                                const std::vector<std::string>&, const CommandLineArgs& args,
                                const std::string& outputBase, const std::vector<std::string>& outputConfigFiles,
                                pwr::TCPClientSocket* clientSocket) {
    pwr::HXConfigFileParser* parser = pwr::HXConfigFileParser::instance();
    std::vector<std::string> tempFiles;
    std::vector<pwr::InputMsg*> messages;
    std::map<int, std::string> dryRunMap;
    bool polling = false;

    configure_continuous_i(system, args);
    system.maxDetail = args.maxDetail ? 1 : 0;

    setupSystemClockSources_i(system);
    if (setupTSCFrequency_i(system) != 0) {
        return 0;
    }
    // Set before either road starts: runFileRoad_i passes this rate on when it asks for the
    // collection's start and stop times.
    system.clockFreqMHz = m_baseClock->getFreqMHz();

    // Records carry a plug-in id, so this table of ids and UUIDs is what ties a record in the
    // result file to its plug-in. Entries without a plug-in are left out.
    for (const auto& entry : m_metricManager->getPlugins()) {
        if (entry.second != nullptr) {
            system.pluginIds[entry.first] = entry.second->getUUID();
        }
    }

    // An unusable output path ends the run here, before time is spent on collecting.
    if (pwr::mkpath(resultPath) != 0) {
        PW_LOGS(PW_LOG_FATAL) << "Could NOT successfully create output path specified in " << resultPath << std::endl;
        return -1;
    }
    const std::string workingDirectory = pwr::hx_temp_directory_path();
    nullLog() << "Using collector working dir " << workingDirectory;

    // Each manager gets the options before its own work: the metric manager here, the collector
    // manager ahead of configureCollectors, the result file manager ahead of write.
    for (const std::string& option : args.options) {
        m_metricManager->broadcastOption(option);
    }
    // Every collection synchronises its clocks afresh: a record left from an
    // earlier collection would be found first by the timestamp conversions.
    m_clockSyncs.clear();

    // Stays -1 when the metrics cannot be configured, so that case also passes through the cleanup
    // below.
    int result = -1;
    m_metricManager->setActiveFeaturesIds(args.features, parser, system);
    if (m_metricManager->configureCollection(messages, m_metadata, polling, dryRunMap, args.dryRunSwitches,
                                             args.features, system, parser) != 0) {
        PW_LOG_TAG(c_controllerLogTag, PW_LOG_WARNING, "WARNING: ERROR configuring metrics\n");
    } else {
        result = runConfiguredCollection_i(system, resultPath, args, outputBase, outputConfigFiles, clientSocket,
                                           workingDirectory, messages, dryRunMap, polling, tempFiles);
    }

    // m_metadata holds owning raw pointers. They are deleted last to first, and the list is then
    // cleared so that the next collection does not start with dangling entries.
    for (auto it = m_metadata.rbegin(); it != m_metadata.rend(); ++it) {
        delete *it;
    }
    m_metadata.clear();
    // Removes what runFileRoad_i left in the list. After a failed result write the list is empty,
    // so those files stay.
    for (auto it = tempFiles.rbegin(); it != tempFiles.rend(); ++it) {
        if (!it->empty()) {
            unlink(it->c_str());
        }
    }
    // Removed, or kept for a later attempt after a failed write: no longer the collection's.
    // A write a signal's removal refused keeps nothing: letting go of them then removes them.
    m_collectorManager->forgetCollectedFiles();
    return result;
}

// Returns 1 on success, as do_collection_i does. It may return from any point, because the caller
// frees the metadata and removes the temp files.
int Controller::runConfiguredCollection_i(pwr::SystemMetadata& system, const std::string& resultPath,
                                          const CommandLineArgs& args, const std::string& outputBase,
                                          const std::vector<std::string>& outputConfigFiles, pwr::TCPClientSocket* clientSocket,
                                          const std::string& workingDirectory,
                                          const std::vector<pwr::InputMsg*>& messages,
                                          const std::map<int, std::string>& dryRunMap, bool polling,
                                          std::vector<std::string>& tempFiles) {
    const bool continuous = system.continuousQuantumUs != 0;
    // Without polling or a continuous period the collectors get 0 as interval. With args.interval
    // 20, polling false and continuousQuantumUs 0 the result is 0; with polling true it is 20.
    const unsigned interval = (continuous || polling) ? args.interval : 0;

    if (!dryRunMap.empty() && !args.dryRunSwitches.empty()) {
        for (const auto& entry : dryRunMap) {
            nullLog() << "DRY RUN DUMP: [" << entry.first << "] ==> " << entry.second << "\n";
        }
    }
    for (const std::string& option : args.options) {
        m_collectorManager->broadcastOption(option);
    }
    // Here 0 means that no collector is ready to run, whereas 0 from configureCollection or write
    // is success. A dry run that filled dryRunMap then counts as success (1). Dry-run switches
    // with an empty map give 0, which runCollection reports as a failure.
    if (m_collectorManager->configureCollectors(messages, system, m_metadata, workingDirectory, resultPath,
                                                args.contextSwitchSampling, m_clockSources, dryRunMap, interval) == 0) {
        if (!dryRunMap.empty()) {
            return 1;
        }
        if (!args.dryRunSwitches.empty()) {
            return 0;
        }
        PW_LOG(PW_LOG_FATAL, "ERROR: Unable to collect any metrics!\n");
        return -1;
    }

    system.lowOverhead = m_collectorManager->isLowOverheadModeUsed() ? 1 : 0;
    std::vector<std::string> synchronized;
    // Sources with the same UUID are synchronised once: A, B, A leads to two synchronisations, A
    // and B.
    for (pwr::HXClockSource* clock : m_clockSources) {
        bool seen = false;
        for (const std::string& uuid : synchronized) {
            seen = seen || uuid == clock->getUUID();
        }
        if (!seen) {
            synchronizeClock_i(clock);
            synchronized.push_back(clock->getUUID());
        }
    }
    system.clockSyncs = m_clockSyncs;

    // A continuous run is not given the temp file list and writes no result file, so it ends here.
    if (continuous) {
        if (do_continuous_collection_i(system, m_metadata, outputBase, outputConfigFiles, args, clientSocket) != 1) {
            PW_LOG_TAG(c_controllerLogTag, PW_LOG_WARNING, "WARNING: ERROR running continuous collection\n");
            return -1;
        }
        return 1;
    }
    return runFileRoad_i(system, resultPath, args, interval, tempFiles);
}

int Controller::runFileRoad_i(pwr::SystemMetadata& system, const std::string& resultPath, const CommandLineArgs& args,
                              unsigned interval, std::vector<std::string>& tempFiles) {
    // Runs the collectors to their end, with tempFiles taking the names of their files. On this
    // failure and the next two the list is left as it is, so the caller deletes the files.
    if (m_collectorManager->runCollection(args.startDelay, args.programDelay, args.duration, interval, tempFiles,
                                          m_clockSyncs, args.program, args.autoConnectedStandby,
                                          args.secondRun) != 0) {
        PW_LOG_TAG(c_controllerLogTag, PW_LOG_WARNING, "WARNING: ERROR running collection!\n");
        return -1;
    }
    // These values have to be in system before finalizeCollection and write, which both take it.
    m_collectorManager->getCollectionStartStopTimestamp(system.startTsc, system.stopTsc);
    m_collectorManager->getCollectionStartStopTimeval(system.collectionStartTime, system.collectionStopTime,
                                                      system.clockFreqMHz);
    m_collectorManager->getProgramStartStopTimeval(system.programStartTime, system.programStopTime);
    m_collectorManager->getCollectionSampleStats(system.collectedSamples, system.droppedSamples);

    pwr::HXConfigFileParser* parser = pwr::HXConfigFileParser::instance();
    if (m_metricManager->finalizeCollection(args.features, system, parser) != 0) {
        PW_LOG_TAG(c_controllerLogTag, PW_LOG_WARNING, "WARNING: couldn't finalize collection\n");
        return -1;
    }
    if (m_platformDiscoveryManager->discoverTopologyPostCollection(m_clockSyncs) != 0) {
        PW_LOG(PW_LOG_FATAL, "FATAL: couldn't retrieve CPU topology at collection end!\n");
        return -1;
    }
    if (const pwr::CPUMetadata* cpu = system.getCPUMetadata()) {
        for (const pwr::TopologyChange& change : cpu->topologyChanges()) {
            nullLog() << change << "\n";
        }
    }
    for (const std::string& option : args.options) {
        m_resultFileManager->broadcastOption(option);
    }
    if (m_resultFileManager->write(resultPath, system, m_metadata, tempFiles) != 0) {
        PW_LOG_TAG(c_controllerLogTag, PW_LOG_WARNING, "WARNING: ERROR writing results to output file!\n");
        // The collected data is not lost: the collector files stay for a later attempt.
        for (const std::string& path : tempFiles) {
            if (!path.empty()) {
                PW_LOG(PW_LOG_ERROR, "ERROR: collected data kept in %s\n", wholePath(path).c_str());
            }
        }
        // Emptying the list is what keeps the files: do_collection_i unlinks whatever is still in
        // it.
        tempFiles.clear();
        return -1;
    }
    return 1;
}
