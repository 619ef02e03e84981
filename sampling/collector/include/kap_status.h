// Statuses of the sampling collector: every code besides 0 (success) that a
// request, or one of the collector's tools (kaprun, the driver-log decoder and
// extractor), ends with. The list below is the one place they are defined:
// the code spells each by its name (kap::status::...), the table of statuses
// is made from the same list, and the printers' test checks that the
// error-string library holds a text for each row, with a placeholder for the
// argument the row names, so none is left to "Unknown error code.". The
// source-scan test refuses a bare number returned or stored as a status.
#pragma once

// X(name, code, what its text takes: None, Text (an event name or a list of
// them) or Number (the request's code)).
#define KAP_STATUSES(X) \
    X(BadConfigDirectory, 4, None)                  /* a configuration directory is invalid */ \
    X(IncompletePlatform, 8, None)                  /* the platform description is incomplete */ \
    X(UnknownEvent, 9, Text)                        /* an unknown event (its name) */ \
    X(MarkerNotCreated, 10, None)                   /* the marker could not be created */ \
    X(InvalidArgument, 22, None)                    /* an invalid argument or state */ \
    X(OutOfMemory, 26, None)                        /* out of memory */ \
    X(LaunchFailed, 31, None)                       /* the application could not be launched, or none to wait for */ \
    X(NullRecord, 36, None)                         /* a null record or output pointer */ \
    X(LibraryNotLoaded, 37, None)                   /* a library cannot be loaded */ \
    X(EntryPointMissing, 38, None)                  /* a library entry point is missing */ \
    X(InvalidCommand, 40, None)                     /* an invalid command */ \
    X(InvalidOption, 41, None)                      /* an invalid option, or no events given */ \
    X(FileNotOpened, 44, None)                      /* a file cannot be opened, or its size cannot be found */ \
    X(BackgroundNotStarted, 47, None)               /* the background process could not be started */ \
    X(TopologyUnreadable, 51, None)                 /* the processor topology could not be read */ \
    X(NoTraceWritten, 53, None)                     /* no trace was written */ \
    X(CpuOutOfRange, 56, None)                      /* a CPU number out of range */ \
    X(ConfigurationRejected, 57, None)              /* the driver rejected the sampling configuration */ \
    X(CollectionPaused, 58, None)                   /* the collection is paused */ \
    X(NoSession, 59, None)                          /* no sampling session in progress */ \
    X(NoSystemConfiguration, 61, None)              /* the driver gave no system configuration */ \
    X(CollectionEnding, 62, None)                   /* the collection is ending; the request changed nothing */ \
    X(NullOutput, 63, None)                         /* a null output pointer */ \
    X(CollectionAborted, 66, None)                  /* the collection ended abnormally */ \
    X(NoCoreType, 72, None)                         /* no core type is present */ \
    X(NoContextSwitchTrace, 73, None)               /* no context-switch trace on this system */ \
    X(DriverNotOpened, 87, None)                    /* the sampling driver cannot be opened */ \
    X(UnknownOptionWord, 97, None)                  /* an unknown option word */ \
    X(PlatformUnknown, 144, None)                   /* the platform cannot be identified */ \
    X(PmuNotReservable, 150, None)                  /* the PMU could not be reserved */ \
    X(NotSupported, 156, None)                      /* a request not supported */ \
    X(DriverVersionMismatch, 157, None)             /* the sampling driver's version does not match */ \
    X(DriverRequestFailed, 159, Number)             /* the driver could not be opened for a request (its code) */ \
    X(PmuNotReserved, 164, None)                    /* the PMU was not reserved */ \
    X(TooManyGroups, 168, None)                     /* more than 999 event groups */ \
    X(PerfDisabled, 173, None)                      /* perf events are not enabled */ \
    X(PerfNeedsRoot, 174, None)                     /* perf events need root privileges */ \
    X(NoEventsProgrammed, 176, None)                /* no events could be programmed */ \
    X(EventNotSupported, 177, Text)                 /* an event not supported on this platform (its name) */ \
    X(NeverResumed, 185, None)                      /* started paused and never resumed */ \
    X(NmiWatchdogOn, 188, None)                     /* the NMI watchdog is on while the driver samples with NMIs */ \
    X(NoCounters, 189, None)                        /* no counters, or architectural events refused by a hypervisor */ \
    X(BuffersFlushed, 193, None)                    /* buffers flushed */ \
    X(ShortWrite, 194, None)                        /* a short write */ \
    X(PebsUnavailable, 197, None)                   /* PEBS required but not available */ \
    X(RemoteCaptureConflict, 207, None)             /* the remote target already captures without LBR or full PEBS */ \
    X(BadDriverLog, 208, None)                      /* a damaged driver-log image, a failed seek, no log in a dump */ \
    X(NoMultiplexing, 214, None)                    /* the driver cannot multiplex core events */ \
    X(EventNotInThisMode, 223, Text)                /* an event that cannot be used in this mode (its name) */ \
    X(EventNeedsFeature, 224, Text)                 /* an event that needs a feature the platform lacks (its name) */ \
    X(SetupRefusedUnderHypervisor, 225, None)       /* the driver's set-up information refused under a hypervisor */ \
    X(NoEventControlBlocks, 226, None)              /* a core device without event control blocks */ \
    X(ExperimentalEvent, 227, None)                 /* an experimental event without the experimental option */ \
    X(RegisterRefused, 228, None)                   /* the driver refused a register's programming */ \
    X(NoProcessorTrace, 230, None)                  /* processor trace is not available */ \
    X(DriverNoContextSwitchTrace, 232, None)        /* the driver has no context-switch trace */ \
    X(PerfScriptNotWritten, 236, None)              /* the perf-script file could not be written */ \
    X(EventNotCountableTogether, 238, Text)         /* an event that cannot be counted with the others (its name) */ \
    X(TempFolderNotMade, 239, None)                 /* the run's temporary folder cannot be made */

namespace kap {

namespace status {
#define KAP_STATUS_CONSTANT(name, code, argument) inline constexpr unsigned int name = code;
KAP_STATUSES(KAP_STATUS_CONSTANT)
#undef KAP_STATUS_CONSTANT
}  // namespace status

enum class StatusArgument { None, Text, Number };

struct Status {
    unsigned int code;
    StatusArgument argument;
};

inline constexpr Status c_statuses[] = {
#define KAP_STATUS_ROW(name, code, argument) {status::name, StatusArgument::argument},
    KAP_STATUSES(KAP_STATUS_ROW)
#undef KAP_STATUS_ROW
};

}  // namespace kap
