/*
 * Finds the result-file plug-in that fits a path and passes the read or write on to it. A read
 * takes the version from the first 8 bytes of the file, while a write takes it from the system
 * metadata and does not open the file here. Both then use one lookup, which collects the
 * capabilities for the extension, sorts them and walks back to the first whose version is not
 * above the wanted one. A failure before the hand-over is logged and returned as -1; after it, the
 * plug-in's own result is returned.
 */
#include "managers/result_file_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "base/log.h"
#include "environment/plugin_environment.h"
#include "plugins/plugin.h"
#include "plugins/result_file_plugin.h"
#include "plugins/result_file_plugin_capability.h"
#include "system/system_metadata.h"
#include "usage/usage_option.h"
#include "utils/file_utils.h"

namespace {

// Top bit of the 64-bit header. It lies outside the low 32 bits that hold the version, so testing
// it does not disturb the version number.
constexpr uint64_t c_secondGenerationBit = 1ULL << 63;

// Major is everything above bit 16, minor the next 8 bits and patch the low 8, so 0x00020909
// becomes "2.9.9". With major in the highest bits, packed versions can be compared as plain
// integers, which the plug-in lookup depends on.
std::string versionText(unsigned version) {
    return std::to_string(version >> 16) + "." + std::to_string((version >> 8) & 0xFF) + "." +
           std::to_string(version & 0xFF);
}

void logMissingPlugin(unsigned version) {
    PW_LOG(2, "WARNING: ERROR finding ResultFile Plugin for HXA version %u.%u.%u\n", version >> 16,
           (version >> 8) & 0xFF, version & 0xFF);
}

std::string errorText(int error) {
    char text[256];
    pwr::pw_strerror(error, text, sizeof(text));
    return text;
}

// The 8-byte header of a result file; false after the warnings of a failed read.
bool readHeader(const std::string& path, uint64_t& header) {
    FILE* file = nullptr;
    if (!pwr::openFileHandle(&file, path.c_str(), "rb")) {
        PW_LOG(2, "WARNING: ERROR opening output file %s: %s\n", path.c_str(), errorText(errno).c_str());
        return false;
    }
    unsigned char bytes[8];
    // The reason is the read's own: none ("Success") for a file that ends before 8 bytes.
    errno = 0;
    const size_t count = std::fread(bytes, 1, sizeof(bytes), file);
    // Kept before fclose, which may set errno itself and hide why the read stopped.
    const int error = errno;
    std::fclose(file);
    if (count != sizeof(bytes)) {
        PW_LOG(2, "WARNING: ERROR reading first 8 bytes of file %s: %s\n", path.c_str(), errorText(error).c_str());
        return false;
    }
    header = 0;
    // The file stores the least significant byte first, so the loop starts at the last byte and
    // gives the same value on any host. Bytes 00 05 02 00 00 00 00 80 become 0x8000000000020500:
    // top bit set, version 2.5.0.
    for (size_t i = sizeof(bytes); i > 0; --i) {
        header = header << 8 | bytes[i - 1];
    }
    if ((header & c_secondGenerationBit) == 0) {
        PW_LOG(2, "WARNING: ERROR: Parsing of HX1 files not supported (yet)\n");
        return false;
    }
    return true;
}

}  // namespace

// Only the last dot counts and directory separators are not considered, so "a.b/c" yields "b/c".
std::string ResultFileManager::getResultFileExtension_i(const std::string& path) {
    const size_t dot = path.rfind('.');
    return dot == std::string::npos ? std::string() : path.substr(dot + 1);
}

void ResultFileManager::collectCapabilities_i(std::vector<pwr::PluginCapability*>& out, const std::string& extension,
                                              const pwr::SystemMetadata& system) const {
    for (const auto& entry : getPlugins()) {
        if (entry.second == nullptr) {
            break;
        }
        entry.second->getCapabilitiesFor(out, extension, system);
    }
}

ResultFilePlugin* ResultFileManager::getPluginFor_i(const std::string& extension, unsigned version,
                                                    const pwr::SystemMetadata& system) const {
    std::vector<pwr::PluginCapability*> capabilities;
    collectCapabilities_i(capabilities, extension, system);
    std::stable_sort(capabilities.begin(), capabilities.end(), pwr::ResultFileCapCmp());
    // The sort puts lower versions first, so going backwards meets the newest first. With 2.0.0
    // and 3.0.0 on offer, version 2.5.0 passes over 3.0.0 and takes 2.0.0; version 1.0.0 runs off
    // the end and gets null.
    for (auto it = capabilities.rbegin(); it != capabilities.rend(); ++it) {
        const auto* capability = dynamic_cast<const pwr::ResultFilePluginCapability*>(*it);
        if (capability == nullptr) {
            PW_LOG(2, "WARNING: Result file manager failed to retrieve result plugin capability\n");
            return nullptr;
        }
        if (capability->getVersion() <= version) {
            // Null also results when the capability's plug-in is not a ResultFilePlugin. Older
            // candidates are not tried then, and callers report it as a missing plug-in.
            return dynamic_cast<ResultFilePlugin*>(capability->getPlugin());
        }
    }
    return nullptr;
}

int ResultFileManager::read(const std::string& path, pwr::SystemMetadata& system,
                            std::vector<pwr::Metadata*>& metadata, pwr::HXBuffer& buffer,
                            pwr::RecordCensus* census) {
    uint64_t header = 0;
    if (!readHeader(path, header)) {
        PW_LOG(2, "WARNING: couldn't read version info from result file %s\n", path.c_str());
        return -1;
    }
    // Keeps only the low 32 bits; the flag bit must go, or the number would not compare with
    // plug-in versions.
    const unsigned version = static_cast<unsigned>(header & 0xFFFFFFFFu);
    ResultFilePlugin* plugin = getPluginFor_i(getResultFileExtension_i(path), version, system);
    if (plugin == nullptr) {
        logMissingPlugin(version);
        return -1;
    }
    return plugin->readWithCensus(path, version, system, metadata, buffer, census);
}

int ResultFileManager::write(const std::string& path, const pwr::SystemMetadata& system,
                             const std::vector<pwr::Metadata*>& metadata, const std::vector<std::string>& tempFiles) {
    // The version written is the engine's own, so an existing file at this path has no influence
    // on the choice.
    ResultFilePlugin* plugin = getPluginFor_i(getResultFileExtension_i(path), system.appVersion, system);
    if (plugin == nullptr) {
        logMissingPlugin(system.appVersion);
        return -1;
    }
    return plugin->write(path, system, metadata, tempFiles);
}

int ResultFileManager::write(const std::string& path, const pwr::SystemMetadata& system,
                             const std::vector<pwr::Metadata*>& metadata, pwr::HXBuffer& buffer) {
    ResultFilePlugin* plugin = getPluginFor_i(getResultFileExtension_i(path), system.appVersion, system);
    if (plugin == nullptr) {
        logMissingPlugin(system.appVersion);
        return -1;
    }
    return plugin->write(path, system, metadata, buffer);
}

void ResultFileManager::getSupportedExtensions(pwr::PWSet<std::string>& extensions,
                                               const pwr::SystemMetadata& system) const {
    std::vector<pwr::PluginCapability*> capabilities;
    // An empty extension acts as no filter here, so the capabilities of differently named formats
    // are gathered together. Several versions of one format share a name, and the set keeps that
    // name once.
    collectCapabilities_i(capabilities, "", system);
    for (const pwr::PluginCapability* capability : capabilities) {
        extensions.insert(capability->getName());
        if (g_pluginEnvironment != nullptr && g_pluginEnvironment->nullLogger != nullptr) {
            *g_pluginEnvironment->nullLogger << "added extension " << capability->getName() << "\n";
        }
    }
}

void ResultFileManager::getUsage(std::ostringstream& out, const pwr::HXConfigFileParser*,
                                 const pwr::SystemMetadata& system, const std::string&, bool, nlohmann::json*) const {
    std::vector<pwr::PluginCapability*> capabilities;
    collectCapabilities_i(capabilities, "", system);
    std::stable_sort(capabilities.begin(), capabilities.end(), pwr::ResultFileCapCmp());
    for (const pwr::PluginCapability* capability : capabilities) {
        const auto* resultCapability = dynamic_cast<const pwr::ResultFilePluginCapability*>(capability);
        // Options already written to `out` stay there; only the remaining ones are dropped.
        if (resultCapability == nullptr) {
            PW_LOG(2, "WARNING: Unable to obtain result file version!\n");
            return;
        }
        const pwr::usage::Option option(resultCapability->getName(),
                                        "Read HXA files with version <= " + versionText(resultCapability->getVersion()),
                                        2, false);
        out << option << '\n';
    }
}
