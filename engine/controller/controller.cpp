/*
 * Manages the life of the engine: its environment, its five managers and the plug-ins registered
 * with them. initEnv() comes first, because init() takes the base directory from the global
 * environment. init() then creates the managers, loads the plug-in libraries and refuses duplicate
 * UUIDs, undoing its work on failure. Registration finds the manager from the plug-in's dynamic
 * type and fails while the managers do not exist. destroy() releases everything in an order set by
 * who still uses whose code.
 */
#include "controller/controller.h"
#include "controller/controller_log.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <set>

#include "base/log.h"
#include "base/logger.h"
#include "data/unique_id.h"
#include "environment/plugin_environment.h"
#include "managers/collector_manager.h"
#include "managers/metric_manager.h"
#include "managers/platform_discovery_manager.h"
#include "managers/result_file_manager.h"
#include "managers/writer_manager.h"
#include "plugins/collector_plugin.h"
#include "plugins/metric_plugin.h"
#include "plugins/platform_discovery_plugin.h"
#include "plugins/result_file_plugin.h"
#include "plugins/writer_plugin.h"
#include "system/metadata.h"
#include "utils/file_utils.h"
#include "utils/hx_config_file_parser.h"

using controller_detail::c_controllerLogTag;

using pwr::PW_LOG_ERROR;
using pwr::PW_LOG_FATAL;
using pwr::PW_LOG_WARNING;

namespace {

constexpr rlim_t c_openFileLimit = 8192;

// Sets the soft open-file limit to 8192, or to the hard limit when that is lower.
// A library host keeps a higher limit of its own: lowering it could leave the
// host without descriptors it counts on.
void setOpenFileLimit(bool keepHigher) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    rlim_t wanted = c_openFileLimit;
    // A hard limit of 4096 gives a warning and a target of 4096, since a soft limit may not exceed
    // the hard one.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < c_openFileLimit) {
        PW_LOG_TAG(c_controllerLogTag, PW_LOG_WARNING,
                   "WARNING: There was an issue setting file handle limits, Halvorix may run out of file handles!\n");
        wanted = limit.rlim_max;
    }
    // For a library host with a soft limit of 65536 and a target of 8192, nothing changes; without
    // a host the same limit is lowered to 8192.
    if (keepHigher && (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > wanted)) {
        return;
    }
    limit.rlim_cur = wanted;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// Gives null when the plug-in is not of the asked kind, which is how managerFor_i() tests for it.
template <class Kind>
Kind* as(Plugin* plugin) {
    return dynamic_cast<Kind*>(plugin);
}

}  // namespace

// Never destroyed: a destructor run at process exit would release plug-ins after
// statics they use (other libraries', the generic plug-in's symbol table) are
// gone, and under a host that still holds a session. destroy() is the one
// release of the engine's plug-in state; without it the process exit leaves
// everything reachable as it is.
Controller* Controller::instance() {
    // The language runs this initialization once, even when several threads make the first call
    // together.
    static Controller* const s_controller = new Controller();
    return s_controller;
}

Controller::Controller() = default;

Controller::~Controller() {
    deleteManagers_i();
}

// Resetting an empty pointer does nothing, so this may run again after an earlier teardown.
// Afterwards registerPlugin() returns -1 until init() creates new managers.
void Controller::deleteManagers_i() {
    m_platformDiscoveryManager.reset();
    m_writerManager.reset();
    m_resultFileManager.reset();
    m_collectorManager.reset();
    m_metricManager.reset();
}

// The loggers are kept by address, so they must outlive their use through the environment. Null
// output, error and data loggers get defaults, while a null file logger stays null.
void Controller::initEnv(pwr::Logger* logger, pwr::Logger* dataLogger, pwr::Logger* fileLogger,
                         const std::string& baseDirectory) {
    pwr::UniqueId::initialize();
    g_pluginEnvironment = new PluginEnvironment();
    g_pluginEnvironment->outputLogger = logger != nullptr ? logger : &g_stdoutLogger;
    g_pluginEnvironment->errorLogger = logger != nullptr ? logger : &g_stderrLogger;
    g_pluginEnvironment->nullLogger = &g_nullLogger;
    if (pwr::check_env("PW_DO_DEBUG_OUTPUT")) {
        g_pluginEnvironment->debugLevel = 2;
    }
    g_pluginEnvironment->dataLogger = dataLogger != nullptr ? dataLogger : &g_stdoutData;
    g_pluginEnvironment->fileOutputLogger = fileLogger;
    g_pluginEnvironment->setHalvorixDirectory(baseDirectory);
}

// Can be called before or after init(): an existing collector manager is told now, a later one by
// createManagers_i(). The open-file limit is handled only in init(), so the flag must be set
// earlier to affect it.
void Controller::setHostedInLibrary(bool hosted) {
    m_hostedInLibrary = hosted;
    if (m_collectorManager != nullptr) {
        m_collectorManager->setHostOwnsSignals(hosted);
    }
}

int Controller::init() {
    // Applies to the whole process: files asked for with mode 0666 are created as 0644.
    umask(022);
    if (g_pluginEnvironment == nullptr || g_pluginEnvironment->baseDirectory.empty()) {
        PW_LOG(PW_LOG_FATAL, "FATAL: empty Halvorix base directory specified?!\n");
        return -1;
    }
    // An existing metric manager means that an earlier init() succeeded, so its plug-ins and
    // managers are torn down before new ones are made.
    if (m_metricManager != nullptr) {
        abandonInit_i();
    }
    m_baseDirectory = g_pluginEnvironment->baseDirectory;
    // Other methods append names such as "configs/" directly, so "/opt/hx" must become "/opt/hx/".
    if (m_baseDirectory.back() != '/' && m_baseDirectory.back() != '\\') {
        m_baseDirectory += '/';
    }
    setOpenFileLimit(m_hostedInLibrary);
    // The managers must exist before the libraries load, because registerPlugin() refuses plug-ins
    // without them.
    createManagers_i();
    // The exception still reaches the caller, but only after the half-built state has been
    // dropped.
    try {
        loadDynamicPlugins_i();
    } catch (...) {
        abandonInit_i();
        throw;
    }
    const std::string duplicate = findDuplicateUUID_i();
    if (!duplicate.empty()) {
        PW_LOGS(PW_LOG_FATAL) << "FATAL: duplicate UUID " << duplicate << " found!" << std::endl;
        abandonInit_i();
        return -1;
    }
    return 0;
}

void Controller::createManagers_i() {
    m_metricManager = std::make_unique<MetricManager>();
    m_collectorManager = std::make_unique<CollectorManager>();
    m_collectorManager->setHostOwnsSignals(m_hostedInLibrary);
    m_resultFileManager = std::make_unique<ResultFileManager>();
    m_writerManager = std::make_unique<WriterManager>();
    m_platformDiscoveryManager = std::make_unique<PlatformDiscoveryManager>();
}

void Controller::abandonInit_i() {
    unregisterDynamicPlugins_i(m_libraries);
    unloadPluginLibraries_i(m_libraries);
    deleteManagers_i();
}

// One set covers all five managers, so a metric plug-in and a writer with the same UUID clash as
// well. The first repeated UUID is returned, and an empty string means there is none. The managers
// must exist, as they are used without a null test.
std::string Controller::findDuplicateUUID_i() const {
    std::set<std::string> seen;
    for (const Manager* manager : {static_cast<const Manager*>(m_metricManager.get()),
                                   static_cast<const Manager*>(m_collectorManager.get()),
                                   static_cast<const Manager*>(m_resultFileManager.get()),
                                   static_cast<const Manager*>(m_writerManager.get()),
                                   static_cast<const Manager*>(m_platformDiscoveryManager.get())}) {
        for (const auto& entry : manager->getPlugins()) {
            if (entry.second != nullptr && !seen.insert(entry.second->getUUID()).second) {
                return entry.second->getUUID();
            }
        }
    }
    return std::string();
}

int Controller::destroy() {
    // The parsed configuration holds operations cloned from the plug-ins'
    // prototypes, so it goes before the libraries that hold their code.
    pwr::HXConfigFileParser::instance()->destroy();
    // The controller owns these objects and deletes them from the last added to the first.
    for (auto it = m_metadata.rbegin(); it != m_metadata.rend(); ++it) {
        delete *it;
    }
    m_metadata.clear();
    m_clockSyncs.clear();
    // Comes before the managers are deleted, since unregisterPlugin() needs them to find where a
    // plug-in is registered.
    unregisterDynamicPlugins_i(m_libraries);
    // The managers hold the engine's own plug-ins (the generic metric plug-in and
    // its elements) and the writer stream: they go while the statics and the id
    // registry they use are still there, and before the libraries close.
    deleteManagers_i();
    unloadPluginLibraries_i(m_libraries);
    pwr::freeHXSystemClockSources(m_systemClockSources);
    m_clockSources.clear();
    m_baseClock = nullptr;
    pwr::UniqueId::destroy();
    return 0;
}

// A null result has two meanings, told apart by knownKind: false for a plug-in of no supported
// kind, true for a supported kind whose manager does not exist. The tests run in order, so the
// first matching kind decides.
Manager* Controller::managerFor_i(Plugin* plugin, bool& knownKind) const {
    knownKind = true;
    if (as<MetricPlugin>(plugin) != nullptr) {
        return m_metricManager.get();
    }
    if (as<CollectorPlugin>(plugin) != nullptr) {
        return m_collectorManager.get();
    }
    if (as<WriterPlugin>(plugin) != nullptr) {
        return m_writerManager.get();
    }
    if (as<ResultFilePlugin>(plugin) != nullptr) {
        return m_resultFileManager.get();
    }
    if (as<PlatformDiscoveryPlugin>(plugin) != nullptr) {
        return m_platformDiscoveryManager.get();
    }
    knownKind = false;
    return nullptr;
}

// Returns 0 once the plug-in has been handed to its manager and -1 otherwise. A null plug-in or an
// unknown kind is logged; a missing manager is not.
int Controller::registerPlugin(Plugin* plugin) {
    if (plugin == nullptr) {
        PW_LOG_TAG(c_controllerLogTag, PW_LOG_WARNING, "WARNING: plugin ptr is NULL -- CANNOT register it!\n");
        return -1;
    }
    bool knownKind = false;
    Manager* manager = managerFor_i(plugin, knownKind);
    if (!knownKind) {
        PW_LOG_TAG(c_controllerLogTag, PW_LOG_WARNING,
                   "WARNING: unknown plugin type for plugin %s -- CANNOT register it!\n", plugin->getUUID().c_str());
        return -1;
    }
    if (manager == nullptr) {
        return -1;  // not initialised
    }
    manager->registerPlugin(plugin);
    return 0;
}

// Uses the same lookup as registerPlugin(), so a plug-in is removed from the manager it was given
// to. A null plug-in or a missing manager gives -1 without a message.
int Controller::unregisterPlugin(Plugin* plugin) {
    if (plugin == nullptr) {
        return -1;
    }
    bool knownKind = false;
    Manager* manager = managerFor_i(plugin, knownKind);
    if (!knownKind) {
        PW_LOG_TAG(c_controllerLogTag, PW_LOG_WARNING,
                   "WARNING: unknown plugin type for plugin %s -- CANNOT unregister it!\n", plugin->getUUID().c_str());
        return -1;
    }
    if (manager == nullptr) {
        return -1;
    }
    manager->unregisterPlugin(plugin);
    return 0;
}
