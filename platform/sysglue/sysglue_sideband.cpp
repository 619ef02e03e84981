// OS-interface library stand-in: the context-switch sideband of a run. The
// per-CPU sideband files are read whole when the context opens; a sample is
// patched with the task of the last switch on its CPU at or before its time.
#include "sysglue.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "process_owned.h"

namespace {

struct Switch {
    uint64_t time;
    uint32_t processId;
    uint32_t threadId;
};

struct Context {
    std::mutex mutex;
    std::vector<std::vector<Switch>> perCpu;
};

Context& context() {
    static process_end::LibraryStatic<Context> s_context;
    return *s_context;
}

std::string sidebandName(const char* seed, unsigned int cpu) {
    return std::string(seed) + std::to_string(cpu) + "_sideband.txt";
}

bool readSwitches(const std::string& name, std::vector<Switch>& out) {
    std::FILE* f = std::fopen(name.c_str(), "rbe");
    if (f == nullptr) {
        return false;
    }
    unsigned char record[GKW_SIDEBAND_RECORD_SIZE];
    while (std::fread(record, 1, sizeof record, f) == sizeof record) {
        Switch s{};
        std::memcpy(&s.time, record + 8, 8);
        std::memcpy(&s.processId, record + 16, 4);
        std::memcpy(&s.threadId, record + 20, 4);
        out.push_back(s);
    }
    std::fclose(f);
    std::stable_sort(out.begin(), out.end(), [](const Switch& a, const Switch& b) { return a.time < b.time; });
    return true;
}

}  // namespace

extern "C" {

unsigned int GKW_Open_Sideband_Context(unsigned int num_cpus, const unsigned char* cpu_mask, const char* seed,
                                       unsigned int /*context_switch_support*/, const unsigned int* /*record_sizes*/,
                                       const unsigned short* /*record_ids*/) {
    if (seed == nullptr) {
        return 0;
    }
    Context& c = context();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.perCpu.assign(num_cpus, {});
    for (unsigned int cpu = 0; cpu < num_cpus; ++cpu) {
        if (cpu_mask != nullptr && cpu_mask[cpu] == 0) {
            continue;
        }
        if (!readSwitches(sidebandName(seed, cpu), c.perCpu[cpu])) {
            c.perCpu.clear();
            return 0;
        }
    }
    return 1;
}

void GKW_Patch_Sideband_Sample(unsigned int cpu, void* record, unsigned int /*context_switch_support*/) {
    if (record == nullptr) {
        return;
    }
    Context& c = context();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (cpu >= c.perCpu.size() || c.perCpu[cpu].empty()) {
        return;
    }
    auto* bytes = static_cast<unsigned char*>(record);
    uint64_t time = 0;
    std::memcpy(&time, bytes + 40, 8);
    const std::vector<Switch>& switches = c.perCpu[cpu];
    auto after = std::upper_bound(switches.begin(), switches.end(), time,
                                  [](uint64_t t, const Switch& s) { return t < s.time; });
    if (after == switches.begin()) {
        return;
    }
    const Switch& s = *(after - 1);
    std::memcpy(bytes + 28, &s.threadId, 4);
    std::memcpy(bytes + 32, &s.processId, 4);
}

void GKW_Close_Sideband_Context(unsigned int /*num_cpus*/, const unsigned char* /*cpu_mask*/) {
    Context& c = context();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.perCpu.clear();
}

// The names are built on the stack: a clean-up that runs when memory has run
// out still removes every file, and nothing throws through this C interface.
void GKW_Remove_Sideband_Mapfile(unsigned int num_cpus, const char* seed) {
    if (seed == nullptr) {
        return;
    }
    char name[PATH_MAX];
    for (unsigned int cpu = 0; cpu < num_cpus; ++cpu) {
        std::snprintf(name, sizeof name, "%s%u_sideband.txt", seed, cpu);
        std::remove(name);
    }
    std::snprintf(name, sizeof name, "%ssideband.map", seed);
    std::remove(name);
}

}  // extern "C"
