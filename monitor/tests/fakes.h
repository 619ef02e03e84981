// Substitutes for the clock and the terminal output, and stream capture, shared by the monitor's tests.
#pragma once

#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "clock.h"
#include "terminal_output.h"

namespace qvmon::test {

// Redirects a standard stream into a string for the lifetime of the object.
class CaptureStream {
public:
    explicit CaptureStream(std::ostream& stream) : stream_(stream), old_(stream.rdbuf(captured_.rdbuf())) {}
    ~CaptureStream() { stream_.rdbuf(old_); }
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;
    std::string Text() const { return captured_.str(); }

private:
    std::ostringstream captured_;
    std::ostream& stream_;
    std::streambuf* old_;
};

class FakeClock : public IClock {
public:
    std::string FormatNow() override { return "2025-03-02 09:05:03"; }
    void SleepFor(std::chrono::milliseconds duration) override {
        sleeps.push_back(duration.count());
        if (on_sleep) {
            on_sleep(sleeps.size());
        }
    }
    std::vector<long long> sleeps;
    std::function<void(std::size_t)> on_sleep;
};

// Records every output call: "clear", "flush", or the printed text.
class RecordingOutput : public ITerminalOutput {
public:
    explicit RecordingOutput(std::vector<std::string>* calls) : calls_(calls) {}
    void Clear() override { calls_->push_back("clear"); }
    void Print(const std::string& text) override { calls_->push_back(text); }
    void Flush() override { calls_->push_back("flush"); }

private:
    std::vector<std::string>* calls_;
};

}  // namespace qvmon::test
