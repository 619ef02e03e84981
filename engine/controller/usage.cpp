// The engine's usage text and usage JSON: the option sections, the output
// formats of the writer manager, the features of the metric manager and, on
// request, the advanced debugging options.
#include <unistd.h>

#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/logger.h"
#include "base/temp_paths.h"
#include "controller/controller.h"
#include "controller/controller_log.h"
#include "environment/plugin_environment.h"
#include "managers/metric_manager.h"
#include "managers/writer_manager.h"
#include "system/system_metadata.h"
#include "usage/usage_text.h"
#include "utils/file_utils.h"
#include "utils/hx_config_file_parser.h"
#include "utils/output_file.h"

using controller_detail::c_controllerLogTag;

using pwr::PW_LOG_WARNING;

namespace {

constexpr const char* c_helpFileName = "HalvorixHelp.json";
constexpr unsigned c_maxIntervalUs = 32767000;

void writeHiddenOptions(std::ostream& out, bool collectionOptions) {
    out << "\t-d, --debug-level <debug level>\n"
        << "\tValid debug levels: \n"
        << "\t\t0\tPrints fatal logs\n"
        << "\t\t1\tPrints fatal + error logs\n"
        << "\t\t2\tPrints fatal + error + warning logs\n"
        << "\t--debug-statements <prefix string>\n"
        << "\t--dump-orig-samples [=comma-separated-list-of-collection-switches]\n"
        << "\t--dump-orig-timeline [=comma-separated-list-of-collection-switches]\n";
    if (collectionOptions) {
        out << "\t--dry-run\n"
            << "\t--no-post-processing\n"
            << "\t--interval-us <microseconds>\n"
            << "\t\tMinimum time between context-switch sampling points, in microseconds. Expert use.\n"
            << "\t\tCannot be combined with -n/--interval or --polling. Maximum " << c_maxIntervalUs << ".\n"
            << "\t\tSamples still require a context switch: below the system's context-switch spacing\n"
            << "\t\tthe achieved interval is irregular and longer than requested.\n"
            << "\t\tFor intervals of 1 ms and above, -n/--interval is the intended switch.\n";
    }
    out << "\t--list-plugins [=comma-separated list of plugin types]\n"
        << "\t\tWhere valid plugin types are: ";
    for (const char* type : Controller::s_pluginTypes) {
        out << type << " ";
    }
    out << "ALL\n"
        << "\t--analytics-product-name <product-name>\n"
        << "\t--show-hidden-options\n"
        << "\t--option pch-count-always\n"
        << "\t\tOption for 'pch-ip-active' to enable PCH Activity counters to increment if the IP is active "
           "regardless of PCx state\n";
}

// Writes the help document to `path`: written beside it and renamed over it once whole,
// so a reader (another process starting at the same moment) never finds it empty or cut;
// through a symbolic link at `path`, the file it leads to is written. A file that an open for writing would refuse (a folder in its place, a file this thread
// may not write), and a write that cannot finish (a full disk, a file-size limit), leave the
// earlier file as it was and say nothing, as a file output that cannot be written drops
// what it is given.
void writeHelpFile(const std::string& path, const std::string& document) {
    pwr::StagedOutput staged(path, pwr::LinkAtPath::Followed);
    const int descriptor = staged.createForFinalPath();
    if (descriptor < 0) {
        return;
    }
    const bool written = pwr::writeAll(descriptor, document.data(), document.size());
    const bool closed = close(descriptor) == 0;
    std::string why;
    if (!written || !closed || !staged.commit(why)) {
        staged.abandon();
    }
}

}  // namespace

int Controller::usage_i(std::string& text, const pwr::SystemMetadata& system, const std::vector<std::string>&,
                        bool showHidden, bool json) const {
    if (system.getFormattedCPUCodeName() == "Unknown") {
        PW_LOG_TAG(c_controllerLogTag, PW_LOG_WARNING, "WARNING: Unsupported platform: skipping usage.");
        return -1;
    }
    const bool collectionOptions = !system.platformName.empty();
    const bool hiddenOptions = showHidden || pwr::check_env("PW_DO_PRINT_HIDDEN_SWITCHES");
    std::unique_ptr<nlohmann::json> document;
    if (json) {
        document = std::make_unique<nlohmann::json>();
        pwr::usage::UsageText::formatJson(*document);
    }
    const pwr::HXConfigFileParser* parser = pwr::HXConfigFileParser::instance();

    std::ostringstream out;
    out << "Usage: halvorix [general options] [post-processing options]";
    if (collectionOptions) {
        out << " [collection options]";
    }
    if (hiddenOptions) {
        out << " [advanced debug options]";
    }
    out << "\n\n";
    out << pwr::usage::UsageText("General Options") << "\n\n";
    out << pwr::usage::UsageText("Post-processing Options") << "\n";
    if (m_writerManager != nullptr) {
        m_writerManager->getUsage(out, parser, system, system.platformName, hiddenOptions, document.get());
    }
    out << "\n";
    if (collectionOptions) {
        out << "\n" << pwr::usage::UsageText("Collection Options");
        if (m_metricManager != nullptr) {
            m_metricManager->getUsage(out, parser, system, system.platformName, hiddenOptions, document.get());
        }
    }
    if (hiddenOptions) {
        out << "\nAdvanced debugging options: \n";
        writeHiddenOptions(out, collectionOptions);
        out << "\n";
    }

    if (!json) {
        text = out.str();
        return 0;
    }
    const std::string serialised = document->dump(4) + "\n";
    // The environment's file output for the help file: its own logger when it has one,
    // otherwise the file in the current directory (also inside a host).
    if (g_pluginEnvironment != nullptr && g_pluginEnvironment->fileOutputLogger != nullptr) {
        g_pluginEnvironment->fileOutputLogger->print(serialised.c_str());
    } else if (g_pluginEnvironment != nullptr) {
        writeHelpFile(c_helpFileName, serialised);
    }
    text = serialised;
    return 0;
}

int Controller::getUsage(std::string& text, pwr::SystemMetadata& system, const CommandLineArgs& args,
                         const std::vector<std::string>& configFiles, bool showHidden, bool json) {
    configure_continuous_i(system, args);
    return usage_i(text, system, configFiles, showHidden, json);
}
