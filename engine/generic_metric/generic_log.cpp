#include "generic_metric/generic_log.h"

namespace generic {

namespace {
void streamLine(int level, const std::string& text) {
    if (pwr::logEnabled(level)) {
        pwr::LogLine(pwr::logTarget(level), level).stream() << level << pwr::logLevelWord(level) << ": " << text
                                                            << std::endl;
    }
}
}  // namespace

void errorLine(const std::string& text) { streamLine(1, text); }

void warningLine(const std::string& text) { streamLine(2, text); }

}  // namespace generic
