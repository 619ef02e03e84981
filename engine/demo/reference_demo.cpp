// Demonstration of the engine on the machine that the environment describes
// (scripts/demo.sh selects the reference simulated platform): loads the plug-in
// libraries, checks the driver, identifies the platform, lists the features it
// offers, runs a short polled collection of those of its features that the
// machine offers, kept in an .hx2 result file named after the machine, and
// post-processes it into the summary and trace reports and a raw-record dump.
// Prints where every output is. A driver that denies access ends it with
// status 13 after the engine's FATAL line; an output folder it cannot make or
// write into, with status 1 before anything runs; a command line it cannot take,
// with the usage and status 2; standard output that could not be written, with a
// line on standard error and status 1 (or the failure's own status). Any other
// failure is said on standard error, and a run that fails leaves none of the
// folders it made that stayed empty.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "buffer/hx_buffer.h"
#include "controller/controller.h"
#include "driver/simulated_platform.h"
#include "environment/plugin_environment.h"
#include "managers/metric_manager.h"
#include "managers/result_file_manager.h"
#include "managers/writer_manager.h"
#include "system/metadata.h"
#include "system/system_metadata.h"
#include "utils/hx_config_file_parser.h"
#include "utils/standard_output.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t c_durationSeconds = 2;
constexpr uint16_t c_intervalMs = 100;
constexpr std::size_t c_dumpPreviewLines = 16;
// The exit status of a run whose driver denies access (the FATAL line above says so).
constexpr int c_driverDeniedStatus = 13;
// The exit status of a command line that names no output folder the program can take.
constexpr int c_usageStatus = 2;

constexpr const char* c_usage =
    "usage: hx_demo [output-folder]\n"
    "Runs a 2-second collection on the machine the environment describes and writes its result file\n"
    "and reports into output-folder, made when missing (default: ./hx-demo-output).\n";

// The output folder the command line names. An argument that begins with "-" is an
// option, not a folder: -h and --help print the usage. The status to exit with when
// the program is not to run, -1 otherwise.
int readCommandLine(int argc, char** argv, fs::path& outputDir) {
    if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
        const bool help = argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0);
        std::fputs(c_usage, help ? stdout : stderr);
        return help ? 0 : c_usageStatus;
    }
    // Without a working directory the relative name is kept, and making it says why it fails.
    std::error_code noWorkingDirectory;
    outputDir = argc == 2 ? fs::path(argv[1]) : fs::current_path(noWorkingDirectory) / "hx-demo-output";
    return -1;
}

// Makes the output folder and checks that a file can be made in it (an existing
// folder may refuse files whatever its mode says, as a read-only mount does even
// to root); false, with a line that names it and says why, when either fails.
bool makeOutputFolder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        std::fprintf(stderr, "hx_demo: cannot create the output folder %s: %s\n", folder.c_str(),
                     error.message().c_str());
        return false;
    }
    std::string probe = (folder / ".hx_demo-write-check.XXXXXX").string();
    const int descriptor = mkstemp(probe.data());
    if (descriptor < 0) {
        std::fprintf(stderr, "hx_demo: cannot write into the output folder %s: %s\n", folder.c_str(),
                     std::strerror(errno));
        return false;
    }
    close(descriptor);
    unlink(probe.c_str());
    return true;
}

// The folders that making `folder` makes: each folder its name passes through, as
// written ("p/q/../r" makes p, p/q and p/r), that does not exist yet, the deepest first.
std::vector<fs::path> foldersToMake(const fs::path& folder) {
    std::vector<fs::path> missing;
    std::error_code error;
    fs::path at;
    for (const fs::path& part : folder) {
        at /= part;
        if (part.empty() || part == "." || part == ".." || part == at.root_path()) {
            continue;
        }
        if (!fs::exists(fs::symlink_status(at, error))) {
            missing.push_back(at);
        }
    }
    std::reverse(missing.begin(), missing.end());
    return missing;
}

// Removes those of `folders` that are empty, in their order (the deepest first).
void removeEmptyFolders(const std::vector<fs::path>& folders) {
    for (const fs::path& folder : folders) {
        std::error_code error;
        if (fs::is_empty(folder, error) && !error) {
            fs::remove(folder, error);
        }
    }
}

// True when everything printed reached standard output; otherwise says on standard
// error that it did not, and why when one of its flushes met the failure.
bool outputWritten() {
    std::string reason;
    if (pwr::standardOutputWritten(reason)) {
        return true;
    }
    std::fprintf(stderr, "%s\n",
                 pwr::withReason("hx_demo: cannot write its output to standard output", reason).c_str());
    return false;
}

void step(const char* title) {
    std::printf("\n=== %s\n", title);
    pwr::flushStandardOutput();  // keeps the error lines of a step below its title when output is piped
}

// What the result and reports are named after: the simulated machine's profile
// ("reference" for reference.json), else this machine's host name.
std::string machineName(const pwr::SystemMetadata& system) {
    const char* profile = std::getenv("HX_SIM_PROFILE");
    if (profile != nullptr && profile[0] != '\0') {
        return fs::path(profile).stem().string();
    }
    return system.hostName.empty() || system.hostName.front() == '<' ? "this-machine" : system.hostName;
}

// The names of the usage document's individual features (the members of its list).
std::set<std::string> offeredFeatures(const nlohmann::json& usage) {
    std::set<std::string> names;
    const nlohmann::json::json_pointer at("/Collection Options/--feature/options/individual features");
    if (usage.contains(at) && usage.at(at).is_object()) {
        for (const auto& feature : usage.at(at).items()) {
            names.insert(feature.key());
        }
    }
    return names;
}

// Which file a path names (through a link at the path, the file it leads to). The dump is
// written whole beside its name and renamed over it, so a dump this run wrote is a file
// the path did not name before the run.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
};

FileIdentity identityOf(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return {};
    }
    return {true, status.st_dev, status.st_ino};
}

// The first raw records of the dump and how many lines the dump has.
void showDumpStart(const std::string& path) {
    std::ifstream dump(path);
    std::string line;
    std::size_t lines = 0;
    std::size_t shown = 0;
    bool records = false;
    while (std::getline(dump, line)) {
        ++lines;
        if (records && shown < c_dumpPreviewLines && line.rfind("---", 0) != 0) {
            std::printf("%s\n", line.c_str());
            ++shown;
        }
        records = records || line.find("Dumping RAW Messages") != std::string::npos;
    }
    std::printf("... (%zu lines in the dump; columns: CPU, time stamp, feature::message, values)\n", lines);
}

// The folder of the engine library (ending in '/'), whose plug-ins and
// configuration lie below it; empty when it cannot be found, which leaves the
// engine to take the program's own folder.
std::string engineDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&Controller::instance), &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    const fs::path folder = fs::path(info.dli_fname).parent_path();
    return folder.empty() ? std::string() : folder.string() + "/";
}

// Without report writers the result is read back and its records are routed
// to their metric plug-ins only for the raw-record dump.
int dumpWithoutReports(Controller& controller, const std::string& resultPath,
                       const std::vector<std::string>& dumpSwitches) {
    std::printf("No report writer plug-ins are installed: the result file is read back and its raw records "
                "dumped without reports.\n");
    pwr::SystemMetadata system;
    std::vector<pwr::Metadata*> metadata;
    pwr::HXBuffer buffer(nullptr, 1, 0);
    int result = controller.getResultFileManager()->read(resultPath, system, metadata, buffer);
    if (result == 0) {
        result = controller.getMetricManager()->process(nullptr, buffer, system, metadata, resultPath, dumpSwitches,
                                                        false);
    }
    for (auto it = metadata.rbegin(); it != metadata.rend(); ++it) {
        delete *it;
    }
    return result;
}

int run(Controller& controller, const fs::path& outputDir) {
    step("Engine and plug-in libraries");
    controller.initEnv(nullptr, nullptr, nullptr, engineDirectory());
    if (controller.init() != 0) {
        std::fprintf(stderr, "The engine could not load its plug-in libraries from %splugins\n",
                     controller.getBaseDirectory().c_str());
        return 1;
    }
    std::printf("Engine directory: %s\n", controller.getBaseDirectory().c_str());
    for (const auto& library : controller.getPluginLibraries()) {
        std::printf("Plug-in library: %s\n", library->getPath().c_str());
    }

    pwr::SystemMetadata system;
    step("Kernel driver");
    const int driver = controller.checkAndLoadDriver(system);
    if (driver == EACCES) {
        return c_driverDeniedStatus;
    }
    if (driver == ELIBACC) {
        std::fprintf(stderr,
                     "The engine's plug-in libraries were not loaded from %splugins (a library that could not be "
                     "loaded is named above).\n",
                     controller.getBaseDirectory().c_str());
        return 1;
    }
    if (driver != 0) {
        std::fprintf(stderr, "The kernel driver does not answer (the error above says why and what to do).\n");
        return 1;
    }
    hx_driver_version_info version{};
    controller.getDriverVersion(version, system);
    std::printf("Driver version %u.%u.%u\n", version.major, version.minor, version.patch);

    step("Discovery and system information");
    std::vector<std::string> outputConfigs;
    std::vector<std::string> configs;
    std::vector<std::string> paths;
    if (controller.getConfigFiles(outputConfigs, configs, paths) != 0 || controller.validateConfigFiles(configs) != 0) {
        return 1;
    }
    std::string info;
    if (controller.getSystemInfo(info, system, configs, true, nullptr) != 0) {
        const std::string advice = pwr::unidentifiedPlatformAdvice();
        std::fprintf(stderr, "ERROR: The platform could not be identified%s%s\n", advice.empty() ? "." : ": ",
                     advice.c_str());
        return 1;
    }
    std::printf("%s\nPlatform names: %s\n", info.c_str(), system.platformName.c_str());

    // Hidden features are listed too: the telemetry's package power, which the
    // demonstration collects where it is offered, is one.
    step("Features of this platform");
    std::ostringstream featureText;
    nlohmann::json usage;
    controller.getMetricManager()->getUsage(featureText, pwr::HXConfigFileParser::instance(), system,
                                            system.platformName, true, &usage);
    std::printf("%s", featureText.str().c_str());
    const std::set<std::string> offered = offeredFeatures(usage);

    step("Collection");
    Controller::CommandLineArgs args;
    for (const char* feature : {"tsc", "pkg-energy", "hw-cpu-cstate", "hw-cpu-pstate", "pch-ip-active", "pch-slps0",
                                "pmt-pkg-pwr", "soc-temp"}) {
        if (offered.count(feature) != 0) {
            args.features.emplace_back(feature);
        }
    }
    args.duration = c_durationSeconds;
    args.interval = c_intervalMs;
    args.contextSwitchSampling = false;
    args.output = (outputDir / machineName(system)).string();
    args.dumpSwitches = {"ALL"};
    args.outputFormats = {"sum", "int"};
    if (controller.configure(system, args) != 0 ||
        controller.runCollection(system, args, configs, outputConfigs, nullptr) != 0) {
        std::fprintf(stderr, "The collection failed.\n");
        return 1;
    }
    const std::string resultPath = controller.getResultPath();

    step("Post-processing");
    const std::string dumpPath = resultPath + ".org";
    const FileIdentity earlierDump = identityOf(dumpPath);
    const bool writersInstalled = !controller.getWriterManager()->getPlugins().empty();
    const int processed = writersInstalled ? controller.postProcess(system, args, outputConfigs)
                                           : dumpWithoutReports(controller, resultPath, args.dumpSwitches);
    if (processed != 0) {
        std::fprintf(stderr, "Post-processing failed.\n");
        return 1;
    }

    const FileIdentity dump = identityOf(dumpPath);
    const bool dumpWritten = dump.exists && !(earlierDump.exists && dump.device == earlierDump.device &&
                                               dump.inode == earlierDump.inode);
    if (dumpWritten) {
        showDumpStart(dumpPath);
    }

    step("Outputs");
    std::printf("Result file:     %s (%ju bytes)\n", fs::absolute(resultPath).c_str(),
                static_cast<uintmax_t>(fs::file_size(resultPath)));
    if (dumpWritten) {
        std::printf("Raw-record dump: %s\n", fs::absolute(dumpPath).c_str());
    }
    if (writersInstalled) {
        std::printf("Summary report:  %s\n", fs::absolute(args.output + ".csv").c_str());
        std::printf("Trace report:    %s\n", fs::absolute(args.output + "_trace.csv").c_str());
    }
    return 0;
}

// The engine's whole demonstration; its exit status.
int demonstrate(const fs::path& outputDir) {
    Controller& controller = *Controller::instance();
    const int result = run(controller, outputDir);
    controller.destroy();
    delete g_pluginEnvironment;
    g_pluginEnvironment = nullptr;
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path outputDir;
    int status = readCommandLine(argc, argv, outputDir);
    if (status == -1) {
        const std::vector<fs::path> made = foldersToMake(outputDir);
        status = makeOutputFolder(outputDir) ? demonstrate(outputDir) : 1;
        if (status != 0) {
            removeEmptyFolders(made);
        }
    }
    // A failure keeps its own status; output that was lost fails a run that succeeded.
    return outputWritten() || status != 0 ? status : 1;
}
