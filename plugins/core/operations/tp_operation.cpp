#include "operations/tp_operation.h"

#include <map>

namespace {

// Made with the library, not at first use (as every table a result's reading may reach
// first): an aggregation that another thread's exit() lets finish still reads it.
const std::map<std::string, std::string> c_collectors = {
    {"IRQ", "WAKEUP"},          {"IPI", "WAKEUP"},          {"TIMER", "WAKEUP"},
    {"SCHED", "WAKEUP"},        {"HRTIMER", "WAKEUP"},      {"WORKQUEUE", "WAKEUP"},
    {"PROCESS_FORK", "PROC-NAME"}, {"PROCESS_EXIT", "PROC-NAME"}, {"WAKELOCK", "WAKELOCK"}};

}  // namespace

TPOperation::TPOperation(const std::string& name) : HWOperation("TRACE-OPS", uint32_t{0}) {
    addValidKey("NAME");
    if (!name.empty()) {
        setName(name);
    }
}

bool TPOperation::getCollectorIDForName(std::string& name) const {
    const auto it = c_collectors.find(getName());
    if (it == c_collectors.end()) {
        return false;
    }
    name = it->second;
    return true;
}
