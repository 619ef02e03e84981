// The hardware operation kinds that only the core plug-ins use: MSRs, IPC
// commands, configuration-database registers, telemetry values and the two
// mailbox kinds. Each is an HWOperation with its kind name, size and keys.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "operations/hw_operation.h"

enum hx_msr_type : uint32_t {
    HX_MSR_THREAD = 0,
    HX_MSR_CORE = 1,
    HX_MSR_MODULE = 2,
    HX_MSR_PACKAGE = 3,
    HX_MSR_SOC = 4,
};

class MSROperation : public HWOperation {
public:
    MSROperation();
    explicit MSROperation(unsigned long address);
    MSROperation(const MSROperation&) = default;

    using HWOperation::set;
    // A TYPE outside the type table is refused with -1 and nothing stored.
    int set(const std::string& key, const std::string& value) override;
    pwr::Operation* clone() const override { return new MSROperation(*this); }
    bool isValidCommand_i(pwr::HXOpCommand command) const override;

private:
    void addCategories_i();
    void addTypes_i();

    std::map<std::string, hx_msr_type> m_types;
};

class IPCOperation : public HWOperation {
public:
    IPCOperation();
    IPCOperation(const IPCOperation&) = default;

    pwr::Operation* clone() const override { return new IPCOperation(*this); }

    using HWOperation::get;
    // The stored text; empty with a warning when the key has no setting.
    std::string get(const std::string& key) const;
    uint16_t getCommand() const;
    uint16_t getSubCommand() const;
};

class CONFIGDBOperation : public HWOperation {
public:
    CONFIGDBOperation();
    CONFIGDBOperation(const CONFIGDBOperation&) = default;

    pwr::Operation* clone() const override { return new CONFIGDBOperation(*this); }
    // A register is addressed by ADDRESS or by PORT and OFFSET, never both.
    bool canSetCategory(const std::string& key) const override;

private:
    void addCategories_i();
};

class TelemOperation : public HWOperation {
public:
    TelemOperation();
    TelemOperation(const TelemOperation&) = default;

    using HWOperation::set;
    int set(const std::string& key, const std::string& value) override;
    pwr::Operation* clone() const override { return new TelemOperation(*this); }
    // Telemetry values are always 8 bytes: the size cannot be changed.
    int setSize(uint32_t size) override;
    uint32_t getSize() const override { return 8; }
};

class PCHMailboxOperation : public HWOperation {
public:
    PCHMailboxOperation();
    PCHMailboxOperation(const PCHMailboxOperation&) = default;

    pwr::Operation* clone() const override { return new PCHMailboxOperation(*this); }
};

class MailboxOperation : public HWOperation {
public:
    MailboxOperation();
    MailboxOperation(const MailboxOperation&) = default;

    pwr::Operation* clone() const override { return new MailboxOperation(*this); }
    bool isValidCommand_i(pwr::HXOpCommand command) const override;
};
