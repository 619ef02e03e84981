// A host of the telemetry library on the reference simulated platform that
// ends the way argv[1] says: "initialize" returns from main after
// qvlInitialize alone; "collect" after a continuous collection it started and
// stopped, without qvlDestroy; "destroy" after the same collection and
// qvlDestroy; "leave-continuous" and "leave-file" while a collection of that
// mode still runs (no qvlStop, no qvlDestroy); "exit-in-callback" by calling
// exit(0) inside its data callback while the collection runs;
// "exit-in-callback-during-stop" by calling exit(0) inside its data callback
// while its main thread is inside qvlStop. Whatever the host leaves, the
// process must exit cleanly.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "qvl.h"

namespace {

constexpr const char* c_continuous =
    "{\"schemaVersion\":\"1.0.0\","
    "\"parameters\":[{\"name\":\"is_continuous\",\"value\":true},"
    "{\"name\":\"sampling_interval_in_ns\",\"value\":10000000}],"
    "\"capabilities\":[{\"name\":\"cpu-frequency-continuous\",\"collector_preference\":\"halvorix\"},"
    "{\"name\":\"hw-cpu-pstate\",\"collector_preference\":\"halvorix\"}]}";

constexpr const char* c_file =
    "{\"schemaVersion\":\"1.0.0\","
    "\"parameters\":[{\"name\":\"sampling_interval_in_ns\",\"value\":10000000}],"
    "\"capabilities\":[{\"name\":\"hw-cpu-cstate\",\"collector_preference\":\"halvorix\"},"
    "{\"name\":\"hw-cpu-pstate\",\"collector_preference\":\"halvorix\"}]}";

std::mutex g_mutex;
std::condition_variable g_delivered;
int g_bundles = 0;

void countBundle(_qvlDataBundle*, void*) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_bundles;
    g_delivered.notify_all();
}

void exitFromCallback(_qvlDataBundle*, void*) { std::exit(0); }

bool g_stopping = false;

// Holds the delivery of the first bundle until the main thread is inside
// qvlStop (whose stop waits for that delivery), then ends the process.
void exitDuringStop(_qvlDataBundle*, void*) {
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        ++g_bundles;
        g_delivered.notify_all();
        g_delivered.wait(lock, [] { return g_stopping; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::exit(0);
}

int fail(const char* step, qv_result_t result) {
    std::fprintf(stderr, "%s failed with %u\n", step, static_cast<unsigned>(result));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    setenv("HX_SIM_PROFILE", HX_REFERENCE_PROFILE, 1);
    setenv("HX_SIM_DRIVER", "1", 1);
    setenv("HX_SYSROOT", HX_REFERENCE_SYSROOT, 1);
    qvlSession* session = nullptr;
    if (const qv_result_t result = qvlInitialize(&session)) return fail("qvlInitialize", result);
    if (mode == "initialize") return 0;
    const bool file = mode == "leave-file";
    if (const qv_result_t result = qvlConfigure(session, file ? c_file : c_continuous)) {
        return fail("qvlConfigure", result);
    }
    const bool exitDuringStopMode = mode == "exit-in-callback-during-stop";
    const qvlDataCallback callback = mode == "exit-in-callback" ? &exitFromCallback
                                     : exitDuringStopMode      ? &exitDuringStop
                                                               : &countBundle;
    if (const qv_result_t result = qvlSetDataCallback(session, callback, nullptr)) {
        return fail("qvlSetDataCallback", result);
    }
    if (const qv_result_t result = qvlStart(session)) return fail("qvlStart", result);
    if (file) {
        // A file-mode collection tells nothing while it runs: give it time to get going.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return 0;
    }
    if (mode == "exit-in-callback") {
        // The callback ends the process; main waits on nothing the exit destroys.
        std::this_thread::sleep_for(std::chrono::seconds(20));
        std::fprintf(stderr, "exit() inside the data callback did not end the process\n");
        return 1;
    }
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        g_delivered.wait_for(lock, std::chrono::seconds(20), [] { return g_bundles > 0; });
    }
    if (mode == "leave-continuous") return g_bundles > 0 ? 0 : 1;
    if (exitDuringStopMode) {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_stopping = true;
            g_delivered.notify_all();
        }
        // The exit in the callback ends the process while (or after) this stop runs.
        qvlStop(session);
        std::this_thread::sleep_for(std::chrono::seconds(20));
        std::fprintf(stderr, "exit() inside the data callback did not end the process\n");
        return 1;
    }
    if (const qv_result_t result = qvlStop(session)) return fail("qvlStop", result);
    if (g_bundles == 0) {
        std::fprintf(stderr, "no data delivered\n");
        return 1;
    }
    if (mode == "destroy") {
        if (const qv_result_t result = qvlDestroy(session)) return fail("qvlDestroy", result);
    }
    return 0;
}
