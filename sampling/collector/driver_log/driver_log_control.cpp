// Arguments of -control-driver-log: a sub-command (-get, -set, -view, -mark,
// -benchmark) and its value, written into the driver-log control record.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kap_run_internal.h"
#include "kap_status.h"
#include "samputil.h"

namespace {

// Turns the command-line words of the driver-log option into a binary control record: a 32-bit
// command at byte 0 and 256 data bytes from byte 8. The parser fills the data with 0xFF first,
// then lets the chosen sub-command overwrite what it needs. A hexadecimal value goes on to a small
// character parser that writes into the same bytes. The record may already be altered when a call
// is refused, so only a return of 0 means it is complete.
constexpr uint32_t kLogError = 0x81000000u;
const uint8_t kFull[14] = {0x77, 0x73, 0x73, 0x77, 0x73, 0x73, 0x75, 0x73, 0x71, 0x71, 0x71, 0x71, 0x71, 0x77};

// Every refusal goes to the error stream and to the log.
unsigned int refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Returns InvalidOption so that callers can refuse and return in one statement. Text beyond 511
// characters is cut by vsnprintf.
unsigned int refuse(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fputs(text, stderr);
    LOGIT_A(kLogError, "%s", text);
    return kap::status::InvalidOption;
}

// Gives -1 for a non-digit, the terminator included, so callers test for >= 0.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads "0x..." category verbosities into data (14 bytes).
unsigned int manual(const char* text, uint8_t* data) {
    // The caller has already skipped the "0x", so it is put back here for display.
    std::printf("Setting manual category verbosities ('0x%s').\n", text);
    const char* p = text;
    // Each category takes two hex digits, or a single '?' or 't' for the whole byte. For example
    // "12?t3" gives 0x12, 0xFF, 0xFE, 0x30, and the categories not reached keep the 0xFF set by
    // the caller.
    for (int c = 0; c < 14 && *p != '\0'; ++c) {
        if (*p == '?') {
            data[c] = 0xFF;
            ++p;
        } else if (*p == 't' || *p == 'T') {
            data[c] = 0xFE;
            ++p;
        } else if (hexValue(*p) >= 0) {
            const int high = hexValue(*p++);
            if (*p == '\0') {
                // A lone last digit is the high half of the byte: "3" gives 0x30, not 0x03.
                data[c] = static_cast<uint8_t>(high << 4);
            } else if (hexValue(*p) >= 0) {
                data[c] = static_cast<uint8_t>((high << 4) | hexValue(*p++));
            } else if (*p == '?') {
                // A wildcard in second place overrides the digit before it, so "7?" gives 0xFF and
                // "7t" gives 0xFE.
                data[c] = 0xFF;
                ++p;
            } else if (*p == 't' || *p == 'T') {
                data[c] = 0xFE;
                ++p;
            } else {
                return refuse("Unexpected character '%c'.\n", *p);
            }
        } else {
            return refuse("Unexpected character '%c'.\n", *p);
        }
    }
    return 0;
}

}  // namespace

extern "C" unsigned int COMMON_PARSER_Control_Driver_Log(uint32_t count, char** vector, __dlsa_sampling_params* params) {
    if (count < 3 || vector == nullptr || vector[2] == nullptr) {
        return refuse("%s", "Expecting one of: -get, -set, -view.\n");
    }
    auto* record = params != nullptr ? static_cast<uint8_t*>(params->driver_log_control) : nullptr;
    if (record == nullptr) {
        LOGIT_A(kLogError, "COMMON_PARSER_Control_Driver_Log: no control record.\n");
        return kap::status::InvalidOption;
    }
    uint8_t* data = record + 8;
    std::memset(data, 0xFF, 256);
    const char* sub = vector[2];
    auto setCommand = [&](uint32_t c) { std::memcpy(record, &c, 4); };
    if (std::strcmp(sub, "-get") == 0) {
        setCommand(1);
        return count == 3 ? 0 : kap::status::InvalidOption;
    }
    if (std::strcmp(sub, "-set") == 0 || std::strcmp(sub, "-view") == 0) {
        // Both words share this branch; the letter after the dash tells "-set" (1) from "-view"
        // (0).
        setCommand(sub[1] == 's' ? 1 : 0);
        if (count != 4) return refuse("%s", "Expecting one of: none, default, full, 0x[BITSET].\n");
        const char* preset = vector[3];
        if (std::strcmp(preset, "none") == 0) {
            std::memset(data, 0, 256);
        } else if (std::strcmp(preset, "default") == 0) {
            std::memset(data, 0xFE, 256);
        } else if (std::strcmp(preset, "full") == 0) {
            // Only the 14 category bytes are replaced; the other 242 stay 0xFF.
            std::memcpy(data, kFull, sizeof kFull);
        } else if (std::strncmp(preset, "0x", 2) == 0) {
            return manual(preset + 2, data);
        } else {
            return refuse("Invalid preset '%s'.\n", preset);
        }
        return 0;
    }
    if (std::strcmp(sub, "-mark") == 0) {
        setCommand(2);
        if (count != 4) return refuse("%s", "Expecting message!\n");
        std::memset(data, 0, 256);
        // Copying at most 255 characters into the zeroed 256 bytes keeps the last one as
        // terminator; a longer message is cut.
        std::strncpy(reinterpret_cast<char*>(data), vector[3], 255);
        return 0;
    }
    if (std::strcmp(sub, "-benchmark") == 0) {
        setCommand(4);
        if (count != 4) return refuse("%s", "Expecting number of iterations!\n");
        const uint32_t n = static_cast<uint32_t>(std::strtoul(vector[3], nullptr, 10));
        std::memcpy(data, &n, 4);
        std::printf("Will benchmark with %u iterations.\n", n);
        return 0;
    }
    return kap::status::InvalidOption;
}
