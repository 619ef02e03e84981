/*
 * Builds the topology and HGS texts from CPUID, or returns -1 with both left empty.
 * buildTopologyFromCPUID sizes one record per processor and starts a helper thread for each,
 * sending it the processor number as its command. On those threads, action decodes the leaves into
 * the record of that number; after the joins the records are printed in order. The mode flags and
 * the vector's size are fixed before the first thread starts, and each thread writes just its own
 * element, so the records need no lock.
 */
#include "cpuid_topology.h"

#include <unistd.h>

#include <memory>

#include "base/log.h"
#include "utils/cpuid_source.h"

namespace {

const char* const c_cpuidtopLogTag = "cpuidtop";

constexpr uint32_t c_allOnes = 0xFFFFFFFFu;
constexpr uint32_t c_topologyLeaf = 0x1F;
constexpr uint32_t c_hybridLeaf = 0x1A;

// All ones shifted left; shifts of 32 or more (absent levels) leave nothing.
uint32_t onesAbove(uint8_t shift) { return shift >= 32 ? 0 : c_allOnes << shift; }

// A level that was never reported keeps the shift 0xFF and gives 0.
uint32_t levelId(const CPUIDTopology::LogicalProcessor& r, int type) {
    const uint8_t shift = r.levelShifts[type];
    return shift >= 32 ? 0 : (r.x2apicId & r.levelMasks[type]) >> shift;
}

}  // namespace

std::string cpuidTopologyLine(const CPUIDTopology::LogicalProcessor& r) {
    const int top = r.topLevelType == 0xFF ? 0 : r.topLevelType;
    // With x2APIC id 0x85, cores starting at bit 1 and the package at bit 7, the package is 0x80,
    // printed as 128 because it is not shifted down, and the core is (0x85 & 0x7E) >> 1 = 2.
    const long long package = r.x2apicId & r.packageMask;
    const long long core = top >= 2 ? static_cast<long long>(levelId(r, 2)) : -1;
    const long long die = top == 5 ? static_cast<long long>(levelId(r, 5)) : 0;
    const long long module = top >= 3 ? static_cast<long long>(levelId(r, 3)) : -1;
    // On a system that is not hybrid the field keeps all ones, which prints as -1.
    const int32_t coreType = static_cast<int32_t>(r.hybridInfo);
    return std::to_string(r.processor) + " " + std::to_string(package) + " " + std::to_string(core) + " " +
           std::to_string(coreType) + " " + std::to_string(die) + " " + std::to_string(module) + " ";
}

int CPUIDTopology::fail_i(std::string& topology, std::string& hgs) {
    topology.clear();
    hgs.clear();
    return -1;
}

int CPUIDTopology::buildTopologyFromCPUID(std::string& topology, std::string& hgs) {
    const std::shared_ptr<const pwr::CpuidSource> source = pwr::cpuidSource();
    pwr::CpuidRegisters regs;
    if (!source->query(0, 0, 0, regs) || regs.eax < c_topologyLeaf) {
        return fail_i(topology, hgs);
    }
    // The instruction is asked on each processor by pinning its thread there; a
    // table answers for any processor number from any thread.
    m_pinThreads = source == pwr::instructionCpuidSource();
    long online = source->cpuCount();
    long configured = online;
    if (m_pinThreads) {
        online = sysconf(_SC_NPROCESSORS_ONLN);
        configured = sysconf(_SC_NPROCESSORS_CONF);
    }
    // Numbers 0 to online - 1 serve as processor numbers and as record indexes, which needs a full
    // set: 7 online of 8 configured fails here.
    if (online <= 0 || online != configured) {
        PW_LOG(pwr::PW_LOG_WARNING, "\nIt appears some core(s) are offline. CPUID cannot be used to create CPU topology.\n\n");
        return fail_i(topology, hgs);
    }
    m_hybrid = source->query(0, 7, 0, regs) && (regs.edx & (1u << 15)) != 0;
    m_records.assign(static_cast<size_t>(online), LogicalProcessor());

    std::vector<std::unique_ptr<pwr::HXThread>> threads;
    for (long i = 0; i < online; ++i) {
        auto thread = std::make_unique<pwr::HXThread>(this, m_pinThreads ? static_cast<int>(i) : -1);
        const bool running = thread->init() == 0 && thread->start() == 0;
        const bool signalled = running && thread->signal(static_cast<int>(i), false, false) >= 0;
        if (!signalled) {
            PW_LOG_TAG(c_cpuidtopLogTag, pwr::PW_LOG_ERROR, "ERROR: couldn't spawn a 'cpuid' helper thread!\n");
            // A started thread that got no command is killed before its join; the earlier ones
            // have theirs and are just joined.
            if (running) {
                thread->kill();
                thread->join();
            }
            for (auto& t : threads) {
                t->join();
            }
            return fail_i(topology, hgs);
        }
        threads.push_back(std::move(thread));
    }
    bool joined = true;
    // Joining goes on after a failure, since the threads work on this object; only the first
    // failure is logged.
    for (auto& t : threads) {
        if (t->join() != 0 && joined) {
            PW_LOG_TAG(c_cpuidtopLogTag, pwr::PW_LOG_ERROR, "ERROR: join error on the 'cpuid' helper thread\n");
            joined = false;
        }
    }
    threads.clear();
    if (!joined) {
        return fail_i(topology, hgs);
    }

    topology.clear();
    hgs.clear();
    bool hfiComplete = true;
    for (const LogicalProcessor& r : m_records) {
        topology += cpuidTopologyLine(r);
        hgs += std::to_string(r.processor) + " " + std::to_string(r.hfiIndex) + " ";
        hfiComplete = hfiComplete && r.hfiIndex >= 0;
    }
    // One processor without an HFI index empties the whole HGS text, yet the topology is kept and
    // the result is 0.
    if (!hfiComplete) {
        hgs.clear();
    }
    return 0;
}

int CPUIDTopology::action(int command, unsigned long, const void*, int& result) {
    const std::shared_ptr<const pwr::CpuidSource> source = pwr::cpuidSource();
    // A pinned thread asks the processor it runs on; an unpinned one names the processor.
    const int cpu = m_pinThreads ? pwr::CpuidSource::c_currentCpu : command;
    LogicalProcessor r;
    r.processor = command;
    pwr::CpuidRegisters regs;
    const uint32_t highest = source->query(cpu, 0, 0, regs) ? regs.eax : 0;
    if (highest >= c_topologyLeaf && source->query(cpu, c_topologyLeaf, 0, regs)) {
        r.x2apicId = regs.edx;
    }
    if (m_hybrid) {
        r.hybridInfo = highest >= c_hybridLeaf && source->query(cpu, c_hybridLeaf, 0, regs) ? regs.eax : 0;
    }
    if (highest > 5 && source->query(cpu, 6, 0, regs) && (regs.eax & (1u << 19)) != 0) {
        r.hfiIndex = static_cast<int32_t>(regs.edx >> 16);
    }
    if (highest >= c_topologyLeaf) {
        uint8_t previousShift = 0;
        for (uint32_t subleaf = 0; source->query(cpu, c_topologyLeaf, subleaf, regs); ++subleaf) {
            const uint32_t type = (regs.ecx >> 8) & 0xFF;
            if (type < 1 || type > 5) {
                break;
            }
            // The level's own id starts where the level below it ends.
            if (r.levelShifts[type] == 0xFF) {
                r.levelShifts[type] = type == 1 ? 0 : previousShift;
            }
            r.levelCounts[type] = static_cast<uint16_t>(regs.ebx & 0xFFFF);
            r.levelShifts[type + 1] = static_cast<uint8_t>(regs.eax & 0x1F);
            // For a level from bit 1 up to bit 7, 0xFFFFFF80 ^ 0xFFFFFFFE leaves 0x7E, the bits of
            // that level alone.
            r.levelMasks[type] = onesAbove(r.levelShifts[type + 1]) ^ onesAbove(r.levelShifts[type]);
            // Each level overwrites this, so the last one leaves the bits above all levels.
            r.packageMask = onesAbove(r.levelShifts[type + 1]);
            r.topLevelType = static_cast<uint8_t>(type);
            previousShift = r.levelShifts[type + 1];
        }
    }
    if (command >= 0 && static_cast<size_t>(command) < m_records.size()) {
        m_records[static_cast<size_t>(command)] = r;
    }
    result = 0;
    return 1;
}
