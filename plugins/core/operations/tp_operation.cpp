#include "operations/tp_operation.h"

#include <map>

TPOperation::TPOperation(const std::string& name) : HWOperation("TRACE-OPS", uint32_t{0}) {
    addValidKey("NAME");
    if (!name.empty()) {
        setName(name);
    }
}

bool TPOperation::getCollectorIDForName(std::string& name) const {
    static const std::map<std::string, std::string>& c_collectors = *new std::map<std::string, std::string>{
        {"IRQ", "WAKEUP"},          {"IPI", "WAKEUP"},          {"TIMER", "WAKEUP"},
        {"SCHED", "WAKEUP"},        {"HRTIMER", "WAKEUP"},      {"WORKQUEUE", "WAKEUP"},
        {"PROCESS_FORK", "PROC-NAME"}, {"PROCESS_EXIT", "PROC-NAME"}, {"WAKELOCK", "WAKELOCK"}};
    const auto it = c_collectors.find(getName());
    if (it == c_collectors.end()) {
        return false;
    }
    name = it->second;
    return true;
}
