// The clock of a real run: the system's wall clock in the local time zone and
// nanosleep, resumed when a signal interrupts it.
#pragma once

#include <ctime>

#include "clock.h"

namespace qvmon {

class SystemClock : public IClock {
public:
    std::string FormatNow() override;
    void SleepFor(std::chrono::milliseconds duration) override;

    // The local-time text of a point in time (seconds since the epoch).
    static std::string FormatLocalTime(std::time_t seconds);
};

}  // namespace qvmon
