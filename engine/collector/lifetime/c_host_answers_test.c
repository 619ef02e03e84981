/* A C host of the telemetry library with the engine as its collector, on the
 * reference simulated machine: the answers that qvl.h and the README give for
 * the engine, each with exactly what the host's standard error shows for the
 * call. The engine prints nothing of its own for a configuration, a stop or an
 * aggregation it refuses or fails: the library's line names it and the code;
 * a failed collection's thread says what failed before the stop returns. A
 * table of rows, each in a session of its own; a row's preparation puts the
 * session where its call meets it. */
#define _XOPEN_SOURCE 700

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qvl.h"
#include "qvl_c_host.h"

static char g_dir[] = "/tmp/hx_c_host_XXXXXX";
static qvlSession* g_session;
static char g_text[4096];

#define ENGINE_LINE(code) "[qvl] halvorix: lifecycle call failed with code " code "\n"

/* A configuration asking the engine for one capability; a file-mode one writes
 * `formats` (a JSON list's inside) under `output` in the test folder. */
static const char* configuration(int continuous, unsigned long long interval_ns, const char* capability,
                                 const char* output, const char* formats) {
    char file_mode[1024] = "";
    if (!continuous) {
        snprintf(file_mode, sizeof file_mode,
                 ",{\"name\":\"output_path\",\"value\":\"%s%s%s\"},{\"name\":\"output_formats\",\"value\":[%s]}",
                 output[0] != '\0' ? g_dir : "", output[0] != '\0' ? "/" : "", output, formats);
    }
    snprintf(g_text, sizeof g_text,
             "{\"schemaVersion\":\"1.0.0\",\"parameters\":[{\"name\":\"is_continuous\",\"value\":%s},"
             "{\"name\":\"sampling_interval_in_ns\",\"value\":%llu}%s],"
             "\"capabilities\":[{\"name\":\"%s\",\"collector_preference\":\"halvorix\"}]}",
             continuous ? "true" : "false", interval_ns, file_mode, capability);
    return g_text;
}

static void ignore_bundle(_qvlDataBundle* bundle, void* user_data) {
    (void)bundle;
    (void)user_data;
}

static const char c_missing_profile[] = "/missing.json";

/* The simulated machine's profile is gone (the machine cannot be queried), or back. */
static void lose_the_machine(int lost) {
    char path[256];
    snprintf(path, sizeof path, "%s%s", g_dir, c_missing_profile);
    setenv("HX_SIM_PROFILE", lost ? path : HX_REFERENCE_PROFILE, 1);
}

/* ---- Preparations. ---- */
static void nothing(void) {}
static void configured_continuous(void) {
    CHECK(qvlConfigure(g_session, configuration(1, 50000000, "hw-cpu-pstate", "", "")) == 0);
}
static void collecting_continuous(void) {
    configured_continuous();
    CHECK(qvlSetDataCallback(g_session, ignore_bundle, NULL) == 0);
    CHECK(qvlStart(g_session) == 0);
}
static void stopped_continuous(void) {
    collecting_continuous();
    CHECK(qvlStop(g_session) == 0);
}
static void configured_file_mode(void) {
    CHECK(qvlConfigure(g_session, configuration(0, 50000000, "tsc", "run", "\"qv-text\"")) == 0);
}
static void stopped_file_mode(void) {
    configured_file_mode();
    CHECK(qvlStart(g_session) == 0);
    CHECK(qvlStop(g_session) == 0);
}
static void stopped_without_output_path(void) {
    CHECK(qvlConfigure(g_session, configuration(0, 50000000, "tsc", "", "\"qv-text\"")) == 0);
    CHECK(qvlStart(g_session) == 0);
    CHECK(qvlStop(g_session) == 0);
}
static qv_result_t start_failing_then_stop(qvlSession* session);
static void stopped_after_failing(void) {
    char err[1024];
    configured_file_mode();
    CHECK(call_caught(start_failing_then_stop, g_session, err, sizeof err) == 65535);
}
/* The output is to go below a regular file: its folder cannot be made. */
static void stopped_below_a_file(void) {
    char path[256];
    FILE* file;
    snprintf(path, sizeof path, "%s/plain", g_dir);
    file = fopen(path, "w");
    CHECK(file != NULL);
    if (file != NULL) fclose(file);
    CHECK(qvlConfigure(g_session, configuration(0, 50000000, "tsc", "plain/run", "\"qv-text\"")) == 0);
    CHECK(qvlStart(g_session) == 0);
    CHECK(qvlStop(g_session) == 0);
}

/* ---- Calls. ---- */
static qv_result_t configure_uncollectable(qvlSession* session) {
    /* A file-mode capability in a continuous collection. */
    return qvlConfigure(session, configuration(1, 50000000, "hw-cpu-cstate", "", ""));
}
static qv_result_t configure_interval_too_long(qvlSession* session) {
    /* 65,536 ms: one more than the engine's interval setting holds. */
    return qvlConfigure(session, configuration(0, 65536000000ull, "tsc", "run", "\"qv-text\""));
}
static qv_result_t configure_raw_and_text(qvlSession* session) {
    return qvlConfigure(session, configuration(0, 50000000, "tsc", "run", "\"raw\",\"qv-text\""));
}
static qv_result_t configure_without_the_machine(qvlSession* session) {
    qv_result_t result;
    lose_the_machine(1);
    result = qvlConfigure(session, configuration(0, 50000000, "tsc", "run", "\"qv-text\""));
    lose_the_machine(0);
    return result;
}
static qv_result_t configure(qvlSession* session) {
    return qvlConfigure(session, configuration(1, 50000000, "hw-cpu-pstate", "", ""));
}
/* The collection thread queries the machine again, and finds its profile gone. */
static qv_result_t start_failing_then_stop(qvlSession* session) {
    qv_result_t result;
    lose_the_machine(1);
    CHECK(qvlStart(session) == 0);
    result = qvlStop(session);
    lose_the_machine(0);
    return result;
}
/* Every session call of a child forked while its parent's collection is alive:
 * refused with 29 but for the capabilities; the child's result is its status. */
static qv_result_t child_calls(qvlSession* session) {
    int status = 0;
    const pid_t child = fork();
    if (child == 0) {
        const char* capabilities = NULL;
        int all = qvlGetCapabilities(session, &capabilities) == 0;
        all = configure(session) == QVL_PARENT_COLLECTION && all;
        all = qvlSetDataCallback(session, ignore_bundle, NULL) == QVL_PARENT_COLLECTION && all;
        all = qvlStart(session) == QVL_PARENT_COLLECTION && all;
        all = qvlStartPaused(session) == QVL_PARENT_COLLECTION && all;
        all = qvlPause(session) == QVL_PARENT_COLLECTION && all;
        all = qvlResume(session) == QVL_PARENT_COLLECTION && all;
        all = qvlStop(session) == QVL_PARENT_COLLECTION && all;
        all = qvlAggregateData(session) == QVL_PARENT_COLLECTION && all;
        all = qvlDestroy(session) == QVL_PARENT_COLLECTION && all;
        fflush(stderr);
        _exit(all ? QVL_PARENT_COLLECTION : 1);
    }
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

struct row {
    const char* label;
    void (*prepare)(void);
    qv_result_t (*call)(qvlSession*);
    qv_result_t result;
    const char* err; /* standard error of the call, exactly */
};

static const struct row rows[] = {
    {"a capability the machine cannot collect in the mode", nothing, configure_uncollectable, QVL_NOT_SUPPORTED,
     ENGINE_LINE("20")},
    {"an interval longer than the engine holds", nothing, configure_interval_too_long, QVL_INVALID_ARGUMENT,
     ENGINE_LINE("2")},
    {"raw and qv-text in one collection", nothing, configure_raw_and_text, QVL_INVALID_ARGUMENT, ENGINE_LINE("2")},
    {"a machine that cannot be queried", nothing, configure_without_the_machine, QVL_FAILURE, ENGINE_LINE("65535")},
    {"configure while collecting", collecting_continuous, configure, QVL_STILL_RUNNING, ""},
    {"start without a data callback", configured_continuous, qvlStart, QVL_NO_DATA_CALLBACK, ENGINE_LINE("21")},
    {"start while collecting", collecting_continuous, qvlStart, QVL_NOT_READY, ENGINE_LINE("8")},
    {"start after the stop", stopped_continuous, qvlStart, QVL_NOT_READY, ENGINE_LINE("8")},
    {"stop before the start", configured_continuous, qvlStop, QVL_NOT_RUNNING, ENGINE_LINE("10")},
    {"stop twice", stopped_continuous, qvlStop, QVL_NOT_RUNNING, ENGINE_LINE("10")},
    {"stop of a collection that failed", configured_file_mode, start_failing_then_stop, QVL_FAILURE,
     "ERROR: getting system info!\n" ENGINE_LINE("65535")},
    {"aggregate while collecting", collecting_continuous, qvlAggregateData, QVL_STILL_RUNNING, ENGINE_LINE("9")},
    {"aggregate a continuous collection", stopped_continuous, qvlAggregateData, QVL_CONTINUOUS_MODE,
     ENGINE_LINE("7")},
    {"aggregate without an output path", stopped_without_output_path, qvlAggregateData, QVL_NOT_READY,
     ENGINE_LINE("8")},
    {"aggregate a collection that failed", stopped_after_failing, qvlAggregateData, QVL_FAILURE,
     ENGINE_LINE("65535")},
    {"aggregate into a folder that cannot be made", stopped_below_a_file, qvlAggregateData, QVL_FAILURE,
     ENGINE_LINE("65535")},
    {"aggregate a collection", stopped_file_mode, qvlAggregateData, QVL_SUCCESS, ""},
    {"a forked child's calls during the collection", collecting_continuous, child_calls, QVL_PARENT_COLLECTION, ""},
    {"a forked child's calls before the aggregation", stopped_file_mode, child_calls, QVL_PARENT_COLLECTION, ""},
};

static qv_result_t initialize(qvlSession* session) {
    (void)session;
    return qvlInitialize(&g_session);
}

static void run_rows(void) {
    size_t i;
    for (i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        const struct row* row = &rows[i];
        char err[2048];
        qv_result_t result;
        CHECK(qvlInitialize(&g_session) == 0);
        row->prepare();
        result = call_caught(row->call, g_session, err, sizeof err);
        ++g_checks;
        if (result != row->result || strcmp(err, row->err) != 0) {
            fprintf(stderr, "%s: returned %d and printed \"%s\"; expected %d and \"%s\"\n", row->label, (int)result,
                    err, (int)row->result, row->err);
            ++g_failures;
        }
        call_caught(qvlStop, g_session, err, sizeof err);
        CHECK(call_caught(qvlDestroy, g_session, err, sizeof err) == 0);
    }
}

/* Without the driver device (the simulated machine's tree has none) the engine
 * says what to do and is left out; the session still initializes. */
static void initialize_without_the_driver(void) {
    static const char expected[] =
        "ERROR: Halvorix needs its kernel driver, which is not loaded: /dev/apwr_driver_char_dev does not exist. "
        "Load it by running 'sudo ./qv-install-drivers.sh' in the install directory.\n"
        "[qvl] halvorix: disabled -- Initialize failed: error code 16\n";
    char err[2048];
    const char* capabilities = NULL;
    qv_result_t result;
    unsetenv("HX_SIM_DRIVER");
    result = call_caught(initialize, g_session, err, sizeof err);
    setenv("HX_SIM_DRIVER", "1", 1);
    ++g_checks;
    if (result != QVL_SUCCESS || strcmp(err, expected) != 0) {
        fprintf(stderr, "initialize without the driver: returned %d and printed \"%s\"; expected 0 and \"%s\"\n",
                (int)result, err, expected);
        ++g_failures;
    }
    CHECK(qvlGetCapabilities(g_session, &capabilities) == 0);
    CHECK(capabilities != NULL && strstr(capabilities, "hw-cpu-pstate") == NULL);
    CHECK(qvlDestroy(g_session) == 0);
}

static int remove_entry(const char* path, const struct stat* status, int kind, struct FTW* at) {
    (void)status;
    (void)kind;
    (void)at;
    return remove(path);
}

int main(void) {
    if (mkdtemp(g_dir) == NULL) {
        perror("mkdtemp");
        return 1;
    }
    setenv("HX_SIM_PROFILE", HX_REFERENCE_PROFILE, 1);
    setenv("HX_SIM_DRIVER", "1", 1);
    setenv("HX_SYSROOT", HX_REFERENCE_SYSROOT, 1);
    initialize_without_the_driver();
    run_rows();
    nftw(g_dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    printf("%d passed, %d failed\n", g_checks - g_failures, g_failures);
    return g_failures == 0 ? 0 : 1;
}
