/*
 * Goes from command line to running application in one straight pass. A parse that asks to exit
 * ends the run before anything is built; otherwise the collaborators are created, moved into the
 * application and run. The output mode is settled before the output and the renderer are built,
 * because both depend on it. SIGINT and SIGTERM are routed to the stop flag just before the run
 * starts.
 */
#include "qvmon_main.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "cli_parser.h"
#include "executable_path.h"
#include "file_config_source.h"
#include "metric_aggregator.h"
#include "qv_session_manager.h"
#include "qvl_wrapper.h"
#include "qvmon_application.h"
#include "qvmon_signal.h"
#include "record_accessor.h"
#include "snapshot_builder.h"
#include "system_clock.h"
#include "terminal_renderer.h"

namespace qvmon {

namespace {

void SignalHandler(int) { signal::Request(); }

}  // namespace

int RunQvmon(int argc, char** argv) {
    // A zero or negative argc gives an empty vector instead of an inverted range.
    const std::vector<const char*> arguments(argv, argv + (argc > 0 ? argc : 0));
    QvmonConfig config = ParseCommandLine(argc, arguments.data());
    if (config.should_exit) {
        return config.exit_code;
    }

    std::string executable_dir;
    try {
        executable_dir = GetExecutablePath();
    } catch (const std::runtime_error& error) {
        std::cerr << "Error: Failed to locate qvmon executable: " << error.what() << "\n";
        return 1;
    }

    auto session_manager = std::make_unique<QvSessionManager>(std::make_unique<QvWrapper>());
    auto aggregator = std::make_unique<MetricAggregator>();

    // Top mode redraws the screen with escape sequences, so a pipe or a file as standard output
    // gets log mode instead.
    if (config.output_mode == OutputMode::top && isatty(fileno(stdout)) == 0) {
        config.output_mode = OutputMode::log;
    }
    std::unique_ptr<ITerminalOutput> output;
    if (config.output_mode == OutputMode::log) {
        output = std::make_unique<LogTerminalOutput>();
    } else {
        output = std::make_unique<AnsiTerminalOutput>();
    }
    auto clock = std::make_unique<SystemClock>();
    // The renderer keeps the raw clock pointer. Moving the unique_ptr into the application leaves
    // the SystemClock at the same address, so the pointer still works during the run.
    auto renderer = std::make_unique<TerminalRenderer>(std::move(output), config.output_mode, clock.get());
    auto config_source = std::make_unique<FileConfigSource>();
    auto snapshot_builder = std::make_unique<SnapshotBuilder>(std::make_unique<QvlRecordAccessor>());

    QvmonApplication application(std::move(session_manager), std::move(aggregator), std::move(renderer),
                                 std::move(config_source), std::move(snapshot_builder), std::move(clock));

    std::signal(SIGINT, SignalHandler);
    std::signal(SIGTERM, SignalHandler);

    return application.Run(config, executable_dir);
}

}  // namespace qvmon
