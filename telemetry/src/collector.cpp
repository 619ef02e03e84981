// Opening, binding and releasing collector plug-in libraries.
#include "collector.h"

#include <dlfcn.h>
#include <unistd.h>

#include <iostream>
#include <stdexcept>
#include <vector>

namespace qv::core {

namespace {
// The buffer doubles from 1024 bytes to 1048576, both sizes included, so ReadSymlink makes at most
// eleven attempts.
constexpr size_t kInitialLinkBuffer = 1024;
constexpr size_t kMaxLinkBuffer = 1 << 20;
}  // namespace

// readlink cuts a long target short without an error and adds no terminating null. A result that
// fills the buffer may therefore be cut and is read again at twice the size; only a shorter one is
// known to be whole, and its length comes from n.
std::string ReadSymlink(const std::string& path) {
    for (size_t size = kInitialLinkBuffer; size <= kMaxLinkBuffer; size *= 2) {
        std::vector<char> buffer(size);
        const ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 1) {
            return std::string();
        }
        if (static_cast<size_t>(n) < buffer.size()) {
            return std::string(buffer.data(), static_cast<size_t>(n));
        }
    }
    return std::string();
}

CollectorPluginLoader::~CollectorPluginLoader() {
    if (m_handle != nullptr) {
        dlclose(m_handle);
    }
}

std::string CollectorPluginLoader::CollectorPathFor(const std::string& executablePath, const std::string& name) {
    const size_t slash = executablePath.rfind('/');
    std::string directory = slash == std::string::npos ? std::string() : executablePath.substr(0, slash + 1);
    if (directory.find_first_not_of('/') != std::string::npos) {
        while (!directory.empty() && directory.back() == '/') {
            directory.pop_back();
        }
    }
    // With name orla, /opt/app/bin/tool gives /opt/app/bin/collectors/orla/liborla.so.
    return directory + kDirectorySeparator + kCollectorsSubdirectory + kDirectorySeparator + name +
           kDirectorySeparator + kLibPrefix + name + kLibFileExtension;
}

std::string CollectorPluginLoader::BuildCollectorPath(const std::string& name) {
    const std::string executable = ReadSymlink("/proc/self/exe");
    if (executable.empty()) {
        throw std::runtime_error("Bad File Name");
    }
    return CollectorPathFor(executable, name);
}

Collector::Collector(const std::string& name) : m_loader(std::make_unique<CollectorPluginLoader>()) {
    const std::string path = CollectorPluginLoader::BuildCollectorPath(name);
    // RTLD_NOW makes a plug-in with unresolved functions fail here rather than at its first call;
    // RTLD_GLOBAL offers its symbols to libraries loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
        const char* error = dlerror();
        throw std::runtime_error(error ? error : "");
    }
    // From here the loader member closes the library, also when the constructor throws.
    m_loader->SetHandle(handle);
    try {
        LoadCollectorSymbols(name);
    } catch (...) {
        // A throwing constructor never reaches ~Collector, so the plug-in's object is freed here,
        // before unwinding destroys m_loader and closes the library that holds the free function.
        if (m_freeHandle != nullptr) {
            m_freeHandle();
        }
        throw;
    }
}

Collector::Collector(const collector_api::CollectorIdentifier& identifier, collector_api::CollectorAPI* api)
    : m_identifier(identifier), m_api(api) {}

// The body runs before m_loader is destroyed, so the free function is still mapped. A wrapping
// collector has no free function and skips this.
Collector::~Collector() {
    if (m_freeHandle != nullptr) {
        m_freeHandle();
    }
}

void Collector::LoadCollectorSymbols(const std::string& listName) {
    m_getHandle = reinterpret_cast<collector_api::GetCollectorAPIHandleFn>(
        dlsym(m_loader->Handle(), "GetCollectorAPIHandle"));
    m_freeHandle = reinterpret_cast<collector_api::FreeCollectorAPIHandleFn>(
        dlsym(m_loader->Handle(), "FreeCollectorAPIHandle"));
    // A missing entry point does not throw: m_api stays null, and DefaultCollectorFactory drops
    // the collector with "no API handle".
    if (m_getHandle != nullptr) {
        m_api = m_getHandle();
    }
    if (m_api != nullptr) {
        m_identifier = m_api->GetCollectorIdentifier();
        if (m_identifier.name.empty()) {
            std::cerr << "[qvl] collector '" << listName << "' loaded but returned an empty identifier; dropping"
                      << std::endl;
            if (m_freeHandle != nullptr) {
                m_freeHandle();
            }
            // Clearing the pointers keeps the destructor from freeing a second time and makes the
            // factory see a collector without an API.
            m_api = nullptr;
            m_getHandle = nullptr;
            m_freeHandle = nullptr;
        }
    }
}

}  // namespace qv::core
