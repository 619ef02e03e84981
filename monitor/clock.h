// Time of day and waiting, as the monitoring loop and the renderer need them.
#pragma once

#include <chrono>
#include <string>

namespace qvmon {

class IClock {
public:
    virtual ~IClock() = default;
    // Local time as "%Y-%m-%d %H:%M:%S".
    virtual std::string FormatNow() = 0;
    virtual void SleepFor(std::chrono::milliseconds duration) = 0;
};

}  // namespace qvmon
