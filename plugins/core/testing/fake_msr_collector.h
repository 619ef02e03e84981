// A collector of the test suite that performs immediate MSR reads and writes on
// a register file per logical CPU (a CPU number, or "ANY" for CPU 0). It records
// every read and write, honours VALUE-MASK on writes (only the mask bits
// change) and can be told to fail a read or a write of one register on one CPU.
// While it exists it is the "MSR" collector of a g_parser of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "hx_configfile_parser/parser.h"
#include "plugins/testing/idle_collector.h"

namespace hxtest {

class FakeMsrCollector : public IdleCollector {
public:
    struct Access {
        bool write;
        int cpu;
        uint64_t address;
        uint64_t value;
        uint64_t mask;  // all ones without VALUE-MASK
        bool operator==(const Access& o) const {
            return std::tie(write, cpu, address, value, mask) == std::tie(o.write, o.cpu, o.address, o.value, o.mask);
        }
    };

    FakeMsrCollector();
    ~FakeMsrCollector() override;

    int doImmediateRead(pwr::Operation* operation, const std::string& cpu) override;
    int doImmediateRead(const pwr::InputMsg* message, Results& results) override;
    int doImmediateWrite(pwr::Operation* operation, const std::string& cpu) override;

    void set(int cpu, uint64_t address, uint64_t value) { m_registers[{cpu, address}] = value; }
    uint64_t get(int cpu, uint64_t address) const;
    void failRead(int cpu, uint64_t address) { m_failing.insert({cpu, address, false}); }
    void failWrite(int cpu, uint64_t address) { m_failing.insert({cpu, address, true}); }
    const std::vector<Access>& accesses() const { return m_accesses; }
    // Only the writes, in order.
    std::vector<Access> writes() const;

private:
    std::map<std::pair<int, uint64_t>, uint64_t> m_registers;
    std::set<std::tuple<int, uint64_t, bool>> m_failing;
    std::vector<Access> m_accesses;
    std::unique_ptr<pwr::Parser> m_parser;
    pwr::Parser* m_previousParser;
};

}  // namespace hxtest
