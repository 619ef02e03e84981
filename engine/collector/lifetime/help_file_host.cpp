// A host of the telemetry library that opens a session and closes it again: the
// engine writes its help file while the session is set up. It exits with the code
// qvlInitialize returned (0 when it succeeded). The simulated machine is the one
// the environment names.
#include <cstdio>

#include "qvl.h"

int main() {
    qvlSession* session = nullptr;
    const qv_result_t result = qvlInitialize(&session);
    if (result != QVL_SUCCESS) {
        std::fprintf(stderr, "qvlInitialize failed with %u\n", static_cast<unsigned>(result));
        return static_cast<int>(result);
    }
    return static_cast<int>(qvlDestroy(session));
}
