// Drives one continuous session of the engine through the telemetry library,
// the way an application would, and prints "<call>: <result code>" for every
// step whose answer matters: calls that cannot do what they say, and a stop
// asked for from inside the data callback. Run from a copy of the staged tree.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "qvl.h"

namespace {

constexpr const char* kConfig =
    R"({"schemaVersion":"1.0.0","parameters":[{"name":"is_continuous","value":true},)"
    R"({"name":"sampling_interval_in_ns","value":100000000}],)"
    R"("capabilities":[{"name":"cpu-core-cstate-continuous","collector_preference":"halvorix"}]})";

struct FirstBundle {
    qvlSession* session = nullptr;
    std::mutex mutex;
    std::condition_variable arrived;
    bool seen = false;
    qv_result_t stop_inside = -1;
};

void OnBundle(_qvlDataBundle*, void* user_data) {
    auto* first = static_cast<FirstBundle*>(user_data);
    std::lock_guard<std::mutex> lock(first->mutex);
    if (first->seen) return;
    first->stop_inside = qvlStop(first->session);
    first->seen = true;
    first->arrived.notify_all();
}

void Print(const char* call, qv_result_t code) { std::printf("%s: %d\n", call, static_cast<int>(code)); }

}  // namespace

int main() {
    FirstBundle first;
    qvlSession* session = nullptr;
    Print("initialize", qvlInitialize(&session));
    first.session = session;
    Print("configure", qvlConfigure(session, kConfig));
    Print("start paused", qvlStartPaused(session));
    Print("resume", qvlResume(session));
    Print("set callback", qvlSetDataCallback(session, OnBundle, &first));
    Print("start", qvlStart(session));
    {
        std::unique_lock<std::mutex> lock(first.mutex);
        if (!first.arrived.wait_for(lock, std::chrono::seconds(60), [&] { return first.seen; })) {
            std::printf("no data within 60 s\n");
        }
    }
    Print("stop inside the callback", first.stop_inside);
    Print("aggregate while running", qvlAggregateData(session));
    Print("configure while running", qvlConfigure(session, kConfig));
    Print("stop", qvlStop(session));
    Print("stop again", qvlStop(session));
    Print("aggregate a continuous collection", qvlAggregateData(session));
    Print("start after stop", qvlStart(session));
    Print("destroy", qvlDestroy(session));
    std::fflush(stdout);
    return 0;
}
