/*
 * Implements what operations have in common: their accepted keys, their default command rule, the
 * requirements on a system and the way to a collector. An immediate access looks up the collector
 * for the operation's type in the global parser and passes the operation on, returning the
 * collector's own result. Copies of an operation share key sets until one of them adds a key.
 */
#include "operations/operation.h"

#include "base/log.h"
#include "hx_configfile_parser/parser.h"
#include "plugins/collector_plugin.h"
#include "system/system_metadata.h"
#include "utils/plugin_requirements.h"

namespace pwr {

namespace {

// Selects the wording of the error lines; the lookup is the same for both.
enum class Direction { Read, Write };

// The collector plug-in that performs `op`, or null after the error line.
CollectorPlugin* collectorFor(const Operation& op, Direction direction) {
    const char* lead = direction == Direction::Read ? "Trying to do immediate read of operation "
                                                    : "Trying to do immediate write of operation ";
    if (op.getType().empty()) {
        PW_LOGS(PW_LOG_ERROR) << lead << op.getName() << " without a valid packet?!" << std::endl;
        return nullptr;
    }
    if (g_parser == nullptr) {
        PW_LOGS(PW_LOG_ERROR) << lead << op.getName() << " without a valid parser?!" << std::endl;
        return nullptr;
    }
    CollectorPlugin* collector = g_parser->getOperationCollector(op.getType());
    if (collector == nullptr) {
        PW_LOGS(PW_LOG_ERROR) << lead << op.getName() << " with invalid type " << op.getType() << "?!" << std::endl;
    }
    return collector;
}

}  // namespace

// Without a name of its own, an operation is called by its type.
Operation::Operation(const std::string& type) : m_type(type), m_name(type) {}

Operation::Operation(const std::string& type, const std::string& name) : m_type(type), m_name(name) {}

const PWSet<std::string>& Operation::getValidKeys() const {
    // Never destroyed: a result's reading may make it first, also one that another thread's
    // exit() lets finish after the statics made since the collection's start are gone.
    static const PWSet<std::string>& s_none = *new PWSet<std::string>;
    return m_validKeys ? *m_validKeys : s_none;
}

void Operation::addValidKey(const std::string& key) {
    // A use count above 1 means a copy still shares the set, so inserting in place would change
    // that copy too. If A and its clone B share {X} and B adds Y, B moves to a new {X, Y} and A
    // keeps {X}.
    if (!m_validKeys || m_validKeys.use_count() > 1) {
        m_validKeys = std::make_shared<PWSet<std::string>>(getValidKeys());
    }
    m_validKeys->insert(key);
}

bool Operation::canSetCategory(const std::string&) const {
    return true;
}

// Reading alone is the default; a type that can be written has to override this, or InputMsg
// refuses write triggers for it.
bool Operation::isValidCommand_i(HXOpCommand command) const {
    return command == HX_OP_READ;
}

// The pointer must not be null, because isOperationSuitableFor calls through each entry unchecked.
void Operation::addRequirement(std::shared_ptr<PluginRequirement> requirement) {
    m_requirements.push_back(std::move(requirement));
}

int Operation::dispatchRead(Operation* op, const std::string& cpu) {
    // A null operation gives -1 without a log line; the other lookup failures are logged by
    // collectorFor.
    CollectorPlugin* collector = op != nullptr ? collectorFor(*op, Direction::Read) : nullptr;
    return collector != nullptr ? collector->doImmediateRead(op, cpu) : -1;
}

int Operation::dispatchWrite(Operation* op, const std::string& cpu) {
    CollectorPlugin* collector = op != nullptr ? collectorFor(*op, Direction::Write) : nullptr;
    return collector != nullptr ? collector->doImmediateWrite(op, cpu) : -1;
}

int Operation::dispatchRead(Operation*, const EntityHandle*) {
    PW_LOG(PW_LOG_WARNING, "WARNING: %s functionality is TODO!\n",
           "static int pwr::Operation::dispatchRead(pwr::Operation *, const pwr::EntityHandle *)");
    throw std::string();
}

int Operation::dispatchWrite(Operation*, const EntityHandle*) {
    PW_LOG(PW_LOG_WARNING, "WARNING: %s functionality is TODO!\n",
           "static int pwr::Operation::dispatchWrite(Operation *, const pwr::EntityHandle *)");
    return -1;
}

int Operation::isOperationSuitableFor(const SystemMetadata& system) const {
    if (m_requirements.empty()) {
        return 1;
    }
    const RequirementSettings settings;
    // Stops at the first requirement that does not hold, so later ones are not evaluated.
    for (const auto& requirement : m_requirements) {
        if (!requirement->holds(system, settings)) {
            return 0;
        }
    }
    return 2;
}

}  // namespace pwr
