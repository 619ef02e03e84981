/*
 * Drives one run from configuration to exit code: load the document, open and configure the
 * session, start collection, loop, then stop and destroy. Data arrives through a callback that
 * builds snapshots and stores them in the aggregator, from which the loop reads. Exit codes tell
 * the failed step: 1 document, 2 session or nothing to collect, 3 configure, 4 callback, 5 start,
 * 6 stop.
 */
#include "qvmon_application.h"

#include <chrono>
#include <iostream>
#include <optional>

#include <nlohmann/json.hpp>

namespace qvmon {

namespace {

void DataCallbackHandler(_qvlDataBundle* bundle, void* user_data) {
    auto* context = static_cast<CallbackContext*>(user_data);
    if (context == nullptr || context->aggregator == nullptr || context->builder == nullptr) {
        return;
    }
    // No exception may leave this function, since its caller is the library; a failed bundle costs
    // only that update.
    try {
        // The bundle is converted before UpdateMetrics takes its lock, so the conversion does not
        // hold up the loop's reads.
        context->aggregator->UpdateMetrics(context->builder->BuildFromBundle(bundle));
    } catch (...) {
        std::cerr << "Warning: Exception in qvmon data callback (metrics update skipped)\n";
    }
}

void ReportFailure(const char* what, qv_result_t result) {
    std::cerr << "Error: " << what << " (qv_result=" << result << ")\n";
}

}  // namespace

// Members are initialized in declaration order, whatever this list says, so aggregator_,
// renderer_, snapshot_builder_ and clock_ must be declared before loop_ and callback_context_,
// which use what they point to.
QvmonApplication::QvmonApplication(std::unique_ptr<QvSessionManager> session_manager,
                                   std::unique_ptr<MetricAggregator> aggregator,
                                   std::unique_ptr<TerminalRenderer> renderer,
                                   std::unique_ptr<IConfigSource> config_source,
                                   std::unique_ptr<SnapshotBuilder> snapshot_builder, std::unique_ptr<IClock> clock)
    : aggregator_(std::move(aggregator)),
      renderer_(std::move(renderer)),
      config_source_(std::move(config_source)),
      snapshot_builder_(std::move(snapshot_builder)),
      clock_(std::move(clock)),
      loop_(std::make_unique<MonitoringLoop>(*aggregator_, *renderer_, *clock_)),
      callback_context_{aggregator_.get(), snapshot_builder_.get()},
      session_manager_(std::move(session_manager)) {}

int QvmonApplication::Run(const QvmonConfig& config, const std::string& executable_dir) {
    const int rc = InitializeSession(config, executable_dir);
    if (rc != 0) {
        return rc;
    }
    qv_result_t result = session_manager_->Start();
    if (result != 0) {
        ReportFailure("Failed to start QV session", result);
        session_manager_->Destroy();
        return 5;
    }
    std::optional<std::chrono::seconds> limit;
    // Zero or a negative duration leaves the limit unset, and the loop then runs until the stop
    // flag is set.
    if (config.duration_seconds > 0) {
        limit = std::chrono::seconds(config.duration_seconds);
    }
    loop_->Run(limit);

    int exit_code = 0;
    result = session_manager_->Stop();
    if (result != 0) {
        ReportFailure("Failed to stop QV session", result);
        exit_code = 6;
    }
    // Also reached after a failed stop, where it tries to stop once more; the exit code stays 6
    // even if that succeeds.
    session_manager_->Destroy();
    return exit_code;
}

int QvmonApplication::InitializeSession(const QvmonConfig& config, const std::string& executable_dir) {
    // Loaded before the session exists, so an unreadable document needs no cleanup.
    const std::optional<std::string> document = config_source_->Load(config, executable_dir);
    if (!document.has_value()) {
        return 1;
    }
    const qv_result_t result = session_manager_->Initialize();
    if (result != 0) {
        ReportFailure("Failed to initialize QV session", result);
        return 2;
    }
    if (!CanCollectAnything()) {
        std::cerr << "Error: nothing can be collected on this machine: no collector offers any metric "
                     "(the lines above say why and what to do)\n";
        session_manager_->Destroy();
        return 2;
    }
    const int rc = ConfigureSession(*document);
    if (rc != 0) {
        session_manager_->Destroy();
        return rc;
    }
    return 0;
}

// Answers false only for a readable document whose "capabilities" is an empty array. A failed
// query, invalid JSON, a missing key or another type counts as true, so the run goes on to the
// later steps.
bool QvmonApplication::CanCollectAnything() {
    std::string text;
    if (session_manager_->GetCapabilities(text) != 0) {
        return true;  // the library's own checks report what is wrong
    }
    // With exceptions switched off, bad input yields a discarded value, which is not an object.
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object()) {
        return true;
    }
    const auto capabilities = document.find("capabilities");
    return capabilities == document.end() || !capabilities->is_array() || !capabilities->empty();
}

int QvmonApplication::ConfigureSession(const std::string& document) {
    qv_result_t result = session_manager_->Configure(document);
    if (result != 0) {
        ReportFailure("Failed to configure session", result);
        return 3;
    }
    // The library gets the address of a member, so this object must stay in place while callbacks
    // can arrive.
    result = session_manager_->SetDataCallback(DataCallbackHandler, &callback_context_);
    if (result != 0) {
        ReportFailure("Failed to register data callback", result);
        return 4;
    }
    return 0;
}

}  // namespace qvmon
