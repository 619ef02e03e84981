// Ready-made chipset register accesses for the chipset metrics and discovery:
// memory-mapped and PCI configuration registers, the chipset's shared SRAM
// base address and read enable, and power-management-controller enable
// registers described in the configuration. Every change is undone at the end
// of the collection by a "FINI" write message that the helper appends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/key_value_pair.h"

namespace pwr {

class InputMsg;
class PCHMetadata;

enum _EnableRegOpType : uint32_t { ENABLE_REG_READ = 0, ENABLE_REG_WRITE = 1, ENABLE_REG_OP_NOT_SET = 2 };
enum _BaseAddressType : uint32_t { BASE_SSRAMBASE = 0, BASE_PWRMBASE = 1, BASE_NOT_SET = 2 };

// Reads give all ones when they fail; writes give 1 on failure, 0 on success.
uint32_t mmioRead32(uint64_t address);
uint64_t mmioRead64(uint64_t address);
int mmioWrite32(uint64_t address, uint32_t value, uint32_t mask);
int mmioWrite64(uint64_t address, uint64_t value, uint64_t mask);
// The 4 or 8 bytes of configuration space that start at any byte offset.
uint32_t pciRead32(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset);
uint64_t pciRead64(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset);

// "0x<bus>/0x14/0x2/0x10" of the workstation chipset variant; empty without metadata.
std::vector<std::string> getZFNWSPCHBDF(const PCHMetadata* chipset);
// The first "bus/device/function/offset" location whose register holds a
// usable base address (stored raw in *bar); empty when none does.
std::string discoverSSRAMBar(uint64_t* bar, const std::vector<std::string>& locations);
// Sets the enable bits and appends the "SSRAMReadRegRestore" message that puts them back.
bool enableSSRAMRead(std::vector<InputMsg*>& messages, const std::vector<KeyValuePair>& entries, const int pluginId,
                     const int metricId, const std::string& location);

// One power-management-controller enable register taken from configuration settings.
class EnableRegisterPMC {
public:
    explicit EnableRegisterPMC(const std::string& name) : m_name(name) {}

    // 0 when the enable bit holds the expected value, 1 otherwise or when the read fails.
    int readRegister();
    // Writes the write value into its field only; 1 when the field does not fit the register.
    int writeRegister();
    int handleRegister();
    // For a write register: saves the field's current content and appends the
    // "PMC Residency: <name>" FINI message that restores it.
    int addRestoreMessage(uint32_t pluginId, uint32_t metricId, const std::string& name,
                          std::vector<InputMsg*>& messages);

    uint64_t baseAddress = 0;
    _BaseAddressType baseAddressType = BASE_NOT_SET;
    uint64_t offset = 0;
    uint32_t size = 0;  // bytes; 4 when not configured
    uint32_t bitPosition = 0;
    _EnableRegOpType operationType = ENABLE_REG_OP_NOT_SET;
    uint64_t savedValue = 0;
    uint64_t expectedReadValue = 0;
    uint64_t writeValue = 0;
    bool countOption = false;

    const std::string& getName() const { return m_name; }

private:
    uint32_t accessSize_i() const { return size == 0 ? 4 : size; }
    // The bits the write value occupies at the bit position; false when they
    // do not fit into the register.
    bool fieldMask_i(uint64_t& mask) const;

    std::string m_name;
};

using EnableRegisters = std::unordered_map<std::string, std::unique_ptr<EnableRegisterPMC>>;

// Takes "<register id>:<field>" settings into register records (created on
// first use). An operation text outside the table selects a check (read).
// 1 at the first entry with an unknown field, an unknown base-address text,
// or a base address the map does not hold.
int addEnableRegisterInfo(const std::vector<KeyValuePair>& entries,
                          const std::unordered_map<uint32_t, uint64_t>& baseAddresses, const std::string& name,
                          EnableRegisters& registers);

// Performs now the "FINI" restore messages appended from position `from` on:
// a feature whose set-up fails never collects, so its restores would not run.
void performRestoreMessages(const std::vector<InputMsg*>& messages, size_t from);

}  // namespace pwr
