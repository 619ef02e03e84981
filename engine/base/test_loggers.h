// Test helpers: a logger that keeps every flushed piece of text, and a plug-in
// environment installed for the duration of a test with such loggers.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/logger.h"
#include "environment/plugin_environment.h"

namespace hxtest {

class RecordingLogger : public pwr::Logger {
public:
    std::vector<std::string> flushes() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_flushes;
    }
    std::string all() const {
        std::string text;
        for (const auto& f : flushes()) text += f;
        return text;
    }

protected:
    void flush_i() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_flushes.emplace_back(pendingText().begin(), pendingText().end());
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_flushes;
};

// Installs g_pluginEnvironment with recording loggers; removes it again.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(int debugLevel = 2) {
        env.debugLevel = debugLevel;
        env.errorLogger = &error;
        env.outputLogger = &output;
        env.nullLogger = &g_nullLogger;
        g_pluginEnvironment = &env;
    }
    ~ScopedEnvironment() { g_pluginEnvironment = nullptr; }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    RecordingLogger error;
    RecordingLogger output;
    PluginEnvironment env;
};

}  // namespace hxtest
