/*
 * Checks the generic, CPU, PCH and PMT entries through their records, their platform name lookups
 * and their handling of short or malformed input. Most record tests write an entry to a byte
 * buffer, read it into a fresh entry and compare the two. Name lookups run against a fixed table
 * in place of a real configuration. The PMT tests depend on the plug-in environment, so each
 * scoped environment must be filled before the entry under test fetches its GUIDs.
 */
#include "system/platform_metadata.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/test_loggers.h"
#include "system/pch_metadata.h"
#include "system/pmt_metadata.h"
#include "system/record_test_util.h"
#include "system/system_metadata.h"
#include "utils/hx_config_file_parser.h"

namespace {

using namespace pwr;

// Answers platform names from a fixed (key, value) -> name table.
class TableParser : public HXConfigFileParser {
public:
    explicit TableParser(std::map<std::pair<std::string, std::string>, std::string> table) : m_table(std::move(table)) {}
    // A missing specifier gives an empty name with result 0, which callers treat as no match; a
    // nonzero result would make the generic lookup fail.
    int getPlatformName(std::string& name, const std::pair<std::string, std::string>& specifier) const override {
        const auto it = m_table.find(specifier);
        name = it == m_table.end() ? std::string() : it->second;
        return 0;
    }

private:
    std::map<std::pair<std::string, std::string>, std::string> m_table;
};

// Gives the fields values that differ from their defaults, so one dropped or swapped in a record
// shows up in the comparison. Two nodes, one HGS mapping and one topology change make the
// variable-length parts non-empty too.
CPUMetadata sampleCpu() {
    CPUMetadata cpu(6, 0x97, 2);
    cpu.values().push_back("0x6.0x97.0x2");
    // An empty value must survive as a present key, not vanish from the map.
    cpu.keyValues()["k"] = "";
    cpu.busFreqMHz = 100.0f;
    cpu.lfmFreqMHz = 400.0f;
    cpu.hfmFreqMHz = 4800.0f;
    cpu.baseOperatingFreqMHz = 2100.0f;
    cpu.platformId = 6;
    cpu.reserved = 0xABCD;
    cpu.getCPUTopology().addNode(0, 0, -1, 0);
    cpu.getCPUTopology().addNode(1, 0, -1, 0);
    cpu.getCPUTopology().buildHGSMapping("1 2");
    TopologyChange change;
    change.tsc = 9;
    change.setType(TopologyChange::OFFLINE);
    cpu.topologyChanges().push_back(change);
    return cpu;
}

// The trees are compared by thread count and HGS mapping only, not node by node.
void expectSameCpu(const CPUMetadata& a, const CPUMetadata& b) {
    EXPECT_EQ(a.getSpecifierKey(), b.getSpecifierKey());
    EXPECT_EQ(a.getDisplayName(), b.getDisplayName());
    EXPECT_EQ(a.values(), b.values());
    EXPECT_EQ(a.keyValues(), b.keyValues());
    EXPECT_EQ(a.family, b.family);
    EXPECT_EQ(a.model, b.model);
    EXPECT_EQ(a.stepping, b.stepping);
    EXPECT_EQ(a.busFreqMHz, b.busFreqMHz);
    EXPECT_EQ(a.lfmFreqMHz, b.lfmFreqMHz);
    EXPECT_EQ(a.hfmFreqMHz, b.hfmFreqMHz);
    EXPECT_EQ(a.baseOperatingFreqMHz, b.baseOperatingFreqMHz);
    EXPECT_EQ(a.platformId, b.platformId);
    EXPECT_EQ(a.reserved, b.reserved);
    EXPECT_EQ(a.getCPUTopology().getNumThreads(), b.getCPUTopology().getNumThreads());
    EXPECT_EQ(a.getCPUTopology().getHGSMapping(), b.getCPUTopology().getHGSMapping());
    EXPECT_EQ(a.topologyChanges(), b.topologyChanges());
}

TEST(CPUMetadata, IdentifiesAsFmsAndPrintsInHex) {
    CPUMetadata cpu(6, 0x97, 2);
    EXPECT_EQ(cpu.getSpecifierKey(), "FMS");
    EXPECT_EQ(cpu.getDisplayName(), "CPU");
    EXPECT_TRUE(cpu.values().empty());
    std::ostringstream out;
    // The trailing 10 proves the stream is back in decimal; left in hexadecimal it would print as
    // "a".
    out << cpu << " " << 10;
    EXPECT_EQ(out.str(), "0x6.0x97.0x2 10");
}

TEST(CPUMetadata, RoundTripsAndChoosesTheTreeFormByVersion) {
    const CPUMetadata cpu = sampleCpu();
    // The two versions lie on either side of the switch: 0x07E90600 must read the older tree and
    // 0x07E90601 the current one.
    for (const auto& form : std::vector<std::pair<unsigned, bool>>{{0x07E90600, true}, {0x07E90601, false}}) {
        const unsigned version = form.first;
        const bool deprecated = form.second;
        const auto data = hxtest::written([&](Serializer& s) {
            // The class writes only the current tree, so the older record is put together by hand.
            // Its order and widths must follow CPUMetadata::serializePlatformMetadata: base part,
            // three 16-bit numbers, four floats, two 32-bit fields, tree, HGS data, then the
            // counted changes.
            if (deprecated) {
                // What an engine of that version wrote: the tree in its older form.
                cpu.PlatformMetadata::serializePlatformMetadata(s);
                for (uint16_t v : {6, 0x97, 2}) {
                    s.write_to(&v, 2);
                }
                for (float f : {cpu.busFreqMHz, cpu.lfmFreqMHz, cpu.hfmFreqMHz, cpu.baseOperatingFreqMHz}) {
                    s.write_to(&f, 4);
                }
                s.write_to(&cpu.platformId, 4);
                s.write_to(&cpu.reserved, 4);
                cpu.getCPUTopology().serializeTreeDeprecated(s);
                cpu.getCPUTopology().serializeHGS(s);
                // Must equal the number of changes sampleCpu adds, as only element 0 is written
                // after it.
                const uint16_t n = 1;
                s.write_to(&n, 2);
                cpu.topologyChanges()[0].serialize(s);
            } else {
                cpu.serializePlatformMetadata(s);
            }
        });
        Serializer in(data);
        CPUMetadata back(0, 0, 0);
        ASSERT_EQ(back.deserializePlatformMetadata(in, version), 0) << version;
        expectSameCpu(back, cpu);
    }
}

TEST(CPUMetadata, ShortOrDamagedRecordsFail) {
    const auto data = hxtest::written([](Serializer& s) { sampleCpu().serializePlatformMetadata(s); });
    hxtest::ScopedEnvironment env(0);
    // Cuts the record at each length from 0 to one byte short of complete. The last field read
    // ends at the record's end, so every cut must make some read fail and return 1.
    for (size_t n = 0; n < data.size(); ++n) {
        Serializer in(hxtest::prefix(data, n));
        CPUMetadata back(0, 0, 0);
        EXPECT_EQ(back.deserializePlatformMetadata(in, 0x07E90601), 1) << n;
    }
    // Damage near the start may or may not leave a readable record, so no result is expected here;
    // the calls only have to return.
    for (size_t start = 0; start < 6; ++start) {
        Serializer in(hxtest::damaged(data, start, 4));
        CPUMetadata back(0, 0, 0);
        back.deserializePlatformMetadata(in, 0x07E90601);
    }
}

// The copy is made before the move and the target after it, so both the copy constructor and the
// move assignment are covered.
TEST(CPUMetadata, CopiesAndMovesNeverShareTheTree) {
    auto source = std::make_unique<CPUMetadata>(sampleCpu());
    CPUMetadata copy(*source);
    CPUMetadata target(1, 2, 3);
    target = std::move(*source);
    // Only the topology changes leave the source. Its platform id of 6 and its two threads remain,
    // because the move assignment copies them.
    EXPECT_TRUE(source->topologyChanges().empty());
    EXPECT_EQ(source->platformId, 6u);
    EXPECT_EQ(source->getCPUTopology().getNumThreads(), 2u);
    // The source is destroyed before the comparison, so a tree node still shared with it would now
    // be dangling.
    source.reset();
    expectSameCpu(copy, target);
    std::unique_ptr<PlatformMetadata> clone = copy.clone();
    EXPECT_EQ(dynamic_cast<CPUMetadata&>(*clone).getCPUTopology().getNumThreads(), 2u);
}

TEST(PlatformMetadata, GenericEntryKeepsItsOwnKeyAndName) {
    PlatformMetadata other("Other", "Shown", "v1");
    other.keyValues()["a"] = "b";
    const auto data = hxtest::written([&](Serializer& s) { other.serializePlatformMetadata(s); });
    Serializer in(data);
    // The empty display name falls back to the key. Both are then non-empty, so reading the record
    // must not replace them with "Other" and "Shown", while the empty value list does take "v1".
    PlatformMetadata generic("GenericPlatformMetadata", "", "");
    EXPECT_EQ(generic.getDisplayName(), "GenericPlatformMetadata");
    ASSERT_EQ(generic.deserializePlatformMetadata(in), 0);
    EXPECT_EQ(generic.getSpecifierKey(), "GenericPlatformMetadata");
    EXPECT_EQ(generic.getDisplayName(), "GenericPlatformMetadata");
    EXPECT_EQ(generic.values(), std::vector<std::string>{"v1"});
    EXPECT_EQ(generic.keyValues().at("a"), "b");
}

TEST(PlatformMetadata, PlatformNamesFromTheConfiguration) {
    // Only "b" is in the table. The lookup of "a" gives an empty name, which is skipped without
    // failing the call, yet both values are listed as specifiers under the display name "CPU".
    TableParser parser({{{"FMS", "b"}, "PlatB"}});
    PlatformMetadata entry("FMS", "CPU", "a");
    entry.values().push_back("b");
    SystemMetadata system;
    std::vector<std::string> names;
    EXPECT_TRUE(entry.getPlatformNames(&parser, names, system));
    EXPECT_EQ(names, std::vector<std::string>{"PlatB"});
    EXPECT_EQ(system.platformSpecifiers,
              (std::vector<std::pair<std::string, std::string>>{{"CPU", "a"}, {"CPU", "b"}}));
    std::vector<std::string> values;
    EXPECT_EQ(entry.initAndGetValue_i(system, values), 0);
    // The generic entry appends this fixed text instead of its own values "a" and "b".
    EXPECT_EQ(values, std::vector<std::string>{"N/A"});
}

TEST(PCHMetadata, ComponentsRoundTripAfterTheBasePart) {
    PCHMetadata pch;
    EXPECT_EQ(pch.getDisplayName(), "PCH");
    pch.components() = {{0, 0x1234}, {2, 0xDEADBEEF}};
    const auto base = hxtest::written([&](Serializer& s) { pch.PlatformMetadata::serializePlatformMetadata(s); });
    const auto data = hxtest::written([&](Serializer& s) { pch.serializePlatformMetadata(s); });
    // The two components add 14 bytes after the base part.
    EXPECT_EQ(data.size(), base.size() + 14);
    Serializer in(data);
    PCHMetadata back;
    ASSERT_EQ(back.deserializePlatformMetadata(in), 0);
    EXPECT_EQ(back.components(), pch.components());
    // Starting at the base size keeps the base part whole in each cut, so the failure must come
    // from reading the components.
    for (size_t n = base.size(); n < data.size(); ++n) {
        Serializer cut(hxtest::prefix(data, n));
        PCHMetadata partial;
        EXPECT_EQ(partial.deserializePlatformMetadata(cut), 1) << n;
    }
}

TEST(PCHMetadata, ConfigurationsFromTheKeyValueMap) {
    PCHMetadata pch;
    // The keys mix cases to accept and to leave out: "A_B_LPM-CONFIG" has a second underscore
    // before the suffix and must not appear in the result. Values may be decimal or hexadecimal,
    // so "0x10" gives 16.
    pch.keyValues() = {{"PCD_LPM-CONFIG", "5"},       {"IOE_LPM-CONFIG", "0x10"}, {"A_B_LPM-CONFIG", "1"},
                       {"SOC_ENERGY-REPORTING", "1"}, {"ZFN-WS-PCH-BUS", "0x80"}};
    EXPECT_EQ(pch.getLPMConfigurations(), (std::map<std::string, uint32_t>{{"IOE", 16}, {"PCD", 5}}));
    EXPECT_EQ(pch.getEnergyReportingConfiguration(), (std::map<std::string, uint32_t>{{"SOC", 1}}));
    EXPECT_EQ(pch.getZFNWSPCHBus(), 0x80);
    // Without its key the bus reads as 0xFFFF, and the configuration map is empty rather than an
    // error.
    EXPECT_EQ(PCHMetadata().getZFNWSPCHBus(), 0xFFFF);
    EXPECT_TRUE(PCHMetadata().getLPMConfigurations().empty());
}

TEST(PMTMetadata, EmulationTextsAreCheckedItemByItem) {
    struct Case {
        std::string text;
        bool ok;
        std::string error;
    };
    // An empty text holds no items and succeeds. One part ("0x1a") or three ("0x1a=0x2b=0x3c")
    // fail as unparsable, while "0x1a=abc" has two parts but no number as target, so its message
    // quotes the item.
    const std::vector<Case> cases = {
        {"", true, ""},
        {"0x1a=SKIP,0x2=0x3", true, ""},
        {"0x1a", false, "ERROR: Could not parse given forced PMT\n"},
        {"0x1a=0x2b=0x3c", false, "ERROR: Could not parse given forced PMT\n"},
        {"0x1a=abc", false, "ERROR: Invalid PMT specifier given: 0x1a=abc\n"},
    };
    for (const auto& c : cases) {
        // A new environment for each case keeps one case's error text out of the next comparison.
        hxtest::ScopedEnvironment env(1);
        PMTMetadata pmt;
        EXPECT_EQ(pmt.setPMT(c.text), c.ok) << c.text;
        EXPECT_EQ(env.error.all(), c.error) << c.text;
    }
    hxtest::ScopedEnvironment env;
    PMTMetadata pmt;
    ASSERT_TRUE(pmt.setPMT("0x2=0x3"));
    // The environment gets numbers, not the "GUID=" texts that the entry keeps for itself.
    EXPECT_EQ(env.env.forcedPMTGUIDs, (std::map<uint32_t, uint32_t>{{2, 3}}));
}

TEST(PMTMetadata, LoadedGuidsSelectPlatformsOnce) {
    hxtest::ScopedEnvironment env(0);
    // Added out of order on purpose: the GUIDs come back by number as 0x2, 0x1a, 0x3c, which is
    // neither the order of adding nor that of the texts.
    for (uint32_t guid : {0x1au, 0x2u, 0x3cu}) {
        _hx_aggregator_info info{};
        info.guid = guid;
        info.endpointId = static_cast<uint16_t>(guid);
        env.env.addLoadedPMT(info);
    }
    env.env.addLoadedPMTPlatformGUID("PlatA", 0x2);
    env.env.addLoadedPMTPlatformGUID("PlatB", 0x2b);
    TableParser parser({{{"PMT", "GUID=0x2"}, "PlatA"}, {{"PMT", "GUID=0x2b"}, "PlatB"}});
    SystemMetadata system;

    PMTMetadata pmt;
    std::vector<std::string> values;
    EXPECT_EQ(pmt.initAndGetValue_i(system, values), 0);
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(pmt.getGUIDs(), (std::vector<std::string>{"GUID=0x2", "GUID=0x1a", "GUID=0x3c"}));
    // With this text 0x2 is looked up as itself and gives PlatA, 0x1a is looked up as 0x2b and
    // gives PlatB, and 0x3c is skipped. The joined value therefore shows 0x2b, not 0x1a.
    ASSERT_TRUE(pmt.setPMT("0x1a=0x2b,0x3c=SKIP"));
    std::vector<std::string> names;
    EXPECT_TRUE(pmt.getPlatformNames(&parser, names, system));
    EXPECT_EQ(names, (std::vector<std::string>{"PlatA", "PlatB"}));
    EXPECT_EQ(pmt.values(), std::vector<std::string>{"0x2,0x2b"});
    EXPECT_EQ(system.platformSpecifiers,
              (std::vector<std::pair<std::string, std::string>>{{"Vexiq(R) PMT", "0x2,0x2b"}}));
    EXPECT_FALSE(pmt.shouldPrintMessageOnNoMatch());

    // The system already holds a specifier with the PMT display name, so a second entry still
    // succeeds but adds none.
    PMTMetadata second;
    second.initAndGetValue_i(system, values);
    EXPECT_TRUE(second.getPlatformNames(&parser, names, system));
    EXPECT_EQ(system.platformSpecifiers.size(), 1u);

    hxtest::ScopedEnvironment fatal(0);
    fatal.env.addLoadedPMT(_hx_aggregator_info{0, 0x1a, 0, 1, 0, 0});
    PMTMetadata cased;
    cased.initAndGetValue_i(system, values);
    // GUIDs are matched as text and the loaded one is written "0x1a", so the upper-case "0x1A"
    // matches nothing and the whole lookup is refused.
    ASSERT_TRUE(cased.setPMT("0x1A=0x2b"));
    EXPECT_FALSE(cased.getPlatformNames(&parser, names, system));
    EXPECT_EQ(fatal.error.all(),
              "FATAL: Driver did not have one of the specified source GUIDs that was passed via --force-pmt.  "
              "Disabling all PMT specifiers.\n");
}

TEST(PMTMetadata, WithoutLoadedGuidsThereIsNoValue) {
    hxtest::ScopedEnvironment env;
    PMTMetadata pmt;
    SystemMetadata system;
    std::vector<std::string> values;
    // PMT reports 1 when no GUID is loaded, unlike the generic entry, which returns 0 with a fixed
    // text.
    EXPECT_EQ(pmt.initAndGetValue_i(system, values), 1);
    EXPECT_TRUE(pmt.getGUIDs().empty());
}

}  // namespace
