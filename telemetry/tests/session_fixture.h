// Fixture of the session tests: handles on the three test collector copies
// (halvorix, zemetrics, orla), reset before each test, and a session that is
// destroyed again after it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "qvl.h"
#include "test_collector/test_collector_control.h"
#include "test_collector_handle.h"

namespace qvtest {

class SessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_halvorix = std::make_unique<TestCollectorHandle>("halvorix");
        s_zemetrics = std::make_unique<TestCollectorHandle>("zemetrics");
        s_orla = std::make_unique<TestCollectorHandle>("orla");
    }
    static void TearDownTestSuite() {
        s_halvorix.reset();
        s_zemetrics.reset();
        s_orla.reset();
    }
    void SetUp() override {
        for (const TestCollectorHandle* handle : {s_halvorix.get(), s_zemetrics.get(), s_orla.get()}) {
            handle->Reset();
        }
    }
    void TearDown() override {
        if (m_session != nullptr) {
            qvlDestroy(m_session);
        }
    }

    qvlSession* Start() {
        EXPECT_EQ(qvlInitialize(&m_session), 0);
        return m_session;
    }

    // Slots called since the reset, without the calls of the plug-in's load.
    static std::string Calls(const TestCollectorHandle& handle) {
        const std::string load = "GetCollectorAPIHandle,GetCollectorIdentifier,";
        std::string log = handle.CallLog();
        return log.rfind(load, 0) == 0 ? log.substr(load.size()) : log;
    }

    const TestCollectorHandle& halvorix() const { return *s_halvorix; }
    const TestCollectorHandle& zemetrics() const { return *s_zemetrics; }
    const TestCollectorHandle& orla() const { return *s_orla; }

    qvlSession* m_session = nullptr;

private:
    static inline std::unique_ptr<TestCollectorHandle> s_halvorix;
    static inline std::unique_ptr<TestCollectorHandle> s_zemetrics;
    static inline std::unique_ptr<TestCollectorHandle> s_orla;
};

// A configuration requesting the given capabilities ("name" or
// "name@preference"), with extra parameter entries.
std::string Config(const std::vector<std::string>& capabilities, const std::string& parameters = "");

}  // namespace qvtest
