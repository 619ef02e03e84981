// The hardware operations the engine itself defines: an ioctl to the engine's
// kernel driver, a PCI configuration register, and a memory-mapped register
// addressed absolutely or relative to a PCI device's base address register.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "operations/hw_operation.h"

class IOCTLOperation : public HWOperation {
public:
    // Throws the text "Invalid parameters passed to IOCTL Read operation constructor!"
    // for a direction other than "R", "W" or "RW".
    IOCTLOperation(uint64_t number, const std::string& type);
    // The bare operation; the creator fills NUMBER, TYPE and INPUT_PARAM.
    IOCTLOperation();
    IOCTLOperation(const IOCTLOperation&) = default;

    pwr::Operation* clone() const override { return new IOCTLOperation(*this); }

    int setNumber(uint64_t number);
    int setType(const std::string& type);
    // The request number, its directions ("R" output, "W" input) and the input values of
    // INPUT_PARAM (comma-separated numbers, appended to inputParams); 0 or -1.
    int getIOCTLParams(uint64_t& number, bool& hasInput, std::vector<uint64_t>& inputParams, bool& hasOutput) const;
};

class PCIOperation : public HWOperation {
public:
    PCIOperation();
    PCIOperation(const PCIOperation&) = default;

    pwr::Operation* clone() const override { return new PCIOperation(*this); }
    bool isValidCommand_i(pwr::HXOpCommand command) const override;

    int setBus(uint32_t bus) { return set("BUS", pwr::toString(bus)); }
    int setDevice(uint32_t device) { return set("DEVICE", pwr::toString(device)); }
    int setFunction(uint32_t function) { return set("FUNCTION", pwr::toString(function)); }
    int setOffset(uint32_t offset) { return set("OFFSET", pwr::toString(offset)); }
};

class MMIOOperation : public HWOperation {
public:
    explicit MMIOOperation(uint64_t address);
    MMIOOperation();
    MMIOOperation(const MMIOOperation&) = default;

    pwr::Operation* clone() const override { return new MMIOOperation(*this); }
    // Absolute ("ADDRESS") and PCI-relative (the category keys) addressing exclude each other.
    bool canSetCategory(const std::string& key) const override;
    bool isValidCommand_i(pwr::HXOpCommand command) const override;

private:
    void init_i();
    void addCategories_i();

    pwr::PWSet<std::string> m_categories;
};
