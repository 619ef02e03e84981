// Error-string table of the sampling family. Each text's placeholders match
// the arguments its callers pass (none unless noted beside the code).
#include "jorv.h"

#include <cstddef>

namespace {

struct ErrorText {
    unsigned int code;
    const wchar_t* text;
};

constexpr ErrorText c_texts[] = {
    {JORV_UNKNOWN_CODE, L"Unknown error code."},
    {4, L"A configuration directory is invalid."},
    {9, L"Unknown event: %s"},                       // event name
    {22, L"Invalid argument or state."},
    {26, L"Out of memory."},
    {36, L"Null record or output pointer."},
    {37, L"A library cannot be loaded."},
    {38, L"A library entry point is missing."},
    {40, L"Invalid command."},
    {41, L"Invalid option, or no events given."},
    {44, L"A file cannot be opened."},
    {56, L"CPU number out of range."},
    {57, L"The driver rejected the sampling configuration."},
    {144, L"The platform cannot be identified."},
    {150, L"The PMU is not reserved."},
    {156, L"Request not supported."},
    {159, L"Driver version mismatch for request %u."},  // request code
    {176, L"No events could be programmed."},
    {177, L"Event %s is not supported on this platform."},  // event name
    {179, L"Events could not be scheduled: %s"},            // event-name list
    {194, L"Short write."},
    {197, L"Event %s has an invalid modifier."},            // event name
    {223, L"Event %s cannot be used in this mode."},        // event name
    {224, L"Event %s requires a feature this platform lacks."},  // event name
    {238, L"Event %s cannot be counted with the other events."},  // event name
};

}  // namespace

extern "C" unsigned int JORV_get_error_string(unsigned int code, wchar_t** text) {
    if (text == nullptr) {
        return 36;
    }
    for (const ErrorText& entry : c_texts) {
        if (entry.code == code) {
            *text = const_cast<wchar_t*>(entry.text);
            return 0;
        }
    }
    return JORV_UNKNOWN_CODE;
}
