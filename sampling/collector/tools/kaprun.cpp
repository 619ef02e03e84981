// kaprun: the project's host of the sampling collector's command line. It
// parses the arguments into an options record, answers -version itself (the
// dispatcher leaves it to the host) and hands every other request to
// KAP_Common. The exit status is the request's status (0 = success); a
// failed request is named on standard error, and a command line the
// collector could not take also gets the usage line.
#include <cstdio>
#include <cstdlib>

#include "kap_options.h"
#include "kap_print.h"
#include "kap_session.h"
#include "kaprun_status.h"

int main(int argc, char** argv) {
    __OPTIONS* options = nullptr;
    char* log = nullptr;
    char* app = nullptr;
    char* appArgs = nullptr;
    unsigned int rc = KAP_PARSER_Parse_CLI(static_cast<unsigned int>(argc), argv, nullptr, &options, &log, &app, &appArgs);
    const bool parsed = rc == 0;
    // What the collector said on standard output comes before kaprun's last word.
    std::fflush(stdout);
    if (!parsed) {
        kaprunPrintStatus(options != nullptr ? *options : __OPTIONS{}, rc, stderr);
    } else if (options->request == KAP_REQUEST_VERSION) {
        KAP_Print_Version(&options->params);
    } else {
        uint64_t exitStatus = 0;
        rc = KAP_Common(options, log, app, appArgs, nullptr, &exitStatus);
        std::fflush(stdout);
        if (rc != 0) kaprunPrintStatus(*options, rc, stderr);
    }
    if (rc != 0 && (!parsed || options->request == KAP_REQUEST_HELP)) kaprunPrintUsage(stderr);
    KAP_PARSER_Release(&options);
    std::free(log);
    std::free(app);
    std::free(appArgs);
    return static_cast<int>(rc > 255 ? 255 : rc);
}
