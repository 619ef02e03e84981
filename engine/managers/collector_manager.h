// The engine's manager of collector plug-ins: gives every input message of a
// collection to the collector that serves its first operation's type,
// configures the collectors and prepares one worker thread per collector in
// use, runs collections (file road, continuous road, connected standby) on
// those threads; routes immediate reads and writes outside collections.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock_source.h"
#include "base/temp_paths.h"
#include "base/hx_thread.h"
#include "managers/collector_actor.h"
#include "managers/manager.h"

class CollectorPlugin;
class CommandRunner;
namespace pwr {
class HXBuffer;
class HXClockSource;
class InputMsg;
class Selectable;
class TCPClientSocket;
class Metadata;
class SystemMetadata;
}  // namespace pwr

class CollectorManager : public Manager, public pwr::HXThreadActor {
public:
    using Results = std::vector<std::pair<std::string, std::string>>;
    using Settings = std::map<std::string, std::string>;

    // Commands on the collection's self-pipe (one host-order 32-bit int each).
    enum PipeCommand : int32_t { STOP = 1, PULL = 3, NO_COMMAND = 4 };
    // Results of a collection wait.
    enum WaitResult : unsigned { c_periodOver = 0, c_periodWithoutCommand = 1, c_collectionOver = 2, c_waitError = 3 };

    CollectorManager();
    ~CollectorManager() override;

    // The number of worker threads prepared (not started); 0 when the
    // collection cannot run. Everything after `metadataOut` is forwarded to
    // every collector's configure.
    int configureCollectors(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata& system,
                            std::vector<pwr::Metadata*>& metadataOut, const std::string& directory,
                            const std::string& resultPath, bool lowOverheadMode,
                            const std::vector<pwr::HXClockSource*>& clocks, const std::map<int, std::string>& idNames,
                            unsigned intervalMs);
    // The first registered collector offering `type` suitably for the system; null when none does.
    CollectorPlugin* getCollectorFor_i(const std::string& type, const pwr::SystemMetadata& system) const;
    bool isLowOverheadModeUsed() const { return m_lowOverheadMode; }
    bool isContinuousMode() const { return m_continuousMode; }
    void getAllCollectors(std::vector<CollectorPlugin*>& out) const;
    void getUsage(std::ostringstream& out, const pwr::HXConfigFileParser* parser, const pwr::SystemMetadata& system,
                  const std::string& platformName, bool showHidden, nlohmann::json* json) const override;
    // The manager drives no worker: every command ends the loop with result -1.
    int action(int command, unsigned long size, const void* payload, int& result) override;

    // Immediate access through the collector of the first operation's type.
    int doImmediateRead(Results& results, const pwr::InputMsg* message, const pwr::SystemMetadata& system);
    int doImmediateWrite(const pwr::InputMsg* message, const pwr::SystemMetadata& system);
    // Builds a "DUMMY" message from a clone of the collector's operation of
    // `type` with the settings ("CPU" chooses the CPU; "ALL" is refused).
    int doImmediateRead(Results& results, const std::string& type, const Settings& settings,
                        const pwr::SystemMetadata& system);
    int doImmediateWrite(const std::string& type, const Settings& settings, const pwr::SystemMetadata& system);

    // File road: starts the measured program (`program`, element 0 the
    // executable; empty for none) and the collectors, waits for the end (stop
    // request, signal, duration in seconds with 0 unlimited, end of the
    // program, connected standby), stops the collectors and fills `files`
    // with their temp files converted to the reference clock. 0 or -1.
    int runCollection(unsigned startDelay, unsigned programDelay, unsigned duration, unsigned intervalMs,
                      std::vector<std::string>& files, const std::deque<pwr::HXClockSync>& clockSyncs,
                      const std::vector<std::string>& program, bool standby, bool ignored);
    // Starts every worker thread and its collector; the number started.
    int startCollectors();
    // Stops, joins and finalises every collector; the number stopped, less
    // those whose records could not be finalised (0 after a failed temp-file
    // conversion, `files` then unchanged). The collectors' files (and their
    // converted copies) are removed on a fatal signal until forgetCollectedFiles.
    int stopCollectors(std::vector<std::string>& files, const std::deque<pwr::HXClockSync>& clockSyncs);
    // The caller has removed the collected files, or keeps them: a later signal leaves
    // them alone (once a signal's removal has begun, letting go removes them).
    void forgetCollectedFiles() { m_collectedFiles.clear(); }
    // Ends a running collection from any thread; a request made before the
    // collection began its wait is kept for that wait. Always 0.
    int stopCollection();
    // True: the host process keeps its SIGINT handling (no handler is installed
    // during a collection; stopCollection is the way to end one).
    void setHostOwnsSignals(bool hostOwns) { m_hostOwnsSignals = hostOwns; }
    // Asks every worker to poll its collector without waiting for it; 0 or -1.
    int pollCollection();
    // Continuous road, one call per period: waits for the period (or the
    // client's command), ticks every collector and moves their new records
    // into `mainBuffer`. 0 period done, 2 collection over (last records in
    // the buffer), 3 failure.
    int collectContinuous(pwr::HXBuffer& mainBuffer, unsigned startDelay, unsigned duration,
                          const std::vector<std::string>& program, const std::deque<pwr::HXClockSync>& clockSyncs,
                          pwr::SystemMetadata& system, pwr::TCPClientSocket* clientSocket);
    // Suspends the machine for `seconds` (0: until woken by the user) through
    // the command runner; the suspend command's status, or -1.
    int enterConnectedStandby(int seconds);
    // The runner of connected standby's commands (a fork/exec runner by default).
    void setCommandRunner(std::unique_ptr<CommandRunner> runner);

    void getCollectionStartStopTimestamp(uint64_t& start, uint64_t& stop) const;
    void getProgramStartStopTimeval(uint64_t& start, uint64_t& stop) const;
    void getCollectionSampleStats(uint64_t& produced, uint64_t& dropped) const;
    // Wall-clock span; a stop time before the start is derived from the TSC span.
    void getCollectionStartStopTimeval(uint64_t& start, uint64_t& stop, float tscMHz);

    const std::set<CollectorPlugin*>& getCollectorsInUse() const { return m_collectorsInUse; }
    const std::vector<std::unique_ptr<pwr::HXThread>>& getThreads() const { return m_threads; }

private:
    using MetricKey = int64_t;

    void resetCollection_i();
    bool negotiateLowOverhead_i(const std::map<int32_t, std::vector<pwr::InputMsg*>>& byCollector,
                                const pwr::SystemMetadata& system);
    int prepareThreads_i();

    // Collection run steps.
    int forkAndExec_i(const std::vector<std::string>& program);
    unsigned timedWaitPID_i(int& pid, unsigned duration, unsigned intervalMs, bool standby, bool ignored,
                            unsigned periodMs, pwr::TCPClientSocket* clientSocket);
    unsigned waitLoop_i(unsigned waitMs, unsigned periodMs);
    int handleSelectTimeout_i(int& status, double& lastUs, double& nextPollUs, unsigned waitMs);
    int handleData_i(int& status, const std::vector<pwr::Selectable*>& readyList);
    unsigned doContinuousTimedWaitPID_i(unsigned periodMs, pwr::TCPClientSocket* clientSocket);
    bool beginCollection_i();
    bool armWait_i(int pid, unsigned duration);
    void endCollection_i();
    void endProgram_i(int& pid);
    void stopThreads_i(int& stopped);
    bool convertCollectorFiles_i(std::vector<std::string>& files, const std::deque<pwr::HXClockSync>& clockSyncs);
    bool pullContinuousResults_i(pwr::HXBuffer& mainBuffer, const std::deque<pwr::HXClockSync>& clockSyncs,
                                 pwr::SystemMetadata& system);

    std::set<CollectorPlugin*> m_collectorsInUse;
    // One actor per collector in use; the threads refer to them, so they are
    // declared first and outlive the threads.
    std::vector<std::unique_ptr<CollectorActor>> m_actors;
    std::vector<std::unique_ptr<pwr::HXThread>> m_threads;
    bool m_lowOverheadMode = false;
    bool m_continuousMode = false;

    uint64_t m_collectionStartTimestamp = 0;
    uint64_t m_collectionStopTimestamp = 0;
    uint64_t m_collectionStartTimeval = 0;
    uint64_t m_collectionStopTimeval = 0;
    uint64_t m_programStartTimeval = 0;
    uint64_t m_programStopTimeval = 0;
    uint64_t m_totalSamplesProduced = 0;
    uint64_t m_totalSamplesDropped = 0;
    // The files the collectors handed over, removed on a fatal signal while the engine holds them.
    std::vector<pwr::TempPath> m_collectedFiles;

    // The wait of the running collection: the measured program (-1 none),
    // the duration still to run (0 unlimited) and the signal dispositions
    // that the wait replaced, restored when the collection ends.
    int m_programPid = -1;
    int64_t m_remainingTimeUSecs = 0;
    bool m_waitArmed = false;
    bool m_hostOwnsSignals = false;
    bool m_alarmArmed = false;
    bool m_continuousStarted = false;
    // When the current continuous period ends (microseconds; 0 before the first).
    double m_periodEndUs = 0.0;
    std::vector<std::pair<int, struct sigaction>> m_savedHandlers;
    unsigned m_savedAlarm = 0;
    uint64_t m_alarmArmedAt = 0;
    std::unique_ptr<CommandRunner> m_commandRunner;
};
