// What a dry run shows for one plug-in: the hardware operations each of its
// messages would make the driver perform, filed under the trigger that runs them.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace pwr {

struct DryRunElem {
    int32_t pluginId = -1;
    int32_t metricId = -1;
    std::map<std::string, std::vector<std::string>> entries;  // trigger key -> operation lines

    // Every key in order: a tab, the key and " => ", then each line indented by "\t\t ", then an empty line.
    void printText(std::ostream& out) const;
};

}  // namespace pwr
