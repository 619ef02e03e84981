// The settings of one run: their check, the result path and output base, and
// the sampling intervals handed to the system metadata.
#include <cstdio>
#include <set>

#include "base/log.h"
#include "controller/controller.h"
#include "environment/plugin_environment.h"
#include "framework/pw_set.h"
#include "managers/collector_manager_run_pipe.h"
#include "managers/result_file_manager.h"
#include "managers/writer_manager.h"
#include "system/system_metadata.h"

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_FATAL;

namespace {

// Checks the settings of a run, derives its file paths and passes the intervals to the system
// metadata. configure drives the work: paths first, then the check that there is something to do,
// the continuous period, the sampling interval and finally the output formats. Contradictory
// settings end it with -1, while unsupported formats only produce a warning. The two requires
// methods read nothing but the arguments and tell which phases a run needs.
constexpr const char* c_defaultOutputName = "HalvorixOutput";
constexpr const char* c_defaultExtension = ".hx2";
constexpr uint32_t c_defaultContinuousPeriodMs = 1000;
constexpr uint16_t c_defaultIntervalMs = 100;
constexpr uint32_t c_maxIntervalUs = 32767000;

std::ostream& nullLog() {
    return *g_pluginEnvironment->nullLogger;
}

}  // namespace

int Controller::getFilePaths_i(const pwr::SystemMetadata& system, const CommandLineArgs& args) {
    if (!args.output.empty()) {
        m_outputBase = args.output;
        // An output ending in a slash names a directory, so "out/" becomes "out/HalvorixOutput".
        if (m_outputBase.back() == '/') {
            m_outputBase += c_defaultOutputName;
        }
    }
    if (!args.input.empty()) {
        m_resultPath = args.input;
        // With an input but no output, results are named after the input file.
        if (args.output.empty()) {
            m_outputBase = args.input;
        }
    } else {
        if (args.output.empty()) {
            m_outputBase = c_defaultOutputName;
        }
        m_resultPath = m_outputBase;
    }

    // A new result gets the extension even if its name already has a dot: output "run.v1" gives
    // "run.v1.hx2".
    if (args.input.empty()) {
        m_resultPath += c_defaultExtension;
        return 0;
    }
    const size_t dot = m_resultPath.rfind('.');
    if (dot == std::string::npos) {
        m_resultPath += c_defaultExtension;
        return 0;
    }
    const std::string extension = m_resultPath.substr(dot + 1);
    pwr::PWSet<std::string> supported;
    // Without a result file manager the set stays empty and every extension counts as unsupported.
    if (m_resultFileManager != nullptr) {
        m_resultFileManager->getSupportedExtensions(supported, system);
    }
    if (supported.count(extension) != 0) {
        nullLog() << "extension " << extension
                  << " IS a supported Halvorix file extension -- no extension will be appended!";
        // The base loses the extension only when it was taken from the input: "run.hx2" gives the
        // base "run". An output that differs from the input keeps its name, and the dot position
        // would not apply to it.
        if (m_outputBase == m_resultPath) {
            m_outputBase.erase(dot);
        }
    } else {
        nullLog() << "extension " << extension << " is NOT a supported Halvorix file extension -- default extension of "
                  << c_defaultExtension << " will be appended!";
        m_resultPath += c_defaultExtension;
    }
    return 0;
}

int Controller::configure_continuous_i(pwr::SystemMetadata& system, const CommandLineArgs& args) {
    const uint32_t periodMs = args.continuousPeriod != 0 ? args.continuousPeriod : c_defaultContinuousPeriodMs;
    // A quantum of 0 marks a run that is not continuous. Otherwise a period of 200 ms becomes
    // 200000 us, and an unset period gives 1000000 us.
    system.continuousQuantumUs = args.continuous ? periodMs * 1000u : 0;
    return 0;
}

int Controller::configure(pwr::SystemMetadata& system, CommandLineArgs& args) {
    // From here a stop request is kept for this collection (one of an earlier
    // collection that ended by itself is forgotten).
    pwr::CollectionPipe::instance().announceCollection();
    getFilePaths_i(system, args);
    // An input file alone is enough, since an existing result can be post-processed without
    // collecting.
    if (args.features.empty() && args.input.empty()) {
        PW_LOG(PW_LOG_ERROR, "ERROR: No data to collect or result file to post-process.\n");
        return -1;
    }
    configure_continuous_i(system, args);

    if (args.intervalUs != 0) {
        if (args.interval != 0) {
            PW_LOG(PW_LOG_ERROR,
                   "ERROR: Specify either a millisecond (-n/--interval) or a microsecond (--interval-us) sampling "
                   "interval, not both.\n");
            return -1;
        }
        if (!args.contextSwitchSampling) {
            PW_LOG(PW_LOG_ERROR,
                   "ERROR: --interval-us requires context-switch sampling; it cannot be combined with --polling.\n");
            return -1;
        }
        // The limit equals 32767 ms, so the rounded value below fits the 16-bit millisecond field
        // and adding 999 cannot overflow.
        if (args.intervalUs > c_maxIntervalUs) {
            PW_LOG(PW_LOG_ERROR,
                   "ERROR: --interval-us %u exceeds the maximum of %u; use -n/--interval for intervals above 32 s.\n",
                   args.intervalUs, c_maxIntervalUs);
            return -1;
        }
        // Rounding up turns 1500 us into 2 ms and 1 us into 1 ms. The result is never 0, so the
        // default interval below does not replace a requested microsecond interval.
        args.interval = static_cast<uint16_t>((args.intervalUs + 999) / 1000);
        PW_LOG_TO(g_pluginEnvironment->outputLogger, PW_LOG_FATAL,
                  "Warning: a sampling interval of %u usecs was requested. Samples still require a context switch, so "
                  "below the system's context-switch spacing the achieved interval is irregular and longer than "
                  "requested.\n",
                  args.intervalUs);
    }
    if (args.interval == 0) {
        args.interval = c_defaultIntervalMs;
    }
    // Both units are handed on. The microsecond value is 0 unless it was asked for, while the
    // millisecond value is nonzero by now.
    system.pollingIntervalMs = args.interval;
    system.pollingIntervalUs = args.intervalUs;

    std::set<std::string> unsupported;
    if (m_writerManager != nullptr) {
        m_writerManager->getUnsupportedOutputFormats(system, args.outputFormats, unsupported);
    }
    if (!unsupported.empty()) {
        std::string notice = "Warning: the following output formats are not supported: ";
        bool first = true;
        for (const std::string& name : unsupported) {
            // The prefix puts a comma before every name but the first, giving "-r a, -r b" in the
            // sorted order of the set.
            notice += (first ? "-r " : ", -r ") + name;
            first = false;
        }
        notice += "\n";
        // Passing the notice through "%s" keeps a percent sign in a format name from being read as
        // a conversion.
        PW_LOG_TO(g_pluginEnvironment->outputLogger, PW_LOG_FATAL, "%s", notice.c_str());
    }
    return 0;
}

bool Controller::requiresCollection(const CommandLineArgs& args) const {
    return !args.features.empty();
}

bool Controller::requiresPostProcess(const CommandLineArgs& args) const {
    const bool anything =
        !args.features.empty() || !args.outputFormats.empty() || !args.output.empty() || !args.input.empty();
    // Either a request to skip post-processing or continuous mode overrules everything else. A
    // continuous run with an output name therefore gives false, and an input file alone gives
    // true.
    return anything && !args.noPostProcessing && !args.continuous;
}
