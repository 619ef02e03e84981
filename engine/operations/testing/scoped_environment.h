// A plug-in environment for one test: installed as g_pluginEnvironment with
// recording loggers, removed again when the test ends.
#pragma once

#include "base/logger.h"
#include "base/test_loggers.h"
#include "environment/plugin_environment.h"

namespace hxtest {

class ScopedEnvironment {
public:
    explicit ScopedEnvironment(int debugLevel = 1) : m_previous(g_pluginEnvironment) {
        env.debugLevel = debugLevel;
        env.outputLogger = &output;
        env.errorLogger = &error;
        env.nullLogger = &g_nullLogger;
        g_pluginEnvironment = &env;
    }
    ~ScopedEnvironment() { g_pluginEnvironment = m_previous; }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    PluginEnvironment env;
    RecordingLogger output;
    RecordingLogger error;

private:
    PluginEnvironment* m_previous;
};

}  // namespace hxtest
