// A collection on the reference simulated machine post-processed through the
// controller with the formats "sum", "int", "dralo", "hxjson", "json" and "bin": the engine directory holds the
// core library, a test metric library and this writer library.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_loggers.h"
#include "controller/controller.h"
#include "environment/plugin_environment.h"
#include "fake_tree.h"
#include "pwrwriter_plugin/pwr_reader.h"
#include "system/system_metadata.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* c_testFeature =
    "ALL_E2E-COUNTER_TSC_MSR_ADDRESS=0x10\n"
    "ALL_E2E-COUNTER_TSC_MSG_READ-WHEN=BEGIN,POLL,END\n"
    "ALL_E2E-COUNTER_TSC_MSG_READ-WHICH-CPU=ALL\n";

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

TEST(WriterPostProcessing, SumAndIntWriteBothReports) {
    setenv("HX_SIM_PROFILE", HX_REFERENCE_PROFILE, 1);
    setenv("HX_SIM_DRIVER", "1", 1);
    fs::copy(HX_REFERENCE_SYSROOT, hxtest::sysroot(),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    PluginEnvironment* saved = g_pluginEnvironment;
    const fs::path dir = fs::path(hxtest::scratchDir()) / "engine";
    fs::remove_all(dir);
    for (const char* sub : {"plugins", "configs", "output_configs"}) {
        fs::create_directories(dir / sub);
    }
    fs::copy_file(HX_CORE_LIBRARY, dir / "plugins" / "libHXCore.so");
    fs::copy_file(HX_COUNTER_LIBRARY, dir / "plugins" / "libhxw_counter_metric.so");
    fs::copy_file(HX_WRITER_LIBRARY, dir / "plugins" / "libHXWriterPlugins.so");
    fs::copy_file(HX_ENGINE_CONFIG, dir / "configs" / "HalvorixConfig.txt");
    std::ofstream(dir / "configs" / "e2e.txt") << c_testFeature;
    std::ofstream(dir / "output_configs" / "HalvorixOutputConfig.txt")
        << "ALL_OUTPUT-ORDER_TAG_FEATURE_ORDER=E2E-COUNTER\nALL_E2E-COUNTER_TAG_TABLE_ORDER=COUNTER\n";

    hxtest::RecordingLogger log;
    {
        auto controller = std::make_unique<Controller>();
        controller->initEnv(&log, nullptr, nullptr, dir.string());
        ASSERT_EQ(controller->init(), 0) << log.all();
        std::vector<std::string> outputConfigs;
        std::vector<std::string> configs;
        std::vector<std::string> paths;
        ASSERT_EQ(controller->getConfigFiles(outputConfigs, configs, paths), 0);
        pwr::SystemMetadata system;
        ASSERT_EQ(controller->checkAndLoadDriver(system), 0) << log.all();
        std::string info;
        ASSERT_EQ(controller->getSystemInfo(info, system, configs, false, nullptr), 0) << log.all();

        Controller::CommandLineArgs args;
        args.features = {"e2e-counter"};
        args.output = (dir / "run").string();
        args.contextSwitchSampling = false;
        args.interval = 100;
        args.duration = 1;
        args.outputFormats = {"sum", "int", "dralo", "hxjson", "json", "bin"};
        ASSERT_EQ(controller->configure(system, args), 0) << log.all();
        ASSERT_EQ(controller->runCollection(system, args, configs, outputConfigs, nullptr), 0) << log.all();
        ASSERT_EQ(controller->postProcess(system, args, outputConfigs), 0) << log.all();
        controller->destroy();
    }
    delete g_pluginEnvironment;
    g_pluginEnvironment = saved;

    const std::string summary = readFile(dir / "run.csv");
    const std::string trace = readFile(dir / "run_trace.csv");
    // The container's framed header, then its summary tables.
    EXPECT_NE(summary.find("=======\nCounter\n=======\n\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\nCounter Summary: Total\n"), std::string::npos) << summary;
    // One value table per CPU of the reference machine, each with its rows.
    EXPECT_EQ(count(trace, "\nCounter - CPU"), 4u) << trace;
    EXPECT_NE(trace.find("Sample #, Continuous Time (usec), Duration (ms),"), std::string::npos) << trace;
    EXPECT_NE(trace.find("\n       2,"), std::string::npos) << trace;
    // The import file: header, the counter metric's store with a sample record per point, closing magic.
    std::string error;
    const auto records = pwrtest::walk(readFile(dir / "run.pwr"), error);
    EXPECT_EQ(error, "");
    ASSERT_GT(records.size(), 14u);
    EXPECT_EQ(records.front().kind, pwrtest::Kind::Magic);
    EXPECT_EQ(records.back().kind, pwrtest::Kind::Magic);
    std::size_t metrics = 0;
    std::size_t samples = 0;
    for (const auto& record : records) {
        metrics += record.kind == pwrtest::Kind::Metric && record.longName == "Counter";
        samples += record.kind == pwrtest::Kind::HX2;
    }
    EXPECT_EQ(metrics, 1u);
    EXPECT_GE(samples, 2u);
    // The JSON traces: the counter's series per CPU, and counter events a trace viewer loads.
    rapidjson::Document hxjson;
    hxjson.Parse(readFile(dir / "run.hxjson").c_str());
    ASSERT_FALSE(hxjson.HasParseError());
    ASSERT_TRUE(hxjson["data"].HasMember("Counter"));
    EXPECT_EQ(hxjson["data"]["Counter"]["data"].MemberCount(), 4u);
    rapidjson::Document events;
    events.Parse(readFile(dir / "run.json").c_str());
    ASSERT_FALSE(events.HasParseError());
    // The process and thread names first, then the counter events with times in microseconds.
    ASSERT_GE(events["traceEvents"].Size(), 10u);
    EXPECT_STREQ(events["traceEvents"][0]["name"].GetString(), "process_name");
    EXPECT_STREQ(events["traceEvents"][1]["name"].GetString(), "thread_name");
    EXPECT_STREQ(events["traceEvents"][2]["ph"].GetString(), "C");
    EXPECT_TRUE(events["traceEvents"][2]["ts"].IsNumber());
    // The binary file: whole messages, a system message, the counter's description and its samples.
    const std::string bin = readFile(dir / "run.hxbin");
    std::size_t messages[5] = {};
    std::size_t at = 0;
    while (at + 3 <= bin.size() && static_cast<unsigned char>(bin[at + 2]) < 5) {
        ++messages[static_cast<unsigned char>(bin[at + 2])];
        at += 3 + (static_cast<unsigned char>(bin[at]) | (static_cast<unsigned char>(bin[at + 1]) << 8));
    }
    EXPECT_EQ(at, bin.size());
    EXPECT_EQ(messages[1], 1u);
    EXPECT_EQ(messages[3], 1u);
    EXPECT_GE(messages[4], 8u);
    fs::remove_all(dir);
}

}  // namespace
