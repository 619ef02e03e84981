/* Control functions of the test suite's collector plug-in. A test opens the
 * plug-in file itself (before or after the library loads it) and switches its
 * behaviour through these symbols; every copy of the file keeps its own state. */
#ifndef QVTEST_COLLECTOR_CONTROL_H
#define QVTEST_COLLECTOR_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What a slot throws instead of returning. */
enum {
    QVTEST_THROW_NONE = 0,
    QVTEST_THROW_RUNTIME_ERROR = 1,
    QVTEST_THROW_INVALID_ARGUMENT = 2,
    QVTEST_THROW_JSON_ERROR = 3,
    QVTEST_THROW_NON_STANDARD = 4
};

/* Back to defaults: every slot returns 0, no capability, no throw, empty call
 * log, identifier taken from the plug-in's file name. */
typedef void (*qvtestResetFn)(void);
/* Slot names as in the collector interface ("Initialize", "StopCollection",
 * ..., and the entry points "GetCollectorAPIHandle", "GetCollectorIdentifier"). */
typedef void (*qvtestSetResultFn)(const char* slot, int32_t code);
typedef void (*qvtestSetThrowFn)(const char* slot, int32_t kind);
typedef void (*qvtestSetIdentifierNameFn)(const char* name);
typedef void (*qvtestAddCapabilityFn)(const char* name, const char* description, const char* units);
/* Slots called since the last reset, comma-separated. */
typedef const char* (*qvtestCallLogFn)(void);
/* The last configuration received, as a JSON text. */
typedef const char* (*qvtestLastConfigurationFn)(void);
/* Registers a description for metric index `index` through the context's
 * registry; -1 when no context was published. */
typedef int32_t (*qvtestRegisterFn)(uint32_t index, const char* name, const char* device, const char* unit,
                                    uint32_t pid);
/* Delivers one bundle of `count` records (ids collector_id << 32 | i,
 * value values[i], timestamp timestamp_ns + i) through the registered data
 * callback on the calling thread; -1 when no callback is registered. */
typedef int32_t (*qvtestEmitFn)(uint32_t count, const double* values, uint64_t timestamp_ns);
/* Most slot calls seen running at once. */
typedef int32_t (*qvtestMaxConcurrentCallsFn)(void);

#ifdef __cplusplus
}
#endif

#endif /* QVTEST_COLLECTOR_CONTROL_H */
