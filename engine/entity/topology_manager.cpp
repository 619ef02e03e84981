/*
 * Mirrors the CPU topology tree as entities and indexes them by node id and by level and logical
 * CPU. The constructor first walks down from the packages, creating an entity for a node under
 * that of its parent, then climbs from the threads to fill the level tables. The second pass
 * depends on the node table the first one filled. Device names are resolved separately, segment by
 * segment, through a cache in front of the entity tree.
 */
#include "entity/topology_manager.h"

#include <list>

#include "base/log.h"
#include "entity/entity_handle.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "system/top_tree.h"
#include "utils/tokenizer.h"

using pwr::EntityHandle;
using pwr::TNode;

// The walk calls a static function that gets just the node, so the manager at work is found
// through this pointer.
TopologyManager* TopologyManager::s_saved = nullptr;

namespace {

// The node is visited before its children, because visit looks up the parent's entity when it
// creates a child's.
template <class Visitor>
void preOrder_i(const TNode* node, Visitor visitor) {
    if (node == nullptr) {
        return;
    }
    visitor(node);
    for (const auto& child : *node) {
        preOrder_i(child.get(), visitor);
    }
}

}  // namespace

TopologyManager::TopologyManager(const pwr::SystemMetadata& system) {
    m_systemRoot = EntityHandle::create("SYSTEM", nullptr);
    m_systemRoot->markSystemRoot();
    m_cpuRoot = EntityHandle::create("CPU", m_systemRoot);
    // Key -1 stands for "no parent node": visit looks it up for a node without a parent and so
    // hangs it under the CPU root.
    m_nodes[-1] = m_cpuRoot;
    // Must be set before the walk below, since visit returns without a trace when it is null.
    s_saved = this;

    const pwr::CPUMetadata* cpu = system.getCPUMetadata();
    if (cpu == nullptr) {
        PW_LOG(2, "WARNING: CPU Metadata is broken");
        return;
    }
    const pwr::TopTree& tree = cpu->getCPUTopology();
    std::list<TNode*> packages;
    tree.getAllPackages(packages);
    for (const TNode* root : packages) {
        preOrder_i(root, &TopologyManager::visit);
    }
    std::list<TNode*> threads;
    tree.getAllThreads(threads);
    for (const TNode* thread : threads) {
        const auto found = m_nodes.find(thread->getUniqueID());
        if (found == m_nodes.end()) {
            PW_LOG(2, "WARNING: Topology is broken");
            return;
        }
        const int logicalCpu = thread->getID();
        EntityHandle* entity = found->second;
        m_levels[pwr::TOP_THREAD].emplace(logicalCpu, entity);
        // Node and entity climb in step, which works because the entity tree has the shape of the
        // node tree. For a thread under a core under a package, the CPU number is entered for the
        // core and then for the package. emplace keeps the first entry if two ancestors have the
        // same type.
        for (const TNode* node = thread->getParent(); node != nullptr && entity != nullptr; node = node->getParent()) {
            entity = entity->getParent();
            m_levels[node->getType()].emplace(logicalCpu, entity);
        }
    }
}

void TopologyManager::visit(const TNode* node) {
    TopologyManager* self = s_saved;
    if (node == nullptr || self == nullptr) {
        return;
    }
    const int parentKey = node->getParent() != nullptr ? node->getParent()->getUniqueID() : -1;
    EntityHandle* parent = nullptr;
    const auto found = self->m_nodes.find(parentKey);
    if (found != self->m_nodes.end()) {
        parent = found->second;
    } else {
        PW_LOG(2, "WARNING: Error processing topology\n");
    }
    // A node whose parent is not in the table still gets an entity, with a null parent.
    EntityHandle* entity = EntityHandle::create(node->getName(), parent);
    self->m_nodes.emplace(node->getUniqueID(), entity);
}

EntityHandle* TopologyManager::getLevelHandle(int level, int cpu) const {
    if (level < 0 || level >= 8) {
        return nullptr;
    }
    const auto it = m_levels[level].find(cpu);
    return it == m_levels[level].end() ? nullptr : it->second;
}

int TopologyManager::getLevelCount(int level) const {
    if (level < 0 || level >= 8) {
        return 0;
    }
    return static_cast<int>(m_levels[level].size());
}

// An id of -1 gives the CPU root.
EntityHandle* TopologyManager::getNodeEntity(int uniqueId) const {
    const auto it = m_nodes.find(uniqueId);
    return it == m_nodes.end() ? nullptr : it->second;
}

// Starts at the given parent, or at the system root if that is null, and descends one level per
// segment: "a/b" gives the child "b" of the child "a". Missing levels are created on the way.
EntityHandle* TopologyManager::getDeviceEntityHandle(const std::string& name, EntityHandle* parent) {
    pwr::Tokenizer segments(name, "/");
    if (segments.get_num_tokens() == 0) {
        PW_LOG(2, "WARNING: Cannot resolve an entity handle for device name '%s'\n", name.c_str());
        return nullptr;
    }
    EntityHandle* current = parent != nullptr ? parent : m_systemRoot;
    for (const auto& segment : segments.get_all_tokens()) {
        current = resolveDeviceSegment_i(segment, current);
    }
    return current;
}

EntityHandle* TopologyManager::resolveDeviceSegment_i(const std::string& segment, EntityHandle* parent) {
    // The parent's id is part of the key, so the same segment under two parents gives two
    // entities.
    const auto key = std::make_pair(static_cast<unsigned long>(parent->getId()), segment);
    const auto cached = m_deviceCache.find(key);
    if (cached != m_deviceCache.end()) {
        return cached->second;
    }
    // An existing child is preferred, so naming a topology entity finds it instead of making a
    // second one.
    EntityHandle* entity = parent->findChild(segment);
    if (entity == nullptr) {
        entity = EntityHandle::create(segment, parent);
    }
    m_deviceCache[key] = entity;
    return entity;
}
