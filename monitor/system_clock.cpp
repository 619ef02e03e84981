/*
 * Cuts the current time to whole seconds before formatting it, and splits a millisecond sleep into
 * the seconds and nanoseconds nanosleep takes.
 */
#include "system_clock.h"

#include <cerrno>
#include <iomanip>
#include <locale>
#include <sstream>

namespace qvmon {

std::string SystemClock::FormatNow() {
    const auto now = std::chrono::system_clock::now();
    return FormatLocalTime(std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::seconds>(now)));
}

std::string SystemClock::FormatLocalTime(std::time_t seconds) {
    std::tm local{};
    localtime_r(&seconds, &local);
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::put_time(&local, "%Y-%m-%d %H:%M:%S");
    return out.str();
}

void SystemClock::SleepFor(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    if (ms <= 0) {
        return;
    }
    // 1500 ms becomes 1 s and 500000000 ns; nanosleep rejects a nanosecond part of a full second
    // or more.
    timespec request{static_cast<std::time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    timespec remaining{};
    // An interrupted call leaves the unslept time in remaining, so a signal does not shorten the
    // sleep.
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR) {
        request = remaining;
    }
}

}  // namespace qvmon
