/* A C program that includes the public header and runs one session against
 * the test collector: initialize, configure, callback, start, a delivered
 * bundle read with the getters, stop and destroy. Then a table of failures, each
 * in a session of its own, with the result and the exact standard error that
 * the host sees for each. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qvl.h"
#include "qvl_c_host.h"
#include "test_collector/test_collector_control.h"

/* The host opens the test plug-in itself and steers it through functions found with dlsym, while
   the session runs through the public interface. The callback copies what the getters deliver into
   this structure, so main can compare it after the session is destroyed. The failure table then
   runs on the same plug-in, with a reset and a new session for each row. Both parts share the
   counters g_checks and g_failures, which give the printed totals and the exit status. */
struct seen {
    int bundles;
    uint32_t count;
    double value;
    char name[64];
    char unit[16];
};

static void on_bundle(_qvlDataBundle* bundle, void* user_data) {
    /* This is the address main gave to qvlSetDataCallback. */
    struct seen* seen = (struct seen*)user_data;
    const char* text = NULL;
    ++seen->bundles;
    CHECK(qvlDataBundleGetCount(bundle, &seen->count) == 0);
    CHECK(qvlRecordGetValue(bundle, 0, &seen->value) == 0);
    if (qvlRecordGetName(bundle, 0, &text) == 0) {
        /* The text is copied because the pointer belongs to the library; 63 characters and the
           terminator fit. */
        snprintf(seen->name, sizeof seen->name, "%s", text);
    }
    /* If a text getter fails, the field stays zeroed from main's memset, and the comparison there
       fails. */
    if (qvlRecordGetUnit(bundle, 0, &text) == 0) {
        snprintf(seen->unit, sizeof seen->unit, "%s", text);
    }
    /* This is a metrics bundle, so a valid pointer would give 24; the null pointer is caught first
       and gives 2. */
    CHECK(qvlRecordGetIp(bundle, 0, NULL) == 2);
}

/* Returns the plug-in's handle, or null if the executable's path cannot be read whole or the
   library does not load. */
static void* open_test_collector(void) {
    char exe[4096];
    char path[4200];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
    /* readlink adds no terminator and cuts long targets silently, so a full buffer counts as
       failure. At most 4095 bytes are accepted, leaving one for the terminator. */
    if (n < 1 || (size_t)n >= sizeof exe) {
        return NULL;
    }
    /* The link target is absolute, so a slash is always found; cutting there leaves the directory. */
    exe[n] = '\0';
    *strrchr(exe, '/') = '\0';
    /* The suffix has 35 characters, so even 4095 before it plus the terminator take 4131 of the
       4200 bytes. */
    snprintf(path, sizeof path, "%s/collectors/halvorix/libhalvorix.so", exe);
    /* The loader keeps one copy per file, so a later dlopen of the same file shares the state that
       the test functions set. */
    return dlopen(path, RTLD_NOW | RTLD_GLOBAL);
}

/* The capability has the name that the test adds to the collector, and the preference names that
   collector. The interval is 100 ms. */
static const char config[] =
    "{\"schemaVersion\":\"1.0.0\","
    "\"parameters\":[{\"name\":\"is_continuous\",\"value\":true},"
    "{\"name\":\"sampling_interval_in_ns\",\"value\":100000000}],"
    "\"capabilities\":[{\"name\":\"cpu-power\",\"collector_preference\":\"halvorix\"}]}";

static void ignore_bundle(_qvlDataBundle* bundle, void* user_data) {
    (void)bundle;
    (void)user_data;
}

static qv_result_t configure(qvlSession* session) { return qvlConfigure(session, config); }
static qv_result_t configure_not_json(qvlSession* session) { return qvlConfigure(session, "{"); }
/* Valid JSON, so it passes the syntax check and is refused only by the schema. */
static qv_result_t configure_against_schema(qvlSession* session) { return qvlConfigure(session, "[]"); }
static qv_result_t configure_too_long(qvlSession* session) {
    /* One byte more than 1 MiB, which is 1048576. */
    const size_t size = 1048577;
    char* text = malloc(size + 1);
    qv_result_t result;
    memset(text, ' ', size);
    text[size] = '\0';
    result = qvlConfigure(session, text);
    free(text);
    return result;
}
static qv_result_t set_callback(qvlSession* session) { return qvlSetDataCallback(session, ignore_bundle, NULL); }

/* What a row does before its checked call. */
enum prepare { NOTHING, CONFIGURED, START_FAILED };

/* One row is one checked call: the state before it, the answer programmed into the collector, and
   the result and output expected. An empty slot means that no answer is programmed. */
struct failure {
    const char* label;
    enum prepare prepare;
    const char* slot; /* the collector's answer to this slot ... */
    int32_t code;     /* ... is this code */
    qv_result_t (*call)(qvlSession*);
    qv_result_t result;
    const char* err; /* standard error of the call, exactly */
};

/* Most collector codes reach the host unchanged and with one line of output. Two rows differ:
   aggregation answered with 20 returns 0 silently, and a failing Destroy returns 0 but still
   prints its line. Before any configuration, start and aggregate give 8 while stop, pause and
   resume give 0, all without output. */
static const struct failure failures[] = {
    {"configuration not JSON", NOTHING, "", 0, configure_not_json, 7, ""},
    {"configuration against the schema", NOTHING, "", 0, configure_against_schema, 7, ""},
    {"configuration over 1 MiB", NOTHING, "", 0, configure_too_long, 7, ""},
    {"configuration refused", NOTHING, "ConfigureCollection", 2, configure, 2,
     "[qvl] halvorix: lifecycle call failed with code 2\n"},
    {"configuration not supported", NOTHING, "ConfigureCollection", 20, configure, 20,
     "[qvl] halvorix: lifecycle call failed with code 20\n"},
    {"callback refused", CONFIGURED, "SetDataCallback", 2, set_callback, 2,
     "[qvl] halvorix: lifecycle call failed with code 2\n"},
    {"start not ready", CONFIGURED, "StartCollection", 8, qvlStart, 8,
     "[qvl] halvorix: lifecycle call failed with code 8\n"},
    {"start still running", CONFIGURED, "StartCollection", 9, qvlStart, 9,
     "[qvl] halvorix: lifecycle call failed with code 9\n"},
    {"start without callback", CONFIGURED, "StartCollection", 21, qvlStart, 21,
     "[qvl] halvorix: lifecycle call failed with code 21\n"},
    {"start failed with a collector's own code", CONFIGURED, "StartCollection", 28, qvlStart, 28,
     "[qvl] halvorix: lifecycle call failed with code 28\n"},
    {"start paused not supported", CONFIGURED, "StartCollectionPaused", 20, qvlStartPaused, 20,
     "[qvl] halvorix: lifecycle call failed with code 20\n"},
    {"stop not running", CONFIGURED, "StopCollection", 10, qvlStop, 10,
     "[qvl] halvorix: lifecycle call failed with code 10\n"},
    {"stop collection failed", CONFIGURED, "StopCollection", 27, qvlStop, 27,
     "[qvl] halvorix: lifecycle call failed with code 27\n"},
    {"pause not supported", CONFIGURED, "PauseCollection", 20, qvlPause, 20,
     "[qvl] halvorix: lifecycle call failed with code 20\n"},
    {"resume not supported", CONFIGURED, "ResumeCollection", 20, qvlResume, 20,
     "[qvl] halvorix: lifecycle call failed with code 20\n"},
    {"aggregate continuous", CONFIGURED, "AggregateData", 7, qvlAggregateData, 7,
     "[qvl] halvorix: lifecycle call failed with code 7\n"},
    {"aggregate not ready", CONFIGURED, "AggregateData", 8, qvlAggregateData, 8,
     "[qvl] halvorix: lifecycle call failed with code 8\n"},
    {"aggregate still running", CONFIGURED, "AggregateData", 9, qvlAggregateData, 9,
     "[qvl] halvorix: lifecycle call failed with code 9\n"},
    {"aggregate no result", CONFIGURED, "AggregateData", 27, qvlAggregateData, 27,
     "[qvl] halvorix: lifecycle call failed with code 27\n"},
    {"aggregate failed with a collector's own code", CONFIGURED, "AggregateData", 28, qvlAggregateData, 28,
     "[qvl] halvorix: lifecycle call failed with code 28\n"},
    {"aggregate failure", CONFIGURED, "AggregateData", 65535, qvlAggregateData, 65535,
     "[qvl] halvorix: lifecycle call failed with code 65535\n"},
    {"aggregate not supported", CONFIGURED, "AggregateData", 20, qvlAggregateData, 0, ""},
    {"aggregate after a failed start", START_FAILED, "", 0, qvlAggregateData, 8,
     "[qvl] halvorix: lifecycle call failed with code 8\n"},
    {"destroy failure", CONFIGURED, "Destroy", 20, qvlDestroy, 0,
     "[qvl] halvorix: lifecycle call failed with code 20\n"},
    {"start before any configuration", NOTHING, "", 0, qvlStart, 8, ""},
    {"start paused before any configuration", NOTHING, "", 0, qvlStartPaused, 8, ""},
    {"aggregate before any configuration", NOTHING, "", 0, qvlAggregateData, 8, ""},
    {"stop before any configuration", NOTHING, "", 0, qvlStop, 0, ""},
    {"pause before any configuration", NOTHING, "", 0, qvlPause, 0, ""},
    {"resume before any configuration", NOTHING, "", 0, qvlResume, 0, ""},
};

static void run_failures(void* plugin) {
    /* ISO C defines no conversion from an object pointer to a function pointer, so the dlsym
       results are stored through a void** view of these variables. */
    qvtestResetFn reset;
    qvtestAddCapabilityFn add_capability;
    qvtestSetResultFn set_result;
    size_t i;
    *(void**)&reset = dlsym(plugin, "qvtestReset");
    *(void**)&add_capability = dlsym(plugin, "qvtestAddCapability");
    *(void**)&set_result = dlsym(plugin, "qvtestSetResult");
    for (i = 0; i < sizeof failures / sizeof failures[0]; ++i) {
        const struct failure* row = &failures[i];
        qvlSession* session = NULL;
        char err[1024];
        qv_result_t result;
        /* Clears what the previous row programmed. The capability is then added again before the
           session is created, the same order as in main. */
        reset();
        add_capability("cpu-power", "CPU package power", "mW");
        CHECK(qvlInitialize(&session) == 0);
        if (row->prepare != NOTHING) {
            /* Configuring comes before the row's answer is programmed, so that answer can affect
               only the checked call. */
            CHECK(configure(session) == 0);
        }
        /* The start is made to fail once and its answer is then set back to 0, so the 8 expected
           from aggregation comes from the failed start and not from a programmed code. */
        if (row->prepare == START_FAILED) {
            set_result("StartCollection", 65535);
            CHECK(call_caught(qvlStart, session, err, sizeof err) == 65535);
            set_result("StartCollection", 0);
        }
        if (row->slot[0] != '\0') {
            set_result(row->slot, row->code);
        }
        /* The text caught here replaces that of the preparing start, so only the checked call's
           output is compared. */
        result = call_caught(row->call, session, err, sizeof err);
        /* Counted by hand instead of through CHECK, so that the message can name the row and show
           both outcomes. */
        ++g_checks;
        if (result != row->result || strcmp(err, row->err) != 0) {
            fprintf(stderr, "%s: returned %d and printed \"%s\"; expected %d and \"%s\"\n", row->label,
                    (int)result, err, (int)row->result, row->err);
            ++g_failures;
        }
        /* Removes the programmed answer before the cleanup. In the Destroy row the session is
           already destroyed, so the second call's result is ignored. */
        reset();
        qvlDestroy(session);
    }
}

int main(void) {
    const double values[] = {42.25};
    struct seen seen;
    qvlSession* session = NULL;
    const char* capabilities = NULL;
    void* plugin = open_test_collector();
    qvtestAddCapabilityFn add_capability;
    qvtestRegisterFn register_description;
    qvtestEmitFn emit;

    /* If no bundle arrives, the zeroed fields make the checks below fail instead of comparing
       leftover stack contents. */
    memset(&seen, 0, sizeof seen);
    if (plugin == NULL) {
        fprintf(stderr, "cannot open the test collector: %s\n", dlerror());
        return 1;
    }
    *(void**)&add_capability = dlsym(plugin, "qvtestAddCapability");
    *(void**)&register_description = dlsym(plugin, "qvtestRegister");
    *(void**)&emit = dlsym(plugin, "qvtestEmit");
    /* Added before qvlInitialize, so that the session can list it. */
    add_capability("cpu-power", "CPU package power", "mW");

    CHECK(qvlInitialize(&session) == 0);
    CHECK(qvlGetCapabilities(session, &capabilities) == 0);
    /* The quotes in the searched text make it match the whole name, not a part of a longer one. */
    CHECK(capabilities != NULL && strstr(capabilities, "\"cpu-power\"") != NULL);
    CHECK(qvlConfigure(session, config) == 0);
    CHECK(qvlSetDataCallback(session, on_bundle, &seen) == 0);
    CHECK(qvlStart(session) == 0);
    /* Id 0 must be registered before the emit, because the callback looks up name and unit while
       the bundle is delivered. */
    CHECK(register_description(0, "package power", "package_0", "mW", 0xFFFFFFFFu) == 0);
    CHECK(emit(1, values, 1000) == 1);
    CHECK(qvlStop(session) == 0);
    CHECK(qvlDestroy(session) == 0);
    /* A destroyed session is refused with 18. */
    CHECK(qvlStart(session) == 18);

    CHECK(seen.bundles == 1);
    CHECK(seen.count == 1);
    /* 42.25 has an exact binary form, so comparing with == is sound. */
    CHECK(seen.value == 42.25);
    CHECK(strcmp(seen.name, "package power") == 0);
    CHECK(strcmp(seen.unit, "mW") == 0);

    run_failures(plugin);
    /* Closed last, since the table still calls functions of the plug-in. */
    dlclose(plugin);
    printf("%d passed, %d failed\n", g_checks - g_failures, g_failures);
    return g_failures == 0 ? 0 : 1;
}
