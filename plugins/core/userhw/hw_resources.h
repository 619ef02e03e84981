// The four kinds of hardware resource (see hw_resource.h) and the discovery
// of telemetry endpoints from sysfs when the kernel driver is absent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "userhw/hw_resource.h"

class CONFIGDBOperation;
class MMIOOperation;
class PCIOperation;
class AggrTelemOperation;
class HWOperation;

namespace hxuser {

// A model-specific register of one CPU, read at file offset = address of
// "/dev/cpu/<n>/msr" (else "/dev/msr<n>").
class MSRResource : public HWResource {
public:
    MSRResource(const HWOperation& operation, int cpu);
    ~MSRResource() override { finalize(); }
    int read(char* destination) const override;
    int write() const override;
    int initialize() override;
    void finalize() override;

    // A descriptor of the CPU's MSR device (opened read-write), or a negative value.
    static int openConnection(int cpu);
    static FDCache& cache();

protected:
    int openConnection_i() override { return openConnection(m_cpu); }

private:
    uint64_t m_address;
    int m_cpu;
    int m_descriptor = -1;
    std::shared_ptr<FD> m_shared;
};

// A register of a device's PCI configuration space; built from a configuration-
// database operation it reaches the window of the host bridge (0:0.0): the
// window address goes to 0xD0, the data is read at 0xD4.
class PCIResource : public HWResource {
public:
    static constexpr uint16_t c_configDBAddressOffset = 0xD0;
    static constexpr uint16_t c_configDBDataOffset = 0xD4;

    explicit PCIResource(const PCIOperation& operation);
    // Throws when the address settings are missing or contradict each other.
    explicit PCIResource(const CONFIGDBOperation& operation);
    // A 4-byte register at `offset` of bus/device/function (for BAR reads).
    PCIResource(uint16_t bus, uint16_t device, uint16_t function, uint16_t offset);
    ~PCIResource() override { finalize(); }
    int read(char* destination) const override;
    int write() const override;
    void setValueToWrite(uint64_t value) override;
    int initialize() override;
    void finalize() override;

    std::string path() const;

protected:
    int openConnection_i() override;

private:
    // Points the configuration window at the device's register when the resource reads through
    // one; 0, or the failed transfer's negative result.
    int selectConfigAddress_i() const;

    uint16_t m_bus = 0;
    uint16_t m_device = 0;
    uint16_t m_function = 0;
    uint16_t m_offset = 0;
    uint16_t m_addressOffset = 0;
    uint32_t m_configDBAddress = 0;
    int m_descriptor = -1;
    uint32_t m_writeMask = 0xFFFFFFFF;
    uint16_t m_writeOffset = 0;
};

// A memory-mapped register: the pages that hold it are mapped from
// "/dev/mem" at its physical address (given, or found through a PCI BAR).
class MMIOResource : public HWResource {
public:
    // Throws when neither an address nor a complete BAR location is given, or the BAR cannot be read.
    explicit MMIOResource(const MMIOOperation& operation);
    ~MMIOResource() override { finalize(); }
    int read(char* destination) const override;
    int write() const override;
    int initialize() override;
    void finalize() override;
    bool canCollect() override;

    uint64_t getPhysicalAddress() const { return m_address; }
    uint64_t getMappingLength() const { return m_mappingLength; }

protected:
    int openConnection_i() override;

private:
    int m_descriptor = -1;
    uint64_t m_address = 0;
    void* m_mapping = nullptr;
    volatile uint8_t* m_register = nullptr;
    uint64_t m_mappingLength = 0;
    uint32_t m_writeMask = 0xFFFFFFFF;
};

// One 8-byte sample of a telemetry endpoint, read at sample id x 8 of
// "/sys/class/vexiq_pmt/telem<n>/telem".
class PMTResource : public HWResource {
public:
    // Throws when GUID, ENDPOINT-ID or SAMPLE-ID is missing.
    PMTResource(const AggrTelemOperation& operation, const std::string& feature);
    ~PMTResource() override { finalize(); }
    int read(char* destination) const override;
    int initialize() override;
    void finalize() override;

    // A read-only descriptor of the endpoint's counters, or a negative value.
    static int openConnection(int endpoint);
    static FDCache& cache();
    // Registers every endpoint found in sysfs with the plug-in environment.
    static void discoverPMTEndpoints();

protected:
    int openConnection_i() override { return openConnection(m_endpoint); }

private:
    uint16_t m_endpoint = 0;
    uint16_t m_sample = 0;
    uint32_t m_guid = 0;
    uint32_t m_endpointSize = 0;
    int m_descriptor = -1;
    std::shared_ptr<FD> m_shared;
};

}  // namespace hxuser
