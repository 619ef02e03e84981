/*
 * Simulates hardware for tests by keeping memory and PCI configuration space as sparse byte maps,
 * with separate tables for ioctl values and telemetry samples. While an instance lives, its own
 * parser replaces the global one and routes four operation types to it. Reads and writes work out
 * an address from the operation's settings, check it against the addresses marked as failing, and
 * then touch the bytes. The message forms walk the operations in order and stop at the first
 * failure.
 */
#include "operations/testing/register_file_collector.h"

#include <algorithm>
#include <cstring>

#include "data/conversions.h"
#include "operations/hw_operation.h"
#include "operations/input_msg.h"

namespace hxtest {

namespace {

// Assembles the value with the lowest address as the lowest byte: 0x34 at 0x20 and 0x12 at 0x21
// give 0x1234. Bytes that were not written count as 0.
uint64_t readBytes(const std::map<uint64_t, uint8_t>& file, uint64_t address, uint32_t size) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < size && i < 8; ++i) {
        const auto it = file.find(address + i);
        // Widening to 64 bits comes before the shift, which reaches 56 for the eighth byte and
        // would overflow an int. The limit of 8 in the loop keeps the shift below 64.
        value |= uint64_t{it == file.end() ? uint8_t{0} : it->second} << (8 * i);
    }
    return value;
}

void writeBytes(std::map<uint64_t, uint8_t>& file, uint64_t address, uint64_t value, uint32_t size) {
    for (uint32_t i = 0; i < size && i < 8; ++i) {
        file[address + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// The result of get is ignored, so value starts at 0 to be defined in any case.
uint64_t number(const HWOperation& op, const char* key) {
    uint64_t value = 0;
    op.get(key, value);
    return value;
}

}  // namespace

// Answers counter lookups from a map the test fills. A known counter has its locations appended to
// out and gives 0; an unknown one gives 1 and leaves out alone.
class RegisterFileCollector::Parser : public pwr::Parser {
public:
    int getAggrTelemCounterInfo(const std::string&, const std::string& counterName, const std::string&,
                                std::vector<pwr::AggrTelemCounterInfo>& out) const override {
        const auto it = locations.find(counterName);
        if (it == locations.end()) {
            return 1;
        }
        out.insert(out.end(), it->second.begin(), it->second.end());
        return 0;
    }
    std::map<std::string, std::vector<pwr::AggrTelemCounterInfo>> locations;
};

RegisterFileCollector::RegisterFileCollector()
    : IdleCollector("00000000-0000-0000-0000-0000000000f1"), m_parser(std::make_unique<Parser>()),
      m_previousParser(pwr::g_parser) {
    for (const char* type : {"MMIO", "PCI", "IOCTL", "AGGR-TELEM"}) {
        m_parser->setOperationCollector(type, this);
    }
    // The previous parser was saved in the initializer list, before this line replaces it.
    pwr::g_parser = m_parser.get();
}

RegisterFileCollector::~RegisterFileCollector() {
    // Runs before the members are destroyed, so g_parser does not point at a dead parser. Nested
    // instances must end in reverse order, or an older pointer would be restored too early.
    pwr::g_parser = m_previousParser;
}

void RegisterFileCollector::setMmio(uint64_t address, uint64_t value, uint32_t size) {
    writeBytes(m_memory, address, value, size);
}

uint64_t RegisterFileCollector::mmio(uint64_t address, uint32_t size) const {
    return readBytes(m_memory, address, size);
}

void RegisterFileCollector::setPci(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, uint64_t value,
                                   uint32_t size) {
    writeBytes(m_config, pciAddress(bus, device, function, offset), value, size);
}

uint64_t RegisterFileCollector::pci(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset,
                                    uint32_t size) const {
    return readBytes(m_config, pciAddress(bus, device, function, offset), size);
}

void RegisterFileCollector::setCounterLocations(const std::string& counterName,
                                                std::vector<pwr::AggrTelemCounterInfo> locations) {
    // Replaces earlier locations of the same counter instead of adding to them.
    m_parser->locations[counterName] = std::move(locations);
}

void RegisterFileCollector::setSample(uint32_t guid, uint16_t endpointId, uint64_t sampleId, uint64_t value) {
    m_samples[{guid, endpointId, sampleId}] = value;
}

// Chooses the byte map and start address for an operation. Types other than PCI and MMIO return
// false with both outputs unchanged.
bool RegisterFileCollector::locate_i(const HWOperation& op, std::map<uint64_t, uint8_t>*& file, uint64_t& address) {
    if (op.getType() == "PCI") {
        file = &m_config;
        address = pciAddress(static_cast<uint32_t>(number(op, "BUS")), static_cast<uint32_t>(number(op, "DEVICE")),
                             static_cast<uint32_t>(number(op, "FUNCTION")), static_cast<uint32_t>(number(op, "OFFSET")));
        return true;
    }
    if (op.getType() != "MMIO") {
        return false;
    }
    file = &m_memory;
    // An explicit address wins, and the base register is then not read.
    if (op.hasSetting("ADDRESS")) {
        address = number(op, "ADDRESS");
        return true;
    }
    const uint64_t bar = readBytes(
        m_config,
        pciAddress(static_cast<uint32_t>(number(op, "BUS")), static_cast<uint32_t>(number(op, "DEVICE")),
                   static_cast<uint32_t>(number(op, "FUNCTION")), static_cast<uint32_t>(number(op, "BAR-OFFSET"))),
        8);
    // With a base register of 0xFED10001, mask 0xFFFFF000 and offset 0x20, the address is
    // 0xFED10020. Eight bytes were read, so the mask also has to clear the upper half when the
    // register is 32 bits wide.
    address = (bar & number(op, "ADDR-MASK")) + number(op, "ADDR-OFFSET");
    return true;
}

int RegisterFileCollector::doImmediateRead(pwr::Operation* operation, const std::string&) {
    auto* op = dynamic_cast<HWOperation*>(operation);
    if (op == nullptr) {
        return -1;
    }
    // Counts attempts, including those that fail below.
    ++m_reads;
    uint64_t value = 0;
    if (op->getType() == "AGGR-TELEM") {
        const auto it = m_samples.find({static_cast<uint32_t>(number(*op, "GUID")),
                                        static_cast<uint16_t>(number(*op, "ENDPOINT-ID")), number(*op, "SAMPLE-ID")});
        // A sample that was not set is an error, unlike an unwritten byte, which reads as 0.
        if (it == m_samples.end()) {
            return -1;
        }
        value = it->second;
    } else if (op->getType() == "IOCTL") {
        const auto it = m_ioctl.find(number(*op, "NUMBER"));
        if (it == m_ioctl.end()) {
            return -1;
        }
        value = it->second;
    } else {
        std::map<uint64_t, uint8_t>* file = nullptr;
        uint64_t address = 0;
        // locate_i has to run first, since it supplies the address that is looked up. The failing
        // set holds bare start addresses and does not tell memory from configuration space.
        if (!locate_i(*op, file, address) || m_failing.count(address) != 0) {
            return -1;
        }
        value = readBytes(*file, address, op->getSize());
    }
    // Lets a test deliver fewer bytes than asked: size 4 with m_shortBy 1 gives 3. The comparison
    // keeps the unsigned subtraction from wrapping when m_shortBy is larger.
    const uint32_t size = op->getSize() > m_shortBy ? op->getSize() - m_shortBy : 0;
    op->valueBuffer().assign(size, 0);
    // Copies at most the 8 bytes of value; a longer buffer keeps zeros after them.
    std::memcpy(op->valueBuffer().data(), &value, std::min<size_t>(size, sizeof(value)));
    return 0;
}

int RegisterFileCollector::doImmediateWrite(pwr::Operation* operation, const std::string&) {
    auto* op = dynamic_cast<HWOperation*>(operation);
    std::map<uint64_t, uint8_t>* file = nullptr;
    uint64_t address = 0;
    // The order matters: the null check protects locate_i, which in turn sets the address for both
    // lookups.
    if (op == nullptr || !locate_i(*op, file, address) || m_failing.count(address) != 0 ||
        m_failingWrites.count(address) != 0) {
        return -1;
    }
    const uint32_t size = op->getSize();
    const uint64_t value = number(*op, "VALUE");
    // Without a mask every bit is replaced.
    const uint64_t mask = op->hasSetting("VALUE-MASK") ? number(*op, "VALUE-MASK") : ~uint64_t{0};
    const uint64_t old = readBytes(*file, address, size);
    writeBytes(*file, address, (old & ~mask) | (value & mask), size);
    // Records the value and mask as requested, not the merged result; refused writes do not get
    // here.
    m_writes.push_back({op->getType(), address, size, value, mask});
    return 0;
}

int RegisterFileCollector::doImmediateRead(const pwr::InputMsg* message, Results& results) {
    for (pwr::Operation* operation : message->getOperations()) {
        uint64_t value = 0;
        auto* op = dynamic_cast<HWOperation*>(operation);
        if (op == nullptr || op->read(value) != 0) {
            // Pairs appended for earlier operations stay in results.
            return -1;
        }
        results.emplace_back(op->getName(), pwr::toString(value));
    }
    return 0;
}

int RegisterFileCollector::doImmediateWrite(const pwr::InputMsg* message) {
    for (pwr::Operation* operation : message->getOperations()) {
        if (doImmediateWrite(operation, message->getCPU()) != 0) {
            // Writes already made by earlier operations are not undone.
            return -1;
        }
    }
    return 0;
}

}  // namespace hxtest
