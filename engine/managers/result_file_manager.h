// The engine's manager of the result-file plug-ins: picks the plug-in for a
// file by its extension and by the file's (or the engine's) result-file
// version, and hands reading and writing to it.
#pragma once

#include <string>
#include <vector>

#include "framework/pw_set.h"
#include "managers/manager.h"

class ResultFilePlugin;
namespace pwr {
class HXBuffer;
class Metadata;
class PluginCapability;
class RecordCensus;
}  // namespace pwr

class ResultFileManager : public Manager {
public:
    // Reads the result file with the plug-in of its extension and version; `census` as ResultFilePlugin::read.
    int read(const std::string& path, pwr::SystemMetadata& system, std::vector<pwr::Metadata*>& metadata,
             pwr::HXBuffer& buffer, pwr::RecordCensus* census = nullptr);
    int write(const std::string& path, const pwr::SystemMetadata& system, const std::vector<pwr::Metadata*>& metadata,
              const std::vector<std::string>& tempFiles);
    int write(const std::string& path, const pwr::SystemMetadata& system, const std::vector<pwr::Metadata*>& metadata,
              pwr::HXBuffer& buffer);
    void getSupportedExtensions(pwr::PWSet<std::string>& extensions, const pwr::SystemMetadata& system) const;
    void getUsage(std::ostringstream& out, const pwr::HXConfigFileParser* parser, const pwr::SystemMetadata& system,
                  const std::string& name, bool showHidden, nlohmann::json* json) const override;

    // The text after the last '.', or empty.
    static std::string getResultFileExtension_i(const std::string& path);
    // The newest plug-in for the extension whose version is not above `version`; null when none.
    ResultFilePlugin* getPluginFor_i(const std::string& extension, unsigned version,
                                     const pwr::SystemMetadata& system) const;

private:
    void collectCapabilities_i(std::vector<pwr::PluginCapability*>& out, const std::string& extension,
                               const pwr::SystemMetadata& system) const;
};
