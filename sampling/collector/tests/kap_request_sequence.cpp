// A host that hands several command-line requests to KAP_Common one after
// the other in one process, as a long-lived host does: the arguments are
// the requests' words, requests separated by "--". Prints each request's
// status and the exit status of its launched application on a line of its
// own, and exits with the last request's status.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kap_options.h"
#include "kap_session.h"

int main(int argc, char** argv) {
    unsigned int status = 0;
    for (int first = 1; first < argc;) {
        int end = first;
        while (end < argc && std::strcmp(argv[end], "--") != 0) ++end;
        std::vector<char*> words{argv[0]};
        words.insert(words.end(), argv + first, argv + end);
        __OPTIONS* options = nullptr;
        char* log = nullptr;
        char* app = nullptr;
        char* appArgs = nullptr;
        status = KAP_PARSER_Parse_CLI(static_cast<unsigned int>(words.size()), words.data(), nullptr, &options, &log,
                                      &app, &appArgs);
        uint64_t exitStatus = 0;
        if (status == 0) status = KAP_Common(options, log, app, appArgs, nullptr, &exitStatus);
        std::printf("status %u, application exit %llu\n", status, static_cast<unsigned long long>(exitStatus));
        std::fflush(stdout);
        KAP_PARSER_Release(&options);
        std::free(log);
        std::free(app);
        std::free(appArgs);
        first = end + 1;
    }
    return static_cast<int>(status > 255 ? 255 : status);
}
