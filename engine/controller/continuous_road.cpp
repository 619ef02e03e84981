// The continuous road: every period the collectors' new records are merged
// into one buffer, routed to the metric plug-ins and flushed by the writers.
#include <algorithm>
#include <iostream>
#include <memory>
#include <set>

#include "base/log.h"
#include "buffer/backing_store.h"
#include "buffer/hx_buffer.h"
#include "controller/controller.h"
#include "controller/controller_log.h"
#include "environment/plugin_environment.h"
#include "hx_outputconfigfile_parser/writer_interface_config_file_parser.h"
#include "managers/collector_manager.h"
#include "managers/metric_manager.h"
#include "managers/writer_manager.h"
#include "system/system_metadata.h"
#include "utils/hx_config_file_parser.h"
#include "writer/writer_stream.h"

using controller_detail::c_controllerLogTag;
using controller_detail::c_summaryFormat;

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_FATAL;
using pwr::PW_LOG_WARNING;

namespace {

constexpr unsigned long c_mainBufferWindow = 1048576;
constexpr int c_verboseDebugLevel = 4;
// collectContinuous: records of a period are in the buffer and the collection goes on.
constexpr int c_periodDone = 0;
// collectContinuous: the collection failed.
constexpr int c_collectionFailed = 3;

void logFormats(const char* title, const std::vector<std::string>& formats) {
    *g_pluginEnvironment->nullLogger << title;
    // The names need level 4; the level 2 that initEnv() sets for PW_DO_DEBUG_OUTPUT does not
    // print them.
    if (g_pluginEnvironment->debugLevel >= c_verboseDebugLevel) {
        for (const std::string& format : formats) {
            std::cout << format << " ";
        }
    }
}

}  // namespace

// Runs one whole continuous collection: settles the formats, parses the output configuration,
// passes on the options, then starts the collectors, processes the periods and stops everything.
// Returns 1 on success and -1 on failure, never 0. Failures before the collectors start return at
// once; later ones only clear the success flag, so that the shutdown steps still run.
int Controller::do_continuous_collection_i(pwr::SystemMetadata& system, MetadataList& metadata,
                                           const std::string& outputBase,
                                           const std::vector<std::string>& outputConfigFiles,
                                           const CommandLineArgs& args, pwr::TCPClientSocket* clientSocket) {
    // Works on a copy, because the arguments are const and the list is extended and pruned below.
    std::vector<std::string> formats = args.outputFormats;
    if (std::find(formats.begin(), formats.end(), c_summaryFormat) == formats.end()) {
        formats.emplace_back(c_summaryFormat);
    }
    logFormats("Output formats before prune: ", formats);
    std::set<std::string> unsupported;
    m_writerManager->getUnsupportedOutputFormats(system, formats, unsupported);
    // remove_if moves the kept names to the front in their old order and erase cuts off the rest.
    formats.erase(std::remove_if(formats.begin(), formats.end(),
                                 [&](const std::string& name) { return unsupported.count(name) != 0; }),
                  formats.end());
    logFormats("Output formats after prune: ", formats);
    // The summary format was added above, so the list is empty only when that format was pruned
    // too.
    if (formats.empty()) {
        PW_LOG(PW_LOG_ERROR,
               "ERROR: no supported output formats provided; provide at least one valid output format to continue\n");
        return -1;
    }
    if (pwr::WriterInterfaceConfigFileParser::instance()->parse(outputConfigFiles, system) != 0) {
        PW_LOG(PW_LOG_FATAL, "FATAL: ERROR parsing output config files\n");
        return -1;
    }
    for (const std::string& option : args.options) {
        m_writerManager->broadcastOption(option);
    }

    // The main buffer is made before any collector starts, so a buffer that
    // cannot be made leaves no collector running.
    std::unique_ptr<pwr::HXBuffer> buffer;
    try {
        buffer = std::make_unique<pwr::HXBuffer>(std::make_unique<pwr::HXExtensibleBackingStore>(c_mainBufferWindow),
                                                 1, 0);
    } catch (...) {
        return -1;
    }
    m_metricManager->resetContinuousState();

    // The number of started collectors is kept, because the stop below must report the same
    // number.
    const int started = m_collectorManager->startCollectors();
    if (started == 0) {
        PW_LOG(PW_LOG_ERROR, "ERROR: couldn't start collection!\n");
        return -1;
    }
    // The result is stored rather than returned: the collectors are running by now and must be
    // stopped, and the writers closed, even after a failed period.
    bool success = runContinuousPeriods_i(system, metadata, *buffer, formats, outputBase, args, clientSocket);

    std::vector<std::string> unusedFiles;
    // With 3 collectors started and 2 reported stopped, the collection counts as failed and the
    // metrics are not finalized. Finalizing is still tried after a failed period as long as the
    // counts agree.
    if (m_collectorManager->stopCollectors(unusedFiles, m_clockSyncs) != started) {
        PW_LOG(PW_LOG_ERROR, "ERROR: couldn't stop collection!\n");
        success = false;
    } else if (m_metricManager->finalizeCollection(args.features, system, pwr::HXConfigFileParser::instance()) != 0) {
        PW_LOG_TAG(c_controllerLogTag, PW_LOG_WARNING, "WARNING: couldn't finalize collection\n");
        success = false;
    }
    if (m_writerManager->fini() != 0) {
        PW_LOG_TAG(c_controllerLogTag, PW_LOG_WARNING, "WARNING: ERROR Finalizing outputs\n");
        success = false;
    }
    return success ? 1 : -1;
}

// Alternates collecting and processing until the collection ends. Statuses 0, 0, 1 give two
// ordinary periods and then one marked as last; a status of 3 at any point returns false without
// processing what is in the buffer. Any status other than 0 and 3 is taken as the regular end.
bool Controller::runContinuousPeriods_i(pwr::SystemMetadata& system, MetadataList& metadata, pwr::HXBuffer& buffer,
                                        const std::vector<std::string>& formats, const std::string& outputBase,
                                        const CommandLineArgs& args, pwr::TCPClientSocket* clientSocket) {
    bool writersReady = false;
    // Sets the writers up on first use, after a collect call has returned, and does nothing on
    // later calls. The flag is set only after a successful init, and the queued text messages are
    // pushed once, when there are outputs to receive them.
    const auto initWriters = [&]() {
        if (writersReady) {
            return true;
        }
        if (m_writerManager->init(system, formats, outputBase, true) != 0) {
            PW_LOG_TAG(c_controllerLogTag, PW_LOG_WARNING, "WARNING: ERROR Initializing outputs for %s!\n",
                       outputBase.c_str());
            return false;
        }
        writersReady = true;
        m_writerManager->pushQueuedTextMessages();
        return true;
    };
    // The order matters: the metrics read the buffer first, its providers are then cleared so that
    // the next period does not meet the old records, and the flush comes last to write what the
    // metrics produced. A failed step ends the collection.
    const auto processPeriod = [&](bool last) {
        if (m_metricManager->processContinuous(m_writerManager.get(), buffer, system, metadata, last) != 0) {
            PW_LOG(PW_LOG_FATAL, "FATAL: couldn't process continuous collection results\n");
            return false;
        }
        buffer.clearProviders();
        // A metric holds its latest point until a later sample comes: the
        // period's last samples are handed on now, in the period's flush.
        if (WriterStream* stream = m_writerManager->getWriterStream()) {
            stream->pushPendingPoints();
        }
        if (!m_writerManager->flushContinuousResults(system, last)) {
            PW_LOG(PW_LOG_ERROR, "ERROR: ERROR flusing continuous results\n");
            return false;
        }
        return true;
    };
    const auto collect = [&]() {
        return m_collectorManager->collectContinuous(buffer, args.startDelay, args.duration, args.program,
                                                     m_clockSyncs, system, clientSocket);
    };

    int status = collect();
    // Read after the first collect call, which is given the system object and can set the value.
    // It is put back before each period is processed, so all periods are measured from the same
    // start even if a later collect call changes it.
    const uint64_t collectionStart = system.startTsc;
    while (status == c_periodDone) {
        system.startTsc = collectionStart;
        if (!initWriters() || !processPeriod(false)) {
            return false;
        }
        status = collect();
    }
    system.startTsc = collectionStart;
    if (status == c_collectionFailed) {
        // A collection that failed (a program that could not start, a collector
        // that could not tick or deliver) is reported as the failure it is.
        return false;
    }
    // When the first collect call already ends the collection, the loop body has not run and the
    // writers are set up here.
    return initWriters() && processPeriod(true);
}
