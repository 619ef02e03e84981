#include "system/top_tree.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#include "base/log.h"
#include "system/record_io.h"
#include "utils/cpuid_source.h"
#include "utils/tokenizer.h"

namespace pwr {

const char* const s_top_node_types[9] = {"NONE", "Package", "Module", "Core", "Thread",
                                         "SOC", "Die", "Tile", "NULL"};

namespace {

// Deepest nesting a stored tree may have (package/die/module/core/thread
// need five; the margin keeps older layouts readable).
constexpr int c_maxTreeDepth = 8;
constexpr const char* c_buildTag = "TopTree::buildTopology";

uint64_t ext(int64_t v) { return static_cast<uint64_t>(v); }

int64_t orShift(int64_t low, int64_t high) {
    return static_cast<int64_t>(ext(low) | (ext(high) << 16));
}

int64_t signed16(int id) { return static_cast<int16_t>(static_cast<uint16_t>(id & 0xFFFF)); }

// Chain value of the readers' key scheme.
int64_t chainOf(const TNode* node) {
    if (node->getParent() == nullptr) {
        return signed16(node->getID());
    }
    return orShift(signed16(node->getID()), chainOf(node->getParent()));
}

int64_t chainKeyOf(const TNode* node) {
    if (node->getParent() == nullptr) {
        return node->getID();
    }
    return orShift(node->getID(), chainOf(node->getParent()));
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

int tokenToInt(const std::string& token) {
    return static_cast<int>(static_cast<uint32_t>(std::strtoul(token.c_str(), nullptr, 0)));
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
        const auto* core = dynamic_cast<const TNodeCore*>(node);
        const int32_t code = core != nullptr ? core->getCoreType() : -1;
        if (m_deprecated) {
            writeValue(m_s, code);
            return;
        }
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

std::unique_ptr<TNode> TNode::clone() const {
    auto copy = std::make_unique<TNode>(m_id, m_type);
    copy->m_uniqueId = m_uniqueId;
    copy->copyChildrenFrom_i(*this);
    return copy;
}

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

std::string TNode::getFullyQualifiedName() const {
    if (m_parent == nullptr) {
        return getName();
    }
    return m_parent->getFullyQualifiedName() + "/" + getName();
}

void TNode::setUniqueID(int& counter) {
    m_uniqueId = counter++;
    for (auto& child : m_children) {
        child->setUniqueID(counter);
    }
}

void TNode::getAllNodesOfType_i(std::list<TNode*>& nodes, top_node_type type) {
    if (m_type == type) {
        nodes.push_back(this);
        return;
    }
    for (auto& child : m_children) {
        child->getAllNodesOfType_i(nodes, type);
    }
}

TNode* TNode::addChild(std::unique_ptr<TNode> child) {
    child->m_parent = this;
    auto pos = std::find_if(m_children.begin(), m_children.end(),
                            [&](const auto& c) { return c->m_id >= child->m_id; });
    return m_children.insert(pos, std::move(child))->get();
}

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
    if (this != &other) {
        clear_i();
        copyFrom_i(other);
    }
    return *this;
}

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

void TopTree::clear_i() {
    for (auto& level : m_levels) {
        level.clear();
    }
    m_roots.clear();
}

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

TNode* TopTree::adoptRoot_i(std::unique_ptr<TNode> root) {
    m_roots.push_back(std::move(root));
    TNode* node = m_roots.back().get();
    m_levels[TOP_PACKAGE][node->getID()] = node;
    return node;
}

// ---- building ----

void TopTree::buildTopology(const std::string& description, unsigned long coresPerModule) {
    static bool s_bothWarned = false;
    Tokenizer tokenizer(description, " ");
    const std::vector<std::string>& tokens = tokenizer.get_all_tokens();
    for (size_t g = 0; g + 6 <= tokens.size(); g += 6) {
        const int cpu = tokenToInt(tokens[g]);
        const int pkg = tokenToInt(tokens[g + 1]);
        const int core = tokenToInt(tokens[g + 2]);
        const int coreType = tokenToInt(tokens[g + 3]);
        int die = tokenToInt(tokens[g + 4]);
        int module = tokenToInt(tokens[g + 5]);
        if (coresPerModule != 0) {
            const int perModule = static_cast<int>(coresPerModule);
            module = perModule != 0 ? core / perModule : module;
        }
        if (module >= 0 && die >= 0) {
            die = -1;
            if (!s_bothWarned) {
                s_bothWarned = true;
                PW_LOG_TAG(c_buildTag, 2,
                        "WARNING: Topology has both a module AND a die ID -- choosing to report module ID only\n");
            }
        }
        const int64_t pkgKey = pkg;
        const int64_t moduleKey = orShift(module, pkg);
        const int64_t dieKey = orShift(die, pkg);
        const int64_t coreParentKey = die >= 0 ? dieKey : (module >= 0 ? moduleKey : pkgKey);
        const int64_t coreKey = orShift(core, coreParentKey);
        const int64_t threadKey = orShift(cpu, coreKey);

        TNode*& pkgNode = m_levels[TOP_PACKAGE][pkgKey];
        TNode*& coreNode = m_levels[TOP_CORE][coreKey];
        TNode*& threadNode = m_levels[TOP_THREAD][threadKey];
        TNode*& moduleNode = m_levels[TOP_MODULE][moduleKey];
        TNode*& dieNode = m_levels[TOP_DIE][dieKey];
        if (pkgNode == nullptr) {
            m_roots.push_back(std::make_unique<TNode>(pkg, TOP_PACKAGE));
            pkgNode = m_roots.back().get();
        }
        if (module >= 0 && moduleNode == nullptr) {
            moduleNode = pkgNode->addChild(std::make_unique<TNode>(module, TOP_MODULE));
        }
        if (die >= 0 && dieNode == nullptr) {
            dieNode = pkgNode->addChild(std::make_unique<TNode>(die, TOP_DIE));
        }
        if (coreNode == nullptr) {
            TNode* parent = module >= 0 ? moduleNode : (die >= 0 ? dieNode : pkgNode);
            coreNode = parent->addChild(std::make_unique<TNodeCore>(core, coreType, computeCoreType_i(cpu)));
        }
        if (threadNode == nullptr) {
            threadNode = coreNode->addChild(std::make_unique<TNode>(cpu, TOP_THREAD));
        }
    }
    setUniqueID_i();
    dumpPackages();
}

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
        if (id == -1) {
            continue;
        }
        TNode* found = type == TOP_THREAD ? nullptr : findBelow(parent, type, id);
        if (found == nullptr) {
            found = parent->addChild(std::make_unique<TNode>(id, type));
            m_levels[type][chainKeyOf(found)] = found;
        }
        parent = found;
    }
    return 1;
}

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

struct SubtreeReader {
    Serializer& s;
    bool deprecated;
    std::map<int64_t, TNode*>* levels;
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
                if (!readValue(s, code)) {
                    return fail();
                }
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
        node->setParent(parent);
        while (auto child = read(node.get(), depth + 1)) {
            TNode* added = node->addChild(std::move(child));
            levels[added->getType()][chainKeyOf(added)] = added;
        }
        return node;
    }
};

}  // namespace

bool TopTree::deserialize_i(Serializer& s, bool deprecated) {
    uint16_t count = 0;
    if (!readValue(s, count)) {
        return false;
    }
    SubtreeReader reader{s, deprecated, m_levels};
    for (uint16_t i = 0; i < count; ++i) {
        if (auto root = reader.read(nullptr, 0)) {
            adoptRoot_i(std::move(root));
        }
    }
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
        if (!readValue(s, key) || !readValue(s, value)) {
            return false;
        }
        m_hgs[key] = value;
    }
    return true;
}

// ---- core type names ----

std::string TopTree::computeCoreType_i(int cpu) {
    const std::shared_ptr<const CpuidSource> source = cpuidSource();
    CpuidRegisters leaf0;
    if (source == nullptr || cpu < 0 || !source->query(cpu, 0, 0, leaf0)) {
        return std::string();
    }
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
    switch ((leaf1A.eax >> 24) & 0xFF) {
        case 0x10: return " (Non E-Core)";
        case 0x40: return " (P Core)";
        case 0x20: {
            CpuidRegisters cache;
            const bool lowPower = maxLeaf < 4 || (source->query(cpu, 4, 3, cache) && (cache.eax & 0x1F) == 0);
            return lowPower ? " (LPE Core)" : " (E Core)";
        }
        default: return " (Unknown)";
    }
}

}  // namespace pwr
