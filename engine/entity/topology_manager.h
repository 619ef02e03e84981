// Builds the CPU part of the entity tree (system root, "CPU", then packages,
// modules or dies, cores and logical CPUs) from the topology tree of the CPU
// metadata, and resolves slash-separated device names to entities on demand.
#pragma once

#include <map>
#include <string>
#include <utility>

namespace pwr {
class EntityHandle;
class SystemMetadata;
class TNode;
}  // namespace pwr

class TopologyManager {
public:
    explicit TopologyManager(const pwr::SystemMetadata& system);
    ~TopologyManager() = default;
    TopologyManager(const TopologyManager&) = delete;
    TopologyManager& operator=(const TopologyManager&) = delete;

    static void visit(const pwr::TNode* node);

    pwr::EntityHandle* getDeviceEntityHandle(const std::string& name, pwr::EntityHandle* parent);

    // Entity of `level` (a pwr::top_node_type) that holds logical CPU `cpu`, or null.
    pwr::EntityHandle* getLevelHandle(int level, int cpu) const;
    // Number of logical CPUs that have an entity of `level` (the CPU numbers
    // getLevelHandle knows), not the number of distinct entities.
    int getLevelCount(int level) const;
    pwr::EntityHandle* getSystemRoot() const { return m_systemRoot; }
    pwr::EntityHandle* getCPURoot() const { return m_cpuRoot; }
    pwr::EntityHandle* getNodeEntity(int uniqueId) const;

    static TopologyManager* s_saved;

private:
    pwr::EntityHandle* resolveDeviceSegment_i(const std::string& segment, pwr::EntityHandle* parent);

    std::map<int, pwr::EntityHandle*> m_levels[8];
    std::map<int, pwr::EntityHandle*> m_nodes;
    std::map<std::pair<unsigned long, std::string>, pwr::EntityHandle*> m_deviceCache;
    pwr::EntityHandle* m_systemRoot = nullptr;
    pwr::EntityHandle* m_cpuRoot = nullptr;
};
