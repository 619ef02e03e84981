// Helpers of the topology tests: CPUID tables installed for one test, and
// topology texts split into sorted lines of six numbers.
#pragma once

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cpuid/cpuid_table.h"
#include "utils/cpuid_source.h"

class ScopedCpuidTable {
public:
    explicit ScopedCpuidTable(std::shared_ptr<hxsim::CpuidTable> table) { pwr::installCpuidSource(std::move(table)); }
    ~ScopedCpuidTable() { pwr::installCpuidSource(nullptr); }
    ScopedCpuidTable(const ScopedCpuidTable&) = delete;
    ScopedCpuidTable& operator=(const ScopedCpuidTable&) = delete;
};

inline std::vector<std::string> topologyLines(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    std::string field;
    std::string line;
    int n = 0;
    while (in >> field) {
        line += field + " ";
        if (++n % 6 == 0) {
            lines.push_back(line);
            line.clear();
        }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}
