// A polling pass of the user-space hardware collector (8 CPUs x 16 MSRs read
// from MSR device stand-ins under a private path root), against the same
// register reads made with bare pread calls on the same files.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/clock_source.h"
#include "operations/core_operations.h"
#include "operations/input_msg.h"
#include "plugins/collection_data.h"
#include "plugins/driver_interface.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "userhw/hw_resource.h"
#include "userhw/hx_user_hardware_collector.h"
#include "userhw/user_hw_reader.h"

namespace {

namespace fs = std::filesystem;

constexpr int c_cpus = 8;
constexpr int c_msrs = 16;
constexpr uint64_t c_firstMsr = 0x600;

// Refuses every request. It is there because the collector's constructor takes a driver.
class NoDriver : public DriverInterface {
public:
    int doIOCTL(int, const void*, unsigned long, void*, unsigned long) override { return -1; }
    uint64_t getDriverVersion() override { return 0; }
    bool getClockSourceUUID(std::string&) override { return false; }
};

// Installed by Tree as the privilege check, so the benchmarks do not depend on the rights of the
// user who runs them.
bool privileged() { return true; }

// The fake tree: one MSR device file per CPU, private temp directory.
struct Tree {
    Tree() {
        // The process ID keeps two runs at the same time from sharing, and then deleting, one
        // tree.
        root = fs::temp_directory_path() / ("hx_userhw_bench_" + std::to_string(getpid()));
        for (int cpu = 0; cpu < c_cpus; ++cpu) {
            const fs::path dir = root / "sys" / "dev" / "cpu" / std::to_string(cpu);
            fs::create_directories(dir);
            // The file is 0x600 + 8 * 16 = 1664 bytes long, so the last register, at 1656, can
            // still be read in full. The temporary stream is closed at the end of the statement,
            // which puts the bytes in the file before anyone opens it.
            std::ofstream(dir / "msr", std::ios::binary) << std::string(c_firstMsr + 8 * c_msrs, '\x5a');
        }
        fs::create_directories(root / "tmp");
        // These must be set before any device path is built, which is why each benchmark calls
        // tree() first.
        setenv("HX_SYSROOT", (root / "sys").c_str(), 1);
        setenv("TMPDIR", (root / "tmp").c_str(), 1);
        hxuser::setPrivilegeCheck(&privileged);
    }
    ~Tree() { fs::remove_all(root); }
    fs::path root;
};

Tree& tree() {
    // Made once, on the first call, and removed when the program exits, so all benchmarks read the
    // same files.
    static Tree s_tree;
    return s_tree;
}

pwr::SystemMetadata machine() {
    pwr::SystemMetadata system;
    auto cpu = std::make_unique<pwr::CPUMetadata>(6, 0xAA, 1);
    // The CPU numbers 0 to 7 match the directories that Tree creates.
    for (int n = 0; n < c_cpus; ++n) cpu->getCPUTopology().addNode(n, n, -1, 0);
    cpu->getCPUTopology().setUniqueID_i();
    system.setPlatformMetadata(pwr::PLATFORM_CPU, std::move(cpu));
    return system;
}

std::unique_ptr<pwr::InputMsg> msrMessage() {
    auto message = std::make_unique<pwr::InputMsg>("MSRS", 7, 1, 1);
    // "ALL" gives every reader its own message, and the POLL trigger ties them to the polling pass
    // being measured.
    message->setCPU("ALL");
    message->getTrigger().triggerNames.insert("POLL");
    for (int i = 0; i < c_msrs; ++i) message->addOperation(new MSROperation(c_firstMsr + 8 * i));
    return message;
}

void setCounters(benchmark::State& state) {
    // One iteration is 8 * 16 = 128 reads, so 1000 iterations count as 128000.
    const double reads = static_cast<double>(state.iterations()) * c_cpus * c_msrs;
    state.counters["passes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["reads/s"] = benchmark::Counter(reads, benchmark::Counter::kIsRate);
    // Inverting the rate of reads per second gives the time that one read takes.
    state.counters["ns/read"] =
        benchmark::Counter(reads, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A whole poll: every reader thread signalled, reads its 16 registers, keeps its record.
void BM_PollPass(benchmark::State& state) {
    tree();
    // Declared before the collector, so it is destroyed after it.
    NoDriver driver;
    HXUserHardwareCollector collector(driver);
    auto message = msrMessage();
    std::vector<pwr::Metadata*> metadata;
    // The collector appends its file name directly to the prefix, so the trailing slash is what
    // places the file inside the directory.
    const std::string prefix = (tree().root / "tmp").string() + "/";
    // Only 1 means that collection can start; a dry run gives 0 and a failure -1.
    if (collector.configure({message.get()}, machine(), metadata, prefix, "", false, {}, {}, 0) != 1) {
        state.SkipWithError("configure failed");
        // SkipWithError does not leave the function, so the return is needed to keep the timing
        // loop from running.
        return;
    }
    collector.startCollection();
    for (auto _ : state) {
        collector.pollCollection();
    }
    collector.stopCollection();
    CollectionData data;
    collector.finalizeCollection(data);
    // After finalizing, the temp file belongs to the caller, so it has to be deleted here.
    fs::remove(data.filePath);
    setCounters(state);
}
// The reads happen on the reader threads while this one mostly waits, so its CPU time would leave
// out most of the work.
BENCHMARK(BM_PollPass)->UseRealTime();

// The readers' own work on one thread: the cost of a register read and of keeping records.
void BM_ReaderWork(benchmark::State& state) {
    tree();
    std::vector<std::unique_ptr<hxuser::Reader>> readers;
    auto message = msrMessage();
    for (int cpu = 0; cpu < c_cpus; ++cpu) {
        std::vector<std::unique_ptr<hxuser::HWResource>> resources;
        for (const pwr::Operation* operation : message->getOperations()) {
            resources.push_back(hxuser::HWResource::getSourceForOp(operation, cpu, "bench"));
        }
        hx_driver_msg header{};
        header.cpuidx = static_cast<uint16_t>(cpu);
        // Must equal the sum of the resource sizes: 16 registers of 8 bytes, 128 in all.
        header.payloadLength = 8 * c_msrs;
        readers.push_back(std::make_unique<hxuser::Reader>(static_cast<size_t>(cpu)));
        readers.back()->addMessage(std::make_unique<hxuser::Message>(header, std::move(resources), 0x2, "bench"));
        if (readers.back()->initialize() != 0) {
            state.SkipWithError("reader initialisation failed");
            return;
        }
    }
    for (auto _ : state) {
        // Runs each reader directly on this thread, so no signalling or waiting is part of the
        // time.
        for (auto& reader : readers) benchmark::DoNotOptimize(reader->execute(hxuser::READ_POLL));
    }
    setCounters(state);
}
BENCHMARK(BM_ReaderWork);

// The same reads as bare pread calls on the same files.
void BM_RawPread(benchmark::State& state) {
    tree();
    std::vector<int> descriptors;
    for (int cpu = 0; cpu < c_cpus; ++cpu) {
        const std::string path = (tree().root / "sys" / "dev" / "cpu" / std::to_string(cpu) / "msr").string();
        // Opened before the timing loop, so that only the pread calls are measured.
        descriptors.push_back(open(path.c_str(), O_RDONLY));
    }
    uint64_t value = 0;
    for (auto _ : state) {
        for (const int descriptor : descriptors) {
            for (int i = 0; i < c_msrs; ++i) {
                benchmark::DoNotOptimize(pread(descriptor, &value, sizeof(value), c_firstMsr + 8 * i));
            }
        }
    }
    for (const int descriptor : descriptors) close(descriptor);
    setCounters(state);
}
BENCHMARK(BM_RawPread);

}  // namespace
