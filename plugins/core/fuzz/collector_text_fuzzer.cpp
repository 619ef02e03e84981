// Fuzz target of the core collectors' turning of tool and kernel text into
// records: the ftrace collector's conversion of a per-CPU trace file (the
// input, after its first byte) for a configuration asking for scheduler, IRQ
// and power events, and the dumpsys collector's record of a command's output
// (the input itself), cut after its last whole line when a record cannot hold
// it. Both run below a private temp folder and a private system root.
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "data/unique_id.h"
#include "dumpsys/dumpsys_operation.h"
#include "dumpsys/hx_dumpsys_collector.h"
#include "environment/plugin_environment.h"
#include "ftrace/debugfs.h"
#include "ftrace/ftrace_collector_impl.h"
#include "ftrace/ftrace_operation.h"
#include "operations/input_msg.h"
#include "plugins/collection_data.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"

namespace {

namespace fs = std::filesystem;

// Ends in a slash and is set once, before the first input is run.
std::string g_dir;  // temp files of the collectors

// Stands in for running a command: whatever the command is, the fuzz input is appended as its
// output and success is returned.
class InputRunner : public pwr::OutputCommandRunner {
public:
    InputRunner(const uint8_t* data, size_t size) : m_text(reinterpret_cast<const char*>(data), size) {}
    int run(const std::string&, std::string& output) override {
        output += m_text;
        return 0;
    }

private:
    std::string m_text;
};

// The parent folders come first because ofstream does not create them. The temporary stream closes
// at the end of the statement, so the content is on file when put returns.
void put(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Two processors, in line with the cpu0 and cpu1 pipes that LLVMFuzzerInitialize creates.
pwr::SystemMetadata twoCpus() {
    pwr::SystemMetadata system;
    auto cpu = std::make_unique<pwr::CPUMetadata>(6, 0xAA, 1);
    cpu->getCPUTopology().addNode(0, 0, -1, 0);
    cpu->getCPUTopology().addNode(1, 1, -1, 0);
    cpu->getCPUTopology().setUniqueID_i();
    system.setPlatformMetadata(pwr::PLATFORM_CPU, std::move(cpu));
    return system;
}

// Needs at least one byte, which the caller checks. The messages and the DebugFS are declared
// before the Impl that works with them, so they are destroyed after it.
void convertTrace(const uint8_t* data, size_t size) {
    static const pwr::SystemMetadata s_system = twoCpus();
    const char* const events[][2] = {{"sched", "sched_switch"}, {"irq", "irq_handler_entry"}, {"power", "cpu_idle"}};
    std::vector<std::unique_ptr<pwr::InputMsg>> messages;
    for (int i = 0; i < 3; ++i) {
        messages.push_back(std::make_unique<pwr::InputMsg>("T" + std::to_string(i), 8, 1, i + 1));
        // A set bit asks for the whole subsystem, a clear one for a single event. First byte 5
        // (binary 101) gives "sched", "irq_handler_entry" and "power".
        messages.back()->addOperation(new pwr::FTRACEOperation((data[0] >> i & 1) != 0 ? events[i][0] : events[i][1]));
        messages.back()->getTrigger().triggerNames.insert("BEGIN");
    }
    std::vector<pwr::InputMsg*> list;
    for (const auto& m : messages) {
        list.push_back(m.get());
    }
    pwr::DebugFS debugFS;
    if (!debugFS.init()) {
        std::abort();  // the catalogue written at start-up is valid
    }
    FTraceCollector::Impl impl(debugFS);
    if (impl.configure(list, s_system, g_dir, false) != 1) {
        return;
    }
    // The stream is opened for reading only, so the cast does not lead to writes into the fuzzer's
    // buffer. A one-byte input leaves size 0, for which some C libraries return null.
    FILE* trace = fmemopen(const_cast<uint8_t*>(data + 1), size - 1, "rb");
    if (trace != nullptr) {
        // Feeding the converter directly spares a real collection with its reader threads and
        // pipes.
        impl.convertSamples_i(trace);
        fclose(trace);
    }
    debugFS.abandonCollection();
}

// Goes through the collector's public sequence of configure, start, stop and finalize, with the
// runner put in place before any of them so that no real command supplies the text.
void recordDumpsys(const uint8_t* data, size_t size) {
    HXDumpsysCollector collector;
    collector.setCommandRunner(std::make_unique<InputRunner>(data, size));
    pwr::InputMsg message("D1", 5, 2, 1);
    message.addOperation(new pwr::DUMPSYSOperation("power"));
    message.getTrigger().triggerNames.insert("BEGIN");
    std::vector<pwr::Metadata*> metadata;
    if (collector.configure({&message}, pwr::SystemMetadata(), metadata, g_dir, "", false, {}, {}, 0) != 1) {
        return;
    }
    collector.startCollection();
    collector.stopCollection();
    CollectionData finished;
    if (collector.finalizeCollection(finished) == 0) {
        // Removing the result after each input keeps the temp folder from filling up over a long
        // run.
        fs::remove(finished.filePath);
    }
}

}  // namespace

// libFuzzer calls this once before the first input. Failing to create the private folder aborts,
// since no input could be run meaningfully without it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    std::string root = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/hx_text_fuzz_XXXXXX";
    // mkdtemp replaces the X characters in place, so root holds the real name from here on and the
    // paths below must be built after it.
    if (mkdtemp(&root[0]) == nullptr) {
        std::abort();
    }
    g_dir = root + "/temp/";
    fs::create_directories(g_dir);
    const fs::path tracing = fs::path(root) / "sys/kernel/debug/tracing";
    put(tracing / "available_events",
        "sched:sched_switch\nsched:sched_wakeup\nirq:irq_handler_entry\npower:cpu_idle\npower:cpu_frequency\n");
    for (const char* file : {"set_event", "trace", "tracing_on"}) {
        put(tracing / file, "");
    }
    // The kernel marks the current clock with brackets, so this file shows "local" selected and
    // "x86-tsc" on offer.
    put(tracing / "trace_clock", "[local] global counter x86-tsc\n");
    put(tracing / "per_cpu/cpu0/trace_pipe", "");
    put(tracing / "per_cpu/cpu1/trace_pipe", "");
    setenv("HX_SYSROOT", root.c_str(), 1);
    // Keeps a setting in the caller's environment from influencing the run.
    unsetenv("HX_ANDROID_TOOLS");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Static because g_pluginEnvironment still points to it after this function returns.
    static PluginEnvironment s_environment;
    s_environment.debugLevel = -1;
    g_pluginEnvironment = &s_environment;
    // convertTrace reads data[0] and passes on size - 1, which would wrap for an empty input.
    if (size < 1) {
        return 0;
    }
    convertTrace(data, size);
    recordDumpsys(data, size);
    // Both collectors are locals of the functions above, so they are already gone when the ids are
    // destroyed.
    pwr::UniqueId::destroy();
    return 0;
}
