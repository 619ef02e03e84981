// A capability that a platform's configuration declares for one prefix: the
// command-line name of the feature, its help text, groups and hidden mark.
#pragma once

#include <set>
#include <string>

namespace pwr {

struct ConfigCap {
    std::string m_cmdlineName;
    std::string m_helpText;
    std::string m_configPrefix;
    bool m_isHidden = false;
    std::set<std::string> m_groups;
};

}  // namespace pwr
