// Error-string table of the sampling family. Each text's placeholders match
// the arguments its callers pass (none unless noted beside the code).
#include "jorv.h"

#include <cstddef>

namespace {

// One row pairs a status code with its message. The messages are string literals, which live as
// long as the library is loaded, so a lookup can hand out the pointer itself without copying.
struct ErrorText {
    // The lookup key. The codes are sparse, running from 1 to 7905 with gaps, so a row's position
    // says nothing about its code.
    unsigned int code;
    // A printf format rather than finished text: a literal percent sign in a new message has to be
    // doubled. In the standard wide printf functions %s takes a char string and %ls a wide one, so
    // the placeholder also fixes the argument's type.
    const wchar_t* text;
};

// The rows are searched from the top and the first match wins, so a code listed twice would never
// show its second text. The ascending order only helps the reader. Changing a placeholder here
// means changing the arguments at each place that formats the message. Being constexpr, the table
// is ready before any dynamic initialisation runs.
constexpr ErrorText c_texts[] = {
    {JORV_UNKNOWN_CODE, L"Unknown error code."},
    {4, L"A configuration directory is invalid."},
    {8, L"The platform description is incomplete."},
    {9, L"Unknown event: %s"},                       // event name
    {10, L"The marker could not be created."},
    {22, L"Invalid argument or state."},
    {26, L"Out of memory."},
    {31, L"The application could not be launched, or there is nothing to wait for."},
    {36, L"Null record or output pointer."},
    {37, L"A library cannot be loaded."},
    {38, L"A library entry point is missing."},
    {40, L"Invalid command."},
    {41, L"Invalid option, or no events given."},
    {44, L"A file cannot be opened."},
    {47, L"The background process could not be started."},
    {51, L"The processor topology could not be read."},
    {53, L"No trace was written: the run gave nothing to write, or its samples could not be written."},
    {56, L"CPU number out of range."},
    {57, L"The driver rejected the sampling configuration."},
    {58, L"The sampling collection is paused."},
    {59, L"There is no sampling session in progress."},
    {61, L"The driver gave no system configuration."},
    {62, L"The sampling collection is ending: its sampling has stopped, and the request changed nothing."},
    {63, L"Null output pointer."},
    {66, L"The sampling collection ended abnormally; no trace was written."},
    {72, L"No core type is present."},
    {73, L"The system cannot give a context-switch trace."},
    {79, L"The trace stream has no such section."},
    {87, L"The sampling driver cannot be opened."},
    {97, L"Unknown option word."},
    {103, L"A length was asked for, and no buffer was given."},
    // Codes of the marker library, which a marker file's set-up passes on.
    {115, L"Too many marker streams in one trace."},
    {116, L"The marker stream was not created."},
    {117, L"Unknown marker kind."},
    {118, L"The marker layout is invalid."},
    {119, L"The marker stream already has a type."},
    {120, L"No such marker stream."},
    {121, L"The marker is not of the stream's kind."},
    {122, L"The trace has no marker stream."},
    {123, L"Invalid marker argument, or the clock could not be read."},
    {132, L"Invalid marker handle."},
    {144, L"The platform cannot be identified."},
    {150, L"The PMU could not be reserved; another collection may hold it."},
    {156, L"Request not supported."},
    {157, L"The sampling driver's version does not match."},
    {159, L"The sampling driver could not be opened, or gave no version, for request %u."},  // request code
    {164, L"The PMU was not reserved."},
    {168, L"More than 999 event groups."},
    {173, L"Perf events are not enabled on this system."},
    {174, L"Perf events need root privileges."},
    {176, L"No events could be programmed."},
    {177, L"Event %s is not supported on this platform."},  // event name
    {179, L"Collecting events: %s"},  // event-name list
    {185, L"The collection started paused and was never resumed; no trace was written."},
    {188, L"The NMI watchdog is on while the driver samples with NMIs; switch the watchdog off."},
    {189, L"No counters are available, or architectural events are refused by the hypervisor."},
    {193, L"Buffers flushed."},
    {194, L"Short write."},
    {197, L"PEBS is required but switched off or not accessible."},
    {207, L"The remote target already captures data without LBR or full PEBS."},
    {208, L"The driver log could not be read: the image is damaged or cut short, or the dump holds no driver log."},
    {214, L"The driver cannot multiplex core events."},
    {223, L"Event %s cannot be used in this mode."},        // event name
    {224, L"Event %s requires a feature this platform lacks."},  // event name
    {225, L"The driver's set-up information was refused under this hypervisor."},
    {226, L"A core device got no event control blocks."},
    {227, L"An experimental event needs the experimental option."},
    {228, L"The driver refused a register's programming."},
    {230, L"Processor trace is not available."},
    {232, L"The driver does not support the context-switch trace."},
    {236, L"The perf-script file could not be written."},
    {238, L"Event %s cannot be counted with the other events."},  // event name
    {239, L"Unable to create the run's temporary directory: TMPDIR must name a folder you can write to."},
    // Codes of the trace-file library, which the collector passes on.
    {7901, L"The file is not a trace, or the trace is damaged."},
    {7902, L"A trace operation came out of order."},
    {7903, L"No such trace stream."},
    {7904, L"The trace was not opened for this operation."},
    {7905, L"The trace could not be read."},
};

}  // namespace

// The result tells how the lookup went and is not the code asked about: asking for 9 returns 0 and
// yields the format "Unknown event: %s", which the caller still has to fill in with the event
// name.
extern "C" unsigned int JORV_get_error_string(unsigned int code, wchar_t** text) {
    // Checked before the search, so a null pointer gives the same result for known and unknown
    // codes.
    if (text == nullptr) {
        // This is itself a code of the table, "Null record or output pointer.", so the caller can
        // look the failure up in turn.
        return 36;
    }
    // A plain scan is enough for a table this short, and it sets no condition on the order of the
    // rows.
    for (const ErrorText& entry : c_texts) {
        // The match must be exact. The pointer handed out loses its const only to suit the C
        // signature; it still points to a read-only literal, so the caller must neither write to
        // it nor free it.
        if (entry.code == code) {
            *text = const_cast<wchar_t*>(entry.text);
            // No row uses code 0, so 0 as a result can only mean that a text was found.
            return 0;
        }
    }
    // Here *text is left as the caller had it, so it must not be used. Asking for 5, which has no
    // row, returns 1; asking again with that 1 finds the first row and returns 0 with the general
    // message.
    return JORV_UNKNOWN_CODE;
}
