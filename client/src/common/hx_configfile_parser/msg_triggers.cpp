// Trigger masks and CPU choices of configured messages.
#include "hx_configfile_parser/msg_triggers.h"


#include "hx_configfile_parser/config_number.h"
#include "utils/text_utils.h"

namespace pwr {

const std::pair<const char*, int> read_triggers[5] = {
    {"BEGIN", 0}, {"END", 4}, {"POLL", 1}, {"NOTIFIER", 2}, {"TRACEPOINT", 3},
};

// The match is exact and case-sensitive: "poll" has no row and yields 4, the same as END.
int getWhenTypeForTrigger(const std::string& name) {
    for (const auto& row : read_triggers) {
        if (name == row.first) {
            return row.second;
        }
    }
    return 4;
}

// BEGIN and POLL give 1 | 2 = 3, END alone gives 16, and an empty set gives 0. An unknown name
// sets the END bit.
uint8_t getTriggerMask(const PWSet<std::string>& names) {
    uint32_t mask = 0;
    for (const std::string& name : names) {
        mask |= 1u << (static_cast<unsigned>(getWhenTypeForTrigger(name)) & 31u);
    }
    return static_cast<uint8_t>(mask & 0xFFu);
}

// The two words are tested first, in upper case only; "all" is neither a word nor a number and
// yields c_cpuInvalid.
uint32_t getCPUMaskFromString(const std::string& text) {
    if (text == "ALL") {
        return c_cpuAll;
    }
    if (text == "ANY") {
        return c_cpuAny;
    }
    if (isNumber(text)) {
        return static_cast<uint32_t>(configNumber(text));
    }
    return c_cpuInvalid;
}

}  // namespace pwr
