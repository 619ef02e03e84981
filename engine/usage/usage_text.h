// One section of the engine's help ("General Options", "Post-processing
// Options", "Collection Options") and the option tables behind the usage text
// and the usage JSON. The tables are built when the library is loaded.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "usage_option.h"

namespace pwr {
namespace usage {

// Display code names of the two client platforms whose Type-C subsystem offers
// more IPs than the default row; they match the system model's code names.
inline constexpr const char* c_tcssPlatformCodeNames[] = {"Limestone", "Marble"};

class UsageText {
public:
    explicit UsageText(const std::string& title) : m_title(title) {}

    const std::string& getTitle() const { return m_title; }

    // Adds every option of the three sections under root[<section title>].
    static void formatJson(nlohmann::json& root);
    // Adds the sub-options of `option` (exact feature name) under
    // parent[<option name>]["options"].
    static void appendArgsJson(nlohmann::json& parent, const Option& option);
    // Extend the valid arguments of the "lat-limit-ip" and "tcss-ip"
    // sub-options with what the chipset or platform offers; each call appends
    // its row again.
    static void updatePchDeviceInfo(const std::string& chipsetName);
    static void updateTcssIpInfo(const std::string& platformName);

    static const std::map<std::string, std::vector<Option>> s_usageConstants;
    static std::map<std::string, std::vector<Option>> s_IndividualFeatureOptions;
    static const std::map<std::string, std::vector<std::string>> s_ltrDevices;
    static const std::map<std::string, std::vector<std::string>> s_TCSSIps;

private:
    friend class Option;

    // The sub-options of the first feature key, in ascending order, that
    // `name` ends with; null when there is none.
    static const std::vector<Option>* findSubOptionsBySuffix_i(const std::string& name);
    static void extendValidArgs_i(const std::map<std::string, std::vector<std::string>>& rows,
                                  const std::string& rowKey, const std::string& feature);

    std::string m_title;
};

std::ostream& operator<<(std::ostream& out, const UsageText& text);

}  // namespace usage
}  // namespace pwr
