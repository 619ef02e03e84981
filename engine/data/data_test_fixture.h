// Test fixture for the data model: a plug-in environment at debug level 2 whose
// loggers record every line, and a fresh id registry for every test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/test_loggers.h"
#include "data/unique_id.h"
#include "environment/plugin_environment.h"

namespace hxtest {

class DataFixture : public ::testing::Test {
protected:
    void SetUp() override {
        pwr::UniqueId::destroy();
        m_env.debugLevel = 2;
        m_env.outputLogger = &m_log;
        m_env.errorLogger = &m_log;
        m_env.nullLogger = &g_nullLogger;
        g_pluginEnvironment = &m_env;
    }
    void TearDown() override {
        pwr::UniqueId::destroy();
        g_pluginEnvironment = nullptr;
    }
    // Everything logged since the last call.
    std::string takeLog() {
        const std::string all = m_log.all();
        std::string fresh = all.substr(m_seen);
        m_seen = all.size();
        return fresh;
    }

    PluginEnvironment m_env;
    RecordingLogger m_log;
    std::size_t m_seen = 0;
};

}  // namespace hxtest
