/* C interface of the telemetry library: one process-wide session over the
 * collector plug-ins, and the getters that read the data bundles handed to the
 * application's data callback. Every function returns a qv_result_t. */
#ifndef QVL_H
#define QVL_H

#include <stdint.h>

#if defined(__GNUC__)
#define QVL_API __attribute__((visibility("default")))
#else
#define QVL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result of every function: 0 success; 2 invalid argument (also a bad,
 * stale or out-of-range bundle access); 7 configuration rejected; 18 session
 * not initialized; 24 getter does not fit the bundle's kind; 25 no
 * description registered for the record's metric id; 65535 any other
 * failure. Session functions also pass through the first failure code that a
 * collector returned. */
typedef int32_t qv_result_t;

/* The session handle; opaque. */
typedef struct qvlSession qvlSession;

/* One batch of records; valid only while the data callback runs. */
typedef struct _qvlDataBundle _qvlDataBundle;

/* Called on a collector thread, never under the session lock. */
typedef void (*qvlDataCallback)(_qvlDataBundle* bundle, void* user_data);

/* Session functions. */
QVL_API qv_result_t qvlInitialize(qvlSession** session);
QVL_API qv_result_t qvlGetCapabilities(qvlSession* session, const char** capabilities_json);
QVL_API qv_result_t qvlSetDataCallback(qvlSession* session, qvlDataCallback data_callback, void* user_data);
QVL_API qv_result_t qvlConfigure(qvlSession* session, const char* config_json);
QVL_API qv_result_t qvlStart(qvlSession* session);
QVL_API qv_result_t qvlStartPaused(qvlSession* session);
QVL_API qv_result_t qvlStop(qvlSession* session);
QVL_API qv_result_t qvlPause(qvlSession* session);
QVL_API qv_result_t qvlResume(qvlSession* session);
QVL_API qv_result_t qvlAggregateData(qvlSession* session);
QVL_API qv_result_t qvlDestroy(qvlSession* session);

/* Version: 1, 0, 0 and "1.0.0-<8 hex digits>"; no session needed. */
QVL_API qv_result_t qvlGetVersion(uint32_t* major, uint32_t* minor, uint32_t* patch);
QVL_API qv_result_t qvlGetVersionString(const char** version);

/* Bundle getters, for use inside the data callback. Texts point into the
 * library's description registry and stay valid until the next successful
 * qvlConfigure or qvlDestroy. */
QVL_API qv_result_t qvlDataBundleGetCount(_qvlDataBundle* bundle, uint32_t* count);
QVL_API qv_result_t qvlRecordGetName(_qvlDataBundle* bundle, uint32_t index, const char** name);
QVL_API qv_result_t qvlRecordGetDevice(_qvlDataBundle* bundle, uint32_t index, const char** device);
QVL_API qv_result_t qvlRecordGetDescriptor(_qvlDataBundle* bundle, uint32_t index, const char** descriptor);
QVL_API qv_result_t qvlRecordGetUnit(_qvlDataBundle* bundle, uint32_t index, const char** unit);
QVL_API qv_result_t qvlRecordGetProcessName(_qvlDataBundle* bundle, uint32_t index, const char** process_name);
QVL_API qv_result_t qvlRecordGetValue(_qvlDataBundle* bundle, uint32_t index, double* value);
QVL_API qv_result_t qvlRecordGetTimestamp(_qvlDataBundle* bundle, uint32_t index, uint64_t* timestamp_ns);
QVL_API qv_result_t qvlRecordGetDuration(_qvlDataBundle* bundle, uint32_t index, uint64_t* duration_ns);
QVL_API qv_result_t qvlRecordGetPid(_qvlDataBundle* bundle, uint32_t index, uint32_t* pid);
QVL_API qv_result_t qvlRecordGetIp(_qvlDataBundle* bundle, uint32_t index, uint64_t* ip);
QVL_API qv_result_t qvlRecordGetTsc(_qvlDataBundle* bundle, uint32_t index, uint64_t* tsc);
QVL_API qv_result_t qvlRecordGetTid(_qvlDataBundle* bundle, uint32_t index, uint32_t* tid);
QVL_API qv_result_t qvlRecordGetCpu(_qvlDataBundle* bundle, uint32_t index, uint32_t* cpu);
QVL_API qv_result_t qvlRecordGetSampleAfterValue(_qvlDataBundle* bundle, uint32_t index, uint64_t* sample_after_value);

#ifdef __cplusplus
}
#endif

#endif /* QVL_H */
