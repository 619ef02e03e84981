// Statuses of the sampling collector: every code besides 0 (success) that a
// request, or one of the collector's tools (kaprun, the driver-log decoder and
// extractor), ends with. Their texts belong to the error-string library, which
// must hold one for each status listed here, with a placeholder for the
// argument its row names: a status is added here as it is brought in, and the
// printers' test checks every row, so none is left to "Unknown error code.".
#pragma once

namespace kap {

// What the status's text takes: nothing, an event name (or a list of them),
// or a number (the request's code).
enum class StatusArgument { None, Text, Number };

struct Status {
    unsigned int code;
    StatusArgument argument;
};

inline constexpr Status c_statuses[] = {
    {4, StatusArgument::None},        // a configuration directory is invalid
    {8, StatusArgument::None},        // the platform description is incomplete
    {9, StatusArgument::Text},        // an unknown event (its name)
    {10, StatusArgument::None},       // the marker could not be created
    {22, StatusArgument::None},       // an invalid argument or state
    {26, StatusArgument::None},       // out of memory
    {31, StatusArgument::None},       // the application could not be launched, or there is nothing to wait for
    {36, StatusArgument::None},       // a null record or output pointer
    {37, StatusArgument::None},       // a library cannot be loaded
    {38, StatusArgument::None},       // a library entry point is missing
    {40, StatusArgument::None},       // an invalid command
    {41, StatusArgument::None},       // an invalid option, or no events given
    {44, StatusArgument::None},       // a file cannot be opened, or its size cannot be found
    {47, StatusArgument::None},       // the background process could not be started
    {51, StatusArgument::None},       // the processor topology could not be read
    {53, StatusArgument::None},       // no trace was written
    {56, StatusArgument::None},       // a CPU number out of range
    {57, StatusArgument::None},       // the driver rejected the sampling configuration
    {58, StatusArgument::None},       // the collection is paused
    {59, StatusArgument::None},       // no sampling session in progress
    {61, StatusArgument::None},       // the driver gave no system configuration
    {62, StatusArgument::None},       // the collection is ending; the request changed nothing
    {63, StatusArgument::None},       // a null output pointer
    {66, StatusArgument::None},       // the collection ended abnormally
    {72, StatusArgument::None},       // no core type is present
    {73, StatusArgument::None},       // no context-switch trace on this system
    {87, StatusArgument::None},       // the sampling driver cannot be opened
    {97, StatusArgument::None},       // an unknown option word
    {144, StatusArgument::None},      // the platform cannot be identified
    {150, StatusArgument::None},      // the PMU could not be reserved
    {156, StatusArgument::None},      // a request not supported
    {157, StatusArgument::None},      // the sampling driver's version does not match
    {159, StatusArgument::Number},    // the driver could not be opened for a request (its code)
    {164, StatusArgument::None},      // the PMU was not reserved
    {168, StatusArgument::None},      // more than 999 event groups
    {173, StatusArgument::None},      // perf events are not enabled
    {174, StatusArgument::None},      // perf events need root privileges
    {176, StatusArgument::None},      // no events could be programmed
    {177, StatusArgument::Text},      // an event not supported on this platform (its name)
    {185, StatusArgument::None},      // started paused and never resumed
    {188, StatusArgument::None},      // the NMI watchdog is on while the driver samples with NMIs
    {189, StatusArgument::None},      // no counters, or architectural events refused by the hypervisor
    {193, StatusArgument::None},      // buffers flushed
    {194, StatusArgument::None},      // a short write
    {197, StatusArgument::None},      // PEBS required but not available
    {207, StatusArgument::None},      // the remote target already captures without LBR or full PEBS
    {208, StatusArgument::None},      // a driver-log image that fails its check, a failed seek, or no driver log in a dump
    {214, StatusArgument::None},      // the driver cannot multiplex core events
    {223, StatusArgument::Text},      // an event that cannot be used in this mode (its name)
    {224, StatusArgument::Text},      // an event that needs a feature the platform lacks (its name)
    {225, StatusArgument::None},      // the driver's set-up information refused under a hypervisor
    {226, StatusArgument::None},      // a core device without event control blocks
    {227, StatusArgument::None},      // an experimental event without the experimental option
    {228, StatusArgument::None},      // the driver refused a register's programming
    {230, StatusArgument::None},      // processor trace is not available
    {232, StatusArgument::None},      // the driver has no context-switch trace
    {236, StatusArgument::None},      // the perf-script file could not be written
    {238, StatusArgument::Text},      // an event that cannot be counted with the others (its name)
    {239, StatusArgument::None},      // the run's temporary folder cannot be made
};

}  // namespace kap
