/*
 * Checks the usage text and usage JSON that a Controller returns, and what happens to the help
 * file written along with the JSON. Most expectations come from golden files or from a second call
 * with known input. One fixture uses a bare controller, which keeps the output down to the fixed
 * sections; the other brings up a whole engine on a simulated machine, so that the managers add
 * their parts. Both change state shared by the whole process (current directory, environment
 * variables, the global plug-in environment), so each saves it in SetUp and puts it back in
 * TearDown. The help file has a relative name, which is why every test runs inside a scratch
 * directory.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/test_loggers.h"
#include "controller/controller.h"
#include "cpuid/cpuid_table.h"
#include "driver/driver_transport.h"
#include "environment/plugin_environment.h"
#include "simdriver/simulated_driver.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "usage/usage_text.h"
#include "child_process.h"
#include "fake_tree.h"
#include "file_access_override.h"
#include "golden_file.h"
#include "removal_began.h"
#include "utils/cpuid_source.h"
#include "utils/hx_config_file_parser.h"

namespace fs = std::filesystem;

namespace {

// Gives an empty string for a file that cannot be opened, so comparing the result with text that
// is not empty also proves that the file exists.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string golden(const std::string& name) { return (fs::path(HX_CONTROLLER_TESTDATA) / name).string(); }

// A controller before initialisation (no managers), a plug-in environment of
// its own and a private working directory for the help file.
class UsageTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_savedEnvironment = g_pluginEnvironment;
        // usage_i writes the help file only when a plug-in environment is installed and that
        // environment has no file logger of its own.
        g_pluginEnvironment = &m_environment;
        m_savedDirectory = fs::current_path();
        m_dir = fs::path(hxtest::scratchDir()) / "usage";
        fs::create_directories(m_dir);
        fs::current_path(m_dir);
        unsetenv("PW_DO_PRINT_HIDDEN_SWITCHES");
        // A processor with a known code name is needed here, because usage_i gives up with -1 when
        // the name is "Unknown".
        setProcessor(6, 0xAA, 4);
    }
    void TearDown() override {
        unsetenv("PW_DO_PRINT_HIDDEN_SWITCHES");
        // Leaves the scratch directory before deleting it; otherwise the process would stand in a
        // directory that no longer exists, and the next fs::current_path() would fail.
        fs::current_path(m_savedDirectory);
        fs::remove_all(m_dir);
        g_pluginEnvironment = m_savedEnvironment;
    }
    void setProcessor(uint8_t family, uint8_t model, uint8_t stepping) {
        m_system.setPlatformMetadata(pwr::PLATFORM_CPU, std::make_unique<pwr::CPUMetadata>(family, model, stepping));
    }

    PluginEnvironment m_environment;
    PluginEnvironment* m_savedEnvironment = nullptr;
    fs::path m_savedDirectory;
    fs::path m_dir;
    Controller m_controller;
    pwr::SystemMetadata m_system;
};

struct TextCase {
    const char* name;
    bool showHidden;
    const char* environment;  // PW_DO_PRINT_HIDDEN_SWITCHES, null for unset
    const char* platform;
    const char* goldenFile;
    const char* firstLine;
};

// The platform name alone decides whether the collection part appears, and the flag or the
// variable decides on the hidden part. The cases cover each alone and both together, and the value
// "1" shows that merely setting the variable is not enough.
TEST_F(UsageTest, TextMatchesGoldenFiles) {
    const TextCase cases[] = {
        {"plain", false, nullptr, "", "usage_plain.txt",
         "Usage: halvorix [general options] [post-processing options]"},
        {"environment other than Y", false, "1", "", "usage_plain.txt",
         "Usage: halvorix [general options] [post-processing options]"},
        {"environment y without platform", false, "y", "", "usage_hidden.txt",
         "Usage: halvorix [general options] [post-processing options] [advanced debug options]"},
        {"platform", false, nullptr, "FMS=MARBLE", "usage_collection.txt",
         "Usage: halvorix [general options] [post-processing options] [collection options]"},
        {"hidden flag and platform", true, nullptr, "FMS=MARBLE", "usage_all.txt",
         "Usage: halvorix [general options] [post-processing options] [collection options] "
         "[advanced debug options]"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets or clears the variable in every round, so that no case inherits the value of the
        // one before.
        if (c.environment != nullptr) {
            setenv("PW_DO_PRINT_HIDDEN_SWITCHES", c.environment, 1);
        } else {
            unsetenv("PW_DO_PRINT_HIDDEN_SWITCHES");
        }
        m_system.platformName = c.platform;
        std::string text;
        ASSERT_EQ(m_controller.usage_i(text, m_system, {}, c.showHidden, false), 0);
        EXPECT_EQ(text.substr(0, text.find('\n')), c.firstLine);
        hxtest::expectGolden(golden(c.goldenFile), text);
        // Plain text returns before the help file is reached, so asking for text must not create
        // one.
        EXPECT_FALSE(fs::exists(m_dir / "HalvorixHelp.json"));
    }
}

TEST_F(UsageTest, HiddenBlockWithoutCollectionOptionsLeavesOutTheCollectionSwitches) {
    std::string withPlatform;
    std::string withoutPlatform;
    m_system.platformName = "FMS=MARBLE";
    ASSERT_EQ(m_controller.usage_i(withPlatform, m_system, {}, true, false), 0);
    m_system.platformName.clear();
    ASSERT_EQ(m_controller.usage_i(withoutPlatform, m_system, {}, true, false), 0);
    // These lines are printed only if a platform is known. The last one also pins the interval
    // limit, which is streamed in from a constant.
    for (const char* line : {"\t--dry-run\n", "\t--interval-us <microseconds>\n", "Maximum 32767000.\n"}) {
        EXPECT_NE(withPlatform.find(line), std::string::npos) << line;
        EXPECT_EQ(withoutPlatform.find(line), std::string::npos) << line;
    }
    // The type names come from Controller::s_pluginTypes and "ALL" is added after the loop, so a
    // change to that table shows up here.
    EXPECT_NE(withoutPlatform.find("\t\tWhere valid plugin types are: collector metric resultfile writer "
                                   "platform-discovery ALL\n"),
              std::string::npos);
}

TEST_F(UsageTest, JsonIsReturnedAndWrittenToTheHelpFile) {
    m_system.platformName = "FMS=MARBLE";
    std::string text;
    ASSERT_EQ(m_controller.usage_i(text, m_system, {}, true, true), 0);
    nlohmann::json sections;
    // Without managers nothing is added to the document after formatJson, so the expected text can
    // be rebuilt from that call alone. The hidden options requested above go to the plain text
    // only.
    pwr::usage::UsageText::formatJson(sections);
    EXPECT_EQ(text, sections.dump(4) + "\n");
    EXPECT_EQ(readFile(m_dir / "HalvorixHelp.json"), text);
}

// A symbolic link at the help file's name leads the document to the file it points at,
// as an open of the name for writing does; the link stays, and nothing is left beside
// either.
TEST_F(UsageTest, TheHelpFileIsWrittenThroughALinkAtItsName) {
    m_system.platformName = "FMS=MARBLE";
    fs::create_directories(m_dir / "elsewhere");
    std::ofstream(m_dir / "elsewhere" / "help.json") << "earlier";
    // create_symlink fails if the name is already taken, so anything there is removed first.
    fs::remove_all(m_dir / "HalvorixHelp.json");
    // The relative target is resolved from the folder that holds the link, not from the current
    // directory.
    fs::create_symlink("elsewhere/help.json", m_dir / "HalvorixHelp.json");
    std::string text;
    ASSERT_EQ(m_controller.usage_i(text, m_system, {}, true, true), 0);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(readFile(m_dir / "elsewhere" / "help.json"), text);
    EXPECT_TRUE(fs::is_symlink(m_dir / "HalvorixHelp.json"));
    // The trailing dot in the prefix leaves out the help file itself and matches only names that
    // extend it, such as a staged copy left behind. Both folders are searched, since the link and
    // its target lie in different ones.
    EXPECT_EQ(hxtest::filesStartingWith(m_dir.string(), "HalvorixHelp.json."), std::vector<std::string>{});
    EXPECT_EQ(hxtest::filesStartingWith((m_dir / "elsewhere").string(), "help.json."), std::vector<std::string>{});
    fs::remove(m_dir / "HalvorixHelp.json");
    fs::remove_all(m_dir / "elsewhere");
}

// The help file in the current directory is replaced whole, never rewritten in place:
// a reader that has the earlier file open (another process starting at the same moment)
// still reads all of it, and a write that cannot finish (a file-size limit, SIGXFSZ
// ignored) leaves the earlier file as it was and nothing beside it, without a word.
TEST_F(UsageTest, TheHelpFileIsReplacedWholeOrLeftAsItWas) {
    m_system.platformName = "FMS=MARBLE";
    const std::string earlier(5000, ' ');
    std::ofstream(m_dir / "HalvorixHelp.json") << earlier;
    // Opened before the new document is written and read only afterwards. A rename gives the name
    // to a new file while this stream keeps the old one, so all 5000 spaces must still come back;
    // rewriting in place would show here as cut or changed content.
    std::ifstream reader(m_dir / "HalvorixHelp.json", std::ios::binary);
    std::string text;
    ASSERT_EQ(m_controller.usage_i(text, m_system, {}, true, true), 0);
    std::stringstream seen;
    seen << reader.rdbuf();
    EXPECT_EQ(seen.str(), earlier) << "the reader's file was cut";
    EXPECT_EQ(readFile(m_dir / "HalvorixHelp.json"), text);

    std::ofstream(m_dir / "HalvorixHelp.json") << earlier;
    // The document must be larger than the limit set below, or the write would succeed and the
    // case would prove nothing.
    ASSERT_GT(text.size(), 8192u);
    pid_t child = 0;
    ASSERT_NO_FATAL_FAILURE(hxtest::runUnderFileSizeLimit(
        8192,
        [&] {
            // Collects what usage_i logs in the child. The child returns 0 only if the call
            // succeeded with the same text and nothing was logged; the log is printed so that a
            // failure can be understood.
            hxtest::ScopedEnvironment env;
            std::string again;
            const bool returned = m_controller.usage_i(again, m_system, {}, true, true) == 0 && again == text;
            const std::string log = env.output.all() + env.error.all();
            std::fprintf(stderr, "%s", log.c_str());
            return returned && log.empty() ? 0 : 1;
        },
        &child));
    // Checked in the parent, after the child's write was stopped by the limit: the 5000 spaces
    // must still be there.
    EXPECT_EQ(readFile(m_dir / "HalvorixHelp.json"), earlier);
    EXPECT_EQ(hxtest::filesStartingWith(m_dir.string(), "HalvorixHelp.json."), std::vector<std::string>{});
}

// Once a signal's removal began (another thread of the process took it), the help
// file is not written: the earlier file stays as it was, nothing is left beside it,
// and nothing is said.
TEST_F(UsageTest, TheHelpFileIsLeftAsItWasOnceASignalsRemovalBegan) {
    m_system.platformName = "FMS=MARBLE";
    const std::string earlier = "earlier";
    std::ofstream(m_dir / "HalvorixHelp.json") << earlier;
    pid_t child = 0;
    ASSERT_NO_FATAL_FAILURE(hxtest::runAfterRemovalBegan(
        [&] {
            hxtest::ScopedEnvironment env;
            std::string again;
            // The usage text must still be returned although the file is not written. There is no
            // earlier text to compare with here, so it only has to be non-empty.
            const bool returned = m_controller.usage_i(again, m_system, {}, true, true) == 0 && !again.empty();
            const std::string log = env.output.all() + env.error.all();
            std::fprintf(stderr, "%s", log.c_str());
            return returned && log.empty() ? 0 : 1;
        },
        &child));
    EXPECT_EQ(readFile(m_dir / "HalvorixHelp.json"), earlier);
    EXPECT_EQ(hxtest::filesStartingWith(m_dir.string(), "HalvorixHelp.json."), std::vector<std::string>{});
}

// A help file that may not be opened for writing (read-only for this thread, or a folder
// in its place) is left as it was, as a file output that cannot be opened writes nothing;
// the usage text is returned all the same.
TEST_F(UsageTest, AHelpFileThatCannotBeOpenedForWritingIsLeftAsItWas) {
    m_system.platformName = "FMS=MARBLE";
    const std::filesystem::path help = m_dir / "HalvorixHelp.json";
    for (const bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "folder" : "read-only file");
        // Clears what the previous round left, as the second round needs a file where the first
        // had a folder.
        std::filesystem::remove_all(help);
        if (folder) {
            std::filesystem::create_directory(help);
        } else {
            std::ofstream(help) << "earlier";
            std::filesystem::permissions(help, std::filesystem::perms::owner_read);
        }
        std::string text;
        {
            // Permission bits do not stop a privileged process from opening a file, so the
            // read-only case means something only while that override is dropped. The inner scope
            // limits this to the call; the checks and the cleanup run after it.
            const hxtest::FileAccessOverrideDropped permissionsBind;
            ASSERT_EQ(m_controller.usage_i(text, m_system, {}, true, true), 0);
        }
        EXPECT_FALSE(text.empty());
        if (folder) {
            // Nothing may have been written inside the folder either.
            EXPECT_TRUE(std::filesystem::is_empty(help));
        } else {
            EXPECT_EQ(readFile(help), "earlier");
        }
        EXPECT_EQ(hxtest::filesStartingWith(m_dir.string(), "HalvorixHelp.json."), std::vector<std::string>{});
    }
    std::filesystem::remove_all(help);
}

// Compares getUsage with a direct usage_i call, so the only difference looked for is the period it
// sets beforehand. Without continuous mode the period becomes 0 even if 500 ms is given; with it,
// 0 ms falls back to 1000000 us and 250 ms becomes 250 * 1000 = 250000 us.
TEST_F(UsageTest, GetUsageSetsTheContinuousPeriodFirst) {
    struct Case {
        bool continuous;
        uint32_t periodMs;
        uint32_t expectedUs;
    };
    m_system.platformName = "FMS=MARBLE";
    std::string direct;
    ASSERT_EQ(m_controller.usage_i(direct, m_system, {}, false, false), 0);
    for (const Case& c : {Case{false, 500, 0}, Case{true, 0, 1000000}, Case{true, 250, 250000}}) {
        Controller::CommandLineArgs args;
        args.continuous = c.continuous;
        args.continuousPeriod = c.periodMs;
        // A value that no case expects, so a call that leaves the field alone is noticed.
        m_system.continuousQuantumUs = 7;
        std::string text;
        EXPECT_EQ(m_controller.getUsage(text, m_system, args, {}, false, false), 0);
        EXPECT_EQ(m_system.continuousQuantumUs, c.expectedUs);
        EXPECT_EQ(text, direct);
    }
}

TEST_F(UsageTest, UnsupportedProcessorGivesNoUsage) {
    setProcessor(0x1A, 2, 0);
    // Confirms the premise first: the test is only meaningful if this processor really has no
    // known name.
    ASSERT_EQ(m_system.getFormattedCPUCodeName(), "Unknown");
    // The marker must survive, because usage_i returns before it assigns the text or writes a
    // file.
    std::string text = "kept";
    EXPECT_EQ(m_controller.usage_i(text, m_system, {}, true, true), -1);
    EXPECT_EQ(text, "kept");
    EXPECT_FALSE(fs::exists(m_dir / "HalvorixHelp.json"));
}

// An engine directory with the core plug-in library and the shipped platform
// definitions, on the reference simulated machine (its CPUID table, driver and
// fake system tree), identified as the engine does before it offers usage.
class ReferenceUsage : public ::testing::Test {
protected:
    void SetUp() override {
        m_savedEnvironment = g_pluginEnvironment;
        m_savedRoot = std::getenv("HX_SYSROOT");
        m_savedDirectory = fs::current_path();
        m_dir = fs::path(hxtest::scratchDir()) / "reference-usage";
        // Removes what an interrupted earlier run may have left, since copy_file fails on a target
        // that already exists.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "engine" / "plugins");
        fs::create_directories(m_dir / "engine" / "configs");
        fs::copy_file(HX_CORE_LIBRARY, m_dir / "engine" / "plugins" / "libHXCore.so");
        fs::copy_file(HX_WRITER_LIBRARY, m_dir / "engine" / "plugins" / "libHXWriterPlugins.so");
        fs::copy_file(HX_ENGINE_CONFIG, m_dir / "engine" / "configs" / "HalvorixConfig.txt");
        fs::copy(HX_ENGINE_COUNTER_LAYOUTS, m_dir / "engine" / "xml_configs", fs::copy_options::recursive);
        fs::current_path(m_dir);
        unsetenv("PW_DO_PRINT_HIDDEN_SWITCHES");
        setenv("HX_SYSROOT", HX_REFERENCE_SYSROOT, 1);
        std::string error;
        auto cpuid = hxsim::CpuidTable::fromProfileFile(HX_REFERENCE_PROFILE, error);
        auto driver = hxsim::SimulatedDriver::fromProfileFile(HX_REFERENCE_PROFILE, error);
        ASSERT_TRUE(cpuid != nullptr && driver != nullptr) << error;
        // The simulated CPUID table and driver go in before the controller starts, so that
        // initialisation and the driver check below already meet the simulated machine.
        pwr::installCpuidSource(cpuid);
        pwr::installDriverTransport(driver);

        m_controller.initEnv(&m_log, nullptr, nullptr, (m_dir / "engine").string());
        ASSERT_EQ(m_controller.init(), 0);
        ASSERT_EQ(m_controller.checkAndLoadDriver(m_system), 0);
        // The remaining steps build on each other: the configuration files are looked up after
        // init, and getSystemInfo then uses them to identify the platform in m_system, which the
        // test relies on.
        std::vector<std::string> outputConfigs;
        std::vector<std::string> paths;
        ASSERT_EQ(m_controller.getConfigFiles(outputConfigs, m_configs, paths), 0);
        std::string info;
        ASSERT_EQ(m_controller.getSystemInfo(info, m_system, m_configs, true, nullptr), 0) << m_log.all();
    }
    void TearDown() override {
        // Goes first, while the environment, driver and CPUID source it worked with are still
        // installed.
        m_controller.destroy();
        // The parser is a single shared instance, so what it loaded would otherwise still be there
        // for later tests.
        pwr::HXConfigFileParser::instance()->destroy();
        // The environment in place at this point belongs to this fixture, unlike in UsageTest,
        // where it is a member. It is deleted before the saved pointer is put back.
        delete g_pluginEnvironment;
        g_pluginEnvironment = m_savedEnvironment;
        pwr::installDriverTransport(nullptr);
        pwr::installCpuidSource(nullptr);
        setenv("HX_SYSROOT", m_savedRoot.c_str(), 1);
        fs::current_path(m_savedDirectory);
        fs::remove_all(m_dir);
    }

    hxtest::RecordingLogger m_log;
    PluginEnvironment* m_savedEnvironment = nullptr;
    std::string m_savedRoot;
    fs::path m_savedDirectory;
    fs::path m_dir;
    Controller m_controller;
    pwr::SystemMetadata m_system;
    std::vector<std::string> m_configs;
};

TEST_F(ReferenceUsage, TextAndHelpFileMatchGoldenFiles) {
    // The golden files hold for exactly this platform, so a wrong identification stops the test
    // here instead of showing up as a long text difference.
    ASSERT_EQ(m_system.platformName, "FMS=MARBLE,PCH=MARPCHLP,PMT=AST");
    std::string text;
    ASSERT_EQ(m_controller.usage_i(text, m_system, m_configs, true, false), 0);
    hxtest::expectGolden(golden("usage_reference.txt"), text);

    std::string json;
    ASSERT_EQ(m_controller.usage_i(json, m_system, m_configs, true, true), 0);
    hxtest::expectGolden(golden("HalvorixHelp.json"), json);
    // The file must equal the returned string byte for byte, including the newline added after the
    // JSON.
    EXPECT_EQ(readFile(m_dir / "HalvorixHelp.json"), json);
}

}  // namespace
