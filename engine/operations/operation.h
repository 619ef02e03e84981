// One configured access to hardware or to the operating system. An operation
// holds its settings as text and routes immediate reads and writes to the
// collector plug-in that performs operations of its type; it never touches
// hardware itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/pw_set.h"

namespace pwr {

class EntityHandle;
class OperationMetadata;
class PluginRequirement;
class SystemMetadata;

enum HXOpCommand : int {
    HX_OP_READ = 0,
    HX_OP_WRITE = 1,
    HX_OP_NONE = 2,  // a message whose command is not chosen yet
};

class Operation {
public:
    // Most operations have none: an empty vector costs no allocation.
    using Requirements = std::vector<std::shared_ptr<PluginRequirement>>;

    explicit Operation(const std::string& type);
    Operation(const std::string& type, const std::string& name);
    Operation(const Operation&) = default;
    Operation& operator=(const Operation&) = delete;
    virtual ~Operation() = default;

    // 0 when stored; -1 for a key this operation does not accept.
    virtual int set(const std::string& key, const std::string& value) = 0;
    // A new record owned by the caller.
    virtual OperationMetadata* getOperationMetadata() const = 0;
    // A new copy owned by the caller.
    virtual Operation* clone() const = 0;
    virtual bool canSetCategory(const std::string& key) const;
    virtual bool isValidCommand_i(HXOpCommand command) const;

    // Immediate access through the collector plug-in of the operation's type;
    // cpu is "ANY", "ALL" or a CPU number.
    static int dispatchRead(Operation* op, const std::string& cpu);
    static int dispatchWrite(Operation* op, const std::string& cpu);
    // Not supported: the read throws, the write answers -1.
    static int dispatchRead(Operation* op, const EntityHandle* entity);
    static int dispatchWrite(Operation* op, const EntityHandle* entity);

    // 1 without requirements, 2 when all hold, 0 when one does not.
    int isOperationSuitableFor(const SystemMetadata& system) const;

    const std::string& getType() const { return m_type; }
    const std::string& getName() const { return m_name; }
    void setName(const std::string& name) { m_name = name; }
    const PWSet<std::string>& getValidKeys() const;
    const Requirements& getRequirements() const { return m_requirements; }
    void addRequirement(std::shared_ptr<PluginRequirement> requirement);

protected:
    void addValidKey(const std::string& key);

private:
    std::string m_type;
    std::string m_name;
    // Copies share the keys (a configuration clones an operation for every line
    // that names it); a key added to shared keys goes to a copy of them.
    std::shared_ptr<PWSet<std::string>> m_validKeys;
    Requirements m_requirements;
};

}  // namespace pwr
