// Builds the driver's I/O descriptor of one configured operation: the driver
// collector that performs it (from the driver connection's collector ids), read
// or write, width, the kind's address fields and the value and mask to write.
#pragma once

#include <cstdint>
#include <string>

#include "driver/io_descriptor.h"

class HWOperation;
class MSROperation;
class IPCOperation;
class PCIOperation;
class MMIOOperation;
class CONFIGDBOperation;
class AggrTelemOperation;
class TelemOperation;
class TPOperation;
class PCHMailboxOperation;
class MailboxOperation;

// Chooses the builder by the operation's kind; 0, or non-zero when the
// operation cannot be described to the driver (the record is then unusable).
int getHXDriverIODescriptor(const HWOperation& op, pwr::hx_driver_io_descriptor& descriptor,
                            const std::string& featureName);

int getMSRHXDriverIODescriptor(const MSROperation& op, pwr::hx_driver_io_descriptor& descriptor);
int getMMIOHXDriverIODescriptor(const MMIOOperation& op, pwr::hx_driver_io_descriptor& descriptor);
int getIPCHXDriverIODescriptor(const IPCOperation& op, pwr::hx_driver_io_descriptor& descriptor);
int getPCIHXDriverIODescriptor(const PCIOperation& op, pwr::hx_driver_io_descriptor& descriptor);
int getCONFIGDBHXDriverIODescriptor(const CONFIGDBOperation& op, pwr::hx_driver_io_descriptor& descriptor);
int getAggrTelemHXDriverIODescriptor(const AggrTelemOperation& op, pwr::hx_driver_io_descriptor& descriptor,
                                     const std::string& featureName);
int getTelemHXDriverIODescriptor(const TelemOperation& op, pwr::hx_driver_io_descriptor& descriptor);
int getTPHXDriverIODescriptor(const TPOperation& op, pwr::hx_driver_io_descriptor& descriptor);
int getPCHMailboxHXDriverIODescriptor(const PCHMailboxOperation& op, pwr::hx_driver_io_descriptor& descriptor);
// 0, or 1 on failure.
int getMailboxHXDriverIODescriptor(const MailboxOperation& op, pwr::hx_driver_io_descriptor& descriptor);

// Empty when the I/O descriptors of a driver of `driverVersion` have room for every
// field of an operation of `kind`; otherwise why they have not, with the driver
// version that has. Older drivers take shortened descriptors that end in the value
// to write, so a field beyond their length would be lost and read as another value.
std::string descriptorLayoutShortfall(const std::string& kind, uint64_t driverVersion);

// The base address in a PCI base-address register (64-bit when the mask reaches
// above bit 31), masked (unmasked for mask 0); all ones when it cannot be read.
uint64_t PCIBarRead(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset, uint64_t mask);
