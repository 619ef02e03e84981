// Demonstration of the engine's base runtime: plug-in environment and log
// gating, the path root and temporary directory, the CPUID source, an engine
// thread with its request channel, the serializer and clock conversion.
#include <cstdio>
#include <deque>
#include <string>

#include "base/clock_source.h"
#include "base/hx_thread.h"
#include "base/log.h"
#include "environment/plugin_environment.h"
#include "utils/cpuid_source.h"
#include "utils/file_utils.h"
#include "utils/path_root.h"
#include "utils/processor.h"
#include "utils/serializer.h"

namespace {

class DoublingActor : public pwr::HXThreadActor {
public:
    // The answer leaves through `result`, apart from the returned 0; command 21 gives 42.
    int action(int command, unsigned long, const void*, int& result) override {
        result = 2 * command;
        return 0;
    }
};

void showProcessor() {
    // An unset and an empty variable are reported alike, as the processor's own instruction.
    const char* profile = std::getenv("HX_SIM_PROFILE");
    std::printf("CPUID source: %s\n", profile != nullptr && profile[0] != '\0' ? profile : "the processor's instruction");
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    pwr::getCpuid(1, &eax, &ebx, &ecx, &edx);
    unsigned int family = (eax >> 8) & 0xF;
    unsigned int model = (eax >> 4) & 0xF;
    // Families 6 and 15 take bits 16 to 19 as the high half of the model: eax 0x000906A3 has
    // family 6, model 0xA and extension 9, which give 0x9A, or 154, with stepping 3.
    if (family == 6 || family == 15) model |= ((eax >> 16) & 0xF) << 4;
    // Must follow the model step, which tests the base family: 15 plus an extension of 8 becomes
    // 23 and would no longer match there.
    if (family == 15) family += (eax >> 20) & 0xFF;
    std::printf("  family %u, model %u, stepping %u, hybrid model: %s\n", family, model, eax & 0xF,
                pwr::isHybrid(static_cast<unsigned char>(family), static_cast<unsigned char>(model)) ? "yes" : "no");
    const auto source = pwr::cpuidSource();
    // Lists at most eight CPUs, which keeps the output short on large machines.
    const int cpus = source->cpuCount() < 8 ? source->cpuCount() : 8;
    for (int cpu = 0; cpu < cpus; ++cpu) {
        pwr::CpuidRegisters regs;
        // Leaf 0x1A holds the core type in the top byte of eax; a CPU whose query fails is left
        // out without a line.
        if (source->query(cpu, 0x1A, 0, regs)) {
            std::printf("  CPU %d core type 0x%02x\n", cpu, regs.eax >> 24);
        }
    }
}

void showThread() {
    // Declared before the thread, so that it is destroyed after it; the thread holds a pointer to
    // it.
    DoublingActor actor;
    pwr::HXThread thread(&actor, 0);
    if (thread.init() != 0 || thread.start() != 0) {
        std::printf("Engine thread: could not start a worker on CPU 0\n");
        return;
    }
    std::printf("Engine thread pinned to CPU 0:\n");
    std::printf("  blocking request 21 -> %d\n", thread.signal(21, true, true));
    // With the last argument false, signal gives back an id instead of the answer, and
    // readResponse exchanges that id for it.
    const int id = thread.signal(50, true, false);
    std::printf("  request 50 sent with id %d -> %d\n", id, thread.readResponse(id));
    // Kept in a variable because the evaluation order of printf's arguments is unspecified: as
    // arguments, join could run before kill.
    const int killed = thread.kill();
    std::printf("  kill -> %d, join -> %d\n", killed, thread.join());
}

void showSerializer() {
    pwr::Serializer s;
    // 0x07E9 is 2025, followed by one byte for 3 and one for 1.
    const uint32_t version = 0x07E90301;
    s.write_to(&version, sizeof(version));
    s.write_to(std::string("abc"));
    std::printf("Serializer: version 2025.3.1 and text \"abc\" ->");
    // Without the cast a byte such as 0xe9 would be sign-extended where char is signed and print
    // as ffffffe9.
    for (char byte : s.get_buffer()) std::printf(" %02x", static_cast<unsigned char>(byte));
    std::printf("\n");
}

void showClocks() {
    pwr::HXNanoClock nano;
    pwr::HXTSCClock tsc;
    tsc.setFreqMHz(2400.0f);
    // Pairs a reading of the TSC (side A) with one of the nanosecond clock (side B), taken one
    // after the other.
    pwr::HXClockSync sync{tsc.getUUID(), tsc.getName(), tsc.getFreqMHz(), tsc.getTime(),
                          nano.getUUID(), nano.getName(), nano.getFreqMHz(), nano.getTime()};
    // 2400 MHz is 2400 ticks per microsecond, so 2,400,000 ticks last 1000 microseconds and about
    // 1,000,000 ns is expected.
    std::printf("Clocks: 2,400,000 TSC ticks after synchronisation are %llu ns after it at 2400 MHz\n",
                static_cast<unsigned long long>(pwr::convertTimestamp(sync, sync.timestampA + 2400000) - sync.timestampB));
}

}  // namespace

int main() {
    PluginEnvironment env;
    env.errorLogger = &g_stderrLogger;
    env.outputLogger = &g_stdoutLogger;
    env.nullLogger = &g_nullLogger;
    env.dataLogger = &g_stdoutData;
    if (pwr::check_env("PW_DO_DEBUG_OUTPUT")) env.debugLevel = 2;
    env.setHalvorixDirectory("");
    // Points at a local of main, so it is set back to null before main returns.
    g_pluginEnvironment = &env;

    std::printf("Engine base runtime demonstration\n");
    std::printf("Debug level %d; a warning line follows only with PW_DO_DEBUG_OUTPUT=Y\n", env.debugLevel);
    PW_LOG(pwr::PW_LOG_WARNING, "WARNING: this warning is shown at debug level 2\n");
    const std::string root = pwr::sysRoot();
    std::printf("Path root: %s; /sys/bus/pci/devices is read from %s\n", root.empty() ? "/" : root.c_str(),
                pwr::sysPath("/sys/bus/pci/devices").c_str());
    std::deque<std::string> vendors;
    pwr::doGlob(pwr::sysPath("/sys/bus/pci/devices/*/vendor"), vendors);
    std::printf("PCI vendor files under the root: %zu\n", vendors.size());
    std::printf("Temporary directory: %s\n", pwr::hx_temp_directory_path().c_str());
    std::printf("Engine directory: %s\n", env.baseDirectory.c_str());
    showProcessor();
    showThread();
    showSerializer();
    showClocks();
    g_pluginEnvironment = nullptr;
    return 0;
}
