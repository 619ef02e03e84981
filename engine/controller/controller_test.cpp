/*
 * Runs a controller against real shared libraries in a throwaway base directory and checks what it
 * registers, refuses, reports and releases. Tests put library variants under plugins/, call
 * initEnv and then init, and compare the managers' contents with numbered UUIDs. The libraries
 * report deletions, writes and the return of their lists as text queued in g_pluginEnvironment, so
 * that global must stay alive until destroy has run. Directory listing order is not fixed, so
 * tests with several libraries derive their expectations from the listed order or count traces.
 * The process-limit cases run init in a child process.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/test_loggers.h"
#include "controller/controller.h"
#include "environment/plugin_environment.h"
#include "generic_metric/generic_metric_plugin.h"
#include "managers/collector_manager.h"
#include "managers/metric_manager.h"
#include "managers/platform_discovery_manager.h"
#include "managers/result_file_manager.h"
#include "managers/writer_manager.h"
#include "operations/input_msg.h"
#include "plugins/collector_plugin.h"
#include "plugins/plugin.h"
#include "system/system_metadata.h"

namespace fs = std::filesystem;

namespace {

// Pads the number with zeros to the 12 digits of a UUID's last group, so uuid(20) ends in
// 000000000020. Pass no negative number: its minus sign would make the UUID invalid.
std::string uuid(int n) {
    const std::string digits = std::to_string(n);
    return "1b4e28ba-2fa1-41d2-883f-" + std::string(12 - digits.size(), '0') + digits;
}

// (id, UUID) of a manager's registered plug-ins.
std::vector<std::pair<int, std::string>> registered(const Manager* manager) {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& entry : manager->getPlugins()) {
        // An id can map to a null pointer; skipping it keeps getUUID from being called through
        // null.
        if (entry.second != nullptr) {
            out.emplace_back(entry.first, entry.second->getUUID());
        }
    }
    return out;
}

// The registered plug-ins that came from libraries (the built-in generic metric plug-in left out).
std::vector<std::pair<int, std::string>> loaded(const Manager* manager) {
    std::vector<std::pair<int, std::string>> out = registered(manager);
    // The built-in plug-in sits in the metric manager after a plain init, so without this filter
    // "no plug-in registered" could never hold there.
    out.erase(std::remove_if(out.begin(), out.end(),
                             [](const auto& entry) { return entry.second == GenericMetricPlugin::c_uuid; }),
              out.end());
    return out;
}

// Owns the temporary base directory, the controller and the environment of one test. A test
// installs its libraries first and then calls init(), because init is what loads them.
class EngineDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        // initEnv replaces this global, so the earlier pointer is kept for TearDown.
        m_saved = g_pluginEnvironment;
        m_dir = fs::temp_directory_path() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // A parameterised test's name contains a slash, which makes the path one level deeper;
        // create_directories makes the missing parents too.
        fs::create_directories(m_dir / "plugins");
    }
    void TearDown() override {
        // Null in tests that build their own controller. The engine goes before the environment
        // because the libraries queue their last traces there while destroy runs.
        if (m_controller != nullptr) {
            m_controller->destroy();
        }
        m_controller.reset();
        delete g_pluginEnvironment;
        g_pluginEnvironment = m_saved;
        fs::remove_all(m_dir);
    }

    // Variant selects the fixture, name is what the engine finds: ("good", "libA.so") copies
    // libhxfix_good.so to plugins/libA.so. The variant "text" writes a file that cannot be opened
    // as a library. A subdirectory in the name must already exist, and copy_file throws if the
    // target does.
    void install(const std::string& variant, const std::string& name) {
        if (variant == "text") {
            std::ofstream(m_dir / "plugins" / name) << "not a library";
            return;
        }
        fs::copy_file(fs::path(HX_FIXTURE_DIR) / (std::string("libhxfix_") + variant + ".so"), m_dir / "plugins" / name);
    }
    int init() {
        // Stored in the member before init runs, so a test can still inspect the controller after
        // init fails or throws.
        m_controller = std::make_unique<Controller>();
        m_controller->initEnv(nullptr, nullptr, nullptr, m_dir.string());
        return m_controller->init();
    }
    // The library names in listing order.
    std::vector<std::string> libraryNames() const {
        std::vector<std::string> names;
        for (const auto& library : m_controller->getPluginLibraries()) {
            // Drops the directories, leaving names that can be compared without knowing the
            // temporary path.
            names.push_back(fs::path(library->getPath()).filename().string());
        }
        return names;
    }
    // Refers to the environment's own queue, so it stays readable after the controller's destroy
    // but not after the environment is deleted.
    const std::deque<std::string>& traces() const { return g_pluginEnvironment->queuedTextMessages; }
    // Without a registered collector nothing asked the device: the driver check
    // gives its one tagged warning with the text of the error it answers, which
    // is never 0 (a failure is not a success), and no error line.
    void expectNoCollectorReachesTheDriver() {
        const DriverCheck check = driverCheck();
        // The number is the same one whose strerror text ends the second warning below; the output
        // is compared whole, so an extra line fails too.
        EXPECT_EQ(check.answer, ELIBACC);
        EXPECT_EQ(check.output, std::string("WARNING: ERROR retrieving driver version info!\n"
                                            "WARNING: Halvorix driver access error: ") +
                                    std::strerror(ELIBACC) + "\n");
        EXPECT_EQ(check.errors, "");
    }
    struct DriverCheck {
        int answer;
        std::string output;
        std::string errors;
    };
    // What the driver check answers, and the lines it gives on each logger with
    // the controller's tag enabled.
    DriverCheck driverCheck() {
        hxtest::RecordingLogger output;
        hxtest::RecordingLogger errors;
        pwr::Logger* const savedOutput = g_pluginEnvironment->outputLogger;
        pwr::Logger* const savedErrors = g_pluginEnvironment->errorLogger;
        g_pluginEnvironment->outputLogger = &output;
        g_pluginEnvironment->errorLogger = &errors;
        // Must equal c_controllerLogTag. With the tag not enabled, the expected tagged warnings
        // could not be relied on.
        g_pluginEnvironment->enabledLogTags.insert("controller");
        const int answer = m_controller->checkAndLoadDriver(m_system);
        g_pluginEnvironment->enabledLogTags.erase("controller");
        // The recording loggers are locals of this function; left in place, they would be dangling
        // pointers when TearDown calls destroy.
        g_pluginEnvironment->outputLogger = savedOutput;
        g_pluginEnvironment->errorLogger = savedErrors;
        return {answer, output.all(), errors.all()};
    }
    // Call it only between a successful init and destroy, since it dereferences all five managers.
    // Only the metric manager needs the filtered list, because of its built-in plug-in.
    bool noPluginRegistered() const {
        return loaded(m_controller->getMetricManager()).empty() &&
               registered(m_controller->getCollectorManager()).empty() &&
               registered(m_controller->getWriterManager()).empty() &&
               registered(m_controller->getResultFileManager()).empty() &&
               registered(m_controller->getPlatformDiscoveryManager()).empty();
    }
    // The state expected both after a failed init and after destroy: no manager and no library
    // left.
    void expectTornDown() const {
        EXPECT_EQ(m_controller->getMetricManager(), nullptr);
        EXPECT_EQ(m_controller->getCollectorManager(), nullptr);
        EXPECT_EQ(m_controller->getWriterManager(), nullptr);
        EXPECT_EQ(m_controller->getResultFileManager(), nullptr);
        EXPECT_EQ(m_controller->getPlatformDiscoveryManager(), nullptr);
        EXPECT_TRUE(m_controller->getPluginLibraries().empty());
    }

    PluginEnvironment* m_saved = nullptr;
    fs::path m_dir;
    std::unique_ptr<Controller> m_controller;
    pwr::SystemMetadata m_system;
};

TEST_F(EngineDirectory, RegistersTheLibraryPluginsWithIdsPerManager) {
    install("good", "libA.so");
    // This library, the text file and the library in the subdirectory must all be passed over: the
    // first has a suffix after .so, the last is not directly in plugins/.
    install("empty", "libB.so.1");
    std::ofstream(m_dir / "plugins" / "notes.txt") << "";
    fs::create_directories(m_dir / "plugins" / "x");
    install("second", "x/libC.so");
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(libraryNames(), std::vector<std::string>{"libA.so"});
    // Ids count separately in each manager. The built-in plug-in takes metric id 1, so the
    // library's two metric plug-ins get 2 and 3, while the other managers start at 1.
    EXPECT_EQ(registered(m_controller->getMetricManager()),
              (std::vector<std::pair<int, std::string>>{{1, GenericMetricPlugin::c_uuid}, {2, uuid(1)}, {3, uuid(7)}}));
    EXPECT_EQ(registered(m_controller->getCollectorManager()),
              (std::vector<std::pair<int, std::string>>{{1, uuid(2)}, {2, uuid(3)}}));
    EXPECT_EQ(registered(m_controller->getWriterManager()), (std::vector<std::pair<int, std::string>>{{1, uuid(4)}}));
    EXPECT_EQ(registered(m_controller->getResultFileManager()),
              (std::vector<std::pair<int, std::string>>{{1, uuid(5)}}));
    EXPECT_EQ(registered(m_controller->getPlatformDiscoveryManager()),
              (std::vector<std::pair<int, std::string>>{{1, uuid(6)}}));
    EXPECT_EQ(m_controller->getBaseDirectory(), m_dir.string() + "/");
}

TEST_F(EngineDirectory, ImmediateAccessGoesToTheFirstCollectorOfTheType) {
    install("good", "libA.so");
    install("second", "libB.so");
    ASSERT_EQ(init(), 0);  // the plug-in of no known kind is only refused
    CollectorManager& collectors = *m_controller->getCollectorManager();
    // Both libraries have a collector for MSR, and the one registered first answers. Which that is
    // depends on the directory listing, so the expectation follows it.
    const bool goodFirst = libraryNames().front() == "libA.so";
    EXPECT_EQ(collectors.getCollectorFor_i("MSR", m_system)->getUUID(), goodFirst ? uuid(2) : uuid(20));

    CollectorManager::Results results;
    for (const char* type : {"PCI", "MMIO", "IOCTL"}) {
        EXPECT_EQ(collectors.doImmediateRead(results, type, {}, m_system), 0) << type;
    }
    // Each type is answered by a different collector, in the order asked. 8590000140 is 2 * 2^32 +
    // 1 * 2^16 + 12, the same 2, 1 and 12 that getDriverVersion must return below.
    EXPECT_EQ(results, (CollectorManager::Results{{uuid(3), "PCI"}, {uuid(20), "MMIO"}, {uuid(2), "8590000140"}}));
    EXPECT_EQ(collectors.doImmediateWrite("PCI", {}, m_system), 0);
    EXPECT_EQ(traces().back(), "write PCI by " + uuid(3));

    hx_driver_version_info version{};
    EXPECT_EQ(m_controller->getDriverVersion(version, m_system), 0);
    EXPECT_EQ(version.major, 2);
    EXPECT_EQ(version.minor, 1);
    EXPECT_EQ(version.patch, 12);
    EXPECT_EQ(m_controller->checkAndLoadDriver(m_system), 0);
}

TEST_F(EngineDirectory, DriverCheckFailsWithoutAnIoctlCollector) {
    install("second", "libA.so");
    ASSERT_EQ(init(), 0);
    // Starts at 1.1.1 so that the reset to zero on failure is visible.
    hx_driver_version_info version{1, 1, 1};
    EXPECT_EQ(m_controller->getDriverVersion(version, m_system), -1);
    EXPECT_EQ(version.major, 0);
    EXPECT_NE(m_controller->checkAndLoadDriver(m_system), 0);
}

TEST_F(EngineDirectory, DeniedDriverAccessIsAnErrorResultNotAnExit) {
    install("denied", "libA.so");
    ASSERT_EQ(init(), 0);
    // Getting a return value at all shows that the process goes on after the denial; the caller
    // sees EACCES itself, not a general error.
    EXPECT_EQ(m_controller->checkAndLoadDriver(m_system), EACCES);
}

struct BadLibraryCase {
    const char* name;
    const char* variant;
};

class OneBadLibrary : public EngineDirectory, public ::testing::WithParamInterface<BadLibraryCase> {};

// One unusable library keeps the plug-ins of the good one out as well, yet init still succeeds and
// leaves the managers in place. The good library is there so that an empty result cannot come from
// having nothing to load.
TEST_P(OneBadLibrary, DisablesEveryDynamicPlugin) {
    install("good", "libA.so");
    install(GetParam().variant, "libZ.so");
    ASSERT_EQ(init(), 0);
    EXPECT_TRUE(noPluginRegistered());
    expectNoCollectorReachesTheDriver();
    // TearDown calls destroy again, so a second call on a controller already torn down has to
    // work.
    EXPECT_EQ(m_controller->destroy(), 0);
    EXPECT_TRUE(m_controller->getPluginLibraries().empty());
}

INSTANTIATE_TEST_SUITE_P(Controller, OneBadLibrary,
                         ::testing::Values(BadLibraryCase{"missingDestroyEntry", "nodestroy"},
                                           BadLibraryCase{"notALibrary", "text"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Unlike a library that cannot be loaded, this one loads but returns no list. Init succeeds, and
// destroy must cope with the null list.
TEST_F(EngineDirectory, NullListRegistersNothingOfThatLibrary) {
    install("nulllist", "libA.so");
    ASSERT_EQ(init(), 0);
    EXPECT_TRUE(noPluginRegistered());
    expectNoCollectorReachesTheDriver();
    EXPECT_EQ(m_controller->destroy(), 0);
}

TEST_F(EngineDirectory, NullEntryStopsRegistrationAfterTheEntriesBeforeIt) {
    install("nullthird", "libA.so");
    ASSERT_EQ(init(), 0);
    // The two entries ahead of the null one keep their registration; nothing after it is
    // registered.
    EXPECT_EQ(registered(m_controller->getMetricManager()),
              (std::vector<std::pair<int, std::string>>{{1, GenericMetricPlugin::c_uuid}, {2, uuid(40)}}));
    EXPECT_EQ(registered(m_controller->getCollectorManager()),
              (std::vector<std::pair<int, std::string>>{{1, uuid(41)}}));
    EXPECT_TRUE(registered(m_controller->getWriterManager()).empty());
    m_controller->destroy();
    // The library gets its list back even though registration stopped partway.
    EXPECT_EQ(traces().back(), "destroy nullthird");
}

struct UnregisterCase {
    const char* name;
    const char* variant;
    std::vector<std::string> lines;  // the tagged warnings of destroy, in order
};

class DestroyUnregisters : public EngineDirectory, public ::testing::WithParamInterface<UnregisterCase> {};

// Destroy hands every entry of a library's list to unregisterPlugin, also those that
// were never registered: a plug-in of no known kind and a null entry are refused with
// their warnings; a plug-in of a known kind left unregistered (after a null entry)
// passes without one.
TEST_P(DestroyUnregisters, EveryEntryOfEveryList) {
    const UnregisterCase& c = GetParam();
    install(c.variant, "libA.so");
    ASSERT_EQ(init(), 0);
    hxtest::RecordingLogger output;
    // Swapped in after init, so only the lines of destroy are recorded.
    g_pluginEnvironment->outputLogger = &output;
    g_pluginEnvironment->enabledLogTags.insert("controller");
    EXPECT_EQ(m_controller->destroy(), 0);
    // The recorder ends with this test body, while TearDown still calls destroy, so the pointer
    // must not stay on it.
    g_pluginEnvironment->outputLogger = &g_stdoutLogger;
    std::vector<std::string> lines = output.flushes();
    for (std::string& line : lines) {
        // Replaces the UUID of the plug-in of no known kind with the placeholder used in the
        // expected lines; other lines stay as they are.
        const size_t at = line.find(uuid(21));
        if (at != std::string::npos) line.replace(at, uuid(21).size(), "<stray>");
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(traces().back(), std::string("destroy ") + c.variant);
}

INSTANTIATE_TEST_SUITE_P(
    Controller, DestroyUnregisters,
    ::testing::Values(
        UnregisterCase{"allRegistered", "good", {}},
        UnregisterCase{"pluginOfNoKnownKind",
                       "second",
                       {"WARNING: unknown plugin type for plugin <stray> -- CANNOT unregister it!\n",
                        "WARNING: couldn't unregister a plugin!\n"}},
        UnregisterCase{"nullEntryAndTheEntryAfterIt", "nullthird", {"WARNING: couldn't unregister a plugin!\n"}},
        UnregisterCase{"emptyList", "empty", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineDirectory, InvalidUUIDThrowsAndLeavesNothingBehind) {
    install("badid", "libA.so");
    try {
        init();
        // Reached only when init returns without throwing.
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "FATAL: invalid UUID not-a-uuid specified!");
    }
    expectTornDown();
    // An exact comparison: both plug-ins, the valid one and the one that caused the exception, are
    // deleted once, in list order, before the library's list is finished.
    EXPECT_EQ(std::vector<std::string>(traces().begin(), traces().end()),
              (std::vector<std::string>{"delete " + uuid(50), "delete not-a-uuid", "destroy badid"}));
}

TEST_F(EngineDirectory, DuplicateUUIDAcrossKindsFailsInitAndLeavesNothingBehind) {
    install("good", "libA.so");
    install("duplicate", "libB.so");
    // A duplicate is reported by the return value, whereas an invalid UUID throws.
    EXPECT_EQ(init(), -1);
    expectTornDown();
    // Counted, not compared in order, because either library may be listed first. Exactly one
    // shows that no list is handed back twice.
    EXPECT_EQ(std::count(traces().begin(), traces().end(), "destroy good"), 1);
    EXPECT_EQ(std::count(traces().begin(), traces().end(), "destroy duplicate"), 1);
    EXPECT_EQ(m_controller->destroy(), 0);
}

TEST_F(EngineDirectory, DestroyHandsEachLibraryItsPluginsInListingOrder) {
    install("good", "libA.so");
    install("empty", "libB.so");
    ASSERT_EQ(init(), 0);
    // Built before destroy, which empties the library list the names come from.
    std::vector<std::string> expected;
    for (const std::string& name : libraryNames()) {
        if (name == "libA.so") {
            // The good library's list holds seven plug-ins, deleted in list order whatever their
            // kind, and only then comes its own trace.
            for (int n : {1, 2, 3, 4, 5, 6, 7}) {
                expected.push_back("delete " + uuid(n));
            }
            expected.push_back("destroy good");
        } else {
            expected.push_back("destroy empty");
        }
    }
    EXPECT_EQ(m_controller->destroy(), 0);
    EXPECT_EQ(std::vector<std::string>(traces().begin(), traces().end()), expected);
    expectTornDown();  // the managers go with the plug-ins
}

TEST_F(EngineDirectory, ConfigurationFileLists) {
    install("good", "libA.so");
    fs::create_directories(m_dir / "configs" / "sub");
    fs::create_directories(m_dir / "output_configs");
    // The file in sub must be found and readme.md left out, so the search descends into
    // subdirectories but takes only .txt files.
    for (const char* name : {"configs/HalvorixConfig.txt", "configs/sub/extra.txt", "configs/readme.md",
                             "output_configs/table.txt"}) {
        std::ofstream(m_dir / name) << "";
    }
    ASSERT_EQ(init(), 0);
    std::vector<std::string> outputs, configs, paths;
    ASSERT_EQ(m_controller->getConfigFiles(outputs, configs, paths), 0);
    EXPECT_EQ(paths, std::vector<std::string>{m_dir.string() + "/configs/"});
    // Only the two files from the directory are sorted, as their listing order is not fixed. The
    // plug-ins' paths come after them in registration order; sorting everything could move them to
    // the front.
    std::sort(configs.begin(), configs.begin() + 2);
    EXPECT_EQ(configs, (std::vector<std::string>{m_dir.string() + "/configs/HalvorixConfig.txt",
                                                 m_dir.string() + "/configs/sub/extra.txt",
                                                 "/fixture/" + uuid(1) + ".txt", "/fixture/" + uuid(7) + ".txt"}));
    EXPECT_EQ(outputs, std::vector<std::string>{m_dir.string() + "/output_configs/table.txt"});

    std::vector<std::string> present(configs.begin(), configs.begin() + 2);
    EXPECT_EQ(m_controller->validateConfigFiles(present), 0);
    EXPECT_EQ(m_controller->validateConfigFiles(configs), -1);  // the plug-in paths do not exist
    std::vector<std::string> none;
    // An empty list is refused just like a missing file.
    EXPECT_EQ(m_controller->validateConfigFiles(none), 0 - 1);
    fs::remove(m_dir / "configs" / "HalvorixConfig.txt");
    std::vector<std::string> single{(m_dir / "configs" / "HalvorixConfig.txt").string()};
    EXPECT_EQ(m_controller->validateConfigFiles(single), -1);
}

TEST_F(EngineDirectory, BaseDirectoryGetsOneTrailingSeparator) {
    // A backslash counts as a separator too, so the third path gets no slash added.
    for (const auto& row : std::vector<std::pair<std::string, std::string>>{
             {"/opt/x", "/opt/x/"}, {"/opt/x/", "/opt/x/"}, {"/opt/x\\", "/opt/x\\"}}) {
        Controller controller;
        controller.initEnv(nullptr, nullptr, nullptr, row.first);
        EXPECT_EQ(controller.init(), 0);
        EXPECT_EQ(controller.getBaseDirectory(), row.second);
        // Each pass creates a new environment that the caller owns. Setting the global to null
        // leaves TearDown nothing to delete a second time.
        delete g_pluginEnvironment;
        g_pluginEnvironment = nullptr;
    }
}

TEST_F(EngineDirectory, EmptyBaseDirectoryMeansTheProgramsDirectory) {
    Controller controller;
    controller.initEnv(nullptr, nullptr, nullptr, "");
    const std::string program = fs::read_symlink("/proc/self/exe").parent_path().string() + "/";
    EXPECT_EQ(g_pluginEnvironment->baseDirectory, program);
    // initEnv has already filled in the program's directory; clearing it again gives init an empty
    // base directory, which it must refuse without leaving a manager behind. registerPlugin then
    // has no manager to use and returns -1.
    g_pluginEnvironment->baseDirectory.clear();
    EXPECT_EQ(controller.init(), -1);
    EXPECT_EQ(controller.getMetricManager(), nullptr);
    EXPECT_EQ(controller.registerPlugin(nullptr), -1);
}

// The limits set before init and the soft limit expected after it; the hard limit must come out
// unchanged.
struct LimitCase {
    const char* name;
    bool hosted;  // inside a library host, which keeps a higher limit of its own
    rlim_t soft;
    rlim_t hard;  // 0: the current hard limit (at least 16384 on the test machines)
    rlim_t expectedSoft;
};

class ProcessSettings : public EngineDirectory, public ::testing::WithParamInterface<LimitCase> {
protected:
    // Runs in a child process: init changes the file-creation mask and the
    // open-file limit of the whole process.
    void initInChild(const LimitCase& c) {
        // Differs from the 022 checked below, so a match can only come from init.
        umask(077);
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        const rlim_t hard = c.hard != 0 ? c.hard : limit.rlim_max;
        limit = rlimit{c.soft, hard};
        m_controller = std::make_unique<Controller>();
        m_controller->setHostedInLibrary(c.hosted);
        m_controller->initEnv(nullptr, nullptr, nullptr, m_dir.string());
        // Exit code 2 marks a failed setup or init, 1 a wrong mask or limit. _exit ends the child
        // without running destructors or exit handlers copied from the parent.
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || m_controller->init() != 0) {
            _exit(2);
        }
        // umask returns the previous mask only while setting a new one; the child is about to end,
        // so 0 does no harm.
        const mode_t mask = umask(0);
        getrlimit(RLIMIT_NOFILE, &limit);
        _exit(mask == 022 && limit.rlim_cur == c.expectedSoft && limit.rlim_max == hard ? 0 : 1);
    }
};

// Runs in a child process: init changes the file-creation mask and the
// open-file limit of the whole process.
TEST_P(ProcessSettings, InitSetsMaskAndOpenFileLimit) {
    EXPECT_EXIT(initInChild(GetParam()), ::testing::ExitedWithCode(0), "");
}

// The target is 8192, capped by the hard limit: 1024 rises to 8192, or to 4096 when the hard limit
// is 4096. A soft limit of 16384 drops to 8192 in a standalone run but stays 16384 inside a host.
INSTANTIATE_TEST_SUITE_P(Controller, ProcessSettings,
                         ::testing::Values(LimitCase{"raisedTo8192", false, 1024, 0, 8192},
                                           LimitCase{"higherSoftLowered", false, 16384, 0, 8192},
                                           LimitCase{"lowHardLimit", false, 1024, 4096, 4096},
                                           LimitCase{"hostedRaisedTo8192", true, 1024, 0, 8192},
                                           LimitCase{"hostedHigherSoftKept", true, 16384, 0, 16384},
                                           LimitCase{"hostedLowHardLimit", true, 1024, 4096, 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
