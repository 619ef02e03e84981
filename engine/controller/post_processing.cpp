// Post-processing: reads a result file back, optionally cuts it to a time
// slice, and routes its records through the metric plug-ins into the writers
// of the requested output formats.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <memory>
#include <string>

#include "base/clock_source.h"
#include "base/log.h"
#include "buffer/hx_buffer.h"
#include "controller/controller.h"
#include "controller/controller_log.h"
#include "environment/plugin_environment.h"
#include "hx_outputconfigfile_parser/writer_interface_config_file_parser.h"
#include "managers/metric_manager.h"
#include "managers/result_file_manager.h"
#include "managers/writer_manager.h"
#include "resultfile/record_census.h"
#include "system/metadata.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"

using controller_detail::c_controllerLogTag;
using controller_detail::c_summaryFormat;

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_FATAL;
using pwr::PW_LOG_WARNING;

namespace {

// Writes an ordinary progress text, although it uses the fatal level. The text is passed as an
// argument of "%s", so a percent sign in a path is not read as a format, and both flushes push the
// line out before the work that follows.
void notice(const std::string& text) {
    PW_LOG_TO(g_pluginEnvironment->outputLogger, pwr::PW_LOG_FATAL, "%s", text.c_str());
    g_pluginEnvironment->outputLogger->flush();
    std::fflush(stdout);
}

// The list owns its objects. They are deleted last to first, and the list is cleared so that no
// dangling pointer is left and a second call does nothing.
void deleteAll(Controller::MetadataList& metadata) {
    for (auto it = metadata.rbegin(); it != metadata.rend(); ++it) {
        delete *it;
    }
    metadata.clear();
}

// Reference clocks run between these rates on every machine the engine measures.
constexpr float c_slowestClockMHz = 1.0f;
constexpr float c_fastestClockMHz = 100000.0f;

std::string mhzText(float mhz) {
    char text[64];
    std::snprintf(text, sizeof(text), "%g", static_cast<double>(mhz));
    return text;
}

// Both limits are included, so 1 and 100000 MHz pass; zero, negative, infinite and NaN rates fail.
bool machineRate(float mhz) { return std::isfinite(mhz) && mhz >= c_slowestClockMHz && mhz <= c_fastestClockMHz; }

// Why the system metadata's clock or collection window cannot be a machine's; empty when it can.
// Every time in the reports is taken from them.
std::string impossibleTiming(const pwr::SystemMetadata& system) {
    const float mhz = system.clockFreqMHz;
    if (!machineRate(mhz)) {
        return "its system metadata gives a reference clock of " + mhzText(mhz) +
               " MHz, which no machine has (every clock runs at 1 to 100000 MHz)";
    }
    // Equal stamps are refused as well. Later code subtracts the start from the stop without a
    // sign, which would wrap for a reversed window.
    if (system.stopTsc <= system.startTsc) {
        return "its system metadata gives a collection that stops at time stamp " + std::to_string(system.stopTsc) +
               ", not after it starts at time stamp " + std::to_string(system.startTsc);
    }
    return {};
}

// The processor frequencies of the system metadata that no machine has are taken as unknown
// (0, as discovery leaves a frequency it cannot learn); what was left out, or empty.
std::string dropImpossibleFrequencies(pwr::SystemMetadata& system) {
    pwr::CPUMetadata* cpu = system.getCPUMetadata();
    if (cpu == nullptr) {
        return {};
    }
    // Holds pointers into the metadata, so that the loop below can reset a bad value in place.
    const std::pair<const char*, float*> frequencies[] = {{"bus", &cpu->busFreqMHz},
                                                         {"lowest", &cpu->lfmFreqMHz},
                                                         {"highest", &cpu->hfmFreqMHz},
                                                         {"base operating", &cpu->baseOperatingFreqMHz}};
    std::string left;
    for (const auto& [name, mhz] : frequencies) {
        // A frequency of 0 already means unknown and passes without a report.
        if (*mhz != 0.0f && !machineRate(*mhz)) {
            left += (left.empty() ? "" : "; ") + std::string("the processor's ") + name + " frequency of " +
                    mhzText(*mhz) + " MHz its system metadata gives, which no machine has (taken as unknown)";
            *mhz = 0.0f;
        }
    }
    return left;
}

// The fraction is dropped: 1000 MHz gives 1000000000 ticks. Callers need a rate that
// impossibleTiming has accepted, since converting NaN or an oversized float to an integer is
// undefined.
uint64_t ticksPerSecond(const pwr::SystemMetadata& system) {
    return static_cast<uint64_t>(system.clockFreqMHz * 1000000.0f);
}

}  // namespace

// Turns milliseconds from the start of the collection into absolute time stamps. With a start
// stamp of 1000 and a clock of 1000 MHz, the slice 2 to 5 becomes 2001000 to 5001000. Multiplying
// before dividing keeps rates that are no multiple of 1000 exact to the tick, but a huge bound can
// wrap; applyResultSlice_i checks for that after the call.
void Controller::convertResultSliceRangeFromMsToTicks_i(const pwr::SystemMetadata& system,
                                                        std::pair<uint64_t, uint64_t>& out,
                                                        const std::pair<uint64_t, uint64_t>& in) {
    const uint64_t ticks = ticksPerSecond(system);
    out.first = system.startTsc + in.first * ticks / 1000;
    out.second = system.startTsc + in.second * ticks / 1000;
}

// The way back from a time stamp to whole milliseconds: MHz times 1000 is ticks per millisecond,
// so stamp 5001000 with a start of 1000 at 1000 MHz gives 5. The stamp must not lie before the
// start, or the unsigned difference wraps.
uint64_t Controller::getTimeInMilliseconds_i(const pwr::SystemMetadata& system, uint64_t timestamp) {
    return static_cast<uint64_t>(static_cast<float>(timestamp - system.startTsc) / (system.clockFreqMHz * 1000.0f));
}

// Uses the first clock sync whose A side is the nanosecond clock. Without one the result is 0, so
// a slice then leaves the collection's start and stop times as they were.
uint64_t Controller::convertDefaultToTimeval_i(const pwr::SystemMetadata& system, uint64_t value) {
    for (const pwr::HXClockSync& sync : system.clockSyncs) {
        if (sync.uuidA == pwr::HXNanoClock::c_uuid) {
            return pwr::convertTimestamp(sync, value);
        }
    }
    return 0;
}

// Works from the result file, not from the metadata the controller gathered while collecting; that
// list is freed here whether processing ran, failed or was not wanted. A dry run skips processing
// and also sets noPostProcessing in the caller's arguments.
int Controller::postProcess(pwr::SystemMetadata&, CommandLineArgs& args,
                            const std::vector<std::string>& outputConfigFiles) {
    const bool wanted = requiresPostProcess(args);
    int result = 0;
    if (!args.dryRunSwitches.empty()) {
        args.noPostProcessing = true;
    } else if (wanted) {
        // The summary is added to the caller's own format list, and the search keeps it from being
        // listed twice when the same arguments are used again.
        if (std::find(args.outputFormats.begin(), args.outputFormats.end(), c_summaryFormat) ==
            args.outputFormats.end()) {
            args.outputFormats.emplace_back(c_summaryFormat);
        }
        if (do_post_processing_i(m_resultPath, m_outputBase, outputConfigFiles, args) != 0) {
            PW_LOG(PW_LOG_FATAL, "FATAL: ERROR post processing data\n");
            result = -1;
        }
    }
    deleteAll(m_metadata);
    return result;
}

// Holds everything one read produces. The metadata is freed here, after the call, so the many
// early returns of postProcessInto_i need no cleanup of their own.
int Controller::do_post_processing_i(const std::string& resultPath, const std::string& outputBase,
                                     const std::vector<std::string>& outputConfigFiles, const CommandLineArgs& args) {
    pwr::SystemMetadata system;
    MetadataList metadata;
    pwr::HXBuffer buffer(nullptr, 1, 0);
    const int result = postProcessInto_i(system, metadata, buffer, resultPath, outputBase, outputConfigFiles, args);
    deleteAll(metadata);
    return result;
}

// Narrows the system metadata to the requested slice. All checks come before the first change, so
// a refused range leaves the metadata untouched.
int Controller::applyResultSlice_i(pwr::SystemMetadata& system, const CommandLineArgs& args) {
    const uint64_t start = system.startTsc;
    const uint64_t stop = system.stopTsc;
    const uint64_t ticks = ticksPerSecond(system);
    std::pair<uint64_t, uint64_t> bounds;
    convertResultSliceRangeFromMsToTicks_i(system, bounds, {args.sliceStart, args.sliceEnd});
    // Besides a range outside the collection, a reversed range and a bound
    // whose conversion overflows are refused: both would cut wrong data.
    const uint64_t maxMs = std::numeric_limits<uint64_t>::max() / std::max<uint64_t>(ticks, 1);
    // At 1000 MHz maxMs is 18446744073; a larger bound would wrap when multiplied by the ticks. A
    // product that fits can still wrap when the start stamp is added, which shows as a converted
    // bound below the start.
    const bool overflow = args.sliceStart > maxMs || args.sliceEnd > maxMs || bounds.second < start;
    if (overflow || bounds.first < start || bounds.second > stop || args.sliceStart > args.sliceEnd) {
        PW_LOG(PW_LOG_ERROR, "ERROR: Invalid range slice specified; values MUST be between %llu -- %llu\n", 0ULL,
               static_cast<unsigned long long>(getTimeInMilliseconds_i(system, stop)));
        return -1;
    }
    const std::string note =
        "NOTE: The result is based on a slice range request. The output tables will not represent the complete "
        "collection.\nThe result represents a " +
        std::to_string(args.sliceEnd - args.sliceStart) + " millisecond slice beginning at " +
        std::to_string(args.sliceStart) + " milliseconds from the start of the collection.\n";
    notice(note + "\n");
    // Queued as well as printed, so that the writers receive the note once they are initialised.
    g_pluginEnvironment->queuedTextMessages.push_back(note);

    system.collectionStartTime += convertDefaultToTimeval_i(system, bounds.first - start);
    system.collectionStopTime += convertDefaultToTimeval_i(system, bounds.second - stop);
    // From here on the slice stands for the whole collection: the writers and the metric manager
    // are given this narrowed window.
    system.startTsc = bounds.first;
    system.stopTsc = bounds.second;
    return 0;
}

// Runs one read from configuration to finished outputs. The order matters: the timing is checked
// before the slice is converted with it, and the metadata is repaired and cut before the writers
// are initialised from it. Until then a failure simply returns, as no output has been started.
int Controller::postProcessInto_i(pwr::SystemMetadata& system, MetadataList& metadata, pwr::HXBuffer& buffer,
                                  const std::string& resultPath, const std::string& outputBase,
                                  const std::vector<std::string>& outputConfigFiles, const CommandLineArgs& args) {
    if (pwr::WriterInterfaceConfigFileParser::instance()->parse(outputConfigFiles, system) != 0) {
        PW_LOG(PW_LOG_FATAL, "FATAL: ERROR parsing output config files\n");
        return -1;
    }
    // The notes queued before the read (while the session and its collections were set up and
    // ran) go to the writers of every read; the notes of the read itself only to its own.
    struct SessionNotes {
        std::deque<std::string>& queue;
        const std::deque<std::string> kept = queue;
        // Runs on every return, failures included, so notes about damage or a slice do not reach
        // the next file's writers.
        ~SessionNotes() { queue = kept; }
    } sessionNotes{g_pluginEnvironment->queuedTextMessages};
    notice("*** Post-processing results.\n");
    // This manager gets the options ahead of the read so that they can apply to it; the metric and
    // writer managers get them once the file has proved usable.
    for (const std::string& option : args.options) {
        m_resultFileManager->broadcastOption(option);
    }
    // What the read learns about the records spares routing a pass over them.
    pwr::RecordCensus census;
    if (m_resultFileManager->read(resultPath, system, metadata, buffer, &census) != 0) {
        PW_LOG(PW_LOG_ERROR, "ERROR: Issue reading Halvorix data file: %s.\n", resultPath.c_str());
        return -1;
    }
    const std::string impossible = impossibleTiming(system);
    if (!impossible.empty()) {
        PW_LOG(PW_LOG_ERROR, "ERROR: Nothing usable could be read from the result file %s: %s.\n", resultPath.c_str(),
               impossible.c_str());
        return -1;
    }
    // Unlike a bad clock or window, a bad processor frequency does not stop the run: it is set to
    // unknown, and the user is told in the log and in the outputs.
    const std::string frequencies = dropImpossibleFrequencies(system);
    if (!frequencies.empty()) {
        PW_LOG(PW_LOG_ERROR, "ERROR: The result file %s is damaged; left out: %s.\n", resultPath.c_str(),
               frequencies.c_str());
        g_pluginEnvironment->queuedTextMessages.push_back(
            "NOTE: The result file is damaged; the results leave out what could not be read: " + frequencies + ".\n");
    }
    if (system.continuousQuantumUs != 0) {
        // Continuous collections write no result file: the period is damage, and it would
        // leave every file-mode writer out.
        const std::string damage = "its system metadata gives a continuous period of " +
                                   std::to_string(system.continuousQuantumUs) +
                                   " us, which no collection with a result file has (post-processed as a file-mode "
                                   "collection)";
        PW_LOG(PW_LOG_ERROR, "ERROR: The result file %s is damaged: %s.\n", resultPath.c_str(), damage.c_str());
        g_pluginEnvironment->queuedTextMessages.push_back("NOTE: The result file is damaged: " + damage + ".\n");
        // Has to be reset before the writers are initialised with this metadata.
        system.continuousQuantumUs = 0;
    }
    // Two zeros mean that no slice was asked for. A start without an end, such as 500 and 0,
    // counts as a reversed range and is refused.
    if ((args.sliceStart != 0 || args.sliceEnd != 0) && applyResultSlice_i(system, args) != 0) {
        return -1;
    }
    for (const std::string& option : args.options) {
        m_metricManager->broadcastOption(option);
        m_writerManager->broadcastOption(option);
    }
    if (m_writerManager->init(system, args.outputFormats, outputBase, false) != 0) {
        PW_LOG_TAG(c_controllerLogTag, PW_LOG_WARNING, "WARNING: ERROR Initializing outputs for %s!\n",
                   outputBase.c_str());
        return -1;
    }
    // Follows init so that the writers are ready for the texts, and precedes process so that the
    // notes come ahead of the results.
    m_writerManager->pushQueuedTextMessages();

    int result = 0;
    if (m_metricManager->process(m_writerManager.get(), buffer, system, metadata, resultPath, args.dumpSwitches,
                                 args.timelineDump, &census) != 0) {
        PW_LOG_TAG(c_controllerLogTag, PW_LOG_WARNING, "WARNING: ERROR post-processing results in file %s!\n",
                   resultPath.c_str());
        // The result file is written again only after processing succeeded, and with the metadata
        // as changed above, such as a slice's narrower window.
        result = -1;
    } else if (args.rewriteResult && m_resultFileManager->write(outputBase + ".hx2", system, metadata, buffer) != 0) {
        PW_LOG(PW_LOG_WARNING, "ERROR writing HX2 file\n");
        result = -1;
    }
    // The writers are finalised on every path after their initialisation, so
    // no output is left truncated.
    if (m_writerManager->fini() != 0) {
        PW_LOG_TAG(c_controllerLogTag, PW_LOG_WARNING, "WARNING: ERROR Finalizing outputs\n");
        // A failed finish makes the whole run fail, even when processing went well.
        return -1;
    }
    if (result == 0) {
        // A relative base is shown from the working directory; an absolute one as it is.
        const bool relative = outputBase.find(':') == std::string::npos && outputBase.rfind('/', 0) != 0;
        // So "out/run" is shown as "./out/run" and "/tmp/run" unchanged; a base with a colon
        // anywhere in it also counts as absolute.
        notice("*** Data written to: " + std::string(relative ? "./" : "") + outputBase + "\n");
    }
    return result;
}
