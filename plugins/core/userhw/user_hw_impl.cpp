/*
 * Runs a collection with one reader, on its own thread, for each CPU that has work. Configuring
 * creates the readers, turns each input message into one message per selected CPU, creates the
 * temp file and starts the threads. Every pass after that signals all threads and waits for their
 * answers, while the readers keep their records to themselves. Finalizing ends and joins the
 * threads before it appends the records to the temp file, completes the section descriptor and
 * hands the file over. Configuring therefore comes first and finalizing last, and a second
 * finalize fails because the file is no longer open.
 */
#include "userhw/user_hw_impl.h"


#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <ostream>

#include "base/clock_source.h"
#include "base/log.h"
#include "hx_configfile_parser/msg_triggers.h"
#include "operations/hw_operation.h"
#include "operations/input_msg.h"
#include "plugins/collection_data.h"
#include "pmt/aggr_telem_operation.h"
#include "resultfile/collection_descriptor.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "system/top_tree.h"
#include "userhw/hw_resource.h"
#include "utils/pmt_helpers.h"

using hxuser::HWResource;
using hxuser::Message;
using hxuser::Reader;

namespace {

constexpr const char* c_tag = "hxusercollector";

// Takes the error number as an argument, so the caller's value is used even if building the log
// line changes errno.
void lseekWarning(const char* what, int errnum) {
    PW_LOGS(pwr::PW_LOG_WARNING) << what << ": errnum=" << errnum << ": " << std::strerror(errnum) << std::endl;
}

}  // namespace

std::string HXUserHardwareCollector::Impl::featureOf(const pwr::InputMsg& message) {
    return message.getSwitchName().empty() ? message.getFullName() : message.getSwitchName();
}

HXUserHardwareCollector::Impl::~Impl() {
    stopThreads_i();
}

void HXUserHardwareCollector::Impl::stopThreads_i() {
    // READ_END is sent once only: execute_i() sets m_ended, so threads that were already told to
    // end are just joined here.
    if (!m_threads.empty() && !m_ended) {
        execute_i(hxuser::READ_END);
    }
    for (std::unique_ptr<pwr::HXThread>& thread : m_threads) {
        if (thread->join() != 0) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: couldn't join on a reader thread\n");
        }
    }
    // With the list empty, the destructor finds nothing to do after finalizeCollection() has
    // already stopped the threads.
    m_threads.clear();
}

int HXUserHardwareCollector::Impl::configure(const std::vector<pwr::InputMsg*>& messages,
                                            const pwr::SystemMetadata& system, const std::string& tempPrefix,
                                            bool dryRun) {
    // Returns 0, distinct from 1 for a collector ready to run and -1 for a failure, and leaves no
    // readers or temp file behind.
    if (dryRun) {
        PW_LOG(pwr::PW_LOG_ERROR, "ERROR: \"dry-run\" not implemented by the non-kernel collector yet!\n");
        return 0;
    }
    if (const pwr::CPUMetadata* cpu = system.getCPUMetadata()) {
        std::list<pwr::TNode*> threads;
        cpu->getCPUTopology().getAllThreads(threads);
        for (const pwr::TNode* node : threads) {
            // The number is used later as an index into m_readers, so nodes with a negative ID
            // must be left out.
            if (node->getID() >= 0) m_cpus.push_back(node->getID());
        }
        cpu->getCPUTopology().dumpPackages();
    }
    // The readers have to exist before messages are added, because addMessage_i() checks a CPU
    // selection against them and stores into them.
    createReaders_i();
    for (const pwr::InputMsg* message : messages) {
        // A null entry ends the list; messages after it are not added.
        if (message == nullptr) break;
        addMessage_i(*message);
    }
    for (std::unique_ptr<Reader>& reader : m_readers) {
        // A CPU without work loses its reader before the threads are started, so it gets no
        // thread. The slot itself stays, which keeps the index equal to the CPU number.
        if (reader && !reader->hasMessages()) reader.reset();
    }

    const pwr::TempSectionFile::Failure failure = m_section.create(tempPrefix, c_tempName);
    if (failure == pwr::TempSectionFile::Failure::Create) {
        // Saved at once, because logging may change errno.
        const int errnum = errno;
        if (errnum == EROFS) {
            PW_LOG(pwr::PW_LOG_ERROR, "ERROR: Cannot create output files because the file system is not writable.\n");
        } else {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: Couldn't open output path %s in non-kernel collector: %s\n",
                       (tempPrefix + c_tempName + "_tmp").c_str(), std::strerror(errnum));
        }
        return -1;
    }
    if (failure != pwr::TempSectionFile::Failure::None) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: Error leaving space for section descriptor in output file %s: %s\n",
                   m_section.path().c_str(), std::strerror(errno));
        return -1;
    }
    initReaders_i();
    // One running thread is enough to go on. Readers whose thread failed have only caused a
    // warning, and the file is discarded only when none started.
    if (m_threads.empty()) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: couldn't initialize some readers!\n");
        m_section.discard();
        return -1;
    }
    return 1;
}

void HXUserHardwareCollector::Impl::createReaders_i() {
    int highest = -1;
    for (const int cpu : m_cpus) highest = std::max(highest, cpu);
    // Sized by the highest CPU number, not by the count: CPUs 0, 2 and 5 give six slots, with 1, 3
    // and 4 left null. Without CPUs, highest stays -1 and the vector is empty.
    m_readers.resize(static_cast<size_t>(highest + 1));
    for (const int cpu : m_cpus) {
        m_readers[static_cast<size_t>(cpu)] = std::make_unique<Reader>(static_cast<size_t>(cpu));
    }
}

void HXUserHardwareCollector::Impl::initReaders_i() {
    for (std::unique_ptr<Reader>& reader : m_readers) {
        if (!reader) continue;
        // The thread works on a reader that m_readers still owns, so it must be joined before that
        // reader is destroyed.
        auto thread = std::make_unique<pwr::HXThread>(reader.get(), -1);
        if (thread->init() != 0 || thread->start() != 0) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: couldn't initialize/start a reader thread!\n");
            // A thread that failed to start is dropped and so is never signalled or joined. Its
            // reader stays in m_readers.
            continue;
        }
        m_threads.push_back(std::move(thread));
    }
}

std::vector<int> HXUserHardwareCollector::Impl::extractCPUFromMask_i(const std::string& selection) const {
    const uint32_t mask = pwr::getCPUMaskFromString(selection);
    if (mask == pwr::c_cpuAll) {
        // No check is needed here, as createReaders_i() made a reader for every entry of m_cpus.
        return m_cpus;
    }
    const uint32_t cpu = mask == pwr::c_cpuAny ? 0 : mask;
    // Covers numbers past the end as well as gaps. With CPUs 0 to 3 there are four slots, so "4"
    // is refused; with CPUs 0 and 2, "1" finds a null slot.
    if (cpu >= m_readers.size() || !m_readers[cpu]) {
        PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: CPU selection \"%s\" names no CPU of this machine; skipped\n",
                   selection.c_str());
        return {};
    }
    return {static_cast<int>(cpu)};
}

void HXUserHardwareCollector::Impl::addMessage_i(const pwr::InputMsg& message) {
    const uint8_t mask = pwr::getTriggerMask(message.getActiveTrigger().triggerNames);
    const std::string feature = featureOf(message);
    hx_driver_msg header{};
    header.pluginId = static_cast<uint8_t>(message.getPluginId());
    header.metricId = static_cast<uint8_t>(message.getMetricId());
    header.msgId = static_cast<uint8_t>(message.getMsgId());

    for (const int cpu : extractCPUFromMask_i(message.getCPU())) {
        // This first pass checks every operation before any resource is made, and one unsuitable
        // operation drops the whole message. The checks do not depend on the CPU, so a return can
        // only happen on the first one, before anything has been added to a reader.
        for (const pwr::Operation* operation : message.getOperations()) {
            if (dynamic_cast<const HWOperation*>(operation) == nullptr) {
                PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: User Collector told to add unsupported Operation type %s?!\n",
                           operation != nullptr ? operation->getType().c_str() : "(none)");
                return;
            }
            if (operation->getType() == "AGGR-TELEM") {
                const auto* telemetry = dynamic_cast<const AggrTelemOperation*>(operation);
                if (telemetry == nullptr) {
                    PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING,
                               "WARNING: User Collector failed to retrieve aggregate telemetry operation\n");
                    return;
                }
                // Fetched only to see that both values are present; PMTResource reads them again
                // for itself.
                uint32_t sample = 0;
                uint16_t endpoint = 0;
                if (!telemetry->get("SAMPLE-ID", sample) || !telemetry->get("ENDPOINT-ID", endpoint)) {
                    PW_LOG_TAG(c_tag, pwr::PW_LOG_ERROR,
                               "ERROR: WARNING: Feature '%s' will not be collected since the required information "
                               "isn't available!\n",
                               feature.c_str());
                    return;
                }
            }
        }
        std::vector<std::unique_ptr<HWResource>> resources;
        uint32_t payloadLength = 0;
        // Unlike the checks above, a failure in this pass costs only the one operation, and the
        // message goes on with the rest.
        for (const pwr::Operation* operation : message.getOperations()) {
            std::unique_ptr<HWResource> resource = HWResource::getSourceForOp(operation, cpu, feature);
            if (!resource) {
                PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: couldn't add hw resource!\n");
                continue;
            }
            // The header stores the payload length in 16 bits. With 65532 bytes taken, an 8-byte
            // operation would make 65540 and is skipped, while a later one of 2 bytes still fits.
            if (payloadLength + resource->getSize() > 0xFFFF) {
                PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING,
                           "WARNING: message %s reads more than a record holds; operation %s skipped\n",
                           message.getFullName().c_str(), operation->getName().c_str());
                continue;
            }
            payloadLength += static_cast<uint32_t>(resource->getSize());
            resources.push_back(std::move(resource));
        }
        // A message without resources would give empty records, so this CPU gets none.
        if (resources.empty()) continue;
        // The IDs set at the top are the same for all CPUs; only these two fields are rewritten on
        // each round.
        header.cpuidx = static_cast<uint16_t>(cpu);
        header.payloadLength = static_cast<uint16_t>(payloadLength);
        m_readers[static_cast<size_t>(cpu)]->addMessage(
            std::make_unique<Message>(header, std::move(resources), mask, feature));
    }
}

void HXUserHardwareCollector::Impl::execute_i(hxuser::ReaderAction action) {
    // Signalling all threads before waiting for any lets the readers work at the same time.
    // Waiting inside the first loop would run them one after another.
    std::vector<std::pair<pwr::HXThread*, int>> signalled;
    for (std::unique_ptr<pwr::HXThread>& thread : m_threads) {
        const int id = thread->signal(action, true, false);
        if (id < 0) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: Could not signal thread for execution\n");
            // A thread that got no signal sends no answer, so it is kept out of the list that is
            // waited on.
            continue;
        }
        signalled.emplace_back(thread.get(), id);
    }
    for (const auto& entry : signalled) {
        if (entry.first->readResponse(entry.second) != 0) {
            PW_LOG_TAG(c_tag, pwr::PW_LOG_WARNING, "WARNING: Could not read response from thread\n");
        }
    }
    // Set even when some thread could not be signalled or did not answer, so READ_END is not sent
    // a second time.
    if (action == hxuser::READ_END) m_ended = true;
}

int HXUserHardwareCollector::Impl::finalizeCollection(CollectionData& data) {
    // Without an output file (never configured, a dry run, a failed configure, or already
    // finalised) its descriptor is -1, whose offset cannot be taken.
    if (!m_section.isOpen()) {
        lseekWarning("lseek error while getting current offset", EBADF);
        return 1;
    }
    FILE* output = m_section.stream();
    // The file already has room for the section descriptor at its front, so this is where the
    // records begin.
    const off_t start = ftello(output);
    if (start < 0) {
        lseekWarning("lseek error while getting current offset", errno);
        return 1;
    }
    // Joining first means that no thread is still adding records while they are written out below.
    stopThreads_i();
    // Readers are visited in order of CPU number, so the records of one CPU stay together, as the
    // per-CPU sorting given to finish() declares.
    for (const std::unique_ptr<Reader>& reader : m_readers) {
        if (reader && reader->appendResults(output) != 0) {
            // The temp file is left as it stands.
            m_section.leave();
            return 1;
        }
    }
    // Seeking also writes out what the stream still buffers, so a failure to do so shows up here.
    // The -1 sends a failed seek into the same branch as a failed ftello.
    const off_t end = fseeko(output, 0, SEEK_END) == 0 ? ftello(output) : -1;
    if (end < 0) {
        lseekWarning("lseek error while seeking to end of output FD", errno);
        m_section.leave();
        return 1;
    }
    // Counts the records alone: a start of 64 and an end of 1064 give 1000.
    const uint64_t payload = static_cast<uint64_t>(end - start);
    const pwr::TempSectionFile::Failure failure =
        m_section.finish({payload, pwr::SORTING_PER_CPU, pwr::getHXAClockUUID()}, true);
    if (failure == pwr::TempSectionFile::Failure::Rewind || failure == pwr::TempSectionFile::Failure::Descriptor) {
        const int errnum = errno;
        PW_LOGS(pwr::PW_LOG_WARNING) << (failure == pwr::TempSectionFile::Failure::Rewind
                                             ? "lseek error while rewinding"
                                             : "write error while writing the section descriptor")
                                     << ": errnum=" << errnum << ": " << std::strerror(errnum) << std::endl;
        return 1;
    }
    // A failed sync only warns. The records and the descriptor have been written by then, so the
    // file is still handed over and the call succeeds.
    if (failure == pwr::TempSectionFile::Failure::Sync) {
        const int errnum = errno;
        PW_LOGS(pwr::PW_LOG_WARNING) << "fsync error" << ": errnum=" << errnum << ": " << std::strerror(errnum)
                                     << std::endl;
    }
    // Clears what the caller's structure held before, so it has to come before the fill.
    data.reset();
    // The engine owns the finished temp file from here on.
    m_span.fill(data, m_section.release());
    return 0;
}
