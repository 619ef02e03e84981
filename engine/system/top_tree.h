// The CPU topology of the measured machine: a forest of packages with their
// modules or dies, cores and logical CPUs ("threads"), plus the HGS feedback
// mapping. Built by CPU discovery from a description text, stored in and read
// back from the result file, and walked by the topology manager.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pwr {

class Serializer;

enum top_node_type : int32_t {
    TOP_NONE = 0,
    TOP_PACKAGE = 1,
    TOP_MODULE = 2,
    TOP_CORE = 3,
    TOP_THREAD = 4,
    TOP_SOC = 5,
    TOP_DIE = 6,
    TOP_TILE = 7,
};

extern const char* const s_top_node_types[9];

class TNode {
public:
    using Children = std::vector<std::unique_ptr<TNode>>;

    TNode(int id, top_node_type type, TNode* parent = nullptr);
    virtual ~TNode();
    TNode(const TNode&) = delete;
    TNode& operator=(const TNode&) = delete;

    // Deep copy of this node and its subtree (parent link left null).
    virtual std::unique_ptr<TNode> clone() const;

    int getID() const { return m_id; }
    int getUniqueID() const { return m_uniqueId; }
    top_node_type getType() const { return m_type; }
    TNode* getParent() const { return m_parent; }
    const Children& getChildren() const { return m_children; }

    Children::const_iterator begin() const { return m_children.begin(); }
    Children::const_iterator end() const { return m_children.end(); }

    std::string getName() const;
    std::string getFullyQualifiedName() const;
    void setUniqueID(int& counter);
    void getAllNodesOfType_i(std::list<TNode*>& nodes, top_node_type type);

    // Inserts before the first child with a greater or equal id; takes ownership.
    TNode* addChild(std::unique_ptr<TNode> child);
    TNode* findChild(int id) const;
    // Sets the parent link only (readers link a node before adopting it).
    void setParent(TNode* parent) { m_parent = parent; }

protected:
    void copyChildrenFrom_i(const TNode& other);

private:
    int m_id;
    int m_uniqueId = -1;
    top_node_type m_type;
    Children m_children;
    TNode* m_parent;
};

class TNodeCore : public TNode {
public:
    TNodeCore(int id, int coreType, std::string coreTypeName, TNode* parent = nullptr);
    std::unique_ptr<TNode> clone() const override;

    int getCoreType() const { return m_coreType; }
    const std::string& getCoreTypeName() const { return m_coreTypeName; }

private:
    int m_coreType;
    std::string m_coreTypeName;
};

class TopTree {
public:
    enum NodeVisitType { ENTER = 0, EXIT = 1 };

    TopTree() = default;
    ~TopTree();
    // Copies are deep: the copy owns its own nodes.
    TopTree(const TopTree& other);
    TopTree& operator=(const TopTree& other);
    TopTree(TopTree&& other) noexcept;
    TopTree& operator=(TopTree&& other) noexcept;

    void buildTopology(const std::string& description, unsigned long coresPerModule);
    int addNode(int thread, int core, int module, int package);
    void buildHGSMapping(const std::string& text);
    const std::map<uint16_t, uint16_t>& getHGSMapping() const { return m_hgs; }

    void getAllNodesOfType(std::list<TNode*>& nodes, top_node_type type) const;
    void getAllPackages(std::list<TNode*>& nodes) const { getAllNodesOfType(nodes, TOP_PACKAGE); }
    void getAllModules(std::list<TNode*>& nodes) const { getAllNodesOfType(nodes, TOP_MODULE); }
    void getAllCores(std::list<TNode*>& nodes) const { getAllNodesOfType(nodes, TOP_CORE); }
    void getAllThreads(std::list<TNode*>& nodes) const { getAllNodesOfType(nodes, TOP_THREAD); }
    void getAllDies(std::list<TNode*>& nodes) const { getAllNodesOfType(nodes, TOP_DIE); }

    size_t getNumNodesOfType(top_node_type type) const;
    size_t getNumPackages() const { return getNumNodesOfType(TOP_PACKAGE); }
    size_t getNumModules() const { return getNumNodesOfType(TOP_MODULE); }
    size_t getNumCores() const { return getNumNodesOfType(TOP_CORE); }
    size_t getNumThreads() const { return getNumNodesOfType(TOP_THREAD); }
    size_t getNumDies() const { return getNumNodesOfType(TOP_DIE); }

    void setUniqueID_i();
    void dumpPackages() const;

    // The readers keep what they could read; they return false when the data
    // ended inside the stored form or held an invalid record.
    void serializeTree(Serializer& s) const;
    bool deserializeTree(Serializer& s);
    void serializeTreeDeprecated(Serializer& s) const;
    bool deserializeTreeDeprecated(Serializer& s);
    void serializeHGS(Serializer& s) const;
    bool deserializeHGS(Serializer& s);

    // Core type name of one logical CPU from its CPUID leaves (" (P Core)",
    // " (E Core)", ...); empty on a processor without hybrid cores.
    static std::string computeCoreType_i(int cpu);

private:
    using LevelMap = std::map<int64_t, TNode*>;

    void clear_i();
    void copyFrom_i(const TopTree& other);
    void registerSubtree_i(TNode* node);
    bool deserialize_i(Serializer& s, bool deprecated);
    TNode* adoptRoot_i(std::unique_ptr<TNode> root);

    LevelMap m_levels[8];
    std::map<uint16_t, uint16_t> m_hgs;
    // Owner of every node; the level maps only point into these subtrees.
    std::vector<std::unique_ptr<TNode>> m_roots;
};

template <class Visitor>
void dfs_i(const TNode* node, Visitor& visitor) {
    if (node == nullptr) {
        return;
    }
    visitor(node, TopTree::ENTER);
    for (const auto& child : *node) {
        dfs_i(child.get(), visitor);
    }
    visitor(node, TopTree::EXIT);
}

}  // namespace pwr
