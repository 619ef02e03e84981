/*
 * Answers CPUID queries and time-stamp counter reads from a table built out of a profile's JSON
 * text. A profile file is read whole and its text parsed; parsing fills the table entry by entry
 * and then settles the counter's rate, after which queries only read. Faults found while parsing
 * travel as exceptions and come out as a null pointer with the error text. The table takes no
 * lock, so filling it must be over before other threads query it.
 */
#include "cpuid/cpuid_table.h"

#include <sched.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <time.h>

#include "profiles/profile_values.h"

#include "utils/input_file.h"
#include "utils/stand_in_file.h"

namespace hxsim {

namespace {

namespace pv = profile;

// The full field path, such as cpuid.leaves[2].eax, is passed along so that an error can name the
// exact value.
uint32_t reg(const nlohmann::json& entry, const char* key, const std::string& field) {
    return static_cast<uint32_t>(pv::optionalNumber(entry, key, field + "." + key, 0, 0xFFFFFFFFu));
}

// The raw monotonic clock is not slewed by time synchronisation, so the simulated counter keeps an
// even rate.
uint64_t steadyNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

CpuidTable::CpuidTable(int cpuCount) : m_cpuCount(cpuCount) {}

// A second entry for the same CPU, leaf and sub-leaf replaces the first, so the later one in a
// profile wins.
void CpuidTable::set(int cpu, uint32_t leaf, uint32_t subleaf, const pwr::CpuidRegisters& regs) {
    m_entries[std::make_tuple(cpu, leaf, subleaf)] = regs;
}

bool CpuidTable::query(int cpu, uint32_t leaf, uint32_t subleaf, pwr::CpuidRegisters& out) const {
    if (m_cpuCount <= 0) {
        return false;
    }
    // Resolved before the range check. With 4 CPUs in the table, a thread on host CPU 10 gets the
    // answers of CPU 2; if the host CPU is unknown, CPU 0 answers.
    if (cpu == c_currentCpu) {
        const int running = sched_getcpu();
        cpu = running < 0 ? 0 : running % m_cpuCount;
    }
    if (cpu < 0 || cpu >= m_cpuCount) {
        return false;
    }
    // A CPU's own entry hides the every-CPU one completely; registers of the two are not merged.
    auto it = m_entries.find(std::make_tuple(cpu, leaf, subleaf));
    if (it == m_entries.end()) {
        it = m_entries.find(std::make_tuple(c_everyCpu, leaf, subleaf));
    }
    // An unlisted leaf still counts as answered; false is kept for a CPU outside the table.
    out = it != m_entries.end() ? it->second : pwr::CpuidRegisters{};
    return true;
}

std::shared_ptr<CpuidTable> CpuidTable::fromProfileText(const std::string& text, std::string& error) {
    try {
        const nlohmann::json profile = pv::parse(text);
        const nlohmann::json& section = pv::member(profile, "cpuid", "cpuid");
        const auto cpus = static_cast<int>(pv::number(pv::member(section, "cpus", "cpuid.cpus"), "cpuid.cpus", 1,
                                                      pv::c_maxCpus));
        auto table = std::make_shared<CpuidTable>(cpus);
        const nlohmann::json leaves = pv::section(section, "leaves", "cpuid.leaves", true);
        for (size_t i = 0; i < leaves.size(); ++i) {
            const nlohmann::json& entry = leaves[i];
            const std::string field = "cpuid.leaves[" + std::to_string(i) + "]";
            if (!entry.is_object()) throw ProfileError(field, "an object");
            int cpu = c_everyCpu;
            if (entry.contains("cpu") && !(entry.at("cpu").is_string() && entry.at("cpu") == "*")) {
                const std::string cpuField = field + ".cpu";
                try {
                    cpu = static_cast<int>(pv::number(entry.at("cpu"), cpuField, 0, static_cast<uint64_t>(cpus) - 1));
                } catch (const ProfileError&) {
                    // Reworded because the bound depends on the profile: with 4 CPUs, "cpu": 4 is
                    // reported as needing "*" or 0 to 3.
                    throw ProfileError(cpuField, "\"*\" or a CPU number from 0 to " + std::to_string(cpus - 1) +
                                                     " (below \"cpus\")");
                }
            }
            pwr::CpuidRegisters regs;
            regs.eax = reg(entry, "eax", field);
            regs.ebx = reg(entry, "ebx", field);
            regs.ecx = reg(entry, "ecx", field);
            regs.edx = reg(entry, "edx", field);
            const auto leaf = static_cast<uint32_t>(
                pv::number(pv::member(entry, "leaf", field + ".leaf"), field + ".leaf", 0, 0xFFFFFFFFu));
            table->set(cpu, leaf, reg(entry, "subleaf", field), regs);
        }
        table->m_tscHz = pv::optionalNumber(section, "tsc_hz", "cpuid.tsc_hz", 0);
        if (table->m_tscHz == 0) {
            // Without a stated rate the counter runs at the base frequency the processor reports.
            pwr::CpuidRegisters frequency;
            // This needs the leaves loaded above. EAX of leaf 0x16 is in MHz, so 2400 becomes
            // 2400000000 Hz; if the leaf is absent the rate stays 0 and counter reads return
            // false.
            table->query(0, 0x16, 0, frequency);
            table->m_tscHz = uint64_t{frequency.eax} * 1000000u;
        }
        return table;
    } catch (const std::exception& e) {
        error = e.what();
        return nullptr;
    }
}

bool CpuidTable::readTimeStampCounter(uint64_t& ticks) const {
    if (m_tscHz == 0) {
        return false;
    }
    // The product needs 128 bits: at 2.4 GHz, nanoseconds times hertz would pass 64 bits after
    // about 7.7 seconds of clock time.
    ticks = static_cast<uint64_t>(static_cast<unsigned __int128>(steadyNs()) * m_tscHz / 1000000000u);
    return true;
}

std::shared_ptr<CpuidTable> CpuidTable::fromProfileFile(const std::string& path, std::string& error) {
    std::string text;
    std::string why;
    if (!pwr::readInputFile(path, text, &why, pwr::c_standInFileLimit)) {
        error = "cannot open " + why;
        return nullptr;
    }
    return fromProfileText(text, error);
}

}  // namespace hxsim
