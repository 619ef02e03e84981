/*
 * Streams each text to PW_LOGS at level 1 or 2, flushing it with std::endl.
 */
#include "generic_metric/generic_log.h"

namespace generic {

void errorLine(const std::string& text) { PW_LOGS(1) << text << std::endl; }

void warningLine(const std::string& text) { PW_LOGS(2) << text << std::endl; }

}  // namespace generic
