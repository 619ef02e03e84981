// Builders of the simulated driver's records and temporary files. Files are
// created exclusively with O_NOFOLLOW: the run's temporary directory is
// private, and a planted link must never be written through.
#include "sim_records.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "sim_profile.h"
#include "utils/output_file.h"

namespace kapsim {
namespace {

// Builds the simulated driver's binary records and writes the files of a run. A record starts as a
// zero-filled byte vector and gets its values at fixed offsets, so a field that is not set reads
// as zero. The build functions return a heap copy that the caller has to free, while the write
// functions derive file names from a seed and skip a file that cannot be created. Samples and
// sideband switches are made from the same list of moments, which is what lets a sample be matched
// to its task later.
constexpr uint32_t kHeader = 64, kNodeEntry = 40, kPerCpuEntry = 104, kCpuidEntry = 40, kCpuidLeaves = 2;

// Copies bytes because an offset need not be aligned for T. There is no bounds check: the caller
// must make sure that at + sizeof(T) lies within the vector.
template <typename T>
void put(std::vector<uint8_t>& b, size_t at, T value) {
    std::memcpy(&b[at], &value, sizeof value);
}

// A text field of a zero-filled record: at most `room` characters, so the
// field keeps its terminating zero.
void putText(std::vector<uint8_t>& b, size_t at, const char* text, size_t room) {
    std::memcpy(&b[at], text, ::strnlen(text, room));
}

// Describes the table that follows: entry i starts at at + 64 + i * stride, with i below count.
void header(std::vector<uint8_t>& b, size_t at, uint32_t count, uint32_t stride, uint16_t type, uint16_t sub) {
    put<uint32_t>(b, at, kHeader);
    put<uint32_t>(b, at + 52, count);
    put<uint32_t>(b, at + 56, stride);
    put<uint16_t>(b, at + 60, type);
    put<uint16_t>(b, at + 62, sub);
}

// The vector dies with its builder, so the bytes move to malloc memory that the caller releases
// with free. The result is null when memory runs out.
void* copyOut(const std::vector<uint8_t>& b) {
    void* out = std::malloc(b.size());
    if (out != nullptr) std::memcpy(out, b.data(), b.size());
    return out;
}

bool writeAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Exclusive creation fails on a name that already exists, so files of an earlier run with the same
// seed are not overwritten. Callers take a negative result as no file.
int create(const std::string& path) {
    return pwr::openOutputFile(path, pwr::OutputCreation::Exclusive, {false, 0600});
}

}  // namespace

// Lays out a node table, a CPU table and one CPUID block per CPU in a single buffer. With 4 CPUs
// the node header is at 40, its entry at 104, the CPU header at 144, the CPU entries at 208 and
// the CPUID blocks from 624, each 144 bytes long, for 1200 bytes in total.
void* buildSysConfig(uint32_t* size) {
    const Profile& p = profile();
    const size_t nodeHdr = 40, nodeEntry = nodeHdr + kHeader, cpuHdr = nodeEntry + kNodeEntry;
    const size_t cpuEntries = cpuHdr + kHeader;
    const size_t cpuidBase = cpuEntries + static_cast<size_t>(kPerCpuEntry) * p.cpus;
    const size_t cpuidBlock = kHeader + kCpuidEntry * kCpuidLeaves;
    std::vector<uint8_t> b(cpuidBase + cpuidBlock * p.cpus, 0);
    put<uint32_t>(b, 0, static_cast<uint32_t>(b.size()));
    put<uint64_t>(b, 8, nodeHdr);
    header(b, nodeHdr, 1, kNodeEntry, 4, 0);
    put<uint32_t>(b, nodeEntry + 8, p.cpus);
    // Links between the tables are offsets from the start of the buffer, not pointers, so they
    // stay valid after the copy.
    put<uint64_t>(b, nodeEntry + 32, cpuHdr);
    header(b, cpuHdr, p.cpus, kPerCpuEntry, 1, 0);
    const uint32_t perPackage = p.cpus / p.packages;
    for (uint32_t c = 0; c < p.cpus; ++c) {
        const size_t e = cpuEntries + static_cast<size_t>(kPerCpuEntry) * c;
        const size_t h = cpuidBase + cpuidBlock * c;
        put<uint32_t>(b, e, c);
        // Stored in MHz: 2000000000 Hz becomes 2000.
        put<uint32_t>(b, e + 4, static_cast<uint32_t>(p.tsc_hz / 1000000u));
        put<uint64_t>(b, e + 24, h);
        put<uint32_t>(b, e + 40, c);
        put<uint32_t>(b, e + kPerCpuOnline, 1);
        put<uint32_t>(b, e + kPerCpuPackage, perPackage == 0 ? 0 : c / perPackage);
        header(b, h, kCpuidLeaves, kCpuidEntry, 3, 1);
        // Entry 0 stays all zero and so stands for leaf 0. This is the second entry, and the
        // signature goes 16 bytes into it.
        put<uint32_t>(b, h + kHeader + kCpuidEntry, 1);  // leaf 1
        put<uint32_t>(b, h + kHeader + kCpuidEntry + 16, static_cast<uint32_t>(p.signature));
    }
    if (size != nullptr) *size = static_cast<uint32_t>(b.size());
    return copyOut(b);
}

void* buildFrequencies() {
    const Profile& p = profile();
    auto* f = static_cast<uint64_t*>(std::calloc(p.cpus, sizeof(uint64_t)));
    // The null test in the loop condition makes a failed allocation return null without a write.
    for (uint32_t c = 0; f != nullptr && c < p.cpus; ++c) f[c] = p.tsc_hz;
    return f;
}

void* buildSoftwareInfo() {
    std::vector<uint8_t> b(576, 0);
    // Zeroed first, so the texts are empty if uname fails.
    utsname u{};
    ::uname(&u);
    putText(b, 64, u.nodename, 63);
    putText(b, 128, "127.0.0.1", 63);
    putText(b, 192, u.sysname, 127);
    putText(b, 320, u.release, 127);
    putText(b, 384, profile().cluster_mode.c_str(), 63);
    putText(b, 448, profile().memory_mode.c_str(), 63);
    return copyOut(b);
}

namespace {

// A module record of the module files: its size at 0, kind 3 at 2, mapped
// length at 16, load address at 24, process at 32, path length at 52, file
// name offset at 54, the path from 80.
std::vector<uint8_t> moduleRecord(const std::string& path, uint32_t pid) {
    // The extra byte keeps a zero after the path. For /usr/bin/simapp the record has 80 + 15 + 1 =
    // 96 bytes and its file name offset is 9, counted from the start of the path.
    std::vector<uint8_t> mod(80 + path.size() + 1, 0);
    put<uint16_t>(mod, 0, static_cast<uint16_t>(mod.size()));
    put<uint16_t>(mod, 2, 3);
    put<uint64_t>(mod, 16, 0x10000);
    put<uint64_t>(mod, 24, 0x400000);
    put<uint32_t>(mod, 32, pid);
    put<uint16_t>(mod, 52, static_cast<uint16_t>(path.size()));
    const size_t slash = path.rfind('/');
    put<uint16_t>(mod, 54, static_cast<uint16_t>(slash == std::string::npos ? 0 : slash + 1));
    std::memcpy(&mod[80], path.c_str(), path.size());
    return mod;
}

// An empty list still creates the file, with no records in it.
void writeModules(const std::string& name, const std::vector<std::vector<uint8_t>>& records) {
    const int fd = create(name);
    if (fd < 0) return;
    for (const auto& r : records) {
        if (!writeAll(fd, r.data(), r.size())) break;
    }
    ::close(fd);
}

// The branch records' fields in the order the architectural layout gives
// them after the top index: the from-registers from the last down, their
// control register, the to-registers likewise, then the information ones.
std::vector<BranchRegister> branchFields(const std::vector<BranchRegister>& registers) {
    std::vector<BranchRegister> fields;
    // Each pair is a register kind and the kind of its control register.
    const uint16_t order[3][2] = {{1, 4}, {2, 5}, {3, 6}};
    for (const auto& pair : order) {
        const BranchRegister* control = nullptr;
        // The test runs before the decrement, so the unsigned index visits 0 and stops without
        // wrapping. Registers listed as kinds 1, 1, 4 come out as the second 1, the first 1, then
        // the 4; if a control kind occurs more than once, the last one is used.
        for (size_t i = registers.size(); i-- > 0;) {
            if (registers[i].kind == pair[0]) {
                fields.push_back(registers[i]);
            } else if (registers[i].kind == pair[1] && control == nullptr) {
                control = &registers[i];
            }
        }
        if (control != nullptr) fields.push_back(*control);
    }
    return fields;
}

// Branch k (0 the latest) before the instruction pointer: a call from
// further up the module, taken k + 1 cycles ago; the latest was mispredicted.
uint64_t branchValue(const BranchRegister& r, uint64_t ip) {
    if (r.index >= kBranchesTaken) return 0;
    // For ip 0x401000 and index 0 the branch goes from 0x400F00 to 0x400F20.
    const uint64_t from = ip - 0x100u * (r.index + 1u);
    switch (r.kind) {
    case 1: return from;
    case 2: return from + 0x20u;
    // The latest branch gives 0x8400000000000001: bit 63 for the misprediction, 4 at bit 56 for
    // the call, and one cycle in the low bits.
    case 3: return (uint64_t{4} << 56) | (r.index == 0 ? uint64_t{1} << 63 : 0) | (r.index + 1u);
    default: return 0;
    }
}

void putBranches(std::vector<uint8_t>& record, const SampleDescriptor& d, const std::vector<BranchRegister>& fields,
                 uint64_t ip) {
    // A start of 0 means the record has no such group. The first slot takes the top index, field k
    // follows at start + 8 * (k + 1), and fields that would pass the end of the record are left
    // out.
    if (d.branchStart != 0 && !fields.empty() && d.branchStart + 8u <= record.size()) {
        put<uint64_t>(record, d.branchStart, kBranchesTaken - 1);
        for (size_t k = 0; k < fields.size(); ++k) {
            const size_t at = d.branchStart + 8u * (k + 1);
            if (at + 8 > record.size()) break;
            put<uint64_t>(record, at, branchValue(fields[k], ip));
        }
    }
    for (uint32_t j = 0; d.callstackStart != 0 && j < d.callstackDepth && j < kBranchesTaken; ++j) {
        const size_t at = d.callstackStart + 8u * j;
        if (at + 8 > record.size()) break;
        // The callers lie above the sample: for ip 0x401000 they are 0x401200, 0x401400 and so on.
        put<uint64_t>(record, at, ip + 0x200u * (j + 1u));
    }
}

}  // namespace

// An empty mask selects every CPU, but a CPU beyond the end of a non-empty mask is off.
bool samplesOn(const std::vector<uint8_t>& cpuMask, uint32_t cpu) {
    return cpuMask.empty() || (cpu < cpuMask.size() && cpuMask[cpu] != 0);
}

// Writes the whole list of moments for each selected CPU, then the two module files. The result
// has one count per CPU, which stays 0 for a CPU that is masked off or whose file could not be
// created.
std::vector<uint64_t> writeSampleFiles(const std::string& seed, const std::vector<SampleDescriptor>& descriptors,
                                       const std::vector<BranchRegister>& branches,
                                       const std::vector<SampleTime>& moments, const std::vector<uint8_t>& cpuMask,
                                       const std::vector<SeenProcess>& processes, const std::string& user_modules) {
    const Profile& p = profile();
    std::vector<uint64_t> written(p.cpus, 0);
    std::vector<const SampleDescriptor*> usable;
    for (const SampleDescriptor& d : descriptors) {
        // The last fixed field, the time stamp at 40, ends at byte 48, so a smaller record could
        // not hold it. The pointers refer to the caller's vector and must not outlive it.
        if (d.size >= 48 && !d.uncore) usable.push_back(&d);
    }
    const std::vector<BranchRegister> fields = branchFields(branches);
    for (uint32_t c = 0; c < p.cpus; ++c) {
        if (!samplesOn(cpuMask, c)) continue;
        const int fd = create(seed + std::to_string(c) + ".txt");
        if (fd < 0) continue;
        std::vector<uint8_t> record;
        // Without a usable descriptor the loop is not entered, which avoids a modulo by zero and
        // leaves an empty file. Otherwise the descriptors take turns.
        for (uint64_t i = 0; i < moments.size() && !usable.empty(); ++i) {
            const SampleDescriptor& d = *usable[i % usable.size()];
            // Cycles through 64 addresses from 0x401000 to 0x4013F0, within the 0x10000 bytes that
            // moduleRecord maps at 0x400000.
            const uint64_t ip = 0x401000u + 16u * (i % 64);  // inside the module
            record.assign(d.size, 0);
            put<uint32_t>(record, 0, d.index);
            put<uint32_t>(record, 4, c);
            put<uint64_t>(record, 8, ip);
            // Both task fields start out as the process id. GKW_Patch_Sideband_Sample later
            // overwrites offset 28 with the thread and 32 with the process.
            put<uint32_t>(record, 28, moments[i].pid);
            put<uint32_t>(record, 32, moments[i].pid);
            put<uint32_t>(record, 36, (d.event & 0xFFu) << 20);
            // Shifted by the CPU number exactly as in writeSidebandFiles. A switch made from the
            // same moment therefore has an equal time, and the lookup counts it as already in
            // force.
            put<uint64_t>(record, 40, moments[i].tsc + c);
            putBranches(record, d, fields, ip);
            if (!writeAll(fd, record.data(), record.size())) break;
            ++written[c];
        }
        ::close(fd);
    }
    writeModules(seed + ".mod", {moduleRecord(p.module_path, static_cast<uint32_t>(::getpid()))});
    std::vector<std::vector<uint8_t>> programs;
    for (const SeenProcess& seen : processes) programs.push_back(moduleRecord(seen.path, seen.pid));
    writeModules(seed + user_modules, programs);
    return written;
}

void writeUncoreFiles(const std::string& seed, const std::vector<SampleDescriptor>& descriptors,
                      const std::vector<uint64_t>& reads) {
    const Profile& p = profile();
    std::vector<const SampleDescriptor*> uncore;
    for (const SampleDescriptor& d : descriptors) {
        // The counts begin at 40, so a record of exactly 40 bytes is valid and carries none.
        if (d.uncore && d.size >= 40) uncore.push_back(&d);
    }
    if (uncore.empty()) return;
    for (uint32_t package = 0; package < p.packages; ++package) {
        // Package files are numbered after the CPUs: with 4 CPUs, package 0 gets number 4.
        const int fd = create(seed + std::to_string(p.cpus + package) + ".unc");
        if (fd < 0) continue;
        std::vector<uint8_t> record;
        bool written = true;
        for (uint64_t i = 0; i < reads.size() && written; ++i) {
            for (const SampleDescriptor* d : uncore) {
                record.assign(d->size, 0);
                put<uint32_t>(record, 0, d->index);
                put<uint32_t>(record, 4, package);
                put<uint64_t>(record, 24, reads[i]);
                // The values rise with each read, 1000 at the first and 2000 at the second, like a
                // counter that is never reset.
                for (size_t at = 40; at + 8 <= record.size(); at += 8) put<uint64_t>(record, at, 1000 * (i + 1));
                // The assignment is intended: break leaves only the inner loop, and the flag then
                // ends the outer one.
                if (!(written = writeAll(fd, record.data(), record.size()))) break;
            }
        }
        ::close(fd);
    }
}

void writeSidebandFiles(const std::string& seed, const std::vector<SampleTime>& moments) {
    for (uint32_t c = 0; c < profile().cpus; ++c) {
        const int fd = create(seed + std::to_string(c) + "_sideband.txt");
        if (fd < 0) continue;
        std::vector<uint8_t> record(40, 0);
        // One switch stands for kSamplesPerSwitch moments, beginning with the first, so no sample
        // precedes the first switch on its CPU if the moments are in time order.
        for (uint64_t i = 0; i < moments.size(); i += kSamplesPerSwitch) {
            const uint32_t pid = moments[i].pid;
            put<uint64_t>(record, 8, moments[i].tsc + c);
            put<uint32_t>(record, 16, pid);
            // The thread alternates between pid and pid + 1 from one switch to the next, so
            // patched samples can differ in thread within one process.
            put<uint32_t>(record, 20, pid + static_cast<uint32_t>((i / kSamplesPerSwitch) % 2));
            if (!writeAll(fd, record.data(), record.size())) break;
        }
        ::close(fd);
    }
}

// The two files of a CPU are independent, so one is still written when the other cannot be
// created. Each trace holds just the sync packet, and the info record pairs the CPU number with
// the starting time stamp.
void writeProcessorTraceFiles(const std::string& seed, uint64_t start_tsc) {
    static const uint8_t kSyncPacket[16] = {0x02, 0x82, 0x02, 0x82, 0x02, 0x82, 0x02, 0x82,
                                            0x02, 0x82, 0x02, 0x82, 0x02, 0x82, 0x02, 0x82};
    for (uint32_t c = 0; c < profile().cpus; ++c) {
        const int trace = create(seed + std::to_string(c) + ".ipt");
        if (trace >= 0) {
            writeAll(trace, kSyncPacket, sizeof kSyncPacket);
            ::close(trace);
        }
        const int info = create(seed + std::to_string(c) + ".pif");
        if (info >= 0) {
            std::vector<uint8_t> record(16, 0);
            put<uint32_t>(record, 0, c);
            put<uint64_t>(record, 8, start_tsc);
            writeAll(info, record.data(), record.size());
            ::close(info);
        }
    }
}

}  // namespace kapsim
