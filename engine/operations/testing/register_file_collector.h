// A collector of the test suite that performs operations on register files in
// memory: physical memory for "MMIO", configuration spaces for "PCI", sample
// words for "AGGR-TELEM" and canned answers for "IOCTL". It records every write
// and can be told to fail at an address. While it exists it is the collector
// of those operation types in a g_parser of its own, which also answers
// counter locations given to it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "hx_configfile_parser/parser.h"
#include "plugins/testing/idle_collector.h"

class HWOperation;

namespace hxtest {

struct RecordedWrite {
    std::string type;
    uint64_t address;  // MMIO: physical address; PCI: pciAddress(bus, device, function, offset)
    uint32_t size;
    uint64_t value;
    uint64_t mask;     // all ones when the operation has no VALUE-MASK
    bool operator==(const RecordedWrite& o) const {
        return std::tie(type, address, size, value, mask) == std::tie(o.type, o.address, o.size, o.value, o.mask);
    }
};

class RegisterFileCollector : public IdleCollector {
public:
    static uint64_t pciAddress(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
        return uint64_t{bus} << 20 | uint64_t{device} << 15 | uint64_t{function} << 12 | offset;
    }

    RegisterFileCollector();
    ~RegisterFileCollector() override;

    int doImmediateRead(pwr::Operation* operation, const std::string& cpu) override;
    int doImmediateRead(const pwr::InputMsg* message, Results& results) override;
    int doImmediateWrite(pwr::Operation* operation, const std::string& cpu) override;
    int doImmediateWrite(const pwr::InputMsg* message) override;

    // Little-endian register contents.
    void setMmio(uint64_t address, uint64_t value, uint32_t size = 4);
    uint64_t mmio(uint64_t address, uint32_t size = 4) const;
    void setPci(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, uint64_t value, uint32_t size = 4);
    uint64_t pci(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, uint32_t size = 4) const;
    void setSample(uint32_t guid, uint16_t endpointId, uint64_t sampleId, uint64_t value);
    // What the parser answers for a counter of any platform.
    void setCounterLocations(const std::string& counterName, std::vector<pwr::AggrTelemCounterInfo> locations);
    void setIoctlAnswer(uint64_t number, uint64_t value) { m_ioctl[number] = value; }
    // Accesses at this address (MMIO address or pciAddress) fail.
    void failAt(uint64_t address) { m_failing.insert(address); }
    // Writes at this address fail; reads succeed.
    void failWritesAt(uint64_t address) { m_failingWrites.insert(address); }
    // Reads hand back this many bytes fewer than the operation's size.
    void shortenReads(uint32_t bytes) { m_shortBy = bytes; }

    const std::vector<RecordedWrite>& writes() const { return m_writes; }
    int reads() const { return m_reads; }

private:
    bool locate_i(const HWOperation& op, std::map<uint64_t, uint8_t>*& file, uint64_t& address);

    std::map<uint64_t, uint8_t> m_memory;
    std::map<uint64_t, uint8_t> m_config;
    std::map<std::tuple<uint32_t, uint16_t, uint64_t>, uint64_t> m_samples;
    std::map<uint64_t, uint64_t> m_ioctl;
    std::set<uint64_t> m_failing;
    std::set<uint64_t> m_failingWrites;
    std::vector<RecordedWrite> m_writes;
    uint32_t m_shortBy = 0;
    int m_reads = 0;
    class Parser;
    std::unique_ptr<Parser> m_parser;
    pwr::Parser* m_previousParser;
};

}  // namespace hxtest
