/*
 * Simulates MSR access with a map from CPU and address to a 64-bit value. The constructor makes a
 * private parser the global one and registers the collector there for "MSR"; the destructor puts
 * the previous parser back, so nested instances must end in reverse order. Single reads and writes
 * resolve the CPU text, consult the set of planned failures, then use the map and append to a
 * shared access log. Reading a whole message goes through the single read for each operation.
 */
#include "testing/fake_msr_collector.h"

#include <cstdlib>

#include "operations/hw_operation.h"
#include "operations/input_msg.h"

namespace hxtest {

namespace {

// "ANY" reads CPU 0; a CPU number reads that CPU; anything else is refused.
bool cpuOf(const std::string& text, int& cpu) {
    if (text == "ANY") {
        cpu = 0;
        return true;
    }
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // Empty text needs its own test, because strtol then stops at the terminator just as it does
    // after a full number. Text such as "12x" fails the terminator test.
    if (text.empty() || *end != '\0' || value < 0) {
        return false;
    }
    cpu = static_cast<int>(value);
    return true;
}

}  // namespace

FakeMsrCollector::FakeMsrCollector()
    : IdleCollector("00000000-0000-0000-0000-0000000000f2"), m_parser(std::make_unique<pwr::Parser>()),
      m_previousParser(pwr::g_parser) {
    m_parser->setOperationCollector("MSR", this);
    pwr::g_parser = m_parser.get();
}

// The body runs before the members are destroyed, so the global pointer is switched back while the
// private parser still exists.
FakeMsrCollector::~FakeMsrCollector() { pwr::g_parser = m_previousParser; }

// A register that was never set reads as 0.
uint64_t FakeMsrCollector::get(int cpu, uint64_t address) const {
    const auto found = m_registers.find({cpu, address});
    return found == m_registers.end() ? 0 : found->second;
}

std::vector<FakeMsrCollector::Access> FakeMsrCollector::writes() const {
    std::vector<Access> out;
    for (const Access& access : m_accesses) {
        if (access.write) {
            out.push_back(access);
        }
    }
    return out;
}

int FakeMsrCollector::doImmediateRead(pwr::Operation* operation, const std::string& cpuText) {
    auto* op = dynamic_cast<HWOperation*>(operation);
    int cpu = 0;
    if (op == nullptr || !cpuOf(cpuText, cpu)) {
        return -1;
    }
    const uint64_t address = op->getAddress();
    // A planned failure returns before the log entry, so the log holds only accesses that
    // succeeded.
    if (m_failing.count({cpu, address, false}) != 0) {
        return -1;
    }
    const uint64_t value = get(cpu, address);
    m_accesses.push_back({false, cpu, address, value, ~uint64_t{0}});
    std::vector<uint8_t>& bytes = op->valueBuffer();
    bytes.assign(8, 0);
    // Stores the lowest byte first whatever the host's byte order; the message-level read
    // reassembles it the same way.
    for (size_t i = 0; i < 8; ++i) {
        bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return 0;
}

// Stops at the first failing operation; results already appended stay in the list.
int FakeMsrCollector::doImmediateRead(const pwr::InputMsg* message, Results& results) {
    for (pwr::Operation* operation : message->getOperations()) {
        if (doImmediateRead(operation, message->getCPU().empty() ? "ANY" : message->getCPU()) != 0) {
            return -1;
        }
        const auto& bytes = dynamic_cast<HWOperation*>(operation)->valueBuffer();
        uint64_t value = 0;
        for (size_t i = 0; i < bytes.size() && i < 8; ++i) {
            value |= uint64_t{bytes[i]} << (8 * i);
        }
        results.emplace_back(operation->getName(), std::to_string(value));
    }
    return 0;
}

int FakeMsrCollector::doImmediateWrite(pwr::Operation* operation, const std::string& cpuText) {
    auto* op = dynamic_cast<HWOperation*>(operation);
    int cpu = 0;
    if (op == nullptr || !cpuOf(cpuText, cpu)) {
        return -1;
    }
    const uint64_t address = op->getAddress();
    if (m_failing.count({cpu, address, true}) != 0) {
        return -1;
    }
    uint64_t value = 0;
    op->get("VALUE", value);
    uint64_t mask = ~uint64_t{0};
    op->get("VALUE-MASK", mask);
    uint64_t& stored = m_registers[{cpu, address}];
    // Bits outside the mask keep their old content: 0xFF written with 0xA3 under mask 0x0F becomes
    // 0xF3. The log keeps the unmasked value and the mask.
    stored = (stored & ~mask) | (value & mask);
    m_accesses.push_back({true, cpu, address, value, mask});
    return 0;
}

}  // namespace hxtest
