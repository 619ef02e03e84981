/*
 * Collects log text per thread and passes it to a sink in one piece. Streamed characters arrive
 * through overflow and wait in a map keyed by thread id; std::endl reaches sync, and print adds
 * its own text, and both then flush through flushLocked_i. That method exposes the text to the
 * subclass's flush_i while the logger's mutex is held, so flush_i must not write to the same
 * logger.
 */
#include "base/logger.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "collector_interface/process_owned.h"
#include "utils/output_file.h"

namespace {

process_end::ProcessOwned<pwr::StdoutLogger> s_stdoutLogger;
process_end::ProcessOwned<pwr::StderrLogger> s_stderrLogger;
process_end::ProcessOwned<pwr::NullLogger> s_nullLogger;
// This logger also writes to standard output, but has its own mutex and pending text, so its lines
// do not join those of s_stdoutLogger.
process_end::ProcessOwned<pwr::StdoutLogger> s_stdoutData;

}  // namespace

pwr::StdoutLogger& g_stdoutLogger = s_stdoutLogger.get();
pwr::StderrLogger& g_stderrLogger = s_stderrLogger.get();
pwr::NullLogger& g_nullLogger = s_nullLogger.get();
pwr::StdoutLogger& g_stdoutData = s_stdoutData.get();

namespace pwr {

Logger::Logger() : std::streambuf(), std::ostream(static_cast<std::streambuf*>(this)) {}

Logger::~Logger() = default;

// No put area is ever set, so each streamed character comes here. Returning 0 rather than eof
// keeps the stream from entering a failed state.
int Logger::overflow(int c) {
    if (c == std::streambuf::traits_type::eof()) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending[std::this_thread::get_id()].push_back(static_cast<char>(c));
    return 0;
}

int Logger::sync() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<char>& text = m_pending[std::this_thread::get_id()];
    flushLocked_i(text);
    return 0;
}

void Logger::print(const char* text) {
    if (text == nullptr) {
        return;
    }
    const int length = std::snprintf(nullptr, 0, "%s", text);
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<char>& pending = m_pending[std::this_thread::get_id()];
    if (length > 0) {
        pending.insert(pending.end(), text, text + length);
    }
    flushLocked_i(pending);
}

void Logger::print(PWLogLevel, const char* text) { print(text); }

int Logger::fini() { return 0; }

void Logger::close_i() {}

void Logger::flushLocked_i(std::vector<char>& text) {
    m_flushing = &text;
    flush_i();
    m_flushing = nullptr;
    // The erase comes last because m_flushing and text refer to this very entry. It also keeps
    // finished threads from leaving entries behind.
    m_pending.erase(std::this_thread::get_id());
}

void StdoutLogger::flush_i() {
    const std::vector<char>& text = pendingText();
    if (!text.empty()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
}

void StderrLogger::flush_i() {
    const std::vector<char>& text = pendingText();
    if (!text.empty()) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
}

void NullLogger::flush_i() {}

FileLogger::FileLogger(const char* path, std::ios::openmode mode) {
    if (path != nullptr) {
        const OutputCreation creation = (mode & std::ios::app) != 0 ? OutputCreation::Append : OutputCreation::Truncate;
        m_descriptor = openOutputFile(path, creation, OutputOptions{false, 0666, true});
    }
}

// The base destructor could not reach this class's close_i, so it is called here. Text not yet
// flushed is dropped.
FileLogger::~FileLogger() { close_i(); }

void FileLogger::flush_i() {
    if (m_descriptor >= 0) {
        const std::vector<char>& text = pendingText();
        writeAll(m_descriptor, text.data(), text.size());
    }
}

void FileLogger::close_i() {
    if (m_descriptor >= 0) {
        ::close(m_descriptor);
        m_descriptor = -1;
    }
}

}  // namespace pwr
