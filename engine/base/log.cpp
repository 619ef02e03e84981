/*
 * Decides whether a message is logged, picks the logger for it and hands over the finished text.
 * logEnabled weighs the thread's mute count, the debug level and the enabled tags, and logTarget
 * chooses between error and output loggers. Text arrives ready-made, printf-style or through a
 * LogLine stream.
 */
#include "base/log.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "base/log_mute.h"
#include "environment/plugin_environment.h"

namespace pwr {

namespace {

// A count rather than a flag, so nested mutes work: output resumes when the outermost one ends.
// Each thread has its own, so a mute must end on the thread that began it.
thread_local unsigned t_mutes = 0;

}  // namespace

ScopedLogMute::ScopedLogMute() noexcept { ++t_mutes; }

ScopedLogMute::~ScopedLogMute() { --t_mutes; }

bool logMuted() noexcept { return t_mutes != 0; }

bool logEnabled(int level, const char* tag) noexcept {
    // A mute comes before all other checks and silences even errors.
    if (t_mutes != 0) {
        return false;
    }
    const PluginEnvironment* env = g_pluginEnvironment;
    if (env == nullptr) {
        return level <= PW_LOG_ERROR;
    }
    if (env->debugLevel >= level) {
        return true;
    }
    return tag != nullptr && !env->enabledLogTags.empty() && env->enabledLogTags.count(tag) != 0;
}

// Falls back to the standard loggers, so the result is never null, even before an environment is
// set.
Logger* logTarget(int level) noexcept {
    const PluginEnvironment* env = g_pluginEnvironment;
    if (level <= PW_LOG_ERROR) {
        return env != nullptr && env->errorLogger != nullptr ? env->errorLogger : &g_stderrLogger;
    }
    return env != nullptr && env->outputLogger != nullptr ? env->outputLogger : &g_stdoutLogger;
}

const char* logLevelWord(int level) noexcept {
    switch (level) {
        case PW_LOG_FATAL:
            return "FATAL";
        case PW_LOG_ERROR:
            return "ERROR";
        case PW_LOG_WARNING:
            return "WARNING";
        default:
            return "DEBUG";
    }
}

void logText(Logger* target, int level, const char* text) {
    if (target != nullptr && text != nullptr) {
        target->print(static_cast<PWLogLevel>(level), text);
    }
}

void logFormat(Logger* target, int level, const char* format, ...) {
    if (target == nullptr || format == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures, on a copy because reading a va_list uses it up. "size %u" with
    // 12 measures 7, so the buffer gets 8 bytes including the terminator.
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::vector<char> buffer(length > 0 ? static_cast<size_t>(length) + 1 : 1, '\0');
    if (length > 0) {
        std::vsnprintf(buffer.data(), buffer.size(), format, args);
    }
    va_end(args);
    target->print(static_cast<PWLogLevel>(level), buffer.data());
}

LogLine::LogLine(Logger* target, int level) : m_buffer(target, level), m_stream(&m_buffer) {}

LogLine::~LogLine() {
    // A line already flushed, for example by std::endl, has left the buffer empty and is not
    // printed again.
    if (!m_buffer.str().empty()) {
        m_stream.flush();
    }
}

// A stream-form line opens with the level digit before the level word
// ("2WARNING: ..."); the digit goes before the text that starts with the word.
int LogLine::Buffer::sync() {
    std::string text = str();
    // Emptied before printing, so the next flush starts from fresh text.
    str(std::string());
    const std::string word = std::string(logLevelWord(m_level)) + ": ";
    // At level 2, "WARNING: x" becomes "2WARNING: x", while text without the leading word passes
    // unchanged.
    if (text.compare(0, word.size(), word) == 0) {
        text.insert(0, std::to_string(m_level));
    }
    if (m_target != nullptr) {
        m_target->print(static_cast<PWLogLevel>(m_level), text.c_str());
    }
    return 0;
}

}  // namespace pwr
