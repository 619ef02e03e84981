/* For C hosts of the library in tests: counted checks, and a session call run
 * with the process's standard error caught, so that a host can check exactly
 * what a call printed. */
#ifndef QVL_C_HOST_H
#define QVL_C_HOST_H

#include <stdio.h>
#include <unistd.h>

#include "qvl.h"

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

/* Runs `call` on `session` with standard error caught in `err` (`size` bytes, NUL-terminated). */
static qv_result_t call_caught(qv_result_t (*call)(qvlSession*), qvlSession* session, char* err, size_t size) {
    FILE* caught = tmpfile();
    const int saved = dup(STDERR_FILENO);
    size_t n;
    qv_result_t result;
    fflush(stderr);
    dup2(fileno(caught), STDERR_FILENO);
    result = call(session);
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    rewind(caught);
    n = fread(err, 1, size - 1, caught);
    err[n] = '\0';
    fclose(caught);
    return result;
}

#endif /* QVL_C_HOST_H */
