/*
 * Keeps a forest of CPU topology nodes, with packages as roots and dies or modules, cores and
 * threads below them, and builds it from text, extends it, copies it, and writes and reads it in
 * two binary layouts. m_roots owns the nodes, while m_levels holds plain pointers to the same
 * nodes, sorted by type, for queries and for writing. Whatever changes the forest must therefore
 * refresh m_levels with rankNodes before anything reads it. Unique ids are handed out by walking
 * the ranked packages, so numbering comes after ranking. A separate table of 16-bit pairs, m_hgs,
 * travels with the tree but is filled and stored on its own.
 */
#include "system/top_tree.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#include "base/log.h"
#include "system/record_io.h"
#include "utils/cpuid_source.h"
#include "utils/tokenizer.h"

namespace pwr {

// Indexed by top_node_type. Entries 0 to 7 are types a node may be filed under; the last one is
// what getName falls back on for a type out of range.
const char* const s_top_node_types[9] = {"NONE", "Package", "Module", "Core", "Thread",
                                         "SOC", "Die", "Tile", "NULL"};

namespace {

// Deepest nesting a stored tree may have (package/die/module/core/thread
// need five; the margin keeps older layouts readable).
constexpr int c_maxTreeDepth = 8;
constexpr const char* c_buildTag = "TopTree::buildTopology";

using Levels = std::map<int64_t, TNode*>[8];

// The child of `node` of `type` and `id`; null when there is none.
TNode* childOf(const TNode* node, top_node_type type, int id) {
    // Looks at direct children only and compares type as well as id, since siblings of different
    // types may carry the same number.
    for (const auto& child : *node) {
        if (child->getType() == type && child->getID() == id) {
            return child.get();
        }
    }
    return nullptr;
}

// Parents are filed before their children, and one counter runs across all levels. Package 0 with
// core 0 and threads 0 and 1 gives key 0 in the package level, 1 in the core level, and 2 and 3 in
// the thread level. A node with a type out of range is not filed and uses no rank, but its
// children are still visited.
void rankSubtree(TNode* node, int64_t& rank, Levels& levels) {
    const int type = node->getType();
    if (type >= 0 && type < 8) {
        levels[type][rank++] = node;
    }
    for (const auto& child : *node) {
        rankSubtree(child.get(), rank, levels);
    }
}

// Files every node of the trees under the rank a walk of the packages (by
// id) meets it at: the nodes of a level then come package by package and, in
// a package, in the order of its dies or modules, cores and threads, and no
// two nodes share a key however their ids repeat across levels.
void rankNodes(const std::vector<std::unique_ptr<TNode>>& roots, Levels& levels) {
    for (auto& level : levels) {
        level.clear();
    }
    std::vector<TNode*> packages;
    for (const auto& root : roots) {
        packages.push_back(root.get());
    }
    // Sorts a local list of pointers and leaves the order of the roots alone. Being stable, it
    // keeps packages with equal ids, which a stored file may contain, in the order they were
    // added.
    std::stable_sort(packages.begin(), packages.end(),
                     [](const TNode* a, const TNode* b) { return a->getID() < b->getID(); });
    int64_t rank = 0;
    for (TNode* package : packages) {
        rankSubtree(package, rank, levels);
    }
}

// The first node of `type` and `id` below `node`, not looking below nodes of that type.
TNode* findBelow(const TNode* node, top_node_type type, int id) {
    for (const auto& child : *node) {
        if (child->getType() == type) {
            if (child->getID() == id) {
                return child.get();
            }
            continue;
        }
        if (TNode* found = findBelow(child.get(), type, id)) {
            return found;
        }
    }
    return nullptr;
}

// Base 0 accepts decimal, 0x hex and octal with a leading zero. The cut to 32 bits makes "-1",
// "4294967295" and "0xFFFFFFFF" all come out as -1, the mark for an unknown value; text that is no
// number gives 0.
int tokenToInt(const std::string& token) {
    return static_cast<int>(static_cast<uint32_t>(std::strtoul(token.c_str(), nullptr, 0)));
}

// The fields stand in the order of the six tokens that describe one CPU, because parseEntries
// fills them by position.
struct TopologyEntry {
    int cpu, package, core, coreType, die, module;
};

std::vector<TopologyEntry> parseEntries(const std::string& description) {
    Tokenizer tokenizer(description, " ");
    const std::vector<std::string>& tokens = tokenizer.get_all_tokens();
    std::vector<TopologyEntry> entries;
    // Only full groups of six are taken: 13 tokens give two entries and the last token is ignored.
    for (size_t g = 0; g + 6 <= tokens.size(); g += 6) {
        entries.push_back({tokenToInt(tokens[g]), tokenToInt(tokens[g + 1]), tokenToInt(tokens[g + 2]),
                           tokenToInt(tokens[g + 3]), tokenToInt(tokens[g + 4]), tokenToInt(tokens[g + 5])});
    }
    return entries;
}

// A negative id ends a node's list of children in the stored form, so the tree
// holds none: a package or core the source could not tell gets an id above the
// known ones (one package for all such CPUs, a core of its own for each, so no
// CPU is made to share a core it may not share), with a warning, and a CPU
// without a number is left out.
std::vector<TopologyEntry> completeEntries(std::vector<TopologyEntry> entries) {
    // The first pass finds the numbers just above the highest known ones over all packages, so a
    // made-up id cannot collide with a real one that comes later in the list. With cores 3, -1 and
    // -1, the two unknown ones become 4 and 5.
    int unknownPackage = 0;
    int nextCore = 0;
    for (const TopologyEntry& e : entries) {
        unknownPackage = std::max(unknownPackage, e.package + 1);
        nextCore = std::max(nextCore, e.core + 1);
    }
    std::vector<TopologyEntry> complete;
    for (TopologyEntry e : entries) {
        if (e.cpu < 0) {
            PW_LOG_TAG(c_buildTag, PW_LOG_WARNING, "WARNING: Topology lists a CPU without a number -- left out\n");
            continue;
        }
        if (e.package < 0 || e.core < 0) {
            const int package = e.package < 0 ? unknownPackage : e.package;
            const int core = e.core < 0 ? nextCore++ : e.core;
            PW_LOG_TAG(c_buildTag, PW_LOG_WARNING,
                       "WARNING: Topology of CPU %d is incomplete (package %d, core %d) -- filed as package %d, core %d\n",
                       e.cpu, e.package, e.core, package, core);
            e.package = package;
            e.core = core;
        }
        // Any negative die or module becomes -1, so "none" has a single value from here on.
        e.die = std::max(e.die, -1);
        e.module = std::max(e.module, -1);
        complete.push_back(e);
    }
    return complete;
}

void dumpTree(const TNode* node, int depth) {
    for (int i = 0; i < depth; ++i) {
        PW_LOG(3, " ");
    }
    PW_LOG(3, "%d [%d] (%s)\n", node->getID(), node->getUniqueID(),
            s_top_node_types[node->getType()]);
    for (const auto& child : *node) {
        dumpTree(child.get(), depth + 1);
    }
}

// Writes one node per visit in the form SubtreeReader expects: id, type, extra items for a core,
// then the children, then -1 when the node is left. Package 0 holding only thread 5 becomes 0, 1,
// 5, 4, -1, -1, where the first -1 closes the thread and the second the package.
class NodeSerializer {
public:
    NodeSerializer(Serializer& s, bool deprecated) : m_s(s), m_deprecated(deprecated) {}
    void operator()(const TNode* node, TopTree::NodeVisitType visit) {
        if (visit == TopTree::EXIT) {
            writeValue(m_s, int32_t{-1});
            return;
        }
        writeValue(m_s, static_cast<int32_t>(node->getID()));
        writeValue(m_s, static_cast<int32_t>(node->getType()));
        if (node->getType() != TOP_CORE) {
            return;
        }
        // Cores made by addNode are plain TNode objects without a core type, so the cast can give
        // null; they are stored with code -1 and, in the current layout, an empty name.
        const auto* core = dynamic_cast<const TNodeCore*>(node);
        const int32_t code = core != nullptr ? core->getCoreType() : -1;
        if (m_deprecated) {
            writeValue(m_s, code);
            return;
        }
        // The number of items that follow for this core, the code and the name. The reader refuses
        // a core with fewer than two.
        writeValue(m_s, int32_t{2});
        writeValue(m_s, code);
        m_s.write_to(core != nullptr ? core->getCoreTypeName() : std::string());
    }

private:
    Serializer& m_s;
    bool m_deprecated;
};

}  // namespace

// ---- TNode ----

TNode::TNode(int id, top_node_type type, TNode* parent) : m_id(id), m_type(type), m_parent(parent) {}

TNode::~TNode() {
    while (!m_children.empty()) {
        m_children.pop_back();
    }
}

// The copy has no parent yet; whoever takes it has to set one, or keep it as a root.
std::unique_ptr<TNode> TNode::clone() const {
    auto copy = std::make_unique<TNode>(m_id, m_type);
    copy->m_uniqueId = m_uniqueId;
    copy->copyChildrenFrom_i(*this);
    return copy;
}

// Appends instead of calling addChild: the source is already in order, and addChild would reverse
// children with equal ids. It also copies the unique id, which TNodeCore::clone relies on because
// it does not set it itself.
void TNode::copyChildrenFrom_i(const TNode& other) {
    m_uniqueId = other.m_uniqueId;
    for (const auto& child : other.m_children) {
        auto c = child->clone();
        c->m_parent = this;
        m_children.push_back(std::move(c));
    }
}

std::string TNode::getName() const {
    const int t = (m_type >= 0 && m_type < 9) ? m_type : 8;
    return std::string(s_top_node_types[t]) + "_" + std::to_string(m_id);
}

// Joins the names from the root down, as in "Package_0/Core_2/Thread_5", by following the parent
// pointers.
std::string TNode::getFullyQualifiedName() const {
    if (m_parent == nullptr) {
        return getName();
    }
    return m_parent->getFullyQualifiedName() + "/" + getName();
}

// Numbers the node before its children and passes the counter on by reference, so ids run without
// gaps through the subtree: a package at 0 with one core and two threads uses 1, 2 and 3, and the
// next package starts at 4.
void TNode::setUniqueID(int& counter) {
    m_uniqueId = counter++;
    for (auto& child : m_children) {
        child->setUniqueID(counter);
    }
}

// Stops at a match, so a node of the same type nested below another one is not reported.
void TNode::getAllNodesOfType_i(std::list<TNode*>& nodes, top_node_type type) {
    if (m_type == type) {
        nodes.push_back(this);
        return;
    }
    for (auto& child : m_children) {
        child->getAllNodesOfType_i(nodes, type);
    }
}

// Keeps children in ascending id order and puts the new one before the first sibling whose id is
// not smaller; among equal ids the latest comes first. The position is found before the move
// because the comparison still reads the child. The returned pointer stays good when siblings
// shift, since each node has its own allocation.
TNode* TNode::addChild(std::unique_ptr<TNode> child) {
    child->m_parent = this;
    auto pos = std::find_if(m_children.begin(), m_children.end(),
                            [&](const auto& c) { return c->m_id >= child->m_id; });
    return m_children.insert(pos, std::move(child))->get();
}

// Compares the id alone, so with siblings of mixed types it returns the first one that has the
// number, whatever its type.
TNode* TNode::findChild(int id) const {
    for (const auto& c : m_children) {
        if (c->m_id == id) {
            return c.get();
        }
    }
    return nullptr;
}

TNodeCore::TNodeCore(int id, int coreType, std::string coreTypeName, TNode* parent)
    : TNode(id, TOP_CORE, parent), m_coreType(coreType), m_coreTypeName(std::move(coreTypeName)) {}

std::unique_ptr<TNode> TNodeCore::clone() const {
    auto copy = std::make_unique<TNodeCore>(getID(), m_coreType, m_coreTypeName);
    copy->copyChildrenFrom_i(*this);
    return copy;
}

// ---- TopTree: ownership ----

TopTree::~TopTree() { clear_i(); }

TopTree::TopTree(const TopTree& other) { copyFrom_i(other); }

TopTree& TopTree::operator=(const TopTree& other) {
    // Without this test a self-assignment would destroy the nodes it is about to copy.
    if (this != &other) {
        clear_i();
        copyFrom_i(other);
    }
    return *this;
}

// The nodes stay where they are on the heap when their owners move, so the plain pointers in the
// levels remain valid in the new tree. The source is cleared explicitly, because a moved-from
// container need not be empty and could leave pointers to nodes it no longer owns.
TopTree::TopTree(TopTree&& other) noexcept
    : m_hgs(std::move(other.m_hgs)), m_roots(std::move(other.m_roots)) {
    for (int i = 0; i < 8; ++i) {
        m_levels[i] = std::move(other.m_levels[i]);
        other.m_levels[i].clear();
    }
    other.m_roots.clear();
    other.m_hgs.clear();
}

TopTree& TopTree::operator=(TopTree&& other) noexcept {
    if (this != &other) {
        clear_i();
        for (int i = 0; i < 8; ++i) {
            m_levels[i] = std::move(other.m_levels[i]);
            other.m_levels[i].clear();
        }
        m_hgs = std::move(other.m_hgs);
        m_roots = std::move(other.m_roots);
        other.m_roots.clear();
        other.m_hgs.clear();
    }
    return *this;
}

// Drops the pointers before the nodes they refer to. m_hgs is left alone; both assignment
// operators overwrite it afterwards.
void TopTree::clear_i() {
    for (auto& level : m_levels) {
        level.clear();
    }
    m_roots.clear();
}

// Clones the roots, then walks each original beside its clone to learn which new node stands for
// which old one. The walk depends on clone keeping the number and order of children. The levels
// are then rebuilt under the same keys with the pointers translated, as copied pointers would
// still lead into the other tree.
void TopTree::copyFrom_i(const TopTree& other) {
    std::unordered_map<const TNode*, TNode*> map;
    struct Pair {
        static void walk(const TNode* from, TNode* to, std::unordered_map<const TNode*, TNode*>& m) {
            m[from] = to;
            auto it = to->begin();
            for (const auto& child : *from) {
                walk(child.get(), (it++)->get(), m);
            }
        }
    };
    for (const auto& root : other.m_roots) {
        m_roots.push_back(root->clone());
        Pair::walk(root.get(), m_roots.back().get(), map);
    }
    for (int i = 0; i < 8; ++i) {
        for (const auto& [key, node] : other.m_levels[i]) {
            m_levels[i][key] = node == nullptr ? nullptr : map.at(node);
        }
    }
    m_hgs = other.m_hgs;
}

// Takes ownership but does not file the root in the levels; the caller has to run rankNodes once
// the tree is complete.
TNode* TopTree::adoptRoot_i(std::unique_ptr<TNode> root) {
    m_roots.push_back(std::move(root));
    return m_roots.back().get();
}

// ---- building ----

void TopTree::buildTopology(const std::string& description, unsigned long coresPerModule) {
    // Shared by all trees in the process, so the warning below appears once rather than for every
    // CPU or every build.
    static bool s_bothWarned = false;
    for (TopologyEntry e : completeEntries(parseEntries(description))) {
        // A given module size overrides the module in the text: with 4 cores per module, core 9
        // lands in module 9 / 4 = 2. The core id is not negative here, because completeEntries has
        // replaced unknown ones.
        if (coresPerModule != 0) {
            e.module = e.core / static_cast<int>(coresPerModule);
        }
        if (e.module >= 0 && e.die >= 0) {
            e.die = -1;
            if (!s_bothWarned) {
                s_bothWarned = true;
                PW_LOG_TAG(c_buildTag, 2,
                        "WARNING: Topology has both a module AND a die ID -- choosing to report module ID only\n");
            }
        }
        TNode* package = nullptr;
        // Searches the roots and not the levels, which are not refreshed until the loop is done.
        // Packages from an earlier call are found as well, so a second description adds to the
        // tree.
        for (const auto& root : m_roots) {
            if (root->getID() == e.package) {
                package = root.get();
            }
        }
        if (package == nullptr) {
            m_roots.push_back(std::make_unique<TNode>(e.package, TOP_PACKAGE));
            package = m_roots.back().get();
        }
        TNode* parent = package;
        // At most one layer stands between package and core. When neither module nor die is known,
        // middleId is -1 and the core hangs directly below the package.
        const top_node_type middle = e.module >= 0 ? TOP_MODULE : TOP_DIE;
        const int middleId = e.module >= 0 ? e.module : e.die;
        if (middleId >= 0) {
            parent = childOf(package, middle, middleId);
            if (parent == nullptr) {
                parent = package->addChild(std::make_unique<TNode>(middleId, middle));
            }
        }
        TNode* core = childOf(parent, TOP_CORE, e.core);
        if (core == nullptr) {
            // The type name is looked up on the first CPU listed for the core; further threads of
            // that core share it.
            core = parent->addChild(std::make_unique<TNodeCore>(e.core, e.coreType, computeCoreType_i(e.cpu)));
        }
        if (childOf(core, TOP_THREAD, e.cpu) == nullptr) {
            core->addChild(std::make_unique<TNode>(e.cpu, TOP_THREAD));
        }
    }
    // The order matters: unique ids are given by walking the ranked packages, and the dump prints
    // those ids.
    rankNodes(m_roots, m_levels);
    setUniqueID_i();
    dumpPackages();
}

// Returns 0 only for a negative thread, core or package; a CPU that is already present counts as
// success. The module may be -1. After (0, 0, -1, 0), a call with (1, 0, -1, 0) finds package 0
// and core 0 and adds just thread 1.
int TopTree::addNode(int thread, int core, int module, int package) {
    if (thread < 0 || core < 0 || package < 0) {
        return 0;
    }
    // A CPU that went offline and came back keeps the place it had.
    for (const auto& [key, node] : m_levels[TOP_THREAD]) {
        if (node != nullptr && node->getID() == thread) {
            return 1;
        }
    }
    TNode* parent = nullptr;
    for (const auto& [key, node] : m_levels[TOP_PACKAGE]) {
        if (node != nullptr && node->getID() == package) {
            parent = node;
            break;
        }
    }
    if (parent == nullptr) {
        parent = adoptRoot_i(std::make_unique<TNode>(package, TOP_PACKAGE));
    }
    // Discovered trees hold cores below die and module nodes, so the module and
    // the core are looked for in the whole package, not only among its children.
    const std::pair<top_node_type, int> levels[] = {{TOP_MODULE, module}, {TOP_CORE, core}, {TOP_THREAD, thread}};
    for (const auto& [type, id] : levels) {
        // Only the module can be -1 here, since the other two were checked on entry; the core is
        // then looked up or added directly from the package.
        if (id == -1) {
            continue;
        }
        // The loop at the top has already shown that no thread has this number, so it is added
        // without a search.
        TNode* found = type == TOP_THREAD ? nullptr : findBelow(parent, type, id);
        if (found == nullptr) {
            found = parent->addChild(std::make_unique<TNode>(id, type));
        }
        parent = found;
    }
    // An inserted node shifts the ranks of those after it, so the levels are rebuilt in full.
    // Unique ids already given are left as they are.
    rankNodes(m_roots, m_levels);
    return 1;
}

// Reads pairs of key and value and adds them to the table. A last token without a partner is
// ignored, a repeated key keeps its latest value, and numbers are cut to 16 bits, so 65537 becomes
// 1.
void TopTree::buildHGSMapping(const std::string& text) {
    Tokenizer tokenizer(text, " ");
    const std::vector<std::string>& tokens = tokenizer.get_all_tokens();
    for (size_t i = 0; i + 2 <= tokens.size(); i += 2) {
        const auto key = static_cast<uint16_t>(std::strtoul(tokens[i].c_str(), nullptr, 0));
        m_hgs[key] = static_cast<uint16_t>(std::strtoul(tokens[i + 1].c_str(), nullptr, 0));
    }
}

// ---- queries ----

void TopTree::getAllNodesOfType(std::list<TNode*>& nodes, top_node_type type) const {
    // The bounds check protects the array access; an unknown type leaves the list as it was. Nodes
    // are appended in rank order, after whatever the list already holds.
    if (type < 0 || type >= 8) {
        return;
    }
    for (const auto& [key, node] : m_levels[type]) {
        if (node != nullptr) {
            nodes.push_back(node);
        }
    }
}

size_t TopTree::getNumNodesOfType(top_node_type type) const {
    if (type < 0 || type >= 8) {
        return 0;
    }
    return static_cast<size_t>(std::count_if(m_levels[type].begin(), m_levels[type].end(),
                                             [](const auto& e) { return e.second != nullptr; }));
}

void TopTree::setUniqueID_i() {
    int counter = 0;
    for (auto& [key, root] : m_levels[TOP_PACKAGE]) {
        if (root != nullptr) {
            root->setUniqueID(counter);
        }
    }
}

void TopTree::dumpPackages() const {
    // Avoids walking the whole forest when the log would discard every line.
    if (!logEnabled(3)) {
        return;
    }
    for (const auto& [key, root] : m_levels[TOP_PACKAGE]) {
        if (root != nullptr) {
            dumpTree(root, 0);
        }
    }
}

// ---- stored forms ----

void TopTree::serializeTree(Serializer& s) const {
    // The number of roots goes first because deserialize_i loops on it. The trees follow in the
    // order of package ids, which may differ from the order in which they were added.
    const uint16_t count = clampCount16(getNumPackages(), "topology roots");
    writeValue(s, count);
    NodeSerializer visitor(s, false);
    uint16_t written = 0;
    for (const auto& [key, root] : m_levels[TOP_PACKAGE]) {
        if (root != nullptr && written++ < count) {
            dfs_i(root, visitor);
        }
    }
}

// Differs from serializeTree in the core record alone, which holds the code without an item count
// or a name. The tree data carries no mark of its layout, so it has to be read back with
// deserializeTreeDeprecated.
void TopTree::serializeTreeDeprecated(Serializer& s) const {
    const uint16_t count = clampCount16(getNumPackages(), "topology roots");
    writeValue(s, count);
    NodeSerializer visitor(s, true);
    uint16_t written = 0;
    for (const auto& [key, root] : m_levels[TOP_PACKAGE]) {
        if (root != nullptr && written++ < count) {
            dfs_i(root, visitor);
        }
    }
}

namespace {

// Reads one subtree at a time. A null result means either the end of a list or a failure, and only
// damaged tells them apart; once set it stays set for the rest of the forest.
struct SubtreeReader {
    Serializer& s;
    bool deprecated;
    bool damaged = false;

    std::unique_ptr<TNode> fail() {
        damaged = true;
        return nullptr;
    }

    std::unique_ptr<TNode> read(TNode* parent, int depth) {
        int32_t id = -1;
        if (!readValue(s, id)) {
            return fail();
        }
        // The -1 written when a node is left: it ends the parent's list of children and is not an
        // error.
        if (id == -1) {
            return nullptr;
        }
        int32_t type = 0;
        if (!readValue(s, type)) {
            return fail();
        }
        const char* fn = deprecated ? "deserializeTreeDeprecated_i" : "deserializeTree_i";
        // A package below a root or a record nested past any real topology is
        // as invalid as an unknown type: it would own nodes twice or exhaust the stack.
        if (type < 0 || type >= 8 || (type == TOP_PACKAGE && parent != nullptr) || depth >= c_maxTreeDepth) {
            PW_LOG(1, "ERROR: %s: Invalid node type (%d) for node ID %d\n", fn, type, id);
            return fail();
        }
        std::unique_ptr<TNode> node;
        if (type == TOP_CORE) {
            int32_t code = -1;
            std::string name;
            if (deprecated) {
                // An older file cut before the code leaves the core of unknown type (-1).
                readValue(s, code);
            } else {
                int32_t items = 0;
                readValue(s, items);
                if (items < 2) {
                    PW_LOG(1, "ERROR: deserializeTree_i: Invalid number of core items (%d) for node ID %d\n",
                           items, id);
                    return fail();
                }
                if (!readValue(s, code) || !readText(s, name)) {
                    return fail();
                }
            }
            node = std::make_unique<TNodeCore>(id, code, std::move(name));
        } else {
            node = std::make_unique<TNode>(id, static_cast<top_node_type>(type));
        }
        // Passing the node as parent to the reads below is also what lets them reject a package
        // that is not a root.
        node->setParent(parent);
        std::vector<std::unique_ptr<TNode>> children;
        while (auto child = read(node.get(), depth + 1)) {
            children.push_back(std::move(child));
        }
        // addChild puts a child before the siblings of its id: added last to
        // first, children with equal ids keep the order they were stored in.
        for (auto child = children.rbegin(); child != children.rend(); ++child) {
            node->addChild(std::move(*child));
        }
        return node;
    }
};

}  // namespace

// Adds the stored roots to those already present. On damage the nodes read so far are kept, ranked
// and numbered, and the result is false, so a caller can still use the partial tree. If even the
// count is missing, the tree is not touched.
bool TopTree::deserialize_i(Serializer& s, bool deprecated) {
    uint16_t count = 0;
    if (!readValue(s, count)) {
        return false;
    }
    SubtreeReader reader{s, deprecated};
    for (uint16_t i = 0; i < count; ++i) {
        if (auto root = reader.read(nullptr, 0)) {
            adoptRoot_i(std::move(root));
        }
    }
    rankNodes(m_roots, m_levels);
    setUniqueID_i();
    return !reader.damaged;
}

bool TopTree::deserializeTree(Serializer& s) { return deserialize_i(s, false); }
bool TopTree::deserializeTreeDeprecated(Serializer& s) { return deserialize_i(s, true); }

void TopTree::serializeHGS(Serializer& s) const {
    const uint16_t count = clampCount16(m_hgs.size(), "HGS pairs");
    writeValue(s, count);
    uint16_t written = 0;
    for (const auto& [key, value] : m_hgs) {
        // Compares the number of pairs already written. 16-bit keys allow 65536 pairs, one more
        // than the count can express, so the loop has to end at the count for the reader to stay
        // in step.
        if (written++ == count) {
            break;
        }
        writeValue(s, key);
        writeValue(s, value);
    }
}

bool TopTree::deserializeHGS(Serializer& s) {
    uint16_t count = 0;
    if (!readValue(s, count)) {
        return false;
    }
    for (uint16_t i = 0; i < count; ++i) {
        uint16_t key = 0;
        uint16_t value = 0;
        // Stops at the first incomplete pair; the pairs before it remain in the table.
        if (!readValue(s, key) || !readValue(s, value)) {
            return false;
        }
        m_hgs[key] = value;
    }
    return true;
}

// ---- core type names ----

std::string TopTree::computeCoreType_i(int cpu) {
    // Holding the shared pointer keeps the source alive through all the queries below. An empty
    // name is the answer when there is no source, the CPU number is negative or a needed query
    // fails.
    const std::shared_ptr<const CpuidSource> source = cpuidSource();
    CpuidRegisters leaf0;
    if (source == nullptr || cpu < 0 || !source->query(cpu, 0, 0, leaf0)) {
        return std::string();
    }
    // Leaf 0 reports the highest leaf the CPU supports, and each later leaf is asked for only
    // within that limit.
    const uint32_t maxLeaf = leaf0.eax;
    CpuidRegisters leaf7;
    if (maxLeaf >= 7 && !source->query(cpu, 7, 0, leaf7)) {
        return std::string();
    }
    uint32_t family = (leaf7.eax >> 8) & 0xF;
    if (family == 0xF) {
        family = 15 + ((leaf7.eax >> 20) & 0xFF);
    }
    const bool hybrid = ((leaf7.edx >> 15) & 1) != 0 || family == 6 || family == 15;
    if (!hybrid) {
        return std::string();
    }
    CpuidRegisters leaf1A;
    if (maxLeaf >= 0x1A && !source->query(cpu, 0x1A, 0, leaf1A)) {
        return std::string();
    }
    // The top byte of EAX in leaf 0x1A is the core type: 0x40000001 shifted right by 24 gives
    // 0x40, a P core.
    switch ((leaf1A.eax >> 24) & 0xFF) {
        case 0x10: return " (Non E-Core)";
        case 0x40: return " (P Core)";
        case 0x20: {
            CpuidRegisters cache;
            // Subleaf 3 of leaf 4 normally describes the third-level cache, and a type of 0 in its
            // low five bits means there is none; an efficiency core without that cache is named as
            // the low-power kind. If this query fails the core counts as a plain E core.
            const bool lowPower = maxLeaf < 4 || (source->query(cpu, 4, 3, cache) && (cache.eax & 0x1F) == 0);
            return lowPower ? " (LPE Core)" : " (E Core)";
        }
        default: return " (Unknown)";
    }
}

}  // namespace pwr
