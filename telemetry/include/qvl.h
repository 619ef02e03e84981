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

/* Result of every function: one of the codes below. A session function that
 * calls the collectors returns the first failure code that one of them
 * returned, after every configured collector was called; each collector's
 * failure is printed on standard error as "[qvl] <name>: lifecycle call failed
 * with code <n>". The engine (halvorix) prints nothing of its own for
 * qvlConfigure and qvlAggregateData but the damage of a result file it reads
 * ("ERROR: The result file <path> is damaged; ..."); at qvlStop, a collection
 * that failed says so first ("WARNING: error running collection!"), after
 * "ERROR: The result file <path> could not be written: <reason>" and one
 * "ERROR: collected data kept in <path>" per file kept, when its result file
 * could not be written. A rejected
 * configuration, a bad argument or a session that is not initialized that the
 * library finds itself is told by the code alone: nothing is printed. A value
 * the engine cannot take (QVL_INVALID_ARGUMENT from qvlConfigure, below) is
 * the engine's answer and printed as "[qvl] halvorix: lifecycle call failed
 * with code 2". */
typedef int32_t qv_result_t;

/* ---- Result codes: every code that the library or a shipped collector
 * returns, with the functions that return it. ---- */
enum {
    QVL_SUCCESS = 0,
    /* A null or foreign pointer, a null callback or configuration text; a bad,
     * stale or out-of-range bundle access; qvlConfigure: a value the engine
     * cannot take (a sampling interval longer than its 65535 ms, or "raw" and
     * "qv-text" in one collection, which both write <output>.txt). */
    QVL_INVALID_ARGUMENT = 2,
    /* qvlConfigure: the text is not JSON, is longer than 1 MiB, breaks the
     * schema or a rule, or gives a collector nothing it can collect. */
    QVL_CONFIG_REJECTED = 7,
    /* qvlAggregateData (same value): the collection ran in continuous mode;
     * its data went to the data callback and there is nothing to aggregate. */
    QVL_CONTINUOUS_MODE = 7,
    /* qvlStart, qvlStartPaused: no configured collection to start (no
     * qvlConfigure yet, or the last one configured no collector); every
     * collection needs its own qvlConfigure, also after qvlStop. A start while
     * the configured collection runs, or after its stop, changes nothing and
     * gets it too.
     * qvlAggregateData: no stopped file-mode collection with an output path
     * and format to aggregate into (also after a start that failed). */
    QVL_NOT_READY = 8,
    /* qvlConfigure, qvlAggregateData (and qvlStart of the GPU/NPU collector):
     * a collection is running; call qvlStop first. */
    QVL_STILL_RUNNING = 9,
    /* qvlStop: a configured collector runs no collection (never started,
     * already stopped). With no collector configured (no qvlConfigure yet, or
     * the last one configured none), qvlStop, qvlPause and qvlResume have
     * nothing to do and return QVL_SUCCESS. */
    QVL_NOT_RUNNING = 10,
    /* Every session function but qvlInitialize: the session is not initialized,
     * or the process is exiting (its exit closed the session). */
    QVL_NOT_INITIALIZED = 18,
    /* qvlConfigure: a collector does not support what was asked of it (the
     * engine: a capability this machine cannot collect in the mode asked
     * for).
     * qvlStartPaused, qvlPause, qvlResume: a configured collector cannot start
     * paused, pause or resume (no shipped collector can); in that collector
     * nothing was started or changed. */
    QVL_NOT_SUPPORTED = 20,
    /* qvlStart: a continuous collection without qvlSetDataCallback. */
    QVL_NO_DATA_CALLBACK = 21,
    /* Getters: the getter does not fit the bundle's kind. */
    QVL_WRONG_BUNDLE_KIND = 24,
    /* Getters: no description is registered for the record's metric id. */
    QVL_NO_DESCRIPTION = 25,
    /* Every session function called from inside the data callback: it returns
     * at once and does nothing, because it could wait forever for the thread
     * that runs the callback. Leave the callback first (hand the call to
     * another thread). */
    QVL_IN_DATA_CALLBACK = 26,
    /* qvlStop, from the GPU/NPU collector (zemetrics): its collection failed
     * while it ran (a record file could not be written); it is over, its
     * record files are not kept, and its lines on standard error say why.
     * qvlAggregateData, from the same collector: that failed collection left
     * nothing to aggregate. (The engine answers QVL_FAILURE for both.) */
    QVL_COLLECTION_FAILED = 27,
    /* Every session function but qvlInitialize and qvlGetCapabilities, called
     * in a child forked (without exec) from a process whose collection is
     * alive: it runs, or it stopped and was not aggregated yet. A collection
     * cannot begin in a child while its parent's is alive: the child shares
     * the parent's session state but not its collection, whose files and
     * driver connection stay the parent's; nothing was changed, and nothing is
     * printed. Once the parent's collection was aggregated (or
     * before it started, or after qvlDestroy) the child's calls work on a
     * session of its own. */
    QVL_PARENT_COLLECTION = 29,
    /* Any other failure (out of memory, an unexpected error of the library or
     * a collector, the session lock not taken, qvlInitialize while the process
     * exits).
     * qvlConfigure: the engine could not query the machine.
     * qvlStart: a file-mode collection of the engine that cannot remove an
     * earlier result file in the engine's folder (another user's): only the
     * "[qvl]" line is printed, the file stays as it was and the collection
     * stays configured.
     * qvlStop: the engine's collection failed while it ran (a capability this
     * machine cannot collect, a driver feature that is missing, a file that
     * cannot be written); it is over, and the collection's own line on
     * standard error came before ("WARNING: error running collection!", or
     * "ERROR: getting system info!" when the machine could not be queried).
     * qvlAggregateData: the engine's stopped collection left nothing to
     * aggregate (it failed or wrote no result file) or the output folder
     * cannot be made or written: nothing was written. An output could not be
     * made from the result: the outputs written before it stay, the summary
     * <output_path>.halvorix.csv among them even when it was not asked for.
     * The result holds no record that could be used: the outputs asked for
     * were written, and no value is in them. */
    QVL_FAILURE = 65535
};
/* A collector whose set-up fails while the session initializes (16: the
 * engine's kernel driver is missing, or its device cannot be opened by the
 * user; 22: it needs elevated privileges; any other code) is left out with a
 * line on standard error, and qvlInitialize still returns QVL_SUCCESS.
 * qvlDestroy prints collector failures only. */
/* ---- End of result codes. ---- */

/* The session handle; opaque. */
typedef struct qvlSession qvlSession;

/* One batch of records; valid only while the data callback runs. */
typedef struct _qvlDataBundle _qvlDataBundle;

/* Called on a collector thread, never under the session lock. Once the
 * process is ending (main returned, or exit() was called on any thread, this
 * callback included) it is not called again: the library's exit handlers stop
 * a running collection and drop what it measured since the last delivered
 * period, since user_data may have gone with main's frame. qvlStop and
 * qvlDestroy called by the application itself still deliver the last period.
 * A collection belongs to the process that started it: a forked child's exit
 * leaves it alone. A child forked while another thread of the process is
 * inside a qvl* call may call only async-signal-safe functions until it calls
 * exec, and ends with _exit: its exit() or a return from main can wait for
 * ever on a lock that thread held at the fork (the C library's exit-handler
 * lock, taken while a collector or a driver library is loaded or a first-use
 * static is made), crash in a destructor of state that thread was changing,
 * and its own qvl* calls can meet that state half changed. */
typedef void (*qvlDataCallback)(_qvlDataBundle* bundle, void* user_data);

/* Session functions. */
QVL_API qv_result_t qvlInitialize(qvlSession** session);
QVL_API qv_result_t qvlGetCapabilities(qvlSession* session, const char** capabilities_json);
QVL_API qv_result_t qvlSetDataCallback(qvlSession* session, qvlDataCallback data_callback, void* user_data);
/* QVL_NOT_SUPPORTED from qvlConfigure: the GPU/NPU collector (zemetrics)
 * writes its metrics only to its record files, and only when the collection
 * is aggregated (qvlAggregateData), so it refuses a continuous
 * configuration ("is_continuous") that requests its capabilities, says so on
 * standard error and creates no file; the other collectors are configured. */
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
