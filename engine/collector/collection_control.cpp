// One collection on behalf of the telemetry library: the configuration turned
// into engine settings, the collection on a thread of its own, its stop, the
// post-processing of a file-mode collection, and the release of everything
// the set-up made. The slots answer with their codes and print nothing of their
// own; a collection that failed on its thread is answered as a failure at its
// stop, and only the result file that this collection's own run wrote is
// post-processed. A collection is stopped once, however many threads ask (the
// host and the exit handler of a process that exits meanwhile); an aggregation
// running on another thread when the process exits is let finish first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "collector/data_callback_writer.h"
#include "collector/halvorix_api.h"
#include "collector/library_logger.h"
#include "collector/qvl_file_writers.h"
#include "collector/result_file_claim.h"
#include "environment/plugin_environment.h"
#include "managers/metric_manager.h"
#include "managers/writer_manager.h"
#include "system/system_metadata.h"
#include "utils/hx_config_file_parser.h"
#include "utils/output_file.h"

namespace {

constexpr const char* c_resultFileName = "_HalvorixMetadata";
constexpr const char* c_dataCallbackFormat = "data-callback";
constexpr const char* c_textFormat = "qv-text";
constexpr const char* c_rawFormat = "raw";
constexpr const char* c_summaryFormat = "sum";
constexpr int c_runCommand = 0;
constexpr int c_finishCommand = 1;

void printLine(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

bool HasFormat(const std::vector<std::string>& formats, const char* name) {
  return std::find(formats.begin(), formats.end(), name) != formats.end();
}

// Set on a thread from before it takes the aggregation's mutex until after it left it:
// exit() from a signal handler that interrupted it there must not take that mutex again.
thread_local bool t_aggregating = false;

}  // namespace

int HalvorixAPI::ConfigureCollection(const collector_api::CollectionConfiguration& configuration) {
  if (m_state == SessionState::Configured || m_state == SessionState::Stopped) ResetCollectionState();
  if (m_state != SessionState::Initialized) return collector_api::result::kWrongState;

  const collector_api::CollectionParams& params = configuration.collection_params;
  if (params.sampling_interval_in_ns != 0) {
    const uint64_t intervalMs = params.sampling_interval_in_ns < 1000000 ? 1 : params.sampling_interval_in_ns / 1000000;
    // The engine's interval setting has 16 bits: a longer interval would wrap into a tiny one.
    if (intervalMs > c_maxIntervalMs) return collector_api::result::kInvalidArgument;
    m_args.interval = static_cast<uint16_t>(intervalMs);
  }
  if (params.parameters.is_object()) {
    const auto maxDetail = params.parameters.find("max_detail");
    if (maxDetail != params.parameters.end() && maxDetail->is_boolean()) m_args.maxDetail = maxDetail->get<bool>();
  }
  m_args.continuous = params.is_continuous;
  if (params.is_continuous) m_args.continuousPeriod = m_args.interval;
  const int matched = MatchMachineToMode();
  if (matched != collector_api::result::kSuccess) {
    m_args = Controller::CommandLineArgs();
    return matched;
  }
  for (const collector_api::CapabilityRequest& request : configuration.capability_requests) {
    m_args.features.push_back(request.name);
  }
  const collector_api::OutputParams& output = configuration.output_params;
  if (params.is_continuous) {
    // A continuous collection's records go to the data callback only: the
    // output path and formats are not used.
    m_args.outputFormats.emplace_back(c_dataCallbackFormat);
  } else {
    // Both write "<output>.txt": one file would silently replace the other.
    if (HasFormat(output.output_formats, c_rawFormat) && HasFormat(output.output_formats, c_textFormat)) {
      m_args = Controller::CommandLineArgs();
      return collector_api::result::kInvalidArgument;
    }
    // A format no writer offers is left to the engine: its notice goes to the
    // engine's log and the other formats are written.
    m_args.outputFormats.insert(m_args.outputFormats.end(), output.output_formats.begin(), output.output_formats.end());
    if (!output.output_path.empty()) m_args.output = output.output_path + ".halvorix";
  }
  if (AnyUncollectableCapability(configuration.capability_requests)) {
    m_args = Controller::CommandLineArgs();
    return collector_api::result::kNotSupported;
  }
  m_args.noPostProcessing = true;
  if (m_resultClaim == nullptr || !m_resultClaim->OwnedByThisProcess()) {
    m_resultClaim = std::make_unique<ResultFileClaim>(m_workingDirectory, c_resultFileName);
  }
  m_args.input = m_resultClaim->Input();
  if (m_dataCallbackWriter != nullptr) m_dataCallbackWriter->GetMetricIdCreator().Reset();
  m_state = SessionState::Configured;
  return collector_api::result::kSuccess;
}

int HalvorixAPI::StartCollection() {
  if (m_state != SessionState::Configured) return collector_api::result::kNotReady;
  if (m_args.continuous && m_dataCallback == nullptr) return collector_api::result::kNoDataCallback;
  m_dataCallbackWriter->SetDataCallback(m_dataCallback, m_userData, m_registry);
  Controller& controller = *Controller::instance();
  if (controller.configure(*m_systemMetadata, m_args) != 0) return collector_api::result::kFailure;
  m_resultClaim->SetResultPath(controller.getResultPath());
  // Only a file-mode run writes and aggregates the result file: a continuous one
  // neither reads nor removes what an earlier run left there.
  if (!m_args.continuous && !m_resultClaim->RemoveResult()) return collector_api::result::kFailure;
  m_actor = std::make_unique<ControllerActor>(m_args, m_systemMetadata.get(), m_configFiles, m_outputConfigFiles);
  m_thread = std::make_unique<pwr::HXThread>(m_actor.get());
  if (m_thread->init() != 0 || m_thread->start() != 0) return collector_api::result::kFailure;
  m_owner.Claim();
  m_state = SessionState::Collecting;
  // Exit handlers run in the reverse order of their registration, static
  // destructors included: registered now, the stop runs before the statics
  // this collection uses (made during set-up or earlier starts) are destroyed,
  // even when the host returns from main without stopping.
  std::atexit(&HalvorixAPI::EndCollectionAtExit);
  m_thread->signal(c_runCommand, true, false);
  return collector_api::result::kSuccess;
}

HalvorixAPI::ControllerActor::ControllerActor(const Controller::CommandLineArgs& args,
                                              pwr::SystemMetadata* systemMetadata,
                                              std::vector<std::string> configFiles,
                                              std::vector<std::string> outputConfigFiles)
    : m_args(args),
      m_systemMetadata(systemMetadata),
      m_configFiles(std::move(configFiles)),
      m_outputConfigFiles(std::move(outputConfigFiles)) {}

int HalvorixAPI::ControllerActor::action(int command, unsigned long, const void*, int& result) {
  if (command == c_finishCommand) {
    result = 0;
    return 1;
  }
  if (command != c_runCommand) {
    printLine("WARNING: invalid command (" + std::to_string(command) + ") passed to collector -- ignoring!");
    result = -1;
    return 0;
  }
  Controller& controller = *Controller::instance();
  result = 0;
  try {
    controller.checkAndLoadDriver(*m_systemMetadata);
    std::string info;
    if (controller.getSystemInfo(info, *m_systemMetadata, m_configFiles, true, nullptr) != 0) {
      printLine("ERROR: getting system info!");
      m_failed = true;
      result = -1;
      return 1;
    }
  } catch (...) {
    printLine("ERROR: loading driver!");
    m_failed = true;
    result = -1;
    return 1;
  }
  try {
    if (!controller.requiresCollection(m_args)) {
      controller.unloadDriver();
      return 0;
    }
    if (controller.runCollection(*m_systemMetadata, m_args, m_configFiles, m_outputConfigFiles, nullptr) != 0) {
      printLine("WARNING: error running collection!");
      m_failed = true;
      result = -1;
    }
  } catch (...) {
    printLine("ERROR: running halvorix collection!");
    m_failed = true;
    result = -1;
  }
  controller.unloadDriver();
  return 0;
}

int HalvorixAPI::StopCollection() {
  {
    std::unique_lock<std::mutex> lock(m_stopMutex);
    if (m_stopping) {
      m_stopDone.wait(lock, [this] { return !m_stopping; });
      return m_stopResult;
    }
    if (m_state != SessionState::Collecting) return collector_api::result::kNotRunning;
    m_stopping = true;
  }
  const int result = StopRunningCollection();
  std::lock_guard<std::mutex> lock(m_stopMutex);
  m_state = SessionState::Stopped;
  m_stopResult = result;
  m_stopping = false;
  m_stopDone.notify_all();
  return result;
}

int HalvorixAPI::StopRunningCollection() {
  Controller::instance()->stopCollection();
  if (m_thread != nullptr) {
    m_thread->signal(c_finishCommand, true, false);
    m_thread->join();
  }
  // A failure of the collection thread is no success of the collection.
  return m_actor != nullptr && m_actor->Failed() ? collector_api::result::kFailure : collector_api::result::kSuccess;
}

int HalvorixAPI::AggregateData() {
  t_aggregating = true;
  struct Left {
    ~Left() { t_aggregating = false; }
  } left;
  {
    std::lock_guard<std::mutex> lock(m_aggregationMutex);
    if (m_processEnding) return collector_api::result::kWrongState;
    m_aggregating = true;
  }
  const int result = AggregateStoppedCollection();
  std::lock_guard<std::mutex> lock(m_aggregationMutex);
  m_aggregating = false;
  m_aggregationDone.notify_all();
  return result;
}

// An aggregation on another thread is let finish, so that its outputs are published whole and
// its temporary files removed, and nothing it uses is destroyed under it. Not one on this
// thread (exit() from a signal handler that interrupted it): it never resumes, and it may
// hold the mutex.
void HalvorixAPI::EndAggregationAtExit() {
  if (t_aggregating) {
    m_processEnding.store(true);
    return;
  }
  std::unique_lock<std::mutex> lock(m_aggregationMutex);
  m_processEnding.store(true);
  m_aggregationDone.wait(lock, [this] { return !m_aggregating; });
}

int HalvorixAPI::AggregateStoppedCollection() {
  if (m_state == SessionState::Collecting) return collector_api::result::kStillRunning;
  if (m_args.continuous) return collector_api::result::kNotInContinuousMode;
  if (m_systemMetadata == nullptr || m_state != SessionState::Stopped) return collector_api::result::kNotReady;
  if (m_args.output.empty() || m_args.outputFormats.empty()) return collector_api::result::kNotReady;
  // A collection that failed, or whose run wrote no result file, has nothing to aggregate: an earlier
  // collection's result is not taken for its own.
  struct stat result {};
  if ((m_actor != nullptr && m_actor->Failed()) || stat(m_resultClaim->ResultPath().c_str(), &result) != 0) {
    return collector_api::result::kFailure;
  }
  if (!OutputFolderWritable()) return collector_api::result::kFailure;
  Controller& controller = *Controller::instance();
  // Post-processing always writes the summary; it stays only when asked for (post-processing adds "sum" to the
  // formats, so the request is read first).
  const bool keepCsv = HasFormat(m_args.outputFormats, c_summaryFormat) || HasFormat(m_args.outputFormats, c_textFormat);
  m_args.noPostProcessing = false;
  bool done = false;
  try {
    done = controller.requiresPostProcess(m_args) &&
           controller.postProcess(*m_systemMetadata, m_args, m_outputConfigFiles) == 0;
  } catch (const std::exception&) {
    // A post-processing that throws has failed.
  }
  m_args.noPostProcessing = true;
  if (!done) return collector_api::result::kFailure;
  if (!keepCsv) RemoveCsvFileIfExists();
  // Without a record for its plug-ins the outputs hold no value: no line in the record files, no table in the summary.
  if (controller.getMetricManager()->getRecordsHanded() == 0) return collector_api::result::kFailure;
  return collector_api::result::kSuccess;
}

// The folder of the output name, made when missing; false when it cannot be made or written.
bool HalvorixAPI::OutputFolderWritable() const {
  const std::string folder = m_args.output.substr(0, m_args.output.rfind('/') + 1);
  std::string failed;
  std::string reason;
  return pwr::makeParentFolders(m_args.output, failed, reason) &&
         faccessat(AT_FDCWD, folder.empty() ? "." : folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// Which writers and capabilities serve a collection depends on its mode (what
// the driver can do may too), not on the mode of the session's previous
// collection: the configuration files are matched against the machine again.
int HalvorixAPI::MatchMachineToMode() {
  Controller& controller = *Controller::instance();
  controller.configure_continuous_i(*m_systemMetadata, m_args);
  int matched = collector_api::result::kSuccess;
  try {
    controller.checkAndLoadDriver(*m_systemMetadata);
    std::string info;
    if (controller.getSystemInfo(info, *m_systemMetadata, m_configFiles, true, nullptr) != 0) {
      matched = collector_api::result::kFailure;
    }
  } catch (...) {
    // A machine that cannot be queried matches nothing.
    matched = collector_api::result::kFailure;
  }
  controller.unloadDriver();
  return matched;
}

// True when a requested capability is served by no capability of this
// machine in the configured mode (the run would fail on it).
bool HalvorixAPI::AnyUncollectableCapability(const std::vector<collector_api::CapabilityRequest>& requests) const {
  Controller& controller = *Controller::instance();
  return std::any_of(requests.begin(), requests.end(), [&](const collector_api::CapabilityRequest& request) {
    MetricManager::CapabilitySet serving;
    return controller.getMetricManager()->getCapabilities_i(serving, pwr::HXConfigFileParser::instance(),
                                                            *m_systemMetadata, m_systemMetadata->platformName,
                                                            request.name) == 0;
  });
}

void HalvorixAPI::RemoveCsvFileIfExists() const {
  const std::string path = m_args.output + ".csv";
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return;
  if (std::remove(path.c_str()) != 0) {
    printLine("WARNING: failed to remove " + path + ": " + std::strerror(errno));
  }
}

int HalvorixAPI::Destroy() {
  // The collection thread uses the objects released below: it ends first.
  if (m_state == SessionState::Collecting) StopCollection();
  ReleaseSession();
  return collector_api::result::kSuccess;
}

void HalvorixAPI::ReleaseSession() {
  Controller& controller = *Controller::instance();
  controller.unloadDriver();
  m_thread.reset();
  m_actor.reset();
  m_resultClaim.reset();
  // The built-in writers leave the writer manager before they are deleted.
  for (Plugin* writer : std::initializer_list<Plugin*>{m_binWriter.get(), m_textWriter.get(),
                                                       m_dataCallbackWriter.get()}) {
    if (writer != nullptr && writer->getId() >= 0) controller.unregisterPlugin(writer);
  }
  m_binWriter.reset();
  m_textWriter.reset();
  m_dataCallbackWriter.reset();
  m_systemMetadata.reset();
  if (m_controllerInitialized) {
    controller.destroy();
    m_controllerInitialized = false;
  }
  delete g_pluginEnvironment;
  g_pluginEnvironment = nullptr;
  m_logger.reset();
  ResetSessionState();
}

void HalvorixAPI::ResetCollectionState() {
  m_args = Controller::CommandLineArgs();
  m_thread.reset();
  m_actor.reset();
  m_state = SessionState::Initialized;
}

void HalvorixAPI::ResetSessionState() {
  m_args = Controller::CommandLineArgs();
  m_capabilities.clear();
  m_configFiles.clear();
  m_outputConfigFiles.clear();
  m_workingDirectory.clear();
  m_dataCallback = nullptr;
  m_userData = nullptr;
  m_registry = nullptr;
  m_state = SessionState::New;
}
