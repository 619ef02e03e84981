// The state of the user-space hardware collector: the CPUs of the machine, a
// reader (and its thread) per CPU with work, the collector's temp file and
// the collection's time stamps.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/hx_thread.h"
#include "plugins/collection_span.h"
#include "resultfile/temp_section_file.h"
#include "userhw/hx_user_hardware_collector.h"
#include "userhw/user_hw_reader.h"

class HWOperation;
namespace pwr {
class InputMsg;
class Operation;
class SystemMetadata;
}  // namespace pwr
struct CollectionData;

class HXUserHardwareCollector::Impl {
public:
    Impl() = default;
    // Stops and joins reader threads still running; removes an unfinished temp file.
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // The feature a message's warnings name: its switch name, else its full name.
    static std::string featureOf(const pwr::InputMsg& message);

    int configure(const std::vector<pwr::InputMsg*>& messages, const pwr::SystemMetadata& system,
                  const std::string& tempPrefix, bool dryRun);
    void addMessage_i(const pwr::InputMsg& message);
    // Signals every reader with the action and waits for all answers.
    void execute_i(hxuser::ReaderAction action);
    void stampStart() { m_span.stampStart(); }
    void stampStop() { m_span.stampStop(); }
    int finalizeCollection(CollectionData& data);

    // Immediate operations (0 success, 1 failure).
    int doImmediateRead_i(const std::string& cpu, HWOperation* operation);
    int doImmediateRead(const pwr::InputMsg* message, CollectorPlugin::Results& results);
    int doImmediateWrite(pwr::Operation* operation, const std::string& cpu);
    int doImmediateWrite(const pwr::InputMsg* message);

private:
    void createReaders_i();
    void initReaders_i();
    // The CPUs a message runs on; empty (with a warning) for a CPU the machine lacks.
    std::vector<int> extractCPUFromMask_i(const std::string& selection) const;
    void stopThreads_i();

    std::vector<int> m_cpus;
    pwr::TempSectionFile m_section;  // closed and removed unless handed to the engine
    pwr::CollectionSpan m_span;
    std::vector<std::unique_ptr<hxuser::Reader>> m_readers;  // indexed by CPU number
    std::vector<std::unique_ptr<pwr::HXThread>> m_threads;
    bool m_ended = false;
};
