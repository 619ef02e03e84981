/*
 * Logs the dropped-samples warning at most once per flag the caller owns.
 */
#include "kit/cpu_samples.h"

#include <utility>

#include "base/log.h"

namespace kit {

void warnUnmappedCpu(bool& warned, const char* tag, size_t cpu, const char* kind) {
    // The exchange leaves the flag set, so later calls stop here.
    if (std::exchange(warned, true)) return;
    PW_LOGS_TAG(tag, pwr::PW_LOG_WARNING)
        << "no reporting entity for logical processor " << cpu << "; its " << kind << " samples are being dropped\n";
}

}  // namespace kit
