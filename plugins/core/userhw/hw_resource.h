// The hardware resources of the user-space hardware collector: one object per
// configured register that reads (and for some kinds writes) it from user
// space. MSRs go through the MSR device of a CPU, PCI configuration registers
// (and the configuration-database window behind the host bridge) through
// sysfs, memory-mapped registers through a mapping of the physical-memory
// device, and telemetry counters through the endpoint's sysfs file. Every
// system path is resolved under the path root (HX_SYSROOT).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace pwr {
class Operation;
}

namespace hxuser {

// Whether this process may open hardware devices. The default asks for an
// effective user id of 0; tests replace it to reach the refusal path.
using PrivilegeCheck = bool (*)();
bool isPrivileged();
// Installs `check` (null restores the default); returns the previous check.
PrivilegeCheck setPrivilegeCheck(PrivilegeCheck check);

// An open descriptor that closes itself.
class FD {
public:
    explicit FD(int descriptor) : m_descriptor(descriptor) {}
    ~FD();
    FD(const FD&) = delete;
    FD& operator=(const FD&) = delete;
    int get() const { return m_descriptor; }

private:
    int m_descriptor;
};

// Descriptors shared by every resource of one device (a CPU's MSR device, a
// telemetry endpoint). A device is opened on first use and kept open by the
// cache for the life of the library, so later resources and collections reuse
// it. Safe to use from several threads.
class FDCache {
public:
    using Opener = int (*)(int);
    explicit FDCache(Opener opener) : m_opener(opener) {}
    // The shared descriptor of `key`, opened on first use; null when it cannot be opened.
    std::shared_ptr<FD> get(int key);
    // Lets every cached descriptor go (tests that move the path root between devices).
    void clear();

private:
    Opener m_opener;
    std::mutex m_mutex;
    std::map<int, std::shared_ptr<FD>> m_entries;
};

class HWResource {
public:
    // Makes the resource of one operation on `cpu`; null (after a warning) when
    // the process lacks the privilege, the kind is not a hardware kind or the
    // operation lacks settings. The caller owns the result.
    static std::unique_ptr<HWResource> getSourceForOp(const pwr::Operation* operation, int cpu,
                                                     const std::string& feature);

    explicit HWResource(uint64_t size) : m_size(size) {}
    virtual ~HWResource() = default;
    HWResource(const HWResource&) = delete;
    HWResource& operator=(const HWResource&) = delete;

    // Reads size bytes into destination: the size, or a negative errno-style value
    // (-EIO when fewer bytes than asked were transferred).
    virtual int read(char* destination) const = 0;
    // Writes the value set by setValueToWrite: the size, or a negative value.
    virtual int write() const;
    virtual void setValueToWrite(uint64_t value);
    // Opens (or maps) the device: 0, or 1 on failure.
    virtual int initialize() = 0;
    virtual void finalize() = 0;
    // Whether the device can be opened (and mapped); releases it again.
    virtual bool canCollect();

    uint64_t getSize() const { return m_size; }
    bool isWrite() const { return m_write != 0; }
    uint64_t getValueToWrite() const { return m_value; }

protected:
    // A descriptor of the device, or a negative value.
    virtual int openConnection_i() = 0;

    uint64_t m_size;
    uint8_t m_write = 0;
    uint64_t m_value = 0;
};

// The result of a positioned transfer of `wanted` bytes: wanted, the negated
// errno, or -EIO when the transfer was short without an error.
int transferResult(long transferred, uint64_t wanted);

}  // namespace hxuser
