// One collector plug-in as the library sees it: the opened plug-in file, its
// two entry points, its collector object and identity, and the session
// manager's initialized and configured flags for it.
#pragma once

#include <memory>
#include <string>

#include "collector_api.h"

namespace qv::core {

// Owns the handle of one opened plug-in library; closes it on destruction.
class CollectorPluginLoader {
public:
    static constexpr const char* kCollectorsSubdirectory = "collectors";
    static constexpr const char* kDirectorySeparator = "/";
    static constexpr const char* kLibPrefix = "lib";
    static constexpr const char* kLibFileExtension = ".so";

    CollectorPluginLoader() = default;
    virtual ~CollectorPluginLoader();
    CollectorPluginLoader(const CollectorPluginLoader&) = delete;
    CollectorPluginLoader& operator=(const CollectorPluginLoader&) = delete;

    // <directory of the running executable>/collectors/<name>/lib<name>.so;
    // throws std::runtime_error("Bad File Name") when the executable's path
    // cannot be read.
    static std::string BuildCollectorPath(const std::string& name);
    // The same path for a given executable path.
    static std::string CollectorPathFor(const std::string& executablePath, const std::string& name);

    void* Handle() const { return m_handle; }
    void SetHandle(void* handle) { m_handle = handle; }

private:
    void* m_handle = nullptr;
};

// The whole target of a symbolic link, however long; empty on failure.
std::string ReadSymlink(const std::string& path);

class Collector {
public:
    // Opens the plug-in file of a name and binds it; throws
    // std::runtime_error with the loader's text when the file cannot be opened.
    explicit Collector(const std::string& name);
    // Wraps a collector object that is already there; frees nothing.
    Collector(const collector_api::CollectorIdentifier& identifier, collector_api::CollectorAPI* api);
    ~Collector();
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    collector_api::CollectorAPI* GetCollectorAPIHandle() const { return m_api; }
    const std::string& GetName() const { return m_identifier.name; }
    collector_api::CollectorIdentifier GetIdentifier() const { return m_identifier; }

    bool IsInitialized() const { return m_initialized; }
    void MarkInitialized() { m_initialized = true; }
    void ClearInitialized() { m_initialized = false; }
    bool IsConfigured() const { return m_configured; }
    void MarkConfigured() { m_configured = true; }
    // A new configuration (or none) forgets the starts of the one before.
    void ClearConfigured() {
        m_configured = false;
        m_startFailed = false;
        m_startSucceeded = false;
    }
    // Whether a start of the current configuration succeeded and no stop
    // has ended it yet.
    bool IsStarted() const { return m_started; }
    void ClearStarted() { m_started = false; }
    // Whether a start of the current configuration succeeded (its collection may have stopped since).
    bool StartSucceeded() const { return m_startSucceeded; }
    // Whether the current configuration's last start failed before any of its
    // starts succeeded: the collector ran no collection that could be aggregated.
    bool StartFailed() const { return m_startFailed; }
    // Takes in the result of a start. Once a start of the configuration has
    // succeeded, a start refused later (while its collection runs, or after
    // its stop) is no failure of that collection and changes nothing.
    void NoteStart(int code) {
        if (code == collector_api::result::kSuccess) {
            m_started = true;
            m_startSucceeded = true;
            m_startFailed = false;
        } else if (!m_startSucceeded) {
            m_startFailed = code != collector_api::result::kNotSupported;
        }
    }

private:
    void LoadCollectorSymbols(const std::string& listName);

    collector_api::CollectorIdentifier m_identifier;
    std::unique_ptr<CollectorPluginLoader> m_loader;
    collector_api::CollectorAPI* m_api = nullptr;
    bool m_initialized = false;
    bool m_configured = false;
    bool m_started = false;
    bool m_startFailed = false;
    bool m_startSucceeded = false;
    collector_api::GetCollectorAPIHandleFn m_getHandle = nullptr;
    collector_api::FreeCollectorAPIHandleFn m_freeHandle = nullptr;
};

}  // namespace qv::core
