// In-process collectors for unit tests of the session manager: each answers
// with configured results and capabilities and records what it received.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "collector_factory.h"

namespace qvtest {

// Stands in for a collector in tests: public fields preset what a call returns, and `calls` logs
// the calls in order. Initialize, ConfigureCollection and the calls routed through `Call` are
// logged; the getters and SetDataCallback leave no trace. FakeFactory passes the same fakes by raw
// pointer into new Collector wrappers, so a test can go on reading and changing a fake while a
// wrapper uses it, and has to keep it alive that long.
class FakeCollector : public collector_api::CollectorAPI {
public:
    explicit FakeCollector(std::string name) : m_name(std::move(name)) {}

    collector_api::CollectorIdentifier GetCollectorIdentifier() override {
        // The Halvorix identifier fills in the remaining fields; two fakes differ in the name
        // alone.
        collector_api::CollectorIdentifier identifier = collector_api::kHalvorixIdentifier;
        identifier.name = m_name;
        return identifier;
    }
    int Initialize() override {
        calls.push_back("Initialize");
        // Thrown after the call is logged, so a test still sees the attempt.
        if (throwOnInitialize) throw std::runtime_error("initialize blew up");
        return initializeResult;
    }
    std::vector<std::unique_ptr<collector_api::Device>> GetDevices() override { return {}; }
    std::vector<collector_api::CollectionCapability> GetCapabilities() override { return capabilities; }
    int ConfigureCollection(const collector_api::CollectionConfiguration& configuration) override {
        calls.push_back("ConfigureCollection");
        // Stored before the result is returned, so a failing configuration still shows what it was
        // given; the next one replaces it.
        received = configuration.capability_requests;
        return configureResult;
    }
    int SetDataCallback(collector_api::DataCallback, void*) override { return 0; }
    int StartCollection() override { return Call("StartCollection"); }
    int StartCollectionPaused() override { return Call("StartCollectionPaused"); }
    int StopCollection() override { return Call("StopCollection"); }
    int AggregateData() override { return Call("AggregateData"); }
    int PauseCollection() override { return Call("PauseCollection"); }
    int ResumeCollection() override { return Call("ResumeCollection"); }
    int Destroy() override { return Call("Destroy"); }

    std::vector<collector_api::CollectionCapability> capabilities;
    std::vector<collector_api::CapabilityRequest> received;
    std::vector<std::string> calls;
    int initializeResult = 0;
    int configureResult = 0;
    // Shared by all calls that go through `Call`: to fail just the stop, a test sets it after the
    // start.
    int lifecycleResult = 0;
    bool throwOnInitialize = false;

private:
    int Call(const char* slot) {
        calls.push_back(slot);
        return lifecycleResult;
    }
    std::string m_name;
};

// Hands the manager wrappers around fakes that the test keeps owning.
class FakeFactory : public qv::core::CollectorFactory {
public:
    explicit FakeFactory(std::vector<FakeCollector*> fakes) : m_fakes(std::move(fakes)) {}
    std::vector<std::unique_ptr<qv::core::Collector>> CreateAll() override {
        std::vector<std::unique_ptr<qv::core::Collector>> collectors;
        for (FakeCollector* fake : m_fakes) {
            // The name is read here, once per wrapper. A second CreateAll builds new wrappers
            // around the same fakes, whose logs and results carry on.
            collectors.push_back(std::make_unique<qv::core::Collector>(fake->GetCollectorIdentifier(), fake));
        }
        return collectors;
    }

private:
    std::vector<FakeCollector*> m_fakes;
};

}  // namespace qvtest
