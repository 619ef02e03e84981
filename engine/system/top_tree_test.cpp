/*
 * Checks that CPU topology trees are built from a description text, extended by single CPUs,
 * stored and read back, and copied without sharing nodes. A test that builds a tree first installs
 * a simulated CPUID table, then compares the result as strings or as node counts. A description
 * holds six numbers for each CPU: CPU, package, core, core type, die and module, with -1 for an
 * unknown or absent id. The tests of damaged input write the stored words by hand, so they depend
 * on the layout that the readers expect.
 */
#include "system/top_tree.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/test_loggers.h"
#include "cpuid/cpuid_table.h"
#include "system/record_test_util.h"

namespace {

using namespace pwr;

// Installs a per-CPU CPUID table for one test.
class ScopedCpuid {
public:
    explicit ScopedCpuid(std::shared_ptr<hxsim::CpuidTable> table) { installCpuidSource(std::move(table)); }
    // Installs null, not the table that was there before: when two instances nest, the end of the
    // inner one does not bring the outer table back.
    ~ScopedCpuid() { installCpuidSource(nullptr); }
};

// Hybrid machine: CPUs 0-1 P cores, 2 E core, 3 low-power E core, 4 a
// "Non E-Core", 5 an unknown core type.
std::shared_ptr<hxsim::CpuidTable> hybridTable() {
    auto t = std::make_shared<hxsim::CpuidTable>(6);
    // Leaf 0 reports the highest supported leaf in EAX; 0x20 is above 0x1A, so the core type leaf
    // set below is within range.
    t->set(hxsim::CpuidTable::c_everyCpu, 0, 0, {0x20, 0, 0, 0});
    // Bit 15 of EDX in leaf 7 marks a hybrid processor.
    t->set(hxsim::CpuidTable::c_everyCpu, 7, 0, {0, 0, 0, 1u << 15});
    // Subleaf 3 of leaf 4 stands for the third-level cache here; a nonzero cache type in EAX says
    // that it exists.
    t->set(hxsim::CpuidTable::c_everyCpu, 4, 3, {0x1, 0, 0, 0});
    const uint32_t types[] = {0x40, 0x40, 0x20, 0x20, 0x10, 0x30};
    for (int cpu = 0; cpu < 6; ++cpu) {
        // The core type is the top byte of EAX, so 0x40 is stored as 0x40000000.
        t->set(cpu, 0x1A, 0, {types[cpu] << 24, 0, 0, 0});
    }
    // A cache type of zero takes the third-level cache from CPU 3. It reports the same core type
    // 0x20 as CPU 2, so this entry alone makes it a low-power E core.
    t->set(3, 4, 3, {0, 0, 0, 0});
    return t;
}

// A processor without hybrid cores: its highest leaf, 0x16, lies below 0x1A and no hybrid flag is
// set. Core type names therefore stay empty, and the tests see only the number from the
// description.
std::shared_ptr<hxsim::CpuidTable> plainTable() {
    auto t = std::make_shared<hxsim::CpuidTable>(8);
    t->set(hxsim::CpuidTable::c_everyCpu, 0, 0, {0x16, 0, 0, 0});
    return t;
}

// Joins path and unique id, as in "Package_0/Core_0#1", so that one comparison covers the place of
// a node, its numbering and the order of the list.
std::vector<std::string> names(const std::list<TNode*>& nodes) {
    std::vector<std::string> out;
    for (const TNode* n : nodes) {
        out.push_back(n->getFullyQualifiedName() + "#" + std::to_string(n->getUniqueID()));
    }
    return out;
}

// Gives the type number directly followed by the type name, as in "64 (P Core)". A core that is
// not a TNodeCore shows up as "<plain>" and so fails the comparison instead of crashing the test.
std::vector<std::string> coreTypeNames(const TopTree& tree) {
    std::list<TNode*> cores;
    tree.getAllCores(cores);
    std::vector<std::string> out;
    for (const TNode* n : cores) {
        const auto* core = dynamic_cast<const TNodeCore*>(n);
        out.push_back(core == nullptr ? "<plain>" : std::to_string(core->getCoreType()) + core->getCoreTypeName());
    }
    return out;
}

TEST(TopTree, BuildsOneCoreWithTwoThreads) {
    ScopedCpuid cpuid(plainTable());
    TopTree tree;
    tree.buildTopology("0 0 0 32 -1 -1 1 0 0 32 -1 -1", 0);
    std::list<TNode*> all;
    tree.getAllPackages(all);
    tree.getAllCores(all);
    tree.getAllThreads(all);
    // Unique ids count up from 0 in depth-first order, a parent before its children.
    EXPECT_EQ(names(all), (std::vector<std::string>{"Package_0#0", "Package_0/Core_0#1", "Package_0/Core_0/Thread_0#2",
                                                    "Package_0/Core_0/Thread_1#3"}));
    EXPECT_EQ(coreTypeNames(tree), (std::vector<std::string>{"32"}));
}

TEST(TopTree, DescriptionsShapeTheTree) {
    ScopedCpuid cpuid(plainTable());
    struct Case {
        std::string text;
        unsigned long coresPerModule;
        std::vector<std::string> threads;
        size_t modules, dies;
    };
    // In the first case two cores per module put core 2 into module 2 / 2 = 1, although its sixth
    // field says 7. In the second, the last two tokens do not fill a group of six. In the third,
    // 0x2 and 01 are CPUs 2 and 1.
    const std::vector<Case> cases = {
        // Cores per module overrides field 6.
        {"0 0 0 0 -1 7 1 0 1 0 -1 7 2 0 2 0 -1 7 3 0 3 0 -1 7", 2,
         {"Package_0/Module_0/Core_0/Thread_0#3", "Package_0/Module_0/Core_1/Thread_1#5",
          "Package_0/Module_1/Core_2/Thread_2#8", "Package_0/Module_1/Core_3/Thread_3#10"},
         2, 0},
        // Dies without modules; trailing tokens are ignored.
        {"0 0 0 0 1 -1 1 0 0 0 0 -1 5 0", 0,
         {"Package_0/Die_0/Core_0/Thread_1#3", "Package_0/Die_1/Core_0/Thread_0#6"}, 0, 2},
        // Two packages, hexadecimal and octal tokens; listed by package, core, CPU.
        {"3 1 0 0 -1 -1 0x2 0 1 0 -1 -1 01 0 0 0 -1 -1 0 0 0 0 -1 -1", 0,
         {"Package_0/Core_0/Thread_0#2", "Package_0/Core_0/Thread_1#3", "Package_0/Core_1/Thread_2#5",
          "Package_1/Core_0/Thread_3#8"},
         0, 0},
    };
    for (const auto& c : cases) {
        TopTree tree;
        tree.buildTopology(c.text, c.coresPerModule);
        std::list<TNode*> threads;
        tree.getAllThreads(threads);
        EXPECT_EQ(names(threads), c.threads) << c.text;
        EXPECT_EQ(tree.getNumModules(), c.modules) << c.text;
        EXPECT_EQ(tree.getNumDies(), c.dies) << c.text;
    }
}

TEST(TopTree, ModuleAndDieKeepsTheModuleAndWarnsOnce) {
    ScopedCpuid cpuid(plainTable());
    hxtest::ScopedEnvironment env;
    TopTree tree;
    tree.buildTopology("0 0 0 0 0 0 1 0 1 0 0 0", 0);
    tree.buildTopology("2 0 2 0 0 0", 0);
    EXPECT_EQ(tree.getNumModules(), 1u);
    EXPECT_EQ(tree.getNumDies(), 0u);
    const std::string all = env.output.all();
    const std::string warning = "Topology has both a module AND a die ID -- choosing to report module ID only\n";
    EXPECT_NE(all.find(warning), std::string::npos);
    // Equal first and last positions mean a single occurrence, although three CPUs in two calls
    // carried both ids.
    EXPECT_EQ(all.find(warning), all.rfind(warning));
}

TEST(TopTree, CoreTypeNamesComeFromEachCpusCpuid) {
    ScopedCpuid cpuid(hybridTable());
    TopTree tree;
    // The number comes from the description and the name from the CPUID leaves of the CPU: CPU 5
    // has type 0 in the text but 0x30 in its leaf, which gives "0 (Unknown)".
    tree.buildTopology("0 0 0 64 -1 -1 1 0 1 64 -1 -1 2 0 8 32 -1 -1 3 1 0 32 -1 -1 4 1 1 16 -1 -1 5 1 2 0 -1 -1", 0);
    EXPECT_EQ(coreTypeNames(tree), (std::vector<std::string>{"64 (P Core)", "64 (P Core)", "32 (E Core)",
                                                             "32 (LPE Core)", "16 (Non E-Core)", "0 (Unknown)"}));
    // Takes the place of the hybrid table for the rest of the test; the name is then empty and
    // only the number 1 remains.
    ScopedCpuid plain(plainTable());
    TopTree other;
    other.buildTopology("0 0 0 1 -1 -1", 0);
    EXPECT_EQ(coreTypeNames(other), (std::vector<std::string>{"1"}));
}

TEST(TopTree, StoredFormsRoundTrip) {
    ScopedCpuid cpuid(hybridTable());
    TopTree tree;
    tree.buildTopology("0 0 0 64 -1 -1 1 0 0 64 -1 -1 2 0 8 32 -1 -1 3 1 0 32 0 -1", 0);
    // The numbers are taken in pairs, so the trailing 9 has no partner and is dropped. Keys are
    // cut to 16 bits: 70000 becomes 70000 - 65536 = 4464.
    tree.buildHGSMapping("1 2 0x10 0x20 70000 3 9");
    for (bool deprecated : {false, true}) {
        // Tree and mapping share one stream. The mapping can only be read back if the tree reader
        // stops exactly where the tree ends, so this also checks that each form consumes what it
        // wrote.
        const auto data = hxtest::written([&](Serializer& s) {
            deprecated ? tree.serializeTreeDeprecated(s) : tree.serializeTree(s);
            tree.serializeHGS(s);
        });
        Serializer in(data);
        TopTree back;
        ASSERT_TRUE(deprecated ? back.deserializeTreeDeprecated(in) : back.deserializeTree(in));
        ASSERT_TRUE(back.deserializeHGS(in));
        std::list<TNode*> a, b;
        for (auto type : {TOP_PACKAGE, TOP_DIE, TOP_CORE, TOP_THREAD}) {
            tree.getAllNodesOfType(a, type);
            back.getAllNodesOfType(b, type);
        }
        EXPECT_EQ(names(a), names(b));
        EXPECT_EQ(back.getHGSMapping(), (std::map<uint16_t, uint16_t>{{1, 2}, {0x10, 0x20}, {70000 & 0xFFFF, 3}}));
        if (deprecated) {
            // The older form keeps the type number but loses the name, so " (P Core)" and the like
            // do not come back.
            EXPECT_EQ(coreTypeNames(back), (std::vector<std::string>{"64", "32", "32"}));
        } else {
            EXPECT_EQ(coreTypeNames(back), coreTypeNames(tree));
        }
    }
}

TEST(TopTree, InvalidRecordsEndTheirListOfChildren) {
    hxtest::ScopedEnvironment env;
    std::vector<char> data;
    // The stored form starts with a 16-bit count of packages, followed by 32-bit words with the id
    // and type of each node.
    hxtest::put(data, uint16_t{1});
    for (int32_t v : {0, 1, 5, 3, 1, 7}) {  // package 0, core 5 with one item
        hxtest::put(data, v);
    }
    Serializer in(data);
    TopTree tree;
    // The item count of 1 is refused, so core 5 is dropped and the reader reports failure, but the
    // package read before it stays in the tree.
    EXPECT_FALSE(tree.deserializeTree(in));
    EXPECT_EQ(tree.getNumPackages(), 1u);
    EXPECT_EQ(tree.getNumCores(), 0u);
    EXPECT_EQ(env.error.all(), "ERROR: deserializeTree_i: Invalid number of core items (1) for node ID 5\n");
}

// An older file cut right after a core's type: the core is kept with the code
// -1 of an unknown core type, and the reading ends there.
TEST(TopTree, DeprecatedCoreCutBeforeItsCodeIsOfUnknownType) {
    hxtest::ScopedEnvironment env;
    std::vector<char> data;
    hxtest::put(data, uint16_t{1});
    for (int32_t v : {0, 1, 5, 3}) {  // package 0, core 5, no core type code
        hxtest::put(data, v);
    }
    Serializer in(data);
    TopTree tree;
    tree.deserializeTreeDeprecated(in);
    std::list<TNode*> cores;
    tree.getAllCores(cores);
    // The unique id 1 is not in the data: the reader numbers the nodes itself, even after input
    // that was cut short.
    EXPECT_EQ(names(cores), (std::vector<std::string>{"Package_0/Core_5#1"}));
    EXPECT_EQ(coreTypeNames(tree), (std::vector<std::string>{"-1"}));
    EXPECT_EQ(env.output.all() + env.error.all(), "");
}

TEST(TopTree, DamagedTreesNeverShareOrLoseOwnership) {
    hxtest::ScopedEnvironment env(0);
    const std::vector<std::pair<std::string, std::vector<int32_t>>> cases = {
        {"package below a root", {0, 1, 1, 1, -1, -1}},
        {"unknown type", {0, 1, 2, 9, -1, -1}},
        {"negative type", {0, 1, 2, -4, -1, -1}},
        {"nesting without end", {0, 1, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4, 0, 4}},
        {"duplicate roots", {0, 1, -1, 0, 1, -1}},
        {"cut inside a core", {0, 1, 3, 3, 2}},
    };
    for (const auto& [what, words] : cases) {
        std::vector<char> data;
        // Promises three packages, more than the words of any case supply, so the reader also has
        // to cope with the data running out.
        hxtest::put(data, uint16_t{3});
        for (int32_t w : words) {
            hxtest::put(data, w);
        }
        Serializer in(data);
        TopTree tree;
        // The result is ignored on purpose, since the reader may keep part of a damaged tree. What
        // counts is that this part can be copied, walked and destroyed.
        tree.deserializeTree(in);
        TopTree copy(tree);
        std::list<TNode*> all;
        for (int type = 0; type < 8; ++type) {
            copy.getAllNodesOfType(all, static_cast<top_node_type>(type));
        }
        // A stored node takes at least two words, its id and type, so a list longer than the words
        // would mean nodes were made up or listed repeatedly. The nested case has 22 words for at
        // most 11 nodes.
        EXPECT_LE(all.size(), words.size()) << what;
    }
}

TEST(TopTree, AddNodeAddsMissingLevels) {
    ScopedCpuid cpuid(plainTable());
    TopTree tree;
    tree.buildTopology("0 0 0 0 -1 -1", 0);
    EXPECT_EQ(tree.addNode(5, 2, -1, 0), 1);
    // Without a core id nothing is added and the result is 0; thread 5 stays below core 2, as the
    // list further down shows.
    EXPECT_EQ(tree.addNode(5, -1, -1, 0), 0);
    EXPECT_EQ(tree.addNode(6, 2, 1, 3), 1);
    std::list<TNode*> threads;
    tree.getAllThreads(threads);
    // Nodes added after the build keep the unique id -1, because addNode does not number them.
    EXPECT_EQ(names(threads), (std::vector<std::string>{"Package_0/Core_0/Thread_0#2", "Package_0/Core_2/Thread_5#-1",
                                                        "Package_3/Module_1/Core_2/Thread_6#-1"}));
    EXPECT_EQ(tree.getNumCores(), 3u);
}

// The four ids are passed to addNode; the three counts are the totals expected for the whole tree
// after that call.
struct ReturningCpu {
    const char* what;
    std::vector<int> absentAtDiscovery;
    int thread, core, module, package;
    size_t packages, cores, threads;
    const char* path;  // where the CPU stands afterwards
};

// Two packages with one die each and four cores of two threads: CPU n sits on
// package n / 8, core (n % 8) / 2.
class TopTreeReturningCpu : public ::testing::TestWithParam<ReturningCpu> {};

TEST_P(TopTreeReturningCpu, TakesItsPlaceBelowTheDie) {
    const ReturningCpu& c = GetParam();
    ScopedCpuid cpuid(plainTable());
    std::string text;
    for (int cpu = 0; cpu < 16; ++cpu) {
        if (std::find(c.absentAtDiscovery.begin(), c.absentAtDiscovery.end(), cpu) == c.absentAtDiscovery.end()) {
            // Writes the six fields with core type 0, die 0 and no module. CPU 13, for example,
            // gets package 13 / 8 = 1 and core 13 % 8 / 2 = 2.
            text += std::to_string(cpu) + " " + std::to_string(cpu / 8) + " " + std::to_string(cpu % 8 / 2) + " 0 0 -1 ";
        }
    }
    TopTree tree;
    tree.buildTopology(text, 0);
    // There is no parameter for the die, so the tree has to find the right one from the nodes it
    // already holds.
    EXPECT_EQ(tree.addNode(c.thread, c.core, c.module, c.package), 1);
    EXPECT_EQ(tree.getNumPackages(), c.packages);
    EXPECT_EQ(tree.getNumCores(), c.cores);
    EXPECT_EQ(tree.getNumThreads(), c.threads);
    std::list<TNode*> threads;
    tree.getAllThreads(threads);
    std::vector<std::string> paths;
    for (const TNode* n : threads) {
        // Collects every thread with this id, so a second node for the same CPU fails the
        // comparison even if the first stands in the right place.
        if (n->getID() == c.thread) paths.push_back(n->getFullyQualifiedName());
    }
    EXPECT_EQ(paths, std::vector<std::string>{c.path}) << c.what;
}

// A CPU already in the tree keeps its place: CPU 13 stays in package 1 although the second case
// passes package 64 and core 0. CPU 5 is new, and joins core 2 below die 0, where CPU 4 already is
// (4 % 8 / 2 = 2).
INSTANTIATE_TEST_SUITE_P(
    HotPlug, TopTreeReturningCpu,
    ::testing::Values(
        ReturningCpu{"back online, same ids", {}, 13, 2, -1, 1, 2, 8, 16, "Package_1/Die_0/Core_2/Thread_13"},
        ReturningCpu{"back online, ids the driver numbers otherwise", {}, 13, 0, -1, 64, 2, 8, 16,
                     "Package_1/Die_0/Core_2/Thread_13"},
        ReturningCpu{"offline at discovery, joins its sibling", {5}, 5, 2, -1, 0, 2, 8, 16,
                     "Package_0/Die_0/Core_2/Thread_5"}));

// Every node of the tree, package by package, in the order a walk meets them.
std::vector<std::string> shape(const TopTree& tree) {
    std::list<TNode*> packages;
    tree.getAllPackages(packages);
    std::vector<std::string> out;
    // The walk calls this on entering and on leaving a node; recording only the entry lists each
    // node once, parents first. It is a named variable because dfs_i takes the visitor by
    // non-const reference.
    auto visit = [&out](const TNode* node, TopTree::NodeVisitType visit) {
        if (visit == TopTree::ENTER) {
            out.push_back(node->getFullyQualifiedName() + "#" + std::to_string(node->getUniqueID()));
        }
    };
    for (const TNode* p : packages) {
        dfs_i(p, visit);
    }
    return out;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Holds the expected walk and the number of topology warnings. A CPU causes one warning even if
// both its package and its core are unknown.
struct IncompleteTopology {
    const char* what;
    const char* text;
    std::vector<std::string> shape;
    size_t warnings;
};

// Descriptions as machines with missing or unusual topology files give them:
// the tree built holds only valid ids and comes back the same from both stored forms.
class TopTreeRoundTrip : public ::testing::TestWithParam<IncompleteTopology> {};

TEST_P(TopTreeRoundTrip, BuiltTreeComesBackWhole) {
    const IncompleteTopology& c = GetParam();
    ScopedCpuid cpuid(plainTable());
    hxtest::ScopedEnvironment env;
    TopTree tree;
    tree.buildTopology(c.text, 0);
    EXPECT_EQ(shape(tree), c.shape);
    EXPECT_EQ(count(env.output.all() + env.error.all(), "WARNING: Topology"), c.warnings);
    size_t threads = 0;
    for (const std::string& node : c.shape) {
        // Only the path of a thread contains "Thread_", so this counts the threads of the walk, to
        // be checked against the count the tree itself gives.
        threads += node.find("Thread_") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(tree.getNumThreads(), threads);
    for (bool deprecated : {false, true}) {
        const auto data = hxtest::written(
            [&](Serializer& s) { deprecated ? tree.serializeTreeDeprecated(s) : tree.serializeTree(s); });
        Serializer in(data);
        TopTree back;
        ASSERT_TRUE(deprecated ? back.deserializeTreeDeprecated(in) : back.deserializeTree(in));
        // Also compares the order of siblings. addChild puts a node before one with an equal id,
        // so a reader that simply added Core_0 and then Die_0 in stored order would swap them.
        EXPECT_EQ(shape(back), c.shape) << (deprecated ? "older stored form" : "stored form");
        EXPECT_EQ(back.getNumThreads(), threads);
        EXPECT_EQ(back.getNumCores(), tree.getNumCores());
    }
}

// Replacement ids start above the known ones: with core 0 known, CPUs 0 and 1 get cores 1 and 2.
// The last case guards against packing package and core into 16 bits each, where core 65536 of
// package 0 would equal 1 * 65536 + 0, core 0 of package 1.
INSTANTIATE_TEST_SUITE_P(
    IncompleteFiles, TopTreeRoundTrip,
    ::testing::Values(
        IncompleteTopology{"package unknown: a package above the known ones",
                           "0 -1 0 0 -1 -1 1 0 1 0 -1 -1",
                           {"Package_0#0", "Package_0/Core_1#1", "Package_0/Core_1/Thread_1#2", "Package_1#3",
                            "Package_1/Core_0#4", "Package_1/Core_0/Thread_0#5"},
                           1},
        IncompleteTopology{"core unknown: a core of its own for each CPU",
                           "0 0 -1 0 -1 -1 1 0 -1 0 -1 -1 2 0 0 0 -1 -1",
                           {"Package_0#0", "Package_0/Core_0#1", "Package_0/Core_0/Thread_2#2", "Package_0/Core_1#3",
                            "Package_0/Core_1/Thread_0#4", "Package_0/Core_2#5", "Package_0/Core_2/Thread_1#6"},
                           2},
        IncompleteTopology{"nothing but the CPU numbers",
                           "4 -1 -1 -1 -1 -1 5 -1 -1 -1 -1 -1",
                           {"Package_0#0", "Package_0/Core_0#1", "Package_0/Core_0/Thread_4#2", "Package_0/Core_1#3",
                            "Package_0/Core_1/Thread_5#4"},
                           2},
        IncompleteTopology{"a CPU without a number is left out",
                           "-1 0 0 0 -1 -1 1 0 0 0 -1 -1",
                           {"Package_0#0", "Package_0/Core_0#1", "Package_0/Core_0/Thread_1#2"},
                           1},
        IncompleteTopology{"a core below die 0 and one directly below the package",
                           "0 0 3 0 0 -1 1 0 3 0 -1 -1",
                           {"Package_0#0", "Package_0/Die_0#1", "Package_0/Die_0/Core_3#2",
                            "Package_0/Die_0/Core_3/Thread_0#3", "Package_0/Core_3#4", "Package_0/Core_3/Thread_1#5"},
                           0},
        IncompleteTopology{"siblings with equal ids come back in their order",
                           "0 0 0 0 0 -1 1 0 0 0 -1 -1",
                           {"Package_0#0", "Package_0/Core_0#1", "Package_0/Core_0/Thread_1#2", "Package_0/Die_0#3",
                            "Package_0/Die_0/Core_0#4", "Package_0/Die_0/Core_0/Thread_0#5"},
                           0},
        IncompleteTopology{"a core id beyond sixteen bits stays in its package",
                           "0 0 65536 0 -1 -1 1 1 0 0 -1 -1",
                           {"Package_0#0", "Package_0/Core_65536#1", "Package_0/Core_65536/Thread_0#2", "Package_1#3",
                            "Package_1/Core_0#4", "Package_1/Core_0/Thread_1#5"},
                           0}),
    [](const ::testing::TestParamInfo<IncompleteTopology>& info) { return "Case" + std::to_string(info.index); });

TEST(TopTree, CopiesOwnTheirNodes) {
    ScopedCpuid cpuid(plainTable());
    auto original = std::make_unique<TopTree>();
    original->buildTopology("0 0 0 0 -1 -1 1 1 0 0 -1 -1", 0);
    TopTree copy(*original);
    TopTree assigned;
    assigned = *original;
    TopTree moved(std::move(*original));
    // Reads the moved-from tree deliberately: it must be empty and still usable.
    EXPECT_EQ(original->getNumThreads(), 0u);
    // Destroys the source before the others are read, so a node still shared with it would be a
    // dangling pointer below.
    original.reset();
    for (const TopTree* t : {&copy, &assigned, &moved}) {
        std::list<TNode*> threads;
        t->getAllThreads(threads);
        EXPECT_EQ(names(threads), (std::vector<std::string>{"Package_0/Core_0/Thread_0#2", "Package_1/Core_0/Thread_1#5"}));
    }
}

}  // namespace
