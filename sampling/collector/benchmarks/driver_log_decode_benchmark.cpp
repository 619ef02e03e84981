// Decoding a full driver-log image: 16,384 primary and 8,192 auxiliary
// entries, every auxiliary entry a copy of a primary one (same time stamp
// and CPU), the worst case for the clone and entering/leaving matching.
// The image comes from the simulated driver.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern "C" unsigned int KAP_DRIVER_LOG_decode_image(const uint8_t* image, size_t size);

namespace {

constexpr uint32_t kPrimary = 16384, kAux = 8192, kHeader = 400, kEntry = 128;

std::vector<uint8_t> fullImage() {
    const std::string dir = std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp");
    const std::string profile = dir + "/driver_log_benchmark_profile.json";
    std::ofstream(profile) << R"({"log_primary_slots": 16384, "log_aux_slots": 8192})";
    ::setenv("KAP_SIM_PROFILE", profile.c_str(), 1);
    ::setenv("KAP_SIM_DIR", (dir + "/driver_log_benchmark_sim").c_str(), 1);
    ::setenv("KAP_SIM_LOG_INIT_TIME", "1700000000", 1);
    void* lib = ::dlopen(HX_VENEER, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return {};
    auto open = reinterpret_cast<unsigned int (*)()>(::dlsym(lib, "VENEER_Open_Driver"));
    auto control = reinterpret_cast<unsigned int (*)(uint8_t*)>(::dlsym(lib, "VENEER_Control_Driver_Log"));
    auto get = reinterpret_cast<unsigned int (*)(uint8_t*, uint32_t)>(::dlsym(lib, "VENEER_Get_Driver_Log"));
    open();
    uint8_t record[296] = {};
    record[0] = 4;  // benchmark entries: more than the primary ring holds
    const uint32_t entries = 2 * kPrimary;
    std::memcpy(record + 8, &entries, 4);
    control(record);
    std::memset(record, 0, sizeof record);
    record[0] = 3;
    control(record);
    uint32_t size = 0;
    std::memcpy(&size, record + 8, 4);
    std::vector<uint8_t> image(size);
    get(image.data(), size);
    if (image.size() < kHeader + static_cast<size_t>(kEntry) * (kPrimary + kAux)) return {};
    std::memcpy(&image[kHeader + kEntry * kPrimary], &image[kHeader], static_cast<size_t>(kEntry) * kAux);
    return image;
}

void DecodeFullImage(benchmark::State& state) {
    static const std::vector<uint8_t> s_image = fullImage();
    if (s_image.empty()) {
        state.SkipWithError("the simulated driver gave no full image");
        return;
    }
    // The decoded text goes to /dev/null; the report still reaches stdout.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(sink, STDOUT_FILENO);
    const unsigned int rc = KAP_DRIVER_LOG_decode_image(s_image.data(), s_image.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(KAP_DRIVER_LOG_decode_image(s_image.data(), s_image.size()));
    }
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(sink);
    if (rc != 0) state.SkipWithError("the image does not decode");
    state.SetItemsProcessed(state.iterations() * (kPrimary + kAux));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s_image.size()));
}

BENCHMARK(DecodeFullImage)->Unit(benchmark::kMillisecond);

}  // namespace
