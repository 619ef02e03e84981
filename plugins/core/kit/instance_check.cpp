/*
 * Turns the caller's existence test into a go or refuse answer, logging only on a refusal.
 */
#include "kit/instance_check.h"

#include "base/log.h"

namespace kit {

bool instanceReady(bool exists, const char* signature) {
    if (exists) return true;
    PW_LOG_TAG("null-tracker", pwr::PW_LOG_WARNING,
               "WARNING: %s Invalid instance. Metadata may be missing or corrupted.\n", signature);
    return false;
}

}  // namespace kit
