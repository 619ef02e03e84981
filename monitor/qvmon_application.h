// One qvmon run: sets the library session up in a fixed order, runs the
// monitoring loop, tears the session down and maps each failure to its
// message and exit code. Owns every object of the run.
#pragma once

#include <memory>
#include <string>

#include "cli_parser.h"
#include "clock.h"
#include "file_config_source.h"
#include "metric_aggregator.h"
#include "monitoring_loop.h"
#include "qv_session_manager.h"
#include "snapshot_builder.h"
#include "terminal_renderer.h"

namespace qvmon {

// User data of the data callback; neither pointer owns.
struct CallbackContext {
    MetricAggregator* aggregator = nullptr;
    SnapshotBuilder* builder = nullptr;
};

class QvmonApplication {
public:
    QvmonApplication(std::unique_ptr<QvSessionManager> session_manager, std::unique_ptr<MetricAggregator> aggregator,
                     std::unique_ptr<TerminalRenderer> renderer, std::unique_ptr<IConfigSource> config_source,
                     std::unique_ptr<SnapshotBuilder> snapshot_builder, std::unique_ptr<IClock> clock);
    QvmonApplication(const QvmonApplication&) = delete;
    QvmonApplication& operator=(const QvmonApplication&) = delete;

    // The exit code of the run.
    int Run(const QvmonConfig& config, const std::string& executable_dir);
    int InitializeSession(const QvmonConfig& config, const std::string& executable_dir);
    int ConfigureSession(const std::string& document);
    // False when no collector of the session offers any capability: a
    // collection could only show an empty display.
    bool CanCollectAnything();

private:
    // Declaration order is destruction order in reverse: the session goes first,
    // while everything its data callback reaches is still alive.
    std::unique_ptr<MetricAggregator> aggregator_;
    std::unique_ptr<TerminalRenderer> renderer_;
    std::unique_ptr<IConfigSource> config_source_;
    std::unique_ptr<SnapshotBuilder> snapshot_builder_;
    std::unique_ptr<IClock> clock_;
    std::unique_ptr<MonitoringLoop> loop_;
    CallbackContext callback_context_;
    std::unique_ptr<QvSessionManager> session_manager_;
};

}  // namespace qvmon
