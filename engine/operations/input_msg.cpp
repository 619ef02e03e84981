/*
 * Builds a message's names and ids, guards which triggers may join it and hands the finished
 * message to a collector. Each add call checks the command first, then the trigger name, and
 * changes the message once both have passed, so a refused call leaves it as it was. execute finds
 * the collector through the global parser, using the type of the first operation, while
 * getMetadata copies the name, ids and operations into a separate record.
 */
#include "operations/input_msg.h"

#include <cstdio>
#include <memory>
#include <string_view>

#include "base/log.h"
#include "hx_configfile_parser/parser.h"
#include "plugins/collector_plugin.h"
#include "system/message_metadata.h"

namespace pwr {

namespace {

bool isExclusive(std::string_view name) {
    return name == "INIT" || name == "REQUIREMENTS" || name == "FINI";
}

bool holdsExclusive(const TriggerNames& names) {
    return names.count("INIT") != 0 || names.count("REQUIREMENTS") != 0 || names.count("FINI") != 0;
}

// Goes straight to stderr instead of the log, and the tests compare this text exactly. The short
// trigger forms do not call it.
void reportIncompatibleCommands() {
    std::fputs("Commands are not compatible!\n", stderr);
}

}  // namespace

InputMsg::InputMsg(const std::string& name) {
    init_i(name, "", 0, 0, 0, HX_OP_NONE);
}

InputMsg::InputMsg(const std::string& name, const std::string& platformPrefix) {
    init_i(name, platformPrefix, 0, 0, 0, HX_OP_NONE);
}

InputMsg::InputMsg(const std::string& name, int32_t pluginId, int32_t metricId, int32_t msgId) {
    init_i(name, "", pluginId, metricId, msgId, HX_OP_NONE);
}

InputMsg::~InputMsg() {
    for (auto it = m_operations.rbegin(); it != m_operations.rend(); ++it) {
        delete *it;
    }
}

void InputMsg::init_i(const std::string& name, const std::string& prefix, int32_t pluginId, int32_t metricId,
                      int32_t msgId, HXOpCommand command) {
    m_name = name;
    m_fullName.reserve(prefix.size() + 1 + name.size());
    // With an empty prefix the separator stays, so "IMMEDIATE" becomes "_IMMEDIATE" with a prefix
    // length of 0.
    m_fullName.assign(prefix).append(1, '_').append(name);
    m_prefixLength = prefix.size();
    // Must follow the two assignments above, because it reads the prefix back out of m_fullName by
    // m_prefixLength.
    setPlatformName();
    m_pluginId = pluginId;
    m_metricId = metricId;
    m_msgId = msgId;
    m_cpu = "ANY";
    m_reserved64 = 0;
    m_reserved16 = 0;
    m_switchName.clear();
    m_command = command;
}

// The platform of a two-part prefix "<platform>_<prefix>" (empty parts between
// underscores do not count); other prefixes leave the name as it was.
void InputMsg::setPlatformName() {
    const std::string_view text = getPlatformPrefix();
    std::string_view head;
    std::size_t parts = 0;
    std::size_t pos = 0;
    // For "PLAT_TAG" the first pass takes "PLAT" as head and stops at index 4; the second starts
    // at 5, finds no further underscore and ends with two parts. "A_B_C" ends with three, so the
    // name stays unchanged.
    while ((pos = text.find_first_not_of('_', pos)) != std::string_view::npos) {
        const std::size_t end = text.find('_', pos);
        if (parts++ == 0) {
            head = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        }
        if (end == std::string_view::npos) {
            break;
        }
        pos = end;
    }
    if (parts == 2) {
        m_platformName.assign(head.data(), head.size());
    }
}

void InputMsg::setPlatformPrefix(const std::string& prefix) {
    m_fullName = prefix + "_" + m_name;
    m_prefixLength = prefix.size();
    setPlatformName();
}

// Does not compare the operation with a command already chosen; only the add-trigger calls do
// that, so add operations before triggers.
void InputMsg::addOperation(Operation* op) {
    m_operations.push_back(op);
}

// A message without operations accepts any command.
bool InputMsg::operationsAccept_i(HXOpCommand command) const {
    for (const Operation* op : m_operations) {
        if (!op->isValidCommand_i(command)) {
            return false;
        }
    }
    return true;
}

int InputMsg::addTrigger(HXOpCommand command, const std::string& triggerName, bool maxDetail) {
    // The command belongs to the message, not to one trigger set: after a read trigger in the
    // regular set, a write trigger is refused for the maximum-detail set too.
    if ((m_command != HX_OP_NONE && m_command != command) || !operationsAccept_i(command)) {
        reportIncompatibleCommands();
        return -1;
    }
    TriggerNames& names = maxDetail ? m_maxDetailTrigger.triggerNames : m_trigger.triggerNames;
    if (!isTriggerCompatible_i(triggerName, names)) {
        return -1;
    }
    m_command = command;
    names.insert(triggerName);
    return 0;
}

// A command conflict is refused without output, since the checks stop before
// isTriggerCompatible_i; a name conflict still logs its error there.
int InputMsg::addReadTrigger(const std::string& triggerName) {
    if ((m_command != HX_OP_NONE && m_command != HX_OP_READ) || !operationsAccept_i(HX_OP_READ) ||
        !isTriggerCompatible_i(triggerName, currentTriggerSet_i())) {
        return -1;
    }
    m_command = HX_OP_READ;
    currentTriggerSet_i().insert(triggerName);
    return 0;
}

int InputMsg::addWriteTrigger(const std::string& triggerName) {
    if ((m_command != HX_OP_NONE && m_command != HX_OP_WRITE) || !operationsAccept_i(HX_OP_WRITE) ||
        !isTriggerCompatible_i(triggerName, currentTriggerSet_i())) {
        return -1;
    }
    m_command = HX_OP_WRITE;
    currentTriggerSet_i().insert(triggerName);
    return 0;
}

// Looks at one set alone, so BEGIN in the regular set does not stop INIT in the other. An
// exclusive name may enter an empty set or be repeated, but INIT followed by FINI is refused
// because the set is neither empty nor holds FINI.
bool InputMsg::isTriggerCompatible_i(const std::string& triggerName, const TriggerNames& triggerNames) const {
    if (isExclusive(triggerName)) {
        if (triggerNames.empty() || triggerNames.count(triggerName) != 0) {
            return true;
        }
        PW_LOGS(PW_LOG_ERROR) << "Trying to add Trigger " << triggerName << " to message " << m_name
                              << " which already has other triggers; \"INIT\", \"FINI\" and \"REQUIREMENTS\" "
                                 "messages CANNOT be mixed with other messages!"
                              << std::endl;
        return false;
    }
    if (holdsExclusive(triggerNames)) {
        PW_LOGS(PW_LOG_ERROR) << "Trying to add Trigger " << triggerName << " to message " << m_name
                              << " which already has an \"INIT\" or \"REQUIREMENTS\" Trigger; \"INIT\" and "
                                 "\"REQUIREMENTS\" messages cannot be mixed with other messages!"
                              << std::endl;
        return false;
    }
    return true;
}

MsgMetadata* InputMsg::getMetadata() const {
    auto* record = new MsgMetadata(m_pluginId, m_metricId, m_msgId);
    record->setMsgName(m_name);
    for (const Operation* op : m_operations) {
        // The unique_ptr takes over the new record that the operation returns.
        record->addOperation(std::unique_ptr<OperationMetadata>(op->getOperationMetadata()));
    }
    return record;
}

int InputMsg::execute(Results& results) {
    if (m_operations.empty()) {
        PW_LOG_TAG("config-parser", PW_LOG_WARNING, "WARNING: Message %s has no operations defined!\n", m_name.c_str());
        return -1;
    }
    const Operation& first = *m_operations.front();
    const char* lead = "Trying to do immediate read/write of operation ";
    if (first.getType().empty()) {
        PW_LOGS(PW_LOG_ERROR) << lead << first.getName() << " without a valid packet?!" << std::endl;
        return -1;
    }
    if (g_parser == nullptr) {
        PW_LOGS(PW_LOG_ERROR) << lead << first.getName() << " without a valid parser?!" << std::endl;
        return -1;
    }
    CollectorPlugin* collector = g_parser->getOperationCollector(first.getType());
    if (collector == nullptr) {
        PW_LOGS(PW_LOG_ERROR) << lead << first.getName() << " with invalid type " << first.getType() << "?!"
                              << std::endl;
        return -1;
    }
    // Any command other than HX_OP_WRITE takes the read path, including HX_OP_NONE. A write leaves
    // results untouched.
    if (m_command == HX_OP_WRITE) {
        return collector->doImmediateWrite(this);
    }
    return collector->doImmediateRead(this, results);
}

}  // namespace pwr
