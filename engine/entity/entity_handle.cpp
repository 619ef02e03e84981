/*
 * Builds the tree of measured entities and answers lookups in it by CPU number, topology node or
 * device name. Creation hands an entity to the id registry, while parent and child links are plain
 * pointers that own nothing. The static lookups go through the topology manager that the plug-in
 * environment points to, so initTopology or resetTopology has to run first; until then they give
 * null or -1. The remaining functions form and check the names under which features report.
 */
#include "entity/entity_handle.h"

#include <algorithm>
#include <memory>

#include "base/log.h"
#include "collector_interface/process_owned.h"
#include "data/description.h"
#include "data/id_manager.h"
#include "entity/topology_manager.h"
#include "environment/plugin_environment.h"
#include "system/top_tree.h"

namespace pwr {

const char* const c_canonicalEntityNames[12] = {"CDie",    "GPU", "NPU",  "IPU",     "SoC",   "Package",
                                                "PCH",     "DRAM", "Display", "Media", "System", "IGFX"};

namespace {

// Null both without a plug-in environment and before the topology is built, so callers need to
// test only the one result.
TopologyManager* liveManager() {
    return g_pluginEnvironment != nullptr ? g_pluginEnvironment->topologyManager : nullptr;
}

EntityHandle* cpuHandle(int level, int cpu) {
    TopologyManager* manager = liveManager();
    if (manager == nullptr) {
        PW_LOG(2, "WARNING: Cannot retrieve a CPU Entity handle until it has been initialized\n");
        return nullptr;
    }
    return manager->getLevelHandle(level, cpu);
}

// Gives -1 rather than 0 without a manager, which keeps "not initialized" apart from a level that
// no CPU has, such as modules on a machine without them.
int cpuCount(int level) {
    TopologyManager* manager = liveManager();
    if (manager == nullptr) {
        PW_LOG(2, "WARNING: Cannot retrieve a CPU Entity count until it has been initialized\n");
        return -1;
    }
    return manager->getLevelCount(level);
}

// Without a slash, find gives npos and substr returns the whole name.
std::string firstSegment(const std::string& name) { return name.substr(0, name.find('/')); }

// The comparison is exact and case-sensitive: "GPU/Engine" passes through its first segment "GPU",
// "gpu" does not.
bool isCanonical(const std::string& name) {
    const std::string first = firstSegment(name);
    return std::any_of(std::begin(c_canonicalEntityNames), std::end(c_canonicalEntityNames),
                       [&](const char* canonical) { return first == canonical; });
}

// Holds the live topology manager; the plug-in environment only points to it.
// Made with the library rather than at first use during a collection, so that
// at process exit it goes only after a collection still running was stopped.
// The threads of a collection and of an aggregation change it: a forked child's
// exit leaves the parent's as it is (collector_interface/process_owned.h).
process_end::ProcessOwned<std::unique_ptr<TopologyManager>> s_heldManager;

std::unique_ptr<TopologyManager>& heldManager() { return s_heldManager.get(); }

}  // namespace

EntityHandle::EntityHandle(const Description& description, EntityHandle* parent)
    : DataHandle(description, HANDLE_ENTITY) {
    // A new object cannot already be an ancestor of its parent, so the cycle check in addChild
    // does not refuse it here.
    if (parent != nullptr) {
        parent->addChild(this);
    }
}

EntityHandle* EntityHandle::create(const Description& description, EntityHandle* parent) {
    auto entity = std::make_unique<EntityHandle>(description, parent);
    // The pointer is taken before release() empties the unique_ptr. The registry owns the entity
    // from then on, so the caller must not delete the result.
    EntityHandle* created = entity.get();
    IdManager::instance().addId(entity.release());
    return created;
}

EntityHandle* EntityHandle::create(const std::string& name, EntityHandle* parent) {
    return create(Description(name, ""), parent);
}

EntityHandle* EntityHandle::create(const std::string& name, const std::string& shortName, EntityHandle* parent) {
    return create(Description(name, shortName), parent);
}

int EntityHandle::addChild(EntityHandle* child) {
    // Walks from this entity up to the root. Meeting the child on the way means the link would
    // close a loop, and the upward walk in getQualifiedName would then not end. Starting at this
    // entity also refuses making it its own child.
    for (const EntityHandle* e = this; e != nullptr; e = e->m_parent) {
        if (e == child) {
            PW_LOG(2, "WARNING: Could not add relationship because cycle detected\n");
            return 1;
        }
    }
    m_children.push_back(child);
    child->m_parent = this;
    return 0;
}

// Looks at direct children only and returns the first match in the order they were added.
EntityHandle* EntityHandle::findChild(const std::string& name) const {
    for (EntityHandle* child : m_children) {
        if (child->getName() == name) {
            return child;
        }
    }
    return nullptr;
}

std::string EntityHandle::getQualifiedName() const {
    std::string name = getName();
    // The walk ends below a system root or an unnamed ancestor, and nothing from there up enters
    // the name: Thread_2 under Core_1, Package_0 and CPU becomes "CPU/Package_0/Core_1/Thread_2".
    // The entity's own name is taken before the loop, so a system root asked directly still
    // returns its name.
    for (const EntityHandle* e = m_parent; e != nullptr && !e->m_systemRoot && !e->getName().empty(); e = e->m_parent) {
        name = e->getName() + "/" + name;
    }
    return name;
}

// The argument is a logical CPU number at each level, not the index of a package or core: with
// four cores of two threads, CPU 5 gives Core_2.
EntityHandle* EntityHandle::getCPUPackageHandle(int cpu) { return cpuHandle(TOP_PACKAGE, cpu); }
EntityHandle* EntityHandle::getCPUModuleHandle(int cpu) { return cpuHandle(TOP_MODULE, cpu); }
EntityHandle* EntityHandle::getCPUCoreHandle(int cpu) { return cpuHandle(TOP_CORE, cpu); }
EntityHandle* EntityHandle::getCPUThreadHandle(int cpu) { return cpuHandle(TOP_THREAD, cpu); }
int EntityHandle::getCPUPackageCount() { return cpuCount(TOP_PACKAGE); }
int EntityHandle::getCPUModuleCount() { return cpuCount(TOP_MODULE); }
int EntityHandle::getCPUCoreCount() { return cpuCount(TOP_CORE); }
int EntityHandle::getCPUThreadCount() { return cpuCount(TOP_THREAD); }

EntityHandle* EntityHandle::getSystemHandle() {
    TopologyManager* manager = liveManager();
    return manager != nullptr ? manager->getSystemRoot() : nullptr;
}

// A null node stands for the root of the CPU entities. Other nodes are matched by unique id, not
// by address.
EntityHandle* EntityHandle::getCPUEntityHandle(const TNode* node) {
    TopologyManager* manager = liveManager();
    if (manager == nullptr) {
        return nullptr;
    }
    return node == nullptr ? manager->getCPURoot() : manager->getNodeEntity(node->getUniqueID());
}

EntityHandle* EntityHandle::getDeviceEntityHandle(const std::string& name) {
    return getDeviceEntityHandle(name, nullptr);
}

EntityHandle* EntityHandle::getDeviceEntityHandle(const std::string& name, EntityHandle* parent) {
    // Without an environment the answer is null with no message; the warning below is kept for an
    // environment whose topology is not built yet.
    if (g_pluginEnvironment == nullptr) {
        return nullptr;
    }
    TopologyManager* manager = liveManager();
    if (manager == nullptr) {
        PW_LOG(2, "WARNING: Cannot retrieve a device Entity handle until the topology has been initialized\n");
        return nullptr;
    }
    return manager->getDeviceEntityHandle(name, parent);
}

std::string makeInstanceEntityName(const std::string& name, unsigned short instance, unsigned short count) {
    if (count <= 1) {
        return name;
    }
    // The instance number goes after the first segment, not at the end: "GPU/Engine" with instance
    // 1 of 2 becomes "GPU_1/Engine".
    const size_t slash = name.find('/');
    const std::string rest = slash == std::string::npos ? std::string() : name.substr(slash);
    return firstSegment(name) + "_" + std::to_string(instance) + rest;
}

std::string resolveEntityName(const std::string& defaultEntity, const std::string& entityValue,
                              const std::string& featureName) {
    // A bad default is logged but does not stop the resolution: default "gpu" with value "IGFX"
    // logs an error and still returns "IGFX".
    if (defaultEntity.empty()) {
        PW_LOG(1,
               "ERROR: %s: no default entity. The feature table must name one of the constants in "
               "client/inc/utils/entity_names.\n",
               featureName.c_str());
    } else if (!isCanonical(defaultEntity)) {
        PW_LOG(1,
               "ERROR: %s: default entity %s is not a canonical device name. The feature table must name one of "
               "the constants in client/inc/utils/entity_names.\n",
               featureName.c_str(), defaultEntity.c_str());
    }
    if (entityValue.empty()) {
        return defaultEntity;
    }
    // Only the first segment is checked and the value is returned whole, so "SoC/anything/else" is
    // accepted as it stands.
    if (isCanonical(entityValue)) {
        return entityValue;
    }
    PW_LOG(2,
           "WARNING: %s: ENTITY=%s is not a canonical device name; reporting %s instead. See "
           "client/inc/utils/entity_names for the legal names.\n",
           featureName.c_str(), entityValue.c_str(), defaultEntity.c_str());
    return defaultEntity;
}

int DataHandleProvider::initTopology(const SystemMetadata& system) {
    if (g_pluginEnvironment == nullptr) {
        return 0;
    }
    // An existing manager is kept and the system passed in is then ignored, so handles already
    // given out still belong to the current tree. Use resetTopology to switch to another system.
    if (g_pluginEnvironment->topologyManager == nullptr) {
        heldManager() = std::make_unique<TopologyManager>(system);
        g_pluginEnvironment->topologyManager = heldManager().get();
    }
    return 0;
}

int DataHandleProvider::resetTopology(const SystemMetadata& system) {
    if (g_pluginEnvironment == nullptr) {
        return 0;
    }
    // The shared pointer is cleared before the old manager is destroyed, so the environment does
    // not point to a dead object while the new one is built. The old manager is gone before the
    // new constructor runs, so the two do not exist together.
    g_pluginEnvironment->topologyManager = nullptr;
    heldManager().reset();
    heldManager() = std::make_unique<TopologyManager>(system);
    g_pluginEnvironment->topologyManager = heldManager().get();
    return 0;
}

int DataHandleProvider::addStream(WriterStream* stream) { return IdManager::instance().addStream(stream); }

}  // namespace pwr
