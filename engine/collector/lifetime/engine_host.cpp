// A program that drives the engine directly on the reference simulated
// platform and then returns from main, the way argv[1] says: "report" turns
// a collection into reports through the writer plug-ins; "dump" reads the
// result file back and routes its records to the metric plug-ins for the
// raw-record dump alone (the engine directory argv[2] holds no writer
// plug-ins); "collect" leaves after the collection without releasing the
// engine. argv[3] is the output directory. The process must exit cleanly.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "buffer/hx_buffer.h"
#include "controller/controller.h"
#include "environment/plugin_environment.h"
#include "managers/metric_manager.h"
#include "managers/result_file_manager.h"
#include "system/metadata.h"
#include "system/system_metadata.h"

namespace {

int fail(const char* step) {
    std::fprintf(stderr, "%s failed\n", step);
    return 1;
}

int dumpRecords(Controller& controller, const std::string& resultPath, const std::vector<std::string>& switches) {
    pwr::SystemMetadata system;
    std::vector<pwr::Metadata*> metadata;
    pwr::HXBuffer buffer(nullptr, 1, 0);
    int result = controller.getResultFileManager()->read(resultPath, system, metadata, buffer);
    if (result == 0) {
        result = controller.getMetricManager()->process(nullptr, buffer, system, metadata, resultPath, switches, false);
    }
    for (auto it = metadata.rbegin(); it != metadata.rend(); ++it) delete *it;
    return result;
}

int run(Controller& controller, const std::string& mode, const std::string& outputDir) {
    if (controller.init() != 0) return fail("init");
    pwr::SystemMetadata system;
    if (controller.checkAndLoadDriver(system) != 0) return fail("driver");
    std::vector<std::string> outputConfigs;
    std::vector<std::string> configs;
    std::vector<std::string> paths;
    std::string info;
    if (controller.getConfigFiles(outputConfigs, configs, paths) != 0 ||
        controller.getSystemInfo(info, system, configs, true, nullptr) != 0) {
        return fail("system information");
    }
    Controller::CommandLineArgs args;
    args.features = {"tsc", "pkg-energy", "hw-cpu-cstate", "hw-cpu-pstate", "pch-ip-active", "pmt-pkg-pwr", "soc-temp"};
    args.program = {"/bin/true"};
    args.interval = 10;
    args.contextSwitchSampling = false;
    args.output = outputDir + "/run";
    args.dumpSwitches = {"ALL"};
    args.outputFormats = {"sum"};
    if (controller.configure(system, args) != 0 ||
        controller.runCollection(system, args, configs, outputConfigs, nullptr) != 0) {
        return fail("collection");
    }
    if (mode == "report") return controller.postProcess(system, args, outputConfigs) == 0 ? 0 : fail("reports");
    if (mode == "dump") {
        return dumpRecords(controller, controller.getResultPath(), args.dumpSwitches) == 0 ? 0 : fail("dump");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return fail("arguments");
    const std::string mode = argv[1];
    setenv("HX_SIM_PROFILE", HX_REFERENCE_PROFILE, 1);
    setenv("HX_SIM_DRIVER", "1", 1);
    setenv("HX_SYSROOT", HX_REFERENCE_SYSROOT, 1);
    Controller& controller = *Controller::instance();
    controller.initEnv(nullptr, nullptr, nullptr, argv[2]);
    const int result = run(controller, mode, argv[3]);
    if (mode != "collect") {
        controller.destroy();
        delete g_pluginEnvironment;
        g_pluginEnvironment = nullptr;
    }
    return result;
}
