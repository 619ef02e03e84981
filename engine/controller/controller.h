// The engine's single control object: owns the five plug-in managers, the
// plug-in libraries loaded from "<base directory>/plugins" and the engine's
// clock sources; sets up the plug-in environment and the engine, hands
// plug-ins to the manager of their kind and checks the kernel driver.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock_source.h"
#include "plugins/plugin_list.h"

class CollectorManager;
class Manager;
class MetricManager;
class PlatformDiscoveryManager;
class Plugin;
class ResultFileManager;
class WriterManager;
namespace pwr {
class HXBuffer;
class HXConfigFileParser;
class InputMsg;
class Logger;
class Metadata;
class PlatformMetadata;
class TCPClientSocket;
class SystemMetadata;
struct EmulationSpecifiers;
}  // namespace pwr

struct hx_driver_version_info {
    uint16_t major;
    uint16_t minor;
    uint16_t patch;
};

class Controller {
public:
    // One plug-in library file: its handle and the two entry points it exports.
    class PlugLibDescriptor {
    public:
        explicit PlugLibDescriptor(const std::string& path) : m_path(path) {}
        PlugLibDescriptor(const PlugLibDescriptor&) = delete;
        PlugLibDescriptor& operator=(const PlugLibDescriptor&) = delete;
        // Closes the library; does not destroy its plug-ins.
        ~PlugLibDescriptor() { unload(); }

        // 0 when the library is open and both entry points are bound.
        int load();
        // The library's plug-ins (created once; later calls return the stored list).
        PluginList* create();
        // Hands the list back to the library; the stored list becomes null.
        void destroy();
        void unload();

        const std::string& getPath() const { return m_path; }
        PluginList* getPluginList() const { return m_list; }
        bool isOpen() const { return m_handle != nullptr; }

    private:
        std::string m_path;
        void* m_handle = nullptr;
        CreatePluginsFn m_create = nullptr;
        DestroyPluginsFn m_destroy = nullptr;
        PluginList* m_list = nullptr;
    };
    using Libraries = std::vector<std::unique_ptr<PlugLibDescriptor>>;

    // Platform status bits.
    static constexpr uint32_t c_unsupportedCpu = 0x1;
    static constexpr uint32_t c_unsupportedComponent = 0x2;
    static constexpr uint32_t c_noPlatformNames = 0x8;

    // The plug-in kind names, in the order the usage text lists them.
    static constexpr const char* s_pluginTypes[] = {"collector", "metric", "resultfile", "writer",
                                                   "platform-discovery"};

    // Every setting of one run, filled by the collector interface.
    struct CommandLineArgs {
        uint32_t duration = 0;          // seconds, 0 = until stopped
        uint16_t interval = 0;          // sampling interval in ms; configure makes 0 into 100
        uint32_t intervalUs = 0;        // context-switch sampling spacing in us
        uint32_t continuousPeriod = 0;  // ms; 0 means 1000
        uint16_t startDelay = 0;        // seconds
        uint16_t programDelay = 0;      // seconds
        uint64_t sliceStart = 0;        // result slice, ms from the collection start
        uint64_t sliceEnd = 0;
        bool noPostProcessing = false;
        bool timelineDump = false;
        bool contextSwitchSampling = true;  // false: polling
        bool autoConnectedStandby = false;
        bool secondRun = false;
        bool rewriteResult = false;
        bool continuous = false;
        bool maxDetail = false;
        std::string input;
        std::string output;
        std::vector<std::string> features;
        std::vector<std::string> outputFormats;
        std::vector<std::string> program;
        std::vector<std::string> dryRunSwitches;
        std::vector<std::string> dumpSwitches;
        std::vector<std::string> options;
    };
    using ClockSyncs = std::deque<pwr::HXClockSync>;
    using MetadataList = std::vector<pwr::Metadata*>;

    static Controller* instance();

    Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;
    // Deletes the managers: platform discovery, writer, result-file, collector, metric.
    ~Controller();

    // Creates the plug-in environment in g_pluginEnvironment (owned by the
    // caller). An empty base directory means the directory of the running
    // program.
    void initEnv(pwr::Logger* logger, pwr::Logger* dataLogger, pwr::Logger* fileLogger,
                 const std::string& baseDirectory);
    // Process settings, managers, plug-in libraries and the UUID check. On
    // failure (-1, or an exception from a plug-in library) nothing of the
    // initialisation is left behind.
    int init();
    // Inside a host process (the telemetry library's collector) the engine
    // never lowers the process's open-file limit and leaves SIGINT handling to
    // the host; set before init.
    void setHostedInLibrary(bool hosted);
    bool isHostedInLibrary() const { return m_hostedInLibrary; }
    // Unregisters and destroys the libraries' plug-ins, deletes the managers,
    // closes the libraries, frees the clock sources and the id registry; always
    // 0. The release of the engine's plug-in state: the single instance is never
    // destroyed, so a host calls this before it exits. init starts again.
    int destroy();

    // 0 registered, -1 refused; an invalid UUID throws.
    int registerPlugin(Plugin* plugin);
    int unregisterPlugin(Plugin* plugin);

    int getConfigFiles(std::vector<std::string>& outputConfigs, std::vector<std::string>& configs,
                       std::vector<std::string>& paths) const;
    int validateConfigFiles(std::vector<std::string>& configs) const;

    // 0 when the driver answered, else an error number (never 0). A driver
    // that denies access (EACCES) also gets c_driverAccessDenied on the error
    // logger; the process goes on and the caller decides what follows.
    int checkAndLoadDriver(pwr::SystemMetadata& system);
    static constexpr const char* c_driverAccessDenied =
        "FATAL: Unable to access the loaded Halvorix driver. Make sure you have the correct access permissions to "
        "use Halvorix.\n";
    int getDriverVersion(hx_driver_version_info& out, const pwr::SystemMetadata& system);
    int unloadDriver() { return 0; }

    // The usage text: option sections, output formats, and the collection
    // options when the system names a platform; the advanced debugging options
    // with `showHidden` or PW_DO_PRINT_HIDDEN_SWITCHES. With `json` the text is
    // the usage JSON document, also written to the environment's file output for
    // "HalvorixHelp.json": its file-output logger, or the file in the current
    // directory, replaced whole (a write that cannot finish leaves the earlier
    // file). 0, or -1 for an unsupported processor.
    int usage_i(std::string& text, const pwr::SystemMetadata& system, const std::vector<std::string>& configFiles,
                bool showHidden, bool json) const;
    // usage_i after setting the system's continuous period from the arguments as configure does.
    int getUsage(std::string& text, pwr::SystemMetadata& system, const CommandLineArgs& args,
                 const std::vector<std::string>& configFiles, bool showHidden, bool json);

    // Parses the configuration files, identifies the platform and fills the
    // system metadata; `info` gets its printable description. A null
    // emulation means none. 0, or -1 when the platform cannot be identified.
    int getSystemInfo(std::string& info, pwr::SystemMetadata& system, std::vector<std::string>& configFiles,
                      bool requireSupported, const pwr::EmulationSpecifiers* emulation);
    uint32_t getPlatformStatus() const { return m_platformStatus; }

    // Steps of getSystemInfo.
    int retrieveArchDetails_i(pwr::SystemMetadata& system, const pwr::EmulationSpecifiers& emulation);
    int retrieveAdvancedArchDetails_i(pwr::HXConfigFileParser* parser, pwr::SystemMetadata& system);
    uint32_t getPlatformName_i(pwr::SystemMetadata& system, std::list<pwr::PlatformMetadata*>& supported,
                               std::list<pwr::PlatformMetadata*>& unsupported);
    void printPlatformIdentifierInfo_i(const std::list<pwr::PlatformMetadata*>& entries) const;
    void reportDiscontinuedPMTGUIDs_i();

    // Collection settings: checks the arguments, derives the result path,
    // the output base and the sampling interval. 0 or -1.
    int configure(pwr::SystemMetadata& system, CommandLineArgs& args);
    int configure_continuous_i(pwr::SystemMetadata& system, const CommandLineArgs& args);
    int getFilePaths_i(const pwr::SystemMetadata& system, const CommandLineArgs& args);
    bool requiresCollection(const CommandLineArgs& args) const;
    bool requiresPostProcess(const CommandLineArgs& args) const;
    // One collection, on the file or the continuous road. 0 or -1.
    int runCollection(pwr::SystemMetadata& system, const CommandLineArgs& args, const std::vector<std::string>& configFiles,
                      const std::vector<std::string>& outputConfigFiles, pwr::TCPClientSocket* clientSocket);
    // Ends a running collection from any thread.
    int stopCollection();
    // Turns the result file into the requested outputs. 0 or -1.
    int postProcess(pwr::SystemMetadata& system, CommandLineArgs& args, const std::vector<std::string>& outputConfigFiles);

    const std::string& getResultPath() const { return m_resultPath; }
    const std::string& getOutputBase() const { return m_outputBase; }
    const ClockSyncs& getClockSyncs() const { return m_clockSyncs; }

    // 1 success, 0 nothing collected (dry run without output), -1 failure.
    int do_collection_i(pwr::SystemMetadata& system, const std::string& resultPath,
                        const std::vector<std::string>& configFiles, const CommandLineArgs& args,
                        const std::string& outputBase, const std::vector<std::string>& outputConfigFiles,
                        pwr::TCPClientSocket* clientSocket);
    // 1 success, -1 failure.
    int do_continuous_collection_i(pwr::SystemMetadata& system, MetadataList& metadata, const std::string& outputBase,
                                   const std::vector<std::string>& outputConfigFiles, const CommandLineArgs& args,
                                   pwr::TCPClientSocket* clientSocket);
    int do_post_processing_i(const std::string& resultPath, const std::string& outputBase,
                             const std::vector<std::string>& outputConfigFiles, const CommandLineArgs& args);
    int synchronizeClock_i(pwr::HXClockSource* clock);
    // Installs the engine's system clock sources (nanosecond, then TSC) when none are there yet.
    void setupSystemClockSources_i(const pwr::SystemMetadata& system);
    // Gives the TSC clock the CPU's TSC frequency, measuring it when the CPU entry
    // has none. -1 when the system has no CPU entry.
    int setupTSCFrequency_i(pwr::SystemMetadata& system);
    // Ticks of `tsc` per wall-clock microsecond over a 10 ms sleep.
    static float inferTSCFrequencyMHz_i(pwr::HXClockSource& tsc);

    // Slice bounds in ms from the collection start as reference-clock timestamps.
    static void convertResultSliceRangeFromMsToTicks_i(const pwr::SystemMetadata& system,
                                                       std::pair<uint64_t, uint64_t>& out,
                                                       const std::pair<uint64_t, uint64_t>& in);
    static uint64_t getTimeInMilliseconds_i(const pwr::SystemMetadata& system, uint64_t timestamp);
    static uint64_t convertDefaultToTimeval_i(const pwr::SystemMetadata& system, uint64_t value);

    ResultFileManager* getResultFileManager() const { return m_resultFileManager.get(); }
    MetricManager* getMetricManager() const { return m_metricManager.get(); }
    WriterManager* getWriterManager() const { return m_writerManager.get(); }
    CollectorManager* getCollectorManager() const { return m_collectorManager.get(); }
    PlatformDiscoveryManager* getPlatformDiscoveryManager() const { return m_platformDiscoveryManager.get(); }
    bool isSupportedPlatform() const { return (m_platformStatus & c_unsupportedCpu) == 0; }
    const std::string& getBaseDirectory() const { return m_baseDirectory; }
    const Libraries& getPluginLibraries() const { return m_libraries; }

    // Library handling, in the order init and destroy use it.
    void getPluginLibraryNames_i(std::vector<std::string>& names) const;
    int loadPluginLibraries_i(Libraries& libraries, const std::vector<std::string>& names);
    int registerDynamicPlugins_i(Libraries& libraries);
    void unregisterDynamicPlugins_i(Libraries& libraries);
    void unloadPluginLibraries_i(Libraries& libraries);

private:
    void createManagers_i();
    // The manager of the plug-in's kind (null before init); knownKind false
    // when the plug-in is of none of the five kinds.
    Manager* managerFor_i(Plugin* plugin, bool& knownKind) const;
    void loadDynamicPlugins_i();
    // The UUID shared by two registered plug-ins, or empty.
    std::string findDuplicateUUID_i() const;
    // Undoes a failed init: plug-ins, libraries and managers.
    void abandonInit_i();
    void deleteManagers_i();
    // The steps of a collection after its metrics were configured.
    int runConfiguredCollection_i(pwr::SystemMetadata& system, const std::string& resultPath,
                                  const CommandLineArgs& args, const std::string& outputBase,
                                  const std::vector<std::string>& outputConfigFiles, pwr::TCPClientSocket* clientSocket,
                                  const std::string& workingDirectory, const std::vector<pwr::InputMsg*>& messages,
                                  const std::map<int, std::string>& dryRunMap, bool polling,
                                  std::vector<std::string>& tempFiles);
    int postProcessInto_i(pwr::SystemMetadata& system, MetadataList& metadata, pwr::HXBuffer& buffer,
                          const std::string& resultPath, const std::string& outputBase,
                          const std::vector<std::string>& outputConfigFiles, const CommandLineArgs& args);
    // Cuts the read-back collection to the arguments' slice; -1 for an invalid range.
    int applyResultSlice_i(pwr::SystemMetadata& system, const CommandLineArgs& args);
    // The periods of a continuous collection after its collectors started; true on success.
    bool runContinuousPeriods_i(pwr::SystemMetadata& system, MetadataList& metadata, pwr::HXBuffer& buffer,
                                const std::vector<std::string>& formats, const std::string& outputBase,
                                const CommandLineArgs& args, pwr::TCPClientSocket* clientSocket);
    int runFileRoad_i(pwr::SystemMetadata& system, const std::string& resultPath, const CommandLineArgs& args,
                      unsigned interval, std::vector<std::string>& tempFiles);

    std::unique_ptr<ResultFileManager> m_resultFileManager;
    std::unique_ptr<MetricManager> m_metricManager;
    std::unique_ptr<WriterManager> m_writerManager;
    std::unique_ptr<CollectorManager> m_collectorManager;
    std::unique_ptr<PlatformDiscoveryManager> m_platformDiscoveryManager;
    std::string m_baseDirectory;
    Libraries m_libraries;
    pwr::HXClockSource* m_baseClock = nullptr;
    std::vector<pwr::HXClockSource*> m_systemClockSources;
    std::vector<pwr::HXClockSource*> m_clockSources;
    uint32_t m_platformStatus = 0;
    bool m_hostedInLibrary = false;
    std::string m_resultPath;
    std::string m_outputBase;
    ClockSyncs m_clockSyncs;
    MetadataList m_metadata;
};
