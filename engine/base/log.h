// The two ways engine code emits a log line, following the plug-in
// environment's debug level, enabled tags and loggers:
//   PW_LOG(level, "WARNING: text %d\n", value);            formatted form
//   PW_LOGS(level) << "socketpair error" << ": " << x << std::endl;   stream form
// The _TAG variants also print the line when the component's tag is enabled.
// Lines that are not enabled cost one compare and format nothing.
#pragma once

#include <ostream>
#include <sstream>

#include "base/logger.h"

namespace pwr {

// True when a line of `level` (or of the component `tag`) is to be printed.
bool logEnabled(int level, const char* tag = nullptr) noexcept;

// Logger for a line of `level`: the error logger for levels 0 and 1, the output
// logger otherwise (the default loggers when no environment exists).
Logger* logTarget(int level) noexcept;

// The level word of stream-form lines ("FATAL", "ERROR", "WARNING", "DEBUG").
const char* logLevelWord(int level) noexcept;

// Formats and prints one line on `target`; a text without arguments is printed unchanged.
void logText(Logger* target, int level, const char* text);
void logFormat(Logger* target, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

inline void logFormatted(Logger* target, int level, const char* text) { logText(target, level, text); }
template <typename A, typename... Rest>
inline void logFormatted(Logger* target, int level, const char* format, A a, Rest... rest) {
    logFormat(target, level, format, a, rest...);
}

// One stream-form line, gathered privately and handed to the logger whole at
// std::endl or flush (text left without one is handed over at the end of the statement).
class LogLine {
public:
    LogLine(Logger* target, int level);
    ~LogLine();
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;
    std::ostream& stream() { return m_stream; }

private:
    class Buffer : public std::stringbuf {
    public:
        Buffer(Logger* target, int level) : m_target(target), m_level(level) {}

    protected:
        int sync() override;

    private:
        Logger* m_target;
        int m_level;
    };

    Buffer m_buffer;
    std::ostream m_stream;
};

}  // namespace pwr

#define PW_LOG(level, ...)                                                                  \
    do {                                                                                    \
        if (::pwr::logEnabled(level))                                                       \
            ::pwr::logFormatted(::pwr::logTarget(level), level, __VA_ARGS__);               \
    } while (0)

#define PW_LOG_TAG(tag, level, ...)                                                         \
    do {                                                                                    \
        if (::pwr::logEnabled(level, tag))                                                  \
            ::pwr::logFormatted(::pwr::logTarget(level), level, __VA_ARGS__);               \
    } while (0)

// A formatted line on a given logger (for example user notes at level 0 on the output logger).
#define PW_LOG_TO(logger, level, ...)                                                       \
    do {                                                                                    \
        if (::pwr::logEnabled(level))                                                       \
            ::pwr::logFormatted(logger, level, __VA_ARGS__);                                \
    } while (0)

#define PW_LOGS(level)                                                                      \
    if (!::pwr::logEnabled(level)) {                                                        \
    } else                                                                                  \
        ::pwr::LogLine(::pwr::logTarget(level), level).stream() << ::pwr::logLevelWord(level) << ": "

#define PW_LOGS_TAG(tag, level)                                                             \
    if (!::pwr::logEnabled(level, tag)) {                                                   \
    } else                                                                                  \
        ::pwr::LogLine(::pwr::logTarget(level), level).stream() << ::pwr::logLevelWord(level) << ": "
