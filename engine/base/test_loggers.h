// A logger for tests that keeps every flushed piece of text.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/logger.h"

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

}  // namespace hxtest
