// Runs a file-mode session of every collector that writes files (the engine
// and the Level Zero collector) through the telemetry library, the way an
// application would, and waits to be ended by a signal: while it collects, or
// after the stop ("stopped" as the second argument). Prints
// "pid <n>: waiting" once the files of the collection are being written, or
// the call that failed. Run from a copy of the staged tree.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "qvl.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::printf("usage: signal_session_probe <output path> [stopped]\n");
        return 2;
    }
    const std::string config =
        R"({"schemaVersion":"1.0.0","parameters":[{"name":"output_path","value":")" + std::string(argv[1]) +
        R"("},{"name":"output_formats","value":["sum","qv-bin","qv-text"]},)"
        R"({"name":"sampling_interval_in_ns","value":100000000}],)"
        R"("capabilities":[{"name":"cpu-cstate","collector_preference":"halvorix"},)"
        R"({"name":"GPU-ComputeBasic","collector_preference":"zemetrics"},)"
        R"({"name":"NPU-NOC","collector_preference":"zemetrics"}]})";
    qvlSession* session = nullptr;
    qv_result_t code = qvlInitialize(&session);
    if (code == 0) code = qvlConfigure(session, config.c_str());
    if (code == 0) code = qvlStart(session);
    if (code == 0) sleep(1);
    if (code == 0 && argc > 2) code = qvlStop(session);
    if (code != 0) {
        std::printf("the session failed with %d\n", static_cast<int>(code));
        return 1;
    }
    std::printf("pid %d: waiting\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    for (;;) pause();
}
