// kaprun: the project's host of the sampling collector's command line. It
// parses the arguments into an options record, answers -version itself (the
// dispatcher leaves it to the host) and hands every other request to
// KAP_Common. The exit status is the request's status (0 = success); a
// failed request is named on standard error, and a command line the
// collector could not take also gets the usage line (an output file that
// cannot be written is named by the parser alone). Standard output that could
// not be written (a full device) is named last; it ends a request that
// succeeded with 194, the collector's status for a short write.
//
// The signals that end a run (Ctrl-C, kill, a closed terminal, a write past
// the file-size limit) wait, blocked, until the collector's driver takes
// them for the request; it then acts on one that came before as on one that
// came at that moment. Once it gives them back the run has ended whole, its
// temporary folder gone: a signal then waits until kaprun exits with the
// request's status. While a run command reads its options, which waits for
// as long as an options file that is a FIFO has no writer, such a signal
// ends kaprun at once: a start as a start cancelled during its set-up (66
// and its line), a dry run with 128 plus the signal's number. A signal that
// kaprun was started with ignored (nohup's hang-up, the interrupt of a
// script's background job) is neither blocked nor watched: it stays ignored
// for the whole request, as the collector's driver leaves it, and a
// background instance started with -nb inherits it ignored.
#include <signal.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>

#include "kap_options.h"
#include "kap_print.h"
#include "kap_session.h"
#include "kap_status.h"
#include "kaprun_signal_watch.h"
#include "kaprun_status.h"
#include "utils/standard_output.h"

namespace {

// The collector's status for a write that did not complete.
constexpr unsigned int c_outputLost = 194;

// The command words of a run, the commands that may read an options file.
enum class RunCommand { None, Start, DryRun };

RunCommand runCommandOf(int argc, char** argv) {
    if (argc < 2 || argv[1] == nullptr) return RunCommand::None;
    if (::strcasecmp(argv[1], "-start") == 0) return RunCommand::Start;
    if (::strcasecmp(argv[1], "-dry-run") == 0 || ::strcasecmp(argv[1], "-presilicon-events") == 0) {
        return RunCommand::DryRun;
    }
    return RunCommand::None;
}

// How a signal that comes while the options are read ends kaprun.
int farewellOf(RunCommand command, int signal) {
    if (command == RunCommand::DryRun) return 128 + signal;
    __OPTIONS start{};
    start.request = KAP_REQUEST_START;
    kaprunPrintStatus(start, kap::status::CollectionAborted, stderr);
    return static_cast<int>(kap::status::CollectionAborted);
}

// The signals that end a run and that kaprun was not started with ignored.
sigset_t endingSignals() {
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) {
        struct sigaction was {};
        const bool ignored =
            ::sigaction(signal, nullptr, &was) == 0 && (was.sa_flags & SA_SIGINFO) == 0 && was.sa_handler == SIG_IGN;
        if (!ignored) sigaddset(&ending, signal);
    }
    return ending;
}

}  // namespace

int main(int argc, char** argv) {
    const sigset_t ending = endingSignals();
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    __OPTIONS* options = nullptr;
    char* log = nullptr;
    char* app = nullptr;
    char* appArgs = nullptr;
    unsigned int rc = 0;
    {
        const RunCommand command = runCommandOf(argc, argv);
        std::optional<KaprunSignalWatch> watch;
        if (command != RunCommand::None) {
            watch.emplace(ending, [command](int signal) { return farewellOf(command, signal); });
        }
        rc = KAP_PARSER_Parse_CLI(static_cast<unsigned int>(argc), argv, nullptr, &options, &log, &app, &appArgs);
    }
    const bool parsed = rc == 0;
    // An output file that cannot be written is no mistake of the command line:
    // the parser's line is the whole answer.
    const bool told = !parsed && KAP_PARSER_Output_File_Refused() != 0;
    // What the collector said on standard output comes before kaprun's last word.
    std::fflush(stdout);
    if (!parsed) {
        if (!told) kaprunPrintStatus(options != nullptr ? *options : __OPTIONS{}, rc, stderr);
    } else if (options->request == KAP_REQUEST_VERSION) {
        KAP_Print_Version(&options->params);
    } else {
        uint64_t exitStatus = 0;
        rc = KAP_Common(options, log, app, appArgs, nullptr, &exitStatus);
        std::fflush(stdout);
        if (rc != 0) kaprunPrintStatus(*options, rc, stderr);
    }
    if (rc != 0 && !told && (!parsed || options->request == KAP_REQUEST_HELP)) kaprunPrintUsage(stderr);
    // Output that did not get out fails the request that printed it; a request
    // that failed already keeps its own status.
    std::string reason;
    if (!pwr::standardOutputWritten(reason)) {
        std::fprintf(stderr, "%s.\n", pwr::withReason("ERROR: Standard output could not be written", reason).c_str());
        if (rc == 0) rc = c_outputLost;
    }
    KAP_PARSER_Release(&options);
    std::free(log);
    std::free(app);
    std::free(appArgs);
    return static_cast<int>(rc > 255 ? 255 : rc);
}
