/* A C program that includes the public header and runs one session against
 * the test collector: initialize, configure, callback, start, a delivered
 * bundle read with the getters, stop and destroy. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "qvl.h"
#include "test_collector/test_collector_control.h"

static int g_checks;
static int g_failures;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        ++g_checks;                                                                  \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++g_failures;                                                            \
        }                                                                            \
    } while (0)

struct seen {
    int bundles;
    uint32_t count;
    double value;
    char name[64];
    char unit[16];
};

static void on_bundle(_qvlDataBundle* bundle, void* user_data) {
    struct seen* seen = (struct seen*)user_data;
    const char* text = NULL;
    ++seen->bundles;
    CHECK(qvlDataBundleGetCount(bundle, &seen->count) == 0);
    CHECK(qvlRecordGetValue(bundle, 0, &seen->value) == 0);
    if (qvlRecordGetName(bundle, 0, &text) == 0) {
        snprintf(seen->name, sizeof seen->name, "%s", text);
    }
    if (qvlRecordGetUnit(bundle, 0, &text) == 0) {
        snprintf(seen->unit, sizeof seen->unit, "%s", text);
    }
    CHECK(qvlRecordGetIp(bundle, 0, NULL) == 2);
}

static void* open_test_collector(void) {
    char exe[4096];
    char path[4200];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe);
    if (n < 1 || (size_t)n >= sizeof exe) {
        return NULL;
    }
    exe[n] = '\0';
    *strrchr(exe, '/') = '\0';
    snprintf(path, sizeof path, "%s/collectors/halvorix/libhalvorix.so", exe);
    return dlopen(path, RTLD_NOW | RTLD_GLOBAL);
}

int main(void) {
    static const char config[] =
        "{\"schemaVersion\":\"1.0.0\","
        "\"parameters\":[{\"name\":\"is_continuous\",\"value\":true},"
        "{\"name\":\"sampling_interval_in_ns\",\"value\":100000000}],"
        "\"capabilities\":[{\"name\":\"cpu-power\",\"collector_preference\":\"halvorix\"}]}";
    const double values[] = {42.25};
    struct seen seen;
    qvlSession* session = NULL;
    const char* capabilities = NULL;
    void* plugin = open_test_collector();
    qvtestAddCapabilityFn add_capability;
    qvtestRegisterFn register_description;
    qvtestEmitFn emit;

    memset(&seen, 0, sizeof seen);
    if (plugin == NULL) {
        fprintf(stderr, "cannot open the test collector: %s\n", dlerror());
        return 1;
    }
    *(void**)&add_capability = dlsym(plugin, "qvtestAddCapability");
    *(void**)&register_description = dlsym(plugin, "qvtestRegister");
    *(void**)&emit = dlsym(plugin, "qvtestEmit");
    add_capability("cpu-power", "CPU package power", "mW");

    CHECK(qvlInitialize(&session) == 0);
    CHECK(qvlGetCapabilities(session, &capabilities) == 0);
    CHECK(capabilities != NULL && strstr(capabilities, "\"cpu-power\"") != NULL);
    CHECK(qvlConfigure(session, config) == 0);
    CHECK(qvlSetDataCallback(session, on_bundle, &seen) == 0);
    CHECK(qvlStart(session) == 0);
    CHECK(register_description(0, "package power", "package_0", "mW", 0xFFFFFFFFu) == 0);
    CHECK(emit(1, values, 1000) == 1);
    CHECK(qvlStop(session) == 0);
    CHECK(qvlDestroy(session) == 0);
    CHECK(qvlStart(session) == 18);

    CHECK(seen.bundles == 1);
    CHECK(seen.count == 1);
    CHECK(seen.value == 42.25);
    CHECK(strcmp(seen.name, "package power") == 0);
    CHECK(strcmp(seen.unit, "mW") == 0);

    dlclose(plugin);
    printf("%d passed, %d failed\n", g_checks - g_failures, g_failures);
    return g_failures == 0 ? 0 : 1;
}
