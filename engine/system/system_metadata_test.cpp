/*
 * Checks that system records survive writing and reading, in the current layout and in older ones.
 * A filled record comes from fullMetadata(); its bytes come from the engine's own serializer or
 * from OlderWriter, which spells out older layouts by hand. They are read back through
 * Metadata::deserialize() or readSystem() and compared field by field. Two versions are in play:
 * the appVersion stored in the body, and the version passed to the reader, which selects the
 * layout. Further tests cut and damage bodies, destroy the source of copies, and check time texts
 * and platform detection.
 */
#include "system/system_metadata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>

#include "base/test_loggers.h"
#include "system/keyvalue_metadata.h"
#include "system/pch_metadata.h"
#include "system/pci_enumeration.h"
#include "system/pmt_metadata.h"
#include "system/record_test_util.h"

namespace {

using namespace pwr;

// The year sits in the upper 16 bits, followed by one byte each for the other two parts: 0x07E9 is
// 2025, then 6 and 1, so this is 2025.6.1. Plain integer comparison therefore orders versions by
// age.
constexpr unsigned c_current = 0x07E90601;

// Side B is fixed to the NANO clock, while side A follows the argument. An empty name gives an
// empty nameA next to a uuidA of "uuid-", so both kinds of text pass through one entry.
HXClockSync sync(const std::string& name, uint64_t a, uint64_t b) {
    HXClockSync s;
    s.uuidA = "uuid-" + name;
    s.nameA = name;
    s.freqMHzA = 2400.0f;
    s.timestampA = a;
    s.uuidB = "uuid-NANO";
    s.nameB = "NANO";
    s.freqMHzB = 1000.0f;
    s.timestampB = b;
    return s;
}

// The two addNode() calls give the thread count of 2 that later tests expect after reading,
// copying and moving. The base frequency of 2000 MHz, against the 1000 MHz clock of
// fullMetadata(), yields the ratio of 0.5 checked in the round trip test.
std::unique_ptr<CPUMetadata> cpuEntry() {
    auto cpu = std::make_unique<CPUMetadata>(6, 0x8E, 10);
    cpu->values().push_back("0x6.0x8e.0xa");
    cpu->busFreqMHz = 100.0f;
    cpu->lfmFreqMHz = 400.0f;
    cpu->hfmFreqMHz = 4000.0f;
    cpu->baseOperatingFreqMHz = 2000.0f;
    cpu->platformId = 6;
    cpu->getCPUTopology().addNode(0, 0, -1, 0);
    cpu->getCPUTopology().addNode(1, 1, -1, 0);
    cpu->getCPUTopology().setUniqueID_i();
    cpu->getCPUTopology().buildHGSMapping("3 4");
    TopologyChange change;
    change.tsc = 77;
    change.setType(TopologyChange::ONLINE);
    change.logicalProcId = 1;
    cpu->topologyChanges().push_back(change);
    return cpu;
}

// Empty strings are spread among the filled ones: a plugin uuid, the last command line argument, a
// clock name, the build reference. An empty text still occupies its length field, so a reader that
// skipped it would misplace all that follows. nativeModelIds is left unset, and the round trip
// test expects it to stay empty.
SystemMetadata fullMetadata() {
    SystemMetadata m;
    m.pluginIds = {{1, "uuid-1"}, {7, ""}};
    m.appVersion = c_current;
    m.driverVersion = 0x00030201;
    m.scuVersion = 9;
    m.platformName = "";  // certain on machines without a known platform
    m.hostName = "host";
    m.osName = "Linux";
    m.osType = "x86_64";
    m.osVersion = "6.1";
    m.clockFreqMHz = 1000.0f;
    m.startTsc = 11;
    m.stopTsc = 22;
    m.collectionStartTime = 1700000000000000000ULL;
    m.collectionStopTime = 1700000005000000000ULL;
    m.pollingIntervalMs = 100;
    m.pollingIntervalUs = 100000;
    m.maxDetail = 1;
    m.commandLine = {"halvorix", "-t", ""};
    m.collectedSamples = 123;
    m.droppedSamples = 4;
    m.lowOverhead = 1;
    m.platformSpecifiers = {{"CPU", "0x6.0x8e.0xa"}};
    m.hyperV = 1;
    m.vsm = 1;
    m.hvci = 1;
    m.vtio = 1;
    m.edramState = 1;
    m.igfxId = 0x3EA9;
    m.igfxCapable = 1;
    m.driverBuildDate = "";
    m.programStartTime = 5;
    m.programStopTime = 6;
    m.appBuildDate = "Jan  1 2026";
    m.continuousQuantumUs = 250;
    m.clockSyncs = {sync("TSC", 1, 2), sync("", 3, 4)};
    m.versionText = "2025.6.1";
    m.buildRef = "";
    m.packageType = "rpm";
    _hx_aggregator_info info{};
    info.guid = 0x1a2b;
    info.endpointId = 4;
    m.pmtEndpoints[4] = info;
    m.activeMetricPluginIds = {3, 5};
    m.setPlatformMetadata(PLATFORM_CPU, cpuEntry());
    auto pch = std::make_unique<PCHMetadata>();
    pch->keyValues()["PCD_LPM-CONFIG"] = "5";
    pch->components() = {{1, 0x7A00}};
    m.setPlatformMetadata(PLATFORM_PCH, std::move(pch));
    m.setPlatformMetadata(PLATFORM_GENERIC,
                          std::make_unique<PlatformMetadata>("GenericPlatformMetadata", "", "GenericPlatformMetadata"));
    // This entry is not expected back from a written record: the round trip test wants null for
    // PLATFORM_PMT, while the copy test wants the entry kept.
    m.setPlatformMetadata(PLATFORM_PMT, std::make_unique<PMTMetadata>());
    return m;
}

// Compares what the current and the older layouts have in common. pollingIntervalUs, igfxCapable,
// nativeModelIds and activeMetricPluginIds are left out and checked by individual tests, since
// older bodies have no microsecond interval and OlderWriter stores a plugin id of its own.
void expectSameBody(const SystemMetadata& a, const SystemMetadata& b) {
    EXPECT_EQ(a.pluginIds, b.pluginIds);
    EXPECT_EQ(a.appVersion, b.appVersion);
    EXPECT_EQ(a.driverVersion, b.driverVersion);
    EXPECT_EQ(a.scuVersion, b.scuVersion);
    EXPECT_EQ(a.platformName, b.platformName);
    EXPECT_EQ(a.hostName, b.hostName);
    EXPECT_EQ(a.osName, b.osName);
    EXPECT_EQ(a.osType, b.osType);
    EXPECT_EQ(a.osVersion, b.osVersion);
    EXPECT_EQ(a.clockFreqMHz, b.clockFreqMHz);
    EXPECT_EQ(a.startTsc, b.startTsc);
    EXPECT_EQ(a.stopTsc, b.stopTsc);
    EXPECT_EQ(a.collectionStartTime, b.collectionStartTime);
    EXPECT_EQ(a.collectionStopTime, b.collectionStopTime);
    EXPECT_EQ(a.pollingIntervalMs, b.pollingIntervalMs);
    EXPECT_EQ(a.maxDetail, b.maxDetail);
    EXPECT_EQ(a.commandLine, b.commandLine);
    EXPECT_EQ(a.collectedSamples, b.collectedSamples);
    EXPECT_EQ(a.droppedSamples, b.droppedSamples);
    EXPECT_EQ(a.lowOverhead, b.lowOverhead);
    EXPECT_EQ(a.platformSpecifiers, b.platformSpecifiers);
    EXPECT_EQ(a.hyperV, b.hyperV);
    EXPECT_EQ(a.vsm, b.vsm);
    EXPECT_EQ(a.edramState, b.edramState);
    EXPECT_EQ(a.igfxId, b.igfxId);
    EXPECT_EQ(a.driverBuildDate, b.driverBuildDate);
    EXPECT_EQ(a.programStartTime, b.programStartTime);
    EXPECT_EQ(a.programStopTime, b.programStopTime);
    EXPECT_EQ(a.appBuildDate, b.appBuildDate);
    EXPECT_EQ(a.continuousQuantumUs, b.continuousQuantumUs);
    // The loop indexes both lists with the same i, so the sizes must agree first. A failed ASSERT
    // leaves this helper at once and the later fields go unchecked, but the calling test carries
    // on.
    ASSERT_EQ(a.clockSyncs.size(), b.clockSyncs.size());
    for (size_t i = 0; i < a.clockSyncs.size(); ++i) {
        EXPECT_EQ(a.clockSyncs[i].uuidA, b.clockSyncs[i].uuidA);
        EXPECT_EQ(a.clockSyncs[i].nameA, b.clockSyncs[i].nameA);
        EXPECT_EQ(a.clockSyncs[i].freqMHzA, b.clockSyncs[i].freqMHzA);
        EXPECT_EQ(a.clockSyncs[i].timestampA, b.clockSyncs[i].timestampA);
        EXPECT_EQ(a.clockSyncs[i].uuidB, b.clockSyncs[i].uuidB);
        EXPECT_EQ(a.clockSyncs[i].nameB, b.clockSyncs[i].nameB);
        EXPECT_EQ(a.clockSyncs[i].freqMHzB, b.clockSyncs[i].freqMHzB);
        EXPECT_EQ(a.clockSyncs[i].timestampB, b.clockSyncs[i].timestampB);
    }
    EXPECT_EQ(a.hvci, b.hvci);
    EXPECT_EQ(a.versionText, b.versionText);
    EXPECT_EQ(a.buildRef, b.buildRef);
    EXPECT_EQ(a.packageType, b.packageType);
    EXPECT_EQ(a.vtio, b.vtio);
    ASSERT_EQ(a.pmtEndpoints.size(), b.pmtEndpoints.size());
    // Equal sizes don't prove equal keys: at() throws if b lacks the id, which fails the test. Of
    // the endpoint info, just the guid is compared.
    for (const auto& [id, info] : a.pmtEndpoints) {
        const uint32_t guidA = info.guid;
        const uint32_t guidB = b.pmtEndpoints.at(id).guid;
        EXPECT_EQ(guidA, guidB);
    }
}

// ASSERT stops the helper before a missing entry is dereferenced. The topologies are compared by
// thread count and HGS mapping, not node by node; threadsAndPackages() does the finer comparison.
void expectSameCpu(const CPUMetadata* a, const CPUMetadata* b) {
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->family, b->family);
    EXPECT_EQ(a->model, b->model);
    EXPECT_EQ(a->stepping, b->stepping);
    EXPECT_EQ(a->busFreqMHz, b->busFreqMHz);
    EXPECT_EQ(a->lfmFreqMHz, b->lfmFreqMHz);
    EXPECT_EQ(a->hfmFreqMHz, b->hfmFreqMHz);
    EXPECT_EQ(a->baseOperatingFreqMHz, b->baseOperatingFreqMHz);
    EXPECT_EQ(a->platformId, b->platformId);
    EXPECT_EQ(a->getCPUTopology().getNumThreads(), b->getCPUTopology().getNumThreads());
    EXPECT_EQ(a->getCPUTopology().getHGSMapping(), b->getCPUTopology().getHGSMapping());
    EXPECT_EQ(a->topologyChanges(), b->topologyChanges());
}

// Calls deserialize_i() directly, so the bytes must come from serialize_i() or OlderWriter, not
// from serialize(). The expected code is 0 for success, -1 for an unsupported app version and 1
// for a die type outside the format. EXPECT doesn't return, so the caller gets the record even
// after a failed read.
std::unique_ptr<SystemMetadata> readSystem(const std::vector<char>& body, unsigned version, int expected = 0) {
    Serializer in(body);
    auto m = std::make_unique<SystemMetadata>();
    EXPECT_EQ(m->deserialize_i(in, version), expected);
    return m;
}

// The PCI enumeration is a singleton that gets written into bodies. Devices left over from another
// test would lengthen them and shift the byte offsets that some tests count from the end, hence
// the clearing on both sides.
class SystemMetadataTest : public testing::Test {
protected:
    void SetUp() override { PCIEnumerationV2::getInstance().clear(); }
    void TearDown() override { PCIEnumerationV2::getInstance().clear(); }
    // Reading a record stores clock values in the environment, and the round trip test looks them
    // up here. Tests that check messages create a second, local environment and read the texts
    // from that one.
    hxtest::ScopedEnvironment m_env{0};
};

TEST_F(SystemMetadataTest, CurrentLayoutRoundTripsEmptyTextsIncluded) {
    const SystemMetadata m = fullMetadata();
    const auto data = hxtest::written([&](Serializer& s) { m.serialize(s); });
    Serializer in(data);
    std::unique_ptr<Metadata> record = Metadata::deserialize(in, c_current);
    ASSERT_NE(record, nullptr);
    // The cast to a reference throws std::bad_cast if the reader built a record of another class,
    // so the test can't go on with a wrong object.
    auto& back = dynamic_cast<SystemMetadata&>(*record);
    expectSameBody(back, m);
    expectSameCpu(back.getCPUMetadata(), m.getCPUMetadata());
    EXPECT_EQ(back.getCPUMetadata()->values(), m.getCPUMetadata()->values());
    auto* pch = dynamic_cast<PCHMetadata*>(back.getPlatformMetadata(PLATFORM_PCH));
    ASSERT_NE(pch, nullptr);
    EXPECT_EQ(pch->components(), (std::vector<PCHComponent>{{1, 0x7A00}}));
    EXPECT_EQ(pch->keyValues().at("PCD_LPM-CONFIG"), "5");
    ASSERT_NE(back.getPlatformMetadata(PLATFORM_GENERIC), nullptr);
    EXPECT_EQ(back.getPlatformMetadata(PLATFORM_PMT), nullptr);
    EXPECT_TRUE(back.nativeModelIds.empty());
    EXPECT_EQ(back.activeMetricPluginIds, m.activeMetricPluginIds);
    EXPECT_EQ(back.pollingIntervalUs, m.pollingIntervalUs);
    EXPECT_EQ(back.igfxCapable, 1);
    // Set as a side effect of reading: the record's 1000 MHz clock divided by the CPU's base
    // frequency of 2000 MHz.
    EXPECT_FLOAT_EQ(m_env.env.clockToBaseFreqRatio, 0.5f);
    EXPECT_FLOAT_EQ(m_env.env.clockFreqMHz, 1000.0f);
}

// The limit lies between 2022.0.255 (0x07E600FF), refused with -1, and 2022.1.0 (0x07E60100),
// accepted. Both reads pass the same layout version, so the decision rests on the appVersion in
// the body.
TEST_F(SystemMetadataTest, OldestAcceptedAppVersion) {
    SystemMetadata m;
    m.appVersion = 0x07E600FF;
    const auto refused = hxtest::written([&](Serializer& s) { m.serialize_i(s); });
    hxtest::ScopedEnvironment env(1);
    readSystem(refused, c_current, -1);
    EXPECT_EQ(env.error.all(), "ERROR: Unsupported app version 132514047 (2022.0.255)!\n");
    m.appVersion = 0x07E60100;
    readSystem(hxtest::written([&](Serializer& s) { m.serialize_i(s); }), c_current, 0);
}

TEST_F(SystemMetadataTest, BodyEndingAfterTheGraphicsCapabilityIsComplete) {
    SystemMetadata m = fullMetadata();
    const auto data = hxtest::written([&](Serializer& s) { m.serialize_i(s); });
    // What follows igfxCapable: a 2-byte count, 4 bytes for each active plugin id and the 4-byte
    // microsecond interval. With the ids 3 and 5 that is 2 + 8 + 4 = 14 bytes.
    const size_t tail = 2 + 4 * m.activeMetricPluginIds.size() + 4;
    auto back = readSystem(hxtest::prefix(data, data.size() - tail), c_current, 0);
    EXPECT_TRUE(back->activeMetricPluginIds.empty());
    EXPECT_EQ(back->pollingIntervalUs, 0u);
    // The capability is the last byte kept, so finding its value here shows that the cut did not
    // fall too early.
    EXPECT_EQ(back->igfxCapable, 1);
}

// Writes a system record body field by field in the layout of an older engine.
struct OlderWriter {
    // The references and pointers are borrowed, so their objects must outlive the writer. Tests
    // fill the struct with a brace list in declaration order; a new field is best added at the end
    // with a default, as secondTree is, or those lists change meaning.
    const SystemMetadata& m;
    const CPUMetadata& cpu;
    // Dereferenced for layouts before 2025.5.1, so it must not be null for those.
    const PCHMetadata* pch;
    unsigned version;
    std::vector<char> out;
    // The tree of the second copy in the legacy layout; null for the CPU entry's.
    const TopTree* secondTree = nullptr;

    // 0x07E90300 is 2025.3.0. Up to that version the CPU's values are scattered through the body;
    // later layouts gather them in a platform entry near the end.
    bool legacy() const { return version <= 0x07E90300; }
    // The number of bytes follows the type of the argument, so changing the type of a metadata
    // field changes the layout written here. Sizes are cast to uint16_t because a bare size_t
    // would take more than the 2 bytes of a count.
    template <class T>
    void put(T v) { hxtest::put(out, v); }
    void text(const std::string& t) { hxtest::putText(out, t); }
    // Lets engine code write into a buffer of its own and appends the bytes, for parts whose
    // format is not spelled out here.
    void raw(const std::function<void(Serializer&)>& write) {
        const auto bytes = hxtest::written(write);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    void tree(const TopTree& t) {
        raw([&](Serializer& s) { t.serializeTreeDeprecated(s); });
    }

    // Appends to out and returns a copy of it, so a writer is good for one body: a second call
    // would put another body behind the first.
    std::vector<char> write() {
        put(static_cast<uint16_t>(m.pluginIds.size()));
        for (const auto& [id, uuid] : m.pluginIds) {
            put(id);
            text(uuid);
        }
        put(cpu.family);
        put(cpu.model);
        put(cpu.stepping);
        put(m.appVersion);
        put(m.driverVersion);
        put(m.scuVersion);
        for (const auto* t : {&m.platformName, &m.hostName, &m.osName, &m.osType, &m.osVersion}) {
            text(*t);
        }
        // The CPU's values are threaded between the record's own, some before the clock frequency
        // and some after it. These calls can't be regrouped, as no bytes in the body name a field
        // and position alone identifies it.
        if (legacy()) {
            tree(cpu.getCPUTopology());
            put(cpu.busFreqMHz);
        }
        put(m.clockFreqMHz);
        if (legacy()) {
            put(cpu.lfmFreqMHz);
            put(cpu.hfmFreqMHz);
            put(cpu.baseOperatingFreqMHz);
        }
        put(m.startTsc);
        put(m.stopTsc);
        put(m.collectionStartTime);
        put(m.collectionStopTime);
        put(m.pollingIntervalMs);
        put(m.maxDetail);
        put(static_cast<uint16_t>(m.commandLine.size()));
        for (const auto& a : m.commandLine) {
            text(a);
        }
        put(m.collectedSamples);
        put(m.droppedSamples);
        put(m.lowOverhead);
        put(static_cast<uint16_t>(m.platformSpecifiers.size()));
        for (const auto& [name, value] : m.platformSpecifiers) {
            text(name);
            text(value);
        }
        if (legacy()) {
            put(static_cast<uint16_t>(cpu.topologyChanges().size()));
            for (const auto& c : cpu.topologyChanges()) {
                raw([&](Serializer& s) { c.serialize(s); });
            }
        }
        put(m.hyperV);
        put(m.vsm);
        put(static_cast<uint16_t>(m.nativeModelIds.size()));
        for (uint32_t id : m.nativeModelIds) {
            put(id);
        }
        if (legacy()) {
            put(cpu.platformId);
        }
        put(m.edramState);
        put(m.igfxId);
        text(m.driverBuildDate);
        put(m.programStartTime);
        put(m.programStopTime);
        text(m.appBuildDate);
        // Before 2020.3.0 the quantum is a 16-bit count of milliseconds. 3000 us is written as 3,
        // while the 250 us of fullMetadata() would become 250 / 1000 = 0 and be lost.
        if (version < 0x07E40300) {
            put(static_cast<uint16_t>(m.continuousQuantumUs / 1000));
        } else {
            put(m.continuousQuantumUs);
        }
        put(static_cast<uint16_t>(m.clockSyncs.size()));
        for (const auto& s : m.clockSyncs) {
            text(s.uuidA);
            text(s.nameA);
            put(s.freqMHzA);
            put(s.timestampA);
            text(s.uuidB);
            text(s.nameB);
            put(s.freqMHzB);
            put(s.timestampB);
        }
        put(m.hvci);
        text(m.versionText);
        text(m.buildRef);
        text(m.packageType);
        put(m.vtio);
        if (legacy()) {
            // The second copy of the tree, with the HGS mapping behind it. A body cut before this
            // point still has the first tree but no mapping.
            tree(secondTree != nullptr ? *secondTree : cpu.getCPUTopology());
            raw([&](Serializer& s) { cpu.getCPUTopology().serializeHGS(s); });
        }
        put(static_cast<uint16_t>(m.pmtEndpoints.size()));
        for (const auto& [id, info] : m.pmtEndpoints) {
            put(id);
            put(info);
        }
        if (version < 0x07E90501) {
            const auto lpm = pch->getLPMConfigurations();
            put(static_cast<uint16_t>(lpm.size()));
            // The numbers that stand for the dies in the body. at() throws for another name, so
            // the PCH values of a test must keep to these four.
            const std::map<std::string, uint16_t> dieTypes = {{"PCD", 0}, {"SOC", 1}, {"IOE", 2}, {"PCHS", 3}};
            for (const auto& [die, value] : lpm) {
                put(dieTypes.at(die));
                put(value);
            }
        }
        // After the fixture's clearing this adds an empty enumeration, which takes just the 8
        // bytes of its count.
        raw([&](Serializer& s) { PCIEnumerationV2::getInstance().serialize(s); });
        if (!legacy()) {
            // Two platform entries. The CPU tag is followed by its data, while the PCH tag stands
            // alone, because the PCH values were already written as die entries above.
            put(uint16_t{2});
            put(uint16_t{PLATFORM_CPU});
            raw([&](Serializer& s) { cpu.serializePlatformMetadata(s); });
            put(uint16_t{PLATFORM_PCH});
        }
        put(m.igfxCapable);
        // One active plugin id, and then the body ends without a microsecond interval. The id 42
        // differs from the record's 3 and 5, so a test can tell that it was read from these bytes.
        put(uint16_t{1});
        put(uint32_t{42});
        return out;
    }
};

TEST_F(SystemMetadataTest, OlderLayoutsReadFieldByField) {
    // 2020.2.0 has the millisecond quantum, 2025.3.0 is the last legacy layout, 2025.3.1 the first
    // with platform entries, and 2025.5.0 still carries die entries.
    for (unsigned version : {0x07E40200u, 0x07E90300u, 0x07E90301u, 0x07E90500u}) {
        // The app version stays a supported one; `version` only selects the layout.
        SystemMetadata m = fullMetadata();
        m.driverBuildDate = "Mar  3 2025";
        m.buildRef = "abc";
        m.nativeModelIds = {0x40000001, 0x20000001};
        // A whole number of milliseconds, so the 2020.2.0 layout can store it as 3 and still give
        // back 3000.
        m.continuousQuantumUs = 3000;
        PCHMetadata pch;
        pch.keyValues() = {{"PCD_LPM-CONFIG", "5"}, {"IOE_LPM-CONFIG", "7"}};
        auto cpu = cpuEntry();
        if (version > 0x07E90300) {
            // Newer layouts store the tree in its current form only from 2025.6.1.
            cpu->getCPUTopology() = TopTree();
        }
        const auto body = OlderWriter{m, *cpu, &pch, version, {}}.write();
        auto back = readSystem(body, version, 0);
        expectSameBody(*back, m);
        EXPECT_EQ(back->nativeModelIds, m.nativeModelIds);
        EXPECT_EQ(back->activeMetricPluginIds, (std::unordered_set<uint32_t>{42}));
        expectSameCpu(back->getCPUMetadata(), cpu.get());
        auto* readPch = dynamic_cast<PCHMetadata*>(back->getPlatformMetadata(PLATFORM_PCH));
        // The four versions in the list all carry die entries, so the PCH entry has to come back
        // with both dies, even from the two legacy layouts that have no PCH tag.
        if (version < 0x07E90501) {
            ASSERT_NE(readPch, nullptr) << version;
            EXPECT_EQ(readPch->getLPMConfigurations(), pch.getLPMConfigurations());
        }
    }
}

// The (thread id, package id) pairs of a tree whose threads hang below their packages.
std::vector<std::pair<int, int>> threadsAndPackages(const TopTree& tree) {
    // Climbs from each thread to its topmost ancestor, which is the package in such trees. The
    // result is sorted to be independent of the order in which the tree lists its threads, so an
    // expected list has to be in ascending order too.
    std::list<TNode*> threads;
    tree.getAllThreads(threads);
    std::vector<std::pair<int, int>> out;
    for (const TNode* t : threads) {
        const TNode* package = t;
        while (package->getParent() != nullptr) package = package->getParent();
        out.emplace_back(t->getID(), package->getID());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Builds the tree that threadsAndPackages() would describe by the same pairs: {{0, 0}, {2, 1}}
// puts thread 0 into package 0 and thread 2 into package 1.
TopTree treeOf(const std::vector<std::pair<int, int>>& threadsAndPackages) {
    TopTree tree;
    for (const auto& [thread, package] : threadsAndPackages) tree.addNode(thread, thread, -1, package);
    tree.setUniqueID_i();
    return tree;
}

// A legacy body holds the topology tree twice; a second copy of another size is the
// tree read, whole: nothing of the first stays, whether it was smaller or larger.
TEST_F(SystemMetadataTest, ASecondLegacyTreeOfAnotherSizeReplacesTheFirst) {
    using Threads = std::vector<std::pair<int, int>>;
    // The second tree grows from two threads to four, shrinks from four to one, or has other ids
    // in another package. A leftover of the first would show up in the pairs, such as thread 0
    // where {{4, 1}, {5, 1}} is expected.
    const std::pair<Threads, Threads> cases[] = {
        {{{0, 0}, {1, 0}}, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
        {{{0, 0}, {1, 0}, {2, 1}, {3, 1}}, {{0, 0}}},
        {{{0, 0}, {1, 0}, {2, 0}}, {{4, 1}, {5, 1}}},
    };
    for (const auto& [first, second] : cases) {
        SCOPED_TRACE(testing::PrintToString(first) + " then " + testing::PrintToString(second));
        SystemMetadata m = fullMetadata();
        CPUMetadata cpu(6, 0x8E, 10);
        cpu.getCPUTopology() = treeOf(first);
        const TopTree last = treeOf(second);
        PCHMetadata pch;
        OlderWriter writer{m, cpu, &pch, 0x07E90300, {}};
        writer.secondTree = &last;
        auto back = readSystem(writer.write(), 0x07E90300, 0);
        const CPUMetadata* readCpu = back->getCPUMetadata();
        ASSERT_NE(readCpu, nullptr);
        EXPECT_EQ(threadsAndPackages(readCpu->getCPUTopology()), second);
        EXPECT_EQ(readCpu->getCPUTopology().getNumThreads(), second.size());
    }
}

TEST_F(SystemMetadataTest, OlderFilesEndEarlyWithAWarning) {
    SystemMetadata m = fullMetadata();
    auto cpu = cpuEntry();
    PCHMetadata pch;
    const unsigned version = 0x07E90300;
    m.appVersion = version;
    auto body = OlderWriter{m, *cpu, &pch, version, {}}.write();
    // Cut right after the EDRAM state: the driver build date is missing.
    const size_t cut = std::string(body.begin(), body.end()).find("Jan  1 2026") - 2 - 8 - 8 - 2 - 4 - 1;
    hxtest::ScopedEnvironment env(2);
    // Adding 4 + 1 keeps the state and the graphics id, so the body stops where the length of the
    // driver date would begin. The expected code is still 0: this early end is a warning, not an
    // error.
    auto back = readSystem(hxtest::prefix(body, cut + 4 + 1), version, 0);
    EXPECT_NE(env.output.all().find("WARNING: couldn't extract driver build date information -- older file?!\n"),
              std::string::npos);
    EXPECT_EQ(back->driverBuildDate, "");
    // The CPU entry holds what the body carried before its end.
    const CPUMetadata* readCpu = back->getCPUMetadata();
    ASSERT_NE(readCpu, nullptr);
    EXPECT_EQ(readCpu->getCPUTopology().getNumThreads(), 2u);
    EXPECT_EQ(readCpu->platformId, 6u);
    EXPECT_EQ(readCpu->topologyChanges(), cpu->topologyChanges());
    EXPECT_TRUE(readCpu->getCPUTopology().getHGSMapping().empty());
}

TEST_F(SystemMetadataTest, DieTypesOutsideTheFormatAreRefused) {
    SystemMetadata m;
    m.appVersion = 0x07E90300;
    CPUMetadata cpu(6, 1, 1);
    PCHMetadata pch;
    pch.keyValues() = {{"PCD_LPM-CONFIG", "5"}};
    auto body = OlderWriter{m, cpu, &pch, 0x07E90300, {}}.write();
    // Tail after the die entry: PCI count, graphics capability, one active id.
    const size_t dieType = body.size() - (8 + 1 + 2 + 4) - 6;
    ASSERT_EQ(body[dieType], 0);
    body[dieType] = 9;
    readSystem(body, 0x07E90300, 1);
}

TEST_F(SystemMetadataTest, TruncatedAndDamagedBodiesFailCleanly) {
    const SystemMetadata m = fullMetadata();
    const auto data = hxtest::written([&](Serializer& s) { m.serialize(s); });
    for (size_t n = 0; n < data.size(); ++n) {
        Serializer in(hxtest::prefix(data, n));
        auto r = Metadata::deserialize(in, c_current);
        // Only the optional tail (capability, active ids, interval) may be missing.
        if (r != nullptr) {
            // The 8 stands for the two 4-byte plugin ids of fullMetadata(); a third id there would
            // need 4 more here.
            EXPECT_GE(n, data.size() - (1 + 2 + 8 + 4)) << n;
        }
    }
    // No result is checked, since damaged bytes may be refused or may still form a record. The
    // loop passes if reading neither crashes nor throws.
    for (size_t start = 4; start < 24; ++start) {
        for (size_t stride : {7u, 13u, 64u}) {
            Serializer in(hxtest::damaged(data, start, stride));
            Metadata::deserialize(in, c_current);
        }
    }
    // Reads bytes of the current layout as if they were older ones, so fields land on unrelated
    // data and counts and lengths take on unexpected values.
    for (unsigned version : {0x07E40200u, 0x07E90300u, 0x07E90400u}) {
        for (size_t n = 0; n < data.size(); n += 3) {
            Serializer in(hxtest::prefix(data, n));
            Metadata::deserialize(in, version);
        }
    }
}

TEST_F(SystemMetadataTest, CopiesOwnTheirPlatformEntries) {
    auto original = std::make_unique<SystemMetadata>(fullMetadata());
    SystemMetadata copy(*original);
    SystemMetadata assigned;
    assigned = *original;
    SystemMetadata moved(std::move(*original));
    // The source is destroyed before the checks, so a copy that had merely taken over the pointers
    // would now refer to deleted entries.
    original.reset();
    for (const SystemMetadata* m : {&copy, &assigned, &moved}) {
        ASSERT_NE(m->getCPUMetadata(), nullptr);
        EXPECT_EQ(m->getCPUMetadata()->getCPUTopology().getNumThreads(), 2u);
        EXPECT_NE(dynamic_cast<PCHMetadata*>(m->getPlatformMetadata(PLATFORM_PCH)), nullptr);
        EXPECT_NE(dynamic_cast<PMTMetadata*>(m->getPlatformMetadata(PLATFORM_PMT)), nullptr);
    }
    EXPECT_NE(copy.getCPUMetadata(), assigned.getCPUMetadata());
}

TEST_F(SystemMetadataTest, TimesAndPlatformTests) {
    SystemMetadata m;
    EXPECT_EQ(m.formatTimevalAsString(0), "N/A");
    // Times count nanoseconds from 1970: 86400 * 10^9 is one full day, and the extra 999 ns
    // disappear because the text ends at whole seconds.
    EXPECT_EQ(m.formatTimevalAsString(86400ULL * 1000000000ULL + 999), "1970-01-02 00:00:00 GMT");
    m.collectionStartTime = 1000000000;
    m.collectionStopTime = 3500000000;
    EXPECT_DOUBLE_EQ(m.getCollectionDurationSec(), 2.5);
    EXPECT_EQ(m.getCPUMetadata(), nullptr);
    EXPECT_FALSE(m.isPlatformYRD() || m.isPlatformBYQ() || m.isPlatformQOT() || m.isPlatformZUV());
    struct Case {
        uint8_t model, stepping;
        uint32_t platformId, gpu;
        bool yrd, byq, qot, zuv;
    };
    // The flags don't exclude one another: model 0x8E, stepping 10 is both YRD and BYQ here, and
    // 0x9E, stepping 13 both YRD and ZUV. The code name lookup has to settle such overlaps by the
    // order in which it asks.
    for (const Case& c : {Case{0x9E, 10, 0, 0, true, false, false, false},
                          Case{0x8E, 10, 6, 0x3EA9, true, true, false, false},
                          Case{0x8E, 12, 0, 0x87CA, false, false, true, false},
                          Case{0x8E, 12, 0, 0x9B41, false, false, false, true},
                          Case{0x9E, 13, 0, 0x9B44, true, false, false, true}}) {
        auto cpu = std::make_unique<CPUMetadata>(6, c.model, c.stepping);
        cpu->platformId = c.platformId;
        // Takes the place of the previous case's CPU entry. Together with the new igfxId, nothing
        // of the previous case carries over.
        m.setPlatformMetadata(PLATFORM_CPU, std::move(cpu));
        m.igfxId = c.gpu;
        EXPECT_EQ(m.isPlatformYRD(), c.yrd);
        EXPECT_EQ(m.isPlatformBYQ(), c.byq);
        EXPECT_EQ(m.isPlatformQOT(), c.qot);
        EXPECT_EQ(m.isPlatformZUV(), c.zuv);
    }
}

}  // namespace
