// Test doubles for the configuration parser: operations with a chosen type,
// keys, commands and suitability, and a collector that offers them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "operations/hw_operation.h"
#include "operations/operation.h"
#include "plugins/testing/idle_collector.h"
#include "collectors/constant_operation.h"
#include "pmt/aggr_telem_operation.h"
#include "utils/plugin_requirements.h"

namespace pwr {
namespace testing_support {

// A requirement with a fixed answer.
class FixedRequirement : public PluginRequirement {
public:
    explicit FixedRequirement(bool answer) : PluginRequirement("FIXED", false), m_answer(answer) {}
    bool isPluginRequirementSatisfied_i(const SystemMetadata&, const RequirementSettings&) const override {
        return m_answer;
    }

private:
    bool m_answer;
};

// A hardware operation of any type with the given extra keys; `writable`
// operations accept write commands too.
class TestOperation : public ::HWOperation {
public:
    TestOperation(const std::string& type, std::vector<std::string> keys, bool writable)
        : HWOperation(type, 4), m_writable(writable) {
        for (auto& key : keys) addValidKey(key);
    }
    Operation* clone() const override { return new TestOperation(*this); }
    bool isValidCommand_i(HXOpCommand command) const override { return command == 0 || m_writable; }
    void setSuitable(bool suitable) { addRequirement(std::make_shared<FixedRequirement>(suitable)); }
    std::string settingOf(const std::string& key) const { return getSetting(key); }

private:
    bool m_writable;
};

// Offers a list of prototype operations and nothing else.
class TestCollector : public IdleCollector {
public:
    explicit TestCollector(const char* uuid) : IdleCollector(uuid) {}
    void offer(Operation* prototype) { addOperation(prototype); }

    int doImmediateRead(const InputMsg*, std::vector<std::pair<std::string, std::string>>&) override { return 0; }
    using CollectorPlugin::doImmediateRead;
};

// "hw" offers MSR (read, key ADDRESS), MMIO (read/write, keys ADDRESS, VALUE),
// SLOW (not suitable for this machine) and AGGR-TELEM; "constant" offers CONSTANT.
inline void offerStandardOperations(TestCollector& hw, TestCollector& constant) {
    hw.offer(new TestOperation("MSR", {"ADDRESS"}, false));
    hw.offer(new TestOperation("MMIO", {"ADDRESS", "VALUE"}, true));
    auto* slow = new TestOperation("SLOW", {"ADDRESS"}, false);
    slow->setSuitable(false);
    hw.offer(slow);
    hw.offer(new AggrTelemOperation());
    constant.offer(new CONSTANTOperation());
}

}  // namespace testing_support
}  // namespace pwr
