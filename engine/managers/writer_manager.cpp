/*
 * Finds writers by format name, initialises them and joins those that succeed behind one stream
 * per run. init() fills m_activeWriters, builds the stream on the address of that set and
 * publishes it in the plug-in environment and the identity registry; detachStream_i() takes back
 * both publications before a stream is replaced or destroyed. Continuous flushes go straight to
 * the active writers, while fini() goes through the stream. Each walk over the registered plug-ins
 * stops at the first null entry instead of stepping over it.
 */
#include "managers/writer_manager.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "collector_interface/process_owned.h"
#include "data/id_manager.h"
#include "environment/plugin_environment.h"
#include "plugins/writer_plugin.h"
#include "plugins/writer_plugin_capability.h"
#include "system/system_metadata.h"
#include "usage/usage_option.h"
#include "utils/file_utils.h"
#include "writer/text_message.h"
#include "writer/writer_stream.h"

namespace {

// The report version header of the current run, set by an aggregation: a forked
// child's exit leaves the parent's as it is (collector_interface/process_owned.h).
process_end::ProcessOwned<std::string> s_headerStorage;
std::string& s_header = s_headerStorage.get();

}  // namespace

WriterManager::WriterManager() = default;

// The body runs before the members are destroyed, so the stream still exists while the pointers to
// it are withdrawn.
WriterManager::~WriterManager() { detachStream_i(); }

void WriterManager::detachStream_i() const {
    if (!m_stream) {
        return;
    }
    // The environment's pointer is cleared only if it is this manager's stream; one installed by
    // somebody else stays.
    if (g_pluginEnvironment != nullptr && g_pluginEnvironment->writerStream == m_stream.get()) {
        g_pluginEnvironment->writerStream = nullptr;
    }
    if (pwr::IdManager::s_instance) {
        pwr::IdManager::s_instance->removeStream(m_stream.get());
    }
}

// The first plug-in with a matching capability decides, and only its first match counts. If that
// is not a writer capability the cast gives null, and later plug-ins are not tried.
pwr::WriterPluginCapability* WriterManager::getCapabilityFor_i(const std::string& name,
                                                               const pwr::SystemMetadata& system) const {
    for (const auto& entry : getPlugins()) {
        if (entry.second == nullptr) {
            break;
        }
        std::vector<pwr::PluginCapability*> capabilities;
        entry.second->getCapabilitiesFor(capabilities, name, system);
        if (!capabilities.empty()) {
            return dynamic_cast<pwr::WriterPluginCapability*>(capabilities.front());
        }
    }
    return nullptr;
}

int WriterManager::init(pwr::SystemMetadata& system, const std::vector<std::string>& formats,
                        const std::string& outputBase, bool continuous) {
    int result = 0;
    std::set<pwr::TableClass> tableClasses;
    // A run's writers are those it asked for, none of an earlier run's.
    m_activeWriters.clear();
    // A name without a capability is skipped and leaves `result` alone: {"csv", "nope"} still
    // returns 0 when csv initialises.
    for (const std::string& name : formats) {
        pwr::WriterPluginCapability* capability = getCapabilityFor_i(name, system);
        if (capability == nullptr) {
            continue;
        }
        // Reached only for a known format, so unknown names create no directory. This return, like
        // the one for no active writers, comes before the old stream is detached, so an earlier
        // run's stream stays published.
        if (pwr::mkpath(outputBase) != 0) {
            PW_LOG(2, "WARNING: Could not create directory %s\n", outputBase.c_str());
            return 1;
        }
        auto* writer = dynamic_cast<WriterPlugin*>(capability->getPlugin());
        if (writer == nullptr) {
            PW_LOG(2, "WARNING: ERROR: Writer plugin for %s returned ERROR!\n", name.c_str());
            result = -1;
            continue;
        }
        if (writer->init(outputBase, continuous) != 0) {
            PW_LOG(2, "WARNING: ERROR: writer plugin for %s returned ERROR!\n", name.c_str());
            result = -1;
            continue;
        }
        // Only writers that initialised get this far, so a failed one adds neither table classes
        // nor itself. The set holds a writer once even if two names lead to it, though its init()
        // then runs twice.
        tableClasses.insert(capability->getTableClasses().begin(), capability->getTableClasses().end());
        m_activeWriters.insert(writer);
    }
    pwr::SystemMessage systemMessage(system);
    // This answer wins over -1: if the only requested writer fails, the caller gets 1, not -1.
    if (m_activeWriters.empty()) {
        PW_LOG(2, "WARNING: No writer plugins active\n");
        return 1;
    }
    // The previous stream is replaced; nothing may keep pointing at it.
    detachStream_i();
    // The assignment destroys the old stream and changes what m_stream.get() returns, which
    // detachStream_i() compares against, so the detaching has to come first.
    m_stream = std::make_unique<WriterStream>(&m_activeWriters, tableClasses);
    if (g_pluginEnvironment != nullptr) {
        g_pluginEnvironment->writerStream = m_stream.get();
    }
    m_stream->pushMessage(systemMessage);
    // The header is given no stream, so the environment must already name the new one. Each
    // setMessage() sends one header, in the order version, collection, hardware.
    pwr::HeaderTextMessage header;
    s_header = system.getVersionHeader(true);
    header.setMessage(s_header);
    header.setMessage(system.getCollectionHeader());
    header.setMessage(system.getSystemHWHeader());
    // Registered last, so the writers get the system message and the headers before any
    // identities.
    pwr::IdManager::instance().addStream(m_stream.get());
    if (result != 0) {
        PW_LOG(2, "WARNING: ERROR value in %s = %d\n", "init", result);
    }
    return result;
}

// Adds to `out` without clearing it; being a set, it holds a repeated name once.
void WriterManager::getUnsupportedOutputFormats(const pwr::SystemMetadata& system,
                                                const std::vector<std::string>& names,
                                                std::set<std::string>& out) const {
    for (const std::string& name : names) {
        if (getCapabilityFor_i(name, system) == nullptr) {
            out.insert(name);
        }
    }
}

void WriterManager::pushQueuedTextMessages() {
    if (g_pluginEnvironment == nullptr) {
        return;
    }
    auto& queue = g_pluginEnvironment->queuedTextMessages;
    // setMessage() is what sends the text, so there is no separate push. The entry is removed only
    // afterwards, because front() refers into the queue.
    while (!queue.empty()) {
        pwr::TextMessage message;
        message.setMessage(queue.front());
        queue.pop_front();
    }
}

bool WriterManager::flushContinuousResults(const pwr::SystemMetadata& system, bool lastPeriod) {
    // The flush call must stay on the left of the && below: the other way round, one writer's
    // failure would short-circuit the calls to those after it. Without active writers the answer
    // stays true.
    bool allFlushed = true;
    for (WriterPlugin* writer : m_activeWriters) {
        if (lastPeriod) {
            writer->lastContinuousPeriodComing();
        }
        // A writer answers a truth value here: nonzero when it flushed.
        allFlushed = writer->flushContinuousResults(system) != 0 && allFlushed;
    }
    return allFlushed;
}

// Without a stream, as before a successful init(), there is nothing to finish and the answer is 0.
int WriterManager::fini() { return m_stream ? m_stream->flush() : 0; }

void WriterManager::unregisterPlugin(Plugin* plugin) { Manager::unregisterPlugin(plugin); }

// Each key is a format name and each value its parameter string. Unlike the lookup for init(),
// this reaches every matching plug-in ahead of a null entry, active or not.
void WriterManager::setCommandlineParams(const std::map<std::string, std::string>& parameters) const {
    for (const auto& parameter : parameters) {
        for (const auto& entry : getPlugins()) {
            if (entry.second == nullptr) {
                break;
            }
            std::vector<pwr::PluginCapability*> capabilities;
            entry.second->getAllCapabilities(capabilities, parameter.first);
            if (!capabilities.empty()) {
                entry.second->setCommandlineParams(parameter.second);
                // Comes after the value is stored, so that the writer can read the new parameters
                // while it is being notified.
                entry.second->notifyCommandlineParamsSet_i();
            }
        }
    }
}

void WriterManager::getUsage(std::ostringstream& out, const pwr::HXConfigFileParser*,
                             const pwr::SystemMetadata& system, const std::string&, bool showHidden,
                             nlohmann::json* json) const {
    std::vector<pwr::PluginCapability*> capabilities;
    for (const auto& entry : getPlugins()) {
        if (entry.second == nullptr) {
            break;
        }
        entry.second->getCapabilitiesFor(capabilities, "", system);
    }
    out << "\tValid Output Formats:\n";
    for (const pwr::PluginCapability* capability : capabilities) {
        // Hidden formats are left out before either output is written, so the text and the JSON
        // list the same formats.
        if (!showHidden && (capability->getFlags() & pwr::PluginCapability::c_flagHidden) != 0) {
            continue;
        }
        const auto* writerCapability = dynamic_cast<const pwr::WriterPluginCapability*>(capability);
        if (writerCapability == nullptr) {
            PW_LOG(2, "WARNING: Non-writer plugin capability %s in writer manager?\n", capability->getName().c_str());
            continue;
        }
        const pwr::usage::Option option(writerCapability->getName(), writerCapability->getDescription(), 2,
                                        writerCapability->getFileExtension(), false);
        out << option << '\n';
        if (json != nullptr) {
            // Indexing a non-const json object creates missing levels, so the caller may pass an
            // empty one.
            option.formatJson((*json)["Post-processing Options"]["--result"]["options"]);
        }
    }
}
