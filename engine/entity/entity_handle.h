// Entities: the things measurements are about (system, CPU, package, core,
// logical CPU, devices such as GPU or PCH), as a tree of handles owned by the
// id registry. Writers print an entity by its qualified name below the system root.
// Every read of a result builds a new tree; an entity made under the root of an
// earlier tree is still named below that root, never with the root's name.
#pragma once

#include <string>
#include <vector>

#include "data/attribute_values.h"
#include "data/data_handle.h"

class WriterStream;

namespace pwr {

class Description;
class TNode;
class SystemMetadata;

// The device names a feature table may use as its entity (the part before a "/").
extern const char* const c_canonicalEntityNames[12];

class EntityHandle : public DataHandle, public AttributeValueManager {
public:
    EntityHandle(const Description& description, EntityHandle* parent);
    ~EntityHandle() override = default;

    static EntityHandle* create(const Description& description, EntityHandle* parent);
    static EntityHandle* create(const std::string& name, EntityHandle* parent);
    static EntityHandle* create(const std::string& name, const std::string& shortName, EntityHandle* parent);

    // 1 (and a warning) when the child is this entity or one of its ancestors.
    int addChild(EntityHandle* child);
    EntityHandle* findChild(const std::string& name) const;
    EntityHandle* getParent() const { return m_parent; }
    const std::vector<EntityHandle*>& getChildren() const { return m_children; }

    std::string getQualifiedName() const override;
    // Set by the topology manager on the root it builds.
    void markSystemRoot() { m_systemRoot = true; }
    bool isSystemRoot() const { return m_systemRoot; }

    static EntityHandle* getCPUPackageHandle(int cpu);
    static EntityHandle* getCPUModuleHandle(int cpu);
    static EntityHandle* getCPUCoreHandle(int cpu);
    static EntityHandle* getCPUThreadHandle(int cpu);
    // Number of logical CPUs that have a package, module, core or thread
    // entity (one package of 8 CPUs: a package count of 8), so that they bound
    // the CPU numbers the handle getters above answer for. -1 before the
    // topology exists.
    static int getCPUPackageCount();
    static int getCPUModuleCount();
    static int getCPUCoreCount();
    static int getCPUThreadCount();
    static EntityHandle* getSystemHandle();
    static EntityHandle* getCPUEntityHandle(const TNode* node);
    static EntityHandle* getDeviceEntityHandle(const std::string& name);
    static EntityHandle* getDeviceEntityHandle(const std::string& name, EntityHandle* parent);

private:
    EntityHandle* m_parent = nullptr;
    std::vector<EntityHandle*> m_children;
    bool m_systemRoot = false;
};

// "<first segment>_<instance>/<rest>" when count > 1, else the name unchanged.
std::string makeInstanceEntityName(const std::string& name, unsigned short instance, unsigned short count);

// The entity a feature reports under: a canonical entity value, else the default.
std::string resolveEntityName(const std::string& defaultEntity, const std::string& entityValue,
                              const std::string& featureName);

class DataHandleProvider {
public:
    static int initTopology(const SystemMetadata& system);
    static int resetTopology(const SystemMetadata& system);
    static int addStream(WriterStream* stream);
};

}  // namespace pwr
