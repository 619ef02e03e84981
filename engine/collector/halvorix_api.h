// The engine as a collector plug-in of the telemetry library: the one
// collector object behind the two exported entry points, its session state
// and the result code of every slot in every state. Set-up inside the library
// (Initialize) and collection control live in halvorix_setup.cpp and
// collection_control.cpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/hx_thread.h"
#include "collector_api.h"
#include "controller/controller.h"
#include "process_end.h"

class DataCallbackWriter;
class LibraryLogger;
class QvlBinWriter;
class QvlTextWriter;
class ResultFileClaim;
namespace pwr {
class Logger;
class SystemMetadata;
}  // namespace pwr

namespace qv {
// The file of the module that holds this function; throws
// std::runtime_error("Malformed module name") when the loader cannot tell.
std::string GetCallingModule();
}  // namespace qv

class HalvorixAPI : public collector_api::CollectorAPI {
 public:
  enum class SessionState : uint8_t { New = 0, Initialized = 1, Configured = 2, Collecting = 3, Stopped = 4 };

  // The collection thread's handler: command 0 runs one collection, 1 ends the thread.
  class ControllerActor : public pwr::HXThreadActor {
   public:
    ControllerActor(const Controller::CommandLineArgs& args, pwr::SystemMetadata* systemMetadata,
                    std::vector<std::string> configFiles, std::vector<std::string> outputConfigFiles);
    int action(int command, unsigned long size, const void* payload, int& result) override;
    // The collection failed on the thread. Read after the thread was joined.
    bool Failed() const { return m_failed; }

   private:
    Controller::CommandLineArgs m_args;
    pwr::SystemMetadata* m_systemMetadata;
    std::vector<std::string> m_configFiles;
    std::vector<std::string> m_outputConfigFiles;
    bool m_failed = false;
  };

  HalvorixAPI();
  // Ends a running collection; leaves the engine to Destroy.
  ~HalvorixAPI() override;

  collector_api::CollectorIdentifier GetCollectorIdentifier() override;
  int Initialize() override;
  std::vector<std::unique_ptr<collector_api::Device>> GetDevices() override;
  std::vector<collector_api::CollectionCapability> GetCapabilities() override;
  int ConfigureCollection(const collector_api::CollectionConfiguration& configuration) override;
  int SetDataCallback(collector_api::DataCallback callback, void* userData) override;
  int StartCollection() override;
  int StartCollectionPaused() override;
  int StopCollection() override;
  int AggregateData() override;
  int PauseCollection() override;
  int ResumeCollection() override;
  int Destroy() override;
  void SetQvlContext(collector_api::IQvlContext* context) override;

  SessionState GetState() const { return m_state; }
  const Controller::CommandLineArgs& GetArgs() const { return m_args; }
  // The engine directory, where the run-time files (result file, help file) go.
  const std::string& GetWorkingDirectory() const { return m_workingDirectory; }
  DataCallbackWriter* GetDataCallbackWriter() const { return m_dataCallbackWriter.get(); }
  // False in a forked child: the session's collection, its threads, control
  // connection and files are the parent's, and the child leaves them alone.
  bool OwnedByThisProcess() const { return m_owner.IsThisProcess(); }

  // Longest sampling interval the engine's setting holds, in milliseconds.
  static constexpr uint64_t c_maxIntervalMs = 65535;

 private:
  // Ends the collection that runs when the process exits (registered by every
  // start): the engine's statics it works on go only after it. Its data goes
  // to no callback; in a process that does not own the collection it does nothing.
  static void EndCollectionAtExit();
  // The stop itself, run by the one caller of StopCollection that found the collection running.
  int StopRunningCollection();
  // The aggregation itself, run once AggregateData has counted it as running.
  int AggregateStoppedCollection();
  // At exit: refuses every later aggregation and waits for one that runs on another thread.
  void EndAggregationAtExit();
  int InitializeSession();
  int InitializeInternal(const std::string& workingDirectory);
  void ParseFeaturesFromController(std::vector<collector_api::CollectionCapability>& list);
  void ReleaseSession();
  void ResetCollectionState();
  void ResetSessionState();
  void RemoveCsvFileIfExists() const;
  bool OutputFolderWritable() const;
  bool AnyUncollectableCapability(const std::vector<collector_api::CapabilityRequest>& requests) const;
  // kSuccess, or kFailure when the machine could not be queried.
  int MatchMachineToMode();

  std::vector<collector_api::CollectionCapability> m_capabilities;
  std::string m_workingDirectory;
  std::unique_ptr<LibraryLogger> m_logger;
  std::unique_ptr<QvlBinWriter> m_binWriter;
  std::unique_ptr<QvlTextWriter> m_textWriter;
  std::unique_ptr<DataCallbackWriter> m_dataCallbackWriter;
  Controller::CommandLineArgs m_args;
  std::unique_ptr<pwr::SystemMetadata> m_systemMetadata;
  bool m_controllerInitialized = false;
  std::vector<std::string> m_configFiles;
  std::vector<std::string> m_outputConfigFiles;
  collector_api::DataCallback m_dataCallback = nullptr;
  void* m_userData = nullptr;
  collector_api::IMetricDescriptionRegistry* m_registry = nullptr;
  std::unique_ptr<ResultFileClaim> m_resultClaim;
  std::unique_ptr<ControllerActor> m_actor;
  std::unique_ptr<pwr::HXThread> m_thread;
  SessionState m_state = SessionState::New;
  // The process whose start made the collection's threads.
  process_end::ProcessOwner m_owner;
  // A collection is stopped once, whichever threads ask (the host in
  // qvlStop, the exit handler on the thread that calls exit()): a stop asked
  // for while another runs waits for it and returns its result.
  std::mutex m_stopMutex;
  std::condition_variable m_stopDone;
  bool m_stopping = false;
  int m_stopResult = 0;
  // An aggregation reaches the writers' and plug-ins' statics until its outputs are published:
  // the exit handler waits for one running on another thread before the process's statics go,
  // and once the process ends none begins.
  std::mutex m_aggregationMutex;
  std::condition_variable m_aggregationDone;
  bool m_aggregating = false;
  std::atomic<bool> m_processEnding{false};
};
