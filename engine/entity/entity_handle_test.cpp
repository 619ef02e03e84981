#include "entity/entity_handle.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "base/test_loggers.h"
#include "data/unique_id.h"
#include "entity/topology_manager.h"
#include "system/system_metadata.h"

namespace {

using namespace pwr;

// One package, four cores with two threads each, no modules: CPUs 0-7.
SystemMetadata eightCpuSystem() {
    SystemMetadata m;
    auto cpu = std::make_unique<CPUMetadata>(6, 0x97, 2);
    for (int t = 0; t < 8; ++t) {
        cpu->getCPUTopology().addNode(t, t / 2, -1, 0);
    }
    cpu->getCPUTopology().setUniqueID_i();
    m.setPlatformMetadata(PLATFORM_CPU, std::move(cpu));
    return m;
}

class EntityTest : public testing::Test {
protected:
    void SetUp() override { UniqueId::initialize(); }
    void TearDown() override {
        m_env.env.topologyManager = nullptr;
        UniqueId::destroy();
    }
    hxtest::ScopedEnvironment m_env{2};
};

TEST_F(EntityTest, BeforeTheTopologyEverythingIsEmpty) {
    EXPECT_EQ(EntityHandle::getCPUCoreHandle(0), nullptr);
    EXPECT_EQ(EntityHandle::getCPUThreadCount(), -1);
    EXPECT_EQ(EntityHandle::getSystemHandle(), nullptr);
    EXPECT_EQ(EntityHandle::getDeviceEntityHandle("GPU"), nullptr);
    EXPECT_EQ(m_env.output.all(),
              "WARNING: Cannot retrieve a CPU Entity handle until it has been initialized\n"
              "WARNING: Cannot retrieve a CPU Entity count until it has been initialized\n"
              "WARNING: Cannot retrieve a device Entity handle until the topology has been initialized\n");
}

TEST_F(EntityTest, CpuEntitiesFollowTheTopology) {
    const SystemMetadata system = eightCpuSystem();
    ASSERT_EQ(DataHandleProvider::initTopology(system), 0);
    // Each count is the number of logical CPUs that have an entity of the level.
    EXPECT_EQ(EntityHandle::getCPUPackageCount(), 8);
    EXPECT_EQ(EntityHandle::getCPUCoreCount(), 8);
    EXPECT_EQ(EntityHandle::getCPUThreadCount(), 8);
    EXPECT_EQ(EntityHandle::getCPUModuleCount(), 0);
    EntityHandle* core = EntityHandle::getCPUCoreHandle(5);
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->getQualifiedName(), "CPU/Package_0/Core_2");
    EXPECT_EQ(EntityHandle::getCPUThreadHandle(5)->getParent(), core);
    EXPECT_EQ(EntityHandle::getCPUThreadHandle(2)->getQualifiedName(), "CPU/Package_0/Core_1/Thread_2");
    EXPECT_EQ(EntityHandle::getCPUModuleHandle(5), nullptr);
    EXPECT_EQ(EntityHandle::getCPUEntityHandle(nullptr)->getName(), "CPU");
    EXPECT_EQ(EntityHandle::getDeviceEntityHandle("CPU/Package_0"), EntityHandle::getCPUPackageHandle(7));
    // A second init keeps the manager; a reset builds a new one.
    TopologyManager* first = m_env.env.topologyManager;
    DataHandleProvider::initTopology(system);
    EXPECT_EQ(m_env.env.topologyManager, first);
    DataHandleProvider::resetTopology(SystemMetadata());
    EXPECT_EQ(EntityHandle::getCPUThreadCount(), 0);
    EXPECT_NE(m_env.output.all().find("WARNING: CPU Metadata is broken"), std::string::npos);
}

// The CPU counts say how many logical CPUs have an entity of the level: the
// size of the table the handle getters look CPU numbers up in, so that a
// caller may walk `cpu < getCPUCoreCount()` over every CPU or size a per-CPU
// array by it. How many packages, modules and cores there are is the
// topology tree's to say (and the handles reach exactly that many).
TEST_F(EntityTest, CpuCountsAreTheLogicalCpusThatHaveAnEntityOfTheLevel) {
    struct Cpu {
        int thread, core, module, package;
    };
    struct Counts {
        int packages, modules, cores, threads;
    };
    struct Case {
        const char* machine;
        std::vector<Cpu> cpus;
        Counts entities;  // distinct entities of each level
        Counts cpuCounts;
    };
    std::vector<Cpu> twoSockets;  // per package: two modules of two cores, one thread each
    for (int t = 0; t < 8; ++t) twoSockets.push_back({t, t % 4, (t % 4) / 2, t / 4});
    std::vector<Cpu> hybrid = {{0, 0, -1, 0}, {1, 0, -1, 0}, {2, 1, -1, 0}, {3, 1, -1, 0}};  // two big cores
    for (int t = 4; t < 12; ++t) hybrid.push_back({t, t - 2, t < 8 ? 0 : 1, 0});  // two modules of four
    const std::vector<Case> cases = {
        {"one package, four cores of two threads",
         {{0, 0, -1, 0}, {1, 0, -1, 0}, {2, 1, -1, 0}, {3, 1, -1, 0}, {4, 2, -1, 0}, {5, 2, -1, 0}, {6, 3, -1, 0},
          {7, 3, -1, 0}},
         {1, 0, 4, 8},
         {8, 0, 8, 8}},
        {"two packages of two modules of two cores", twoSockets, {2, 4, 8, 8}, {8, 8, 8, 8}},
        // CPUs 4-11 are in modules, CPUs 0-3 in none.
        {"big cores without and small cores in modules", hybrid, {1, 2, 10, 12}, {12, 8, 12, 12}},
    };
    for (const Case& c : cases) {
        SystemMetadata system;
        auto cpu = std::make_unique<CPUMetadata>(6, 0x97, 2);
        for (const Cpu& each : c.cpus) {
            cpu->getCPUTopology().addNode(each.thread, each.core, each.module, each.package);
        }
        cpu->getCPUTopology().setUniqueID_i();
        const TopTree& tree = cpu->getCPUTopology();
        ASSERT_EQ(tree.getNumPackages(), static_cast<size_t>(c.entities.packages)) << c.machine;
        ASSERT_EQ(tree.getNumModules(), static_cast<size_t>(c.entities.modules)) << c.machine;
        ASSERT_EQ(tree.getNumCores(), static_cast<size_t>(c.entities.cores)) << c.machine;
        system.setPlatformMetadata(PLATFORM_CPU, std::move(cpu));
        DataHandleProvider::resetTopology(system);
        EXPECT_EQ(EntityHandle::getCPUPackageCount(), c.cpuCounts.packages) << c.machine;
        EXPECT_EQ(EntityHandle::getCPUModuleCount(), c.cpuCounts.modules) << c.machine;
        EXPECT_EQ(EntityHandle::getCPUCoreCount(), c.cpuCounts.cores) << c.machine;
        EXPECT_EQ(EntityHandle::getCPUThreadCount(), c.cpuCounts.threads) << c.machine;
        // A walk bounded by a count meets every CPU and a handle for each.
        std::set<EntityHandle*> packages, modules, cores, threads;
        for (int n = 0; n < EntityHandle::getCPUPackageCount(); ++n) {
            packages.insert(EntityHandle::getCPUPackageHandle(n));
        }
        for (int n = 0; n < EntityHandle::getCPUCoreCount(); ++n) {
            cores.insert(EntityHandle::getCPUCoreHandle(n));
        }
        for (int n = 0; n < EntityHandle::getCPUThreadCount(); ++n) {
            threads.insert(EntityHandle::getCPUThreadHandle(n));
        }
        int inModules = 0;
        for (const Cpu& each : c.cpus) {
            if (EntityHandle* module = EntityHandle::getCPUModuleHandle(each.thread)) {
                modules.insert(module);
                ++inModules;
            }
        }
        EXPECT_EQ(packages.count(nullptr) + cores.count(nullptr) + threads.count(nullptr), 0u) << c.machine;
        EXPECT_EQ(inModules, c.cpuCounts.modules) << c.machine;
        // The handles reach as many entities as the tree has.
        EXPECT_EQ(packages.size(), static_cast<size_t>(c.entities.packages)) << c.machine;
        EXPECT_EQ(modules.size(), static_cast<size_t>(c.entities.modules)) << c.machine;
        EXPECT_EQ(cores.size(), static_cast<size_t>(c.entities.cores)) << c.machine;
        EXPECT_EQ(threads.size(), static_cast<size_t>(c.entities.threads)) << c.machine;
    }
}

TEST_F(EntityTest, DeviceNamesResolveOnceAndShareEntities) {
    DataHandleProvider::initTopology(SystemMetadata());
    EntityHandle* media = EntityHandle::getDeviceEntityHandle("/GPU//Media/");
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(EntityHandle::getDeviceEntityHandle("GPU/Media"), media);
    EXPECT_EQ(media->getQualifiedName(), "GPU/Media");
    EXPECT_EQ(EntityHandle::getDeviceEntityHandle("GPU")->findChild("Media"), media);
    EXPECT_EQ(EntityHandle::getDeviceEntityHandle("///"), nullptr);
    EXPECT_NE(m_env.output.all().find("WARNING: Cannot resolve an entity handle for device name '///'\n"),
              std::string::npos);
}

// A plug-in that keeps an entity from an earlier read of a result (the reader
// builds a new tree for every read) still names it below the system root.
TEST_F(EntityTest, EntitiesOfAnEarlierTreeKeepTheirNames) {
    const SystemMetadata system = eightCpuSystem();
    DataHandleProvider::initTopology(system);
    EntityHandle* earlierRoot = EntityHandle::getSystemHandle();
    const EntityHandle* prochot = EntityHandle::create("PROCHOT", earlierRoot);
    const EntityHandle* package = EntityHandle::getDeviceEntityHandle("Package");
    const EntityHandle* thread = EntityHandle::getCPUThreadHandle(2);
    for (int read = 1; read <= 2; ++read) {
        SCOPED_TRACE("read " + std::to_string(read));
        DataHandleProvider::resetTopology(system);
        ASSERT_NE(EntityHandle::getSystemHandle(), earlierRoot);
        EXPECT_EQ(prochot->getQualifiedName(), "PROCHOT");
        EXPECT_EQ(package->getQualifiedName(), "Package");
        EXPECT_EQ(thread->getQualifiedName(), "CPU/Package_0/Core_1/Thread_2");
        EXPECT_EQ(EntityHandle::getDeviceEntityHandle("Package")->getQualifiedName(), "Package");
    }
    // A root of the caller's own is no system root: its name is part of the path.
    EXPECT_EQ(EntityHandle::create("leaf", EntityHandle::create("own", nullptr))->getQualifiedName(), "own/leaf");
}

TEST_F(EntityTest, CyclesAreRefused) {
    EntityHandle* root = EntityHandle::create("root", nullptr);
    EntityHandle* child = EntityHandle::create("child", "c", root);
    EXPECT_EQ(child->addChild(root), 1);
    EXPECT_EQ(child->addChild(child), 1);
    EXPECT_EQ(root->getParent(), nullptr);
    EXPECT_EQ(m_env.output.all(), "WARNING: Could not add relationship because cycle detected\n"
                                  "WARNING: Could not add relationship because cycle detected\n");
    EXPECT_EQ(child->getQualifiedName(), "root/child");
}

TEST(EntityNames, InstanceNames) {
    EXPECT_EQ(makeInstanceEntityName("GPU/Engine", 1, 2), "GPU_1/Engine");
    EXPECT_EQ(makeInstanceEntityName("NPU", 0, 2), "NPU_0");
    EXPECT_EQ(makeInstanceEntityName("Media", 2, 3), "Media_2");
    EXPECT_EQ(makeInstanceEntityName("Media", 0, 1), "Media");
}

TEST(EntityNames, ResolveEntityName) {
    struct Case {
        std::string defaultEntity, value, result, error, warning;
    };
    const std::vector<Case> cases = {
        {"GPU", "", "GPU", "", ""},
        {"GPU", "SoC/anything/else", "SoC/anything/else", "", ""},
        {"GPU", "Nope/x", "GPU", "",
         "WARNING: f: ENTITY=Nope/x is not a canonical device name; reporting GPU instead. See "
         "client/inc/utils/entity_names for the legal names.\n"},
        {"", "", "", "ERROR: f: no default entity. The feature table must name one of the constants in "
                     "client/inc/utils/entity_names.\n", ""},
        {"gpu", "IGFX", "IGFX", "ERROR: f: default entity gpu is not a canonical device name. The feature table "
                                "must name one of the constants in client/inc/utils/entity_names.\n", ""},
    };
    for (const auto& c : cases) {
        hxtest::ScopedEnvironment env(2);
        EXPECT_EQ(resolveEntityName(c.defaultEntity, c.value, "f"), c.result);
        EXPECT_EQ(env.error.all(), c.error);
        EXPECT_EQ(env.output.all(), c.warning);
    }
}

}  // namespace
