// Helpers of the kernel-driver collector tests: a simulated driver installed for
// one test, configured register-read messages and a small CPU topology.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "driver/driver_transport.h"
#include "hxkernelcollector_plugin/driver_connection.h"
#include "operations/core_operations.h"
#include "operations/input_msg.h"
#include "simdriver/simulated_driver.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "system/top_tree.h"

namespace kctest {

// Installs a simulated driver (the "driver" section of a profile) for one test.
struct SimulatedSession {
    explicit SimulatedSession(const std::string& driverSection, int cpus = 4) {
        std::string error;
        driver = hxsim::SimulatedDriver::fromProfileText(
            R"({"cpuid": {"cpus": )" + std::to_string(cpus) + R"(, "leaves": []}, "driver": )" + driverSection + "}",
            error);
        EXPECT_TRUE(driver) << error;
        driverConnection().finalize();
        pwr::installDriverTransport(driver);
    }
    ~SimulatedSession() {
        driverConnection().finalize();
        pwr::installDriverTransport(nullptr);
    }
    size_t count(uint32_t request) const {
        size_t n = 0;
        for (const auto& r : driver->requests()) n += r.number == request;
        return n;
    }
    std::shared_ptr<hxsim::SimulatedDriver> driver;
};

// A message reading the 8-byte MSRs `addresses` on `cpu` at the given triggers.
inline std::unique_ptr<pwr::InputMsg> msrMessage(const std::string& name, int32_t msgId, const std::string& cpu,
                                                 std::initializer_list<const char*> triggers,
                                                 std::initializer_list<uint64_t> addresses = {0x611}) {
    auto message = std::make_unique<pwr::InputMsg>(name, 7, 3, msgId);
    message->setCPU(cpu);
    for (uint64_t address : addresses) {
        auto op = std::make_unique<MSROperation>(address);
        op->setName("MSR_" + std::to_string(address));
        message->addOperation(op.release());
    }
    for (const char* trigger : triggers) message->getTrigger().triggerNames.insert(trigger);
    return message;
}

// Logical processors 0 .. threads-1, two per core.
inline pwr::TopTree topology(int threads) {
    pwr::TopTree tree;
    for (int t = 0; t < threads; ++t) tree.addNode(t, t / 2, -1, 0);
    return tree;
}

inline pwr::SystemMetadata systemWithThreads(int threads) {
    pwr::SystemMetadata system;
    system.appVersion = 0x07EA0100;
    auto cpu = std::make_unique<pwr::CPUMetadata>(6, 0x8C, 1);
    for (int t = 0; t < threads; ++t) cpu->getCPUTopology().addNode(t, t / 2, -1, 0);
    system.setPlatformMetadata(pwr::PLATFORM_CPU, std::move(cpu));
    return system;
}

}  // namespace kctest
