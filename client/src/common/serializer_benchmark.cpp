// Hot paths of the base runtime: metadata encoding and decoding, key-value
// payload decoding, disabled log lines and one engine-thread round trip.
#include <benchmark/benchmark.h>

#include <cstring>

#include "base/hx_thread.h"
#include "base/log.h"
#include "utils/serializer.h"

namespace {

void BM_SerializerWriteRecord(benchmark::State& state) {
    const std::string name = "CPU/Package_0/Core_1/Thread_2";
    for (auto _ : state) {
        // A new serializer per iteration keeps the cost of growing the buffer inside the
        // measurement.
        pwr::Serializer s;
        for (int i = 0; i < state.range(0); ++i) {
            const uint64_t tsc = 123456789ull + static_cast<uint64_t>(i);
            const uint32_t id = static_cast<uint32_t>(i);
            const float freq = 2400.0f;
            s.write_to(&tsc, sizeof(tsc));
            s.write_to(&id, sizeof(id));
            s.write_to(&freq, sizeof(freq));
            // The name has 29 characters, so a record takes 8 + 4 + 4 + 2 + 29 = 47 bytes.
            s.write_to(name);
        }
        benchmark::DoNotOptimize(s.get_buffer().data());
    }
    // Items are records, not iterations, which makes the rates of different arguments comparable.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SerializerWriteRecord)->Arg(1)->Arg(64)->Arg(4096)->Arg(16384);

void BM_SerializerReadRecord(benchmark::State& state) {
    pwr::Serializer source;
    const std::string name = "CPU/Package_0/Core_1/Thread_2";
    for (int i = 0; i < state.range(0); ++i) {
        const uint64_t tsc = static_cast<uint64_t>(i);
        source.write_to(&tsc, sizeof(tsc));
        source.write_to(name);
    }
    // Encoding is done once, outside the timed loop. Each iteration then starts a serializer from
    // these bytes, so reading begins at the first record again, and building that serializer is
    // timed too.
    const std::vector<char> bytes = source.get_buffer();
    for (auto _ : state) {
        pwr::Serializer s(bytes);
        uint64_t tsc = 0;
        std::string text;
        for (int i = 0; i < state.range(0); ++i) {
            s.read_from(&tsc, sizeof(tsc));
            // read_from appends, so without this the text would grow with each record.
            text.clear();
            s.read_from(text);
        }
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SerializerReadRecord)->Arg(64)->Arg(4096);

void BM_KeyValuePayload(benchmark::State& state) {
    std::vector<char> payload(2, '\0');
    const uint16_t pairs = static_cast<uint16_t>(state.range(0));
    std::memcpy(payload.data(), &pairs, 2);
    for (int i = 0; i < pairs; ++i) {
        const std::string key = "/sys/class/thermal/thermal_zone" + std::to_string(i) + "/temp";
        const std::string value = "45000";
        for (const std::string& text : {key, value}) {
            // The length counts the terminator, as the parser expects: "45000" is stored with
            // length 6.
            const uint16_t length = static_cast<uint16_t>(text.size() + 1);
            payload.insert(payload.end(), reinterpret_cast<const char*>(&length),
                           reinterpret_cast<const char*>(&length) + 2);
            payload.insert(payload.end(), text.begin(), text.end());
            payload.push_back('\0');
        }
    }
    // Taken once the payload is complete, since inserting may move the vector's storage.
    const auto* header = reinterpret_cast<const pwr::hx_key_value_payload*>(payload.data());
    for (auto _ : state) {
        // An empty map each time makes every decode insert its pairs instead of overwriting those
        // of the previous round.
        std::map<std::string, std::string> decoded;
        benchmark::DoNotOptimize(pwr::parseHXKeyValuePayload(header, payload.size(), decoded));
    }
}
BENCHMARK(BM_KeyValuePayload)->Arg(1)->Arg(10);

void BM_DisabledLogLines(benchmark::State& state) {
    int value = 0;
    for (auto _ : state) {
        PW_LOG(pwr::PW_LOG_DEBUG, "DEBUG: value %d\n", ++value);
        PW_LOGS(pwr::PW_LOG_DEBUG) << "value " << ++value << std::endl;
    }
    // Using the value after the loop keeps the compiler from discarding increments made in the log
    // arguments.
    benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_DisabledLogLines);

// Does no work beyond handing the command back as the result, so the round trip measures the
// signalling itself.
class Echo : public pwr::HXThreadActor {
public:
    int action(int command, unsigned long, const void*, int& result) override {
        result = command;
        return 0;
    }
};

void BM_ThreadRoundTrip(benchmark::State& state) {
    // Declared before the thread, and so destroyed after it: the thread holds a pointer to this
    // actor.
    Echo actor;
    pwr::HXThread thread(&actor);
    if (thread.init() != 0 || thread.start() != 0) {
        state.SkipWithError("cannot start an engine thread");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(thread.signal(1, true, true));
    }
    // The thread is told to end before it is waited for, and both happen before the actor goes out
    // of scope.
    thread.kill();
    thread.join();
}
BENCHMARK(BM_ThreadRoundTrip);

}  // namespace
