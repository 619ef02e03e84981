// Engine loggers: output streams that are their own stream buffers, gather the
// text of a line and hand it to a sink (standard output, standard error, a file
// or nothing) at each flush. Text pending from different threads is kept apart
// per thread, so concurrent lines never mix.
#pragma once

#include <ios>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <thread>
#include <unordered_map>
#include <vector>

namespace pwr {

// Log levels, passed as plain ints.
enum PWLogLevel : int {
    PW_LOG_FATAL = 0,
    PW_LOG_ERROR = 1,
    PW_LOG_WARNING = 2,
    PW_LOG_DEBUG = 3,
    PW_LOG_VERBOSE = 4,
};

class Logger : public std::streambuf, public std::ostream {
public:
    ~Logger() override;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Writes the calling thread's pending text and `text` as one piece; null does nothing.
    virtual void print(const char* text);
    virtual void print(PWLogLevel level, const char* text);
    virtual int fini();

protected:
    Logger();

    int overflow(int c) override;
    int sync() override;

    // Writes pendingText() to the sink; called with the logger locked.
    virtual void flush_i() = 0;
    virtual void close_i();

    // The text being flushed; valid only inside flush_i().
    const std::vector<char>& pendingText() const { return *m_flushing; }

private:
    void flushLocked_i(std::vector<char>& text);

    std::mutex m_mutex;
    std::unordered_map<std::thread::id, std::vector<char>> m_pending;
    const std::vector<char>* m_flushing = nullptr;
};

class StdoutLogger : public Logger {
public:
    StdoutLogger() = default;
    ~StdoutLogger() override = default;

protected:
    void flush_i() override;
};

class StderrLogger : public Logger {
public:
    StderrLogger() = default;
    ~StderrLogger() override = default;

protected:
    void flush_i() override;
};

class NullLogger : public Logger {
public:
    NullLogger() = default;
    ~NullLogger() override = default;

protected:
    void flush_i() override;
};

// Writes to a file, appended to with std::ios::app and emptied otherwise (through
// a symbolic link at the path, the file it leads to); a file that fails to open
// makes the logger drop its text.
class FileLogger : public Logger {
public:
    FileLogger(const char* path, std::ios::openmode mode);
    ~FileLogger() override;

protected:
    void flush_i() override;
    void close_i() override;

private:
    int m_descriptor = -1;
};

}  // namespace pwr

// The engine's standard loggers. Every thread of a collection and of an
// aggregation writes through them: a forked child leaves them as they are at
// its end (collector_interface/process_owned.h).
extern pwr::StdoutLogger& g_stdoutLogger;
extern pwr::StderrLogger& g_stderrLogger;
extern pwr::NullLogger& g_nullLogger;
extern pwr::StdoutLogger& g_stdoutData;
