// Platform entry of the telemetry endpoints: the layout GUIDs loaded on this
// machine (from the plug-in environment), an optional emulation table that
// replaces or skips GUIDs, and the platform names those GUIDs select.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "system/platform_metadata.h"

namespace pwr {

class PMTMetadata : public PlatformMetadata {
public:
    PMTMetadata();
    ~PMTMetadata() override = default;

    std::unique_ptr<PlatformMetadata> clone() const override;

    // Applies an emulation text ("<src>=<dst>" or "<src>=SKIP", comma-separated).
    bool setPMT(const std::string& specifier);
    bool getPlatformNames(HXConfigFileParser* parser, std::vector<std::string>& names,
                          SystemMetadata& system) override;
    bool shouldPrintMessageOnNoMatch() const override { return false; }
    int initAndGetValue_i(const SystemMetadata& system, std::vector<std::string>& values) override;
    bool retrieveGUIDs_i();

    const std::vector<std::string>& getGUIDs() const { return m_guids; }
    const std::unordered_map<std::string, std::string>& getEmulation() const { return m_emulation; }

private:
    std::vector<std::string> m_guids;
    std::unordered_map<std::string, std::string> m_emulation;
};

}  // namespace pwr
