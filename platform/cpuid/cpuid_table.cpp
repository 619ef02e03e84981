#include "cpuid/cpuid_table.h"

#include <sched.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace hxsim {

namespace {

uint32_t number(const nlohmann::json& value, const char* what) {
    if (value.is_number_unsigned() || value.is_number_integer()) {
        const auto n = value.get<int64_t>();
        if (n < 0 || n > 0xFFFFFFFFll) throw std::runtime_error(std::string(what) + " out of range");
        return static_cast<uint32_t>(n);
    }
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        size_t used = 0;
        const unsigned long long n = std::stoull(text, &used, 0);
        if (used != text.size() || n > 0xFFFFFFFFull) throw std::runtime_error(std::string(what) + " is not a number");
        return static_cast<uint32_t>(n);
    }
    throw std::runtime_error(std::string(what) + " is not a number");
}

uint32_t optionalNumber(const nlohmann::json& entry, const char* key) {
    return entry.contains(key) ? number(entry.at(key), key) : 0;
}

}  // namespace

CpuidTable::CpuidTable(int cpuCount) : m_cpuCount(cpuCount) {}

void CpuidTable::set(int cpu, uint32_t leaf, uint32_t subleaf, const pwr::CpuidRegisters& regs) {
    m_entries[std::make_tuple(cpu, leaf, subleaf)] = regs;
}

bool CpuidTable::query(int cpu, uint32_t leaf, uint32_t subleaf, pwr::CpuidRegisters& out) const {
    if (m_cpuCount <= 0) {
        return false;
    }
    if (cpu == c_currentCpu) {
        const int running = sched_getcpu();
        cpu = running < 0 ? 0 : running % m_cpuCount;
    }
    if (cpu < 0 || cpu >= m_cpuCount) {
        return false;
    }
    auto it = m_entries.find(std::make_tuple(cpu, leaf, subleaf));
    if (it == m_entries.end()) {
        it = m_entries.find(std::make_tuple(c_everyCpu, leaf, subleaf));
    }
    out = it != m_entries.end() ? it->second : pwr::CpuidRegisters{};
    return true;
}

std::shared_ptr<CpuidTable> CpuidTable::fromProfileText(const std::string& text, std::string& error) {
    try {
        const nlohmann::json profile = nlohmann::json::parse(text);
        if (!profile.is_object() || !profile.contains("cpuid")) {
            error = "no \"cpuid\" section";
            return nullptr;
        }
        const nlohmann::json& section = profile.at("cpuid");
        const uint32_t cpus = number(section.at("cpus"), "cpus");
        if (cpus == 0 || cpus > 65536) {
            error = "\"cpus\" must be between 1 and 65536";
            return nullptr;
        }
        auto table = std::make_shared<CpuidTable>(static_cast<int>(cpus));
        for (const nlohmann::json& entry : section.at("leaves")) {
            int cpu = c_everyCpu;
            if (entry.contains("cpu") && !(entry.at("cpu").is_string() && entry.at("cpu") == "*")) {
                const uint32_t n = number(entry.at("cpu"), "cpu");
                if (n >= cpus) throw std::runtime_error("cpu " + std::to_string(n) + " beyond \"cpus\"");
                cpu = static_cast<int>(n);
            }
            pwr::CpuidRegisters regs;
            regs.eax = optionalNumber(entry, "eax");
            regs.ebx = optionalNumber(entry, "ebx");
            regs.ecx = optionalNumber(entry, "ecx");
            regs.edx = optionalNumber(entry, "edx");
            table->set(cpu, number(entry.at("leaf"), "leaf"), optionalNumber(entry, "subleaf"), regs);
        }
        return table;
    } catch (const std::exception& e) {
        error = e.what();
        return nullptr;
    }
}

std::shared_ptr<CpuidTable> CpuidTable::fromProfileFile(const std::string& path, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot open " + path;
        return nullptr;
    }
    std::stringstream text;
    text << in.rdbuf();
    return fromProfileText(text.str(), error);
}

}  // namespace hxsim
