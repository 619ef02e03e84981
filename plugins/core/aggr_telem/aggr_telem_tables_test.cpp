// Invariants of the telemetry feature tables and of the capabilities the
// plug-ins register from them: row counts and ids, hidden rows, the groups the
// features answer to, metric keys and requirements.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "aggr_telem/aggr_telem_bw.h"
#include "aggr_telem/aggr_telem_count.h"
#include "aggr_telem/aggr_telem_feature_tables.h"
#include "aggr_telem/aggr_telem_power.h"
#include "aggr_telem/aggr_telem_rapl_power.h"
#include "aggr_telem/aggr_telem_thermals.h"
#include "base/test_loggers.h"
#include "plugins/metric_plugin_capability.h"
#include "utils/text_utils.h"

namespace {

using Ids = std::set<uint32_t>;

// Gives null for a capability of another type. The helpers below dereference the result directly,
// so they suit only plug-ins whose capabilities are all metric capabilities.
const pwr::MetricPluginCapability* cap(const pwr::PluginCapability* c) {
    return dynamic_cast<const pwr::MetricPluginCapability*>(c);
}

// Collecting into a set sorts the ids and drops repeats, so this cannot show registration order or
// duplicates; expectOneCapabilityPerRow covers those.
Ids idsWhere(const Plugin& plugin, const std::function<bool(const pwr::MetricPluginCapability&)>& pick) {
    Ids ids;
    for (const pwr::PluginCapability* c : plugin.getCapabilities()) {
        if (pick(*cap(c))) ids.insert(cap(c)->getMetricId());
    }
    return ids;
}

Ids inGroup(const Plugin& plugin, const std::string& group) {
    return idsWhere(plugin, [&](const pwr::MetricPluginCapability& c) { return c.groupNames().count(group) != 0; });
}

Ids hiddenIds(const Plugin& plugin) {
    return idsWhere(plugin, [](const pwr::MetricPluginCapability& c) {
        return (c.getFlags() & pwr::PluginCapability::c_flagHidden) != 0;
    });
}

template <typename Table>
Ids keysOf(const Table& table) {
    Ids ids;
    for (const auto& entry : table) ids.insert(entry.first);
    return ids;
}

// Both ends are included: range(46, 47) gives 46 and 47.
Ids range(uint32_t first, uint32_t last) {
    Ids ids;
    for (uint32_t id = first; id <= last; ++id) ids.insert(id);
    return ids;
}

// Every plug-in registers one capability per row, in ascending metric id, with unique names and keys.
template <typename Table>
void expectOneCapabilityPerRow(const Plugin& plugin, const Table& table) {
    // The assertion leaves this helper when the sizes differ, which keeps `row` from running past
    // the end of the table in the loop. The calling test still continues.
    ASSERT_EQ(plugin.getCapabilities().size(), table.size());
    std::set<std::string> names, keys;
    auto row = table.begin();
    for (const pwr::PluginCapability* c : plugin.getCapabilities()) {
        EXPECT_EQ(cap(c)->getMetricId(), row->first);
        EXPECT_EQ(c->getName(), row->second.name);
        EXPECT_EQ(cap(c)->getConfigurationPrefix(), row->second.metricKey);
        names.insert(row->second.name);
        keys.insert(row->second.metricKey);
        ++row;
    }
    // The sets drop repeats, so a size below that of the table means that two rows share a name or
    // a key.
    EXPECT_EQ(names.size(), table.size());
    EXPECT_EQ(keys.size(), table.size());
}

TEST(AggrTelemTables, PowerRowsGroupsAndTrimmedNames) {
    // Declared before the plug-in, so it is set up first and outlives it.
    hxtest::ScopedEnvironment env;
    AggrTelemPower plugin;
    expectOneCapabilityPerRow(plugin, powerFeatureTable());
    EXPECT_EQ(keysOf(powerFeatureTable()), (Ids{0, 1, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}));
    EXPECT_EQ(inGroup(plugin, "power"), (Ids{1, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17}));
    EXPECT_EQ(inGroup(plugin, "vr-pwr"), (Ids{12, 14, 15, 16, 17}));
    EXPECT_EQ(inGroup(plugin, "igfx-pwr"), Ids{12});
    EXPECT_EQ(inGroup(plugin, "pmt-metrics"), (Ids{0, 10}));
    EXPECT_EQ(hiddenIds(plugin), (Ids{0, 10}));
    // Notes are read from the table row, which is found through the capability's name.
    const Ids noted = idsWhere(plugin, [](const pwr::MetricPluginCapability& c) {
        for (const auto& [id, row] : powerFeatureTable())
            if (row.name == c.getName()) return !row.note.empty();
        return false;
    });
    EXPECT_EQ(noted, (Ids{7, 13}));
}

TEST(AggrTelemTables, RaplCountThermalAndBandwidthRows) {
    hxtest::ScopedEnvironment env;
    AggrTelemRaplPower rapl;
    expectOneCapabilityPerRow(rapl, raplPowerFeatureTable());
    EXPECT_EQ(inGroup(rapl, "sys"), (Ids{0, 1}));

    AggrTelemCount count;
    expectOneCapabilityPerRow(count, countFeatureTable());
    EXPECT_EQ(keysOf(countFeatureTable()), range(0, 18));
    EXPECT_EQ(hiddenIds(count), Ids{18});
    EXPECT_EQ(idsWhere(count, [](const pwr::MetricPluginCapability& c) { return c.groupNames().empty(); }), Ids{16});
    EXPECT_EQ(inGroup(count, "igfx"), (Ids{7, 8}));
    Ids required;
    // Requirements are checked in the table itself, not through the registered capabilities.
    for (const auto& [id, row] : countFeatureTable())
        if (!row.requirements.empty()) required.insert(id);
    EXPECT_EQ(required, (Ids{7, 8}));

    AggrTelemThermals thermals;
    expectOneCapabilityPerRow(thermals, thermalsFeatureTable());
    EXPECT_EQ(keysOf(thermalsFeatureTable()), (Ids{0, 5, 6, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(inGroup(thermals, "temp"), (Ids{0, 5, 7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(hiddenIds(thermals), Ids{6});

    AggrTelemBW bandwidth;
    expectOneCapabilityPerRow(bandwidth, bandwidthFeatureTable());
    // Ids 8 and 9 are not in use, which leaves 35 of the 37 numbers.
    Ids bwIds = range(0, 36);
    bwIds.erase(8);
    bwIds.erase(9);
    EXPECT_EQ(keysOf(bandwidthFeatureTable()), bwIds);
    EXPECT_EQ(hiddenIds(bandwidth), (Ids{0, 24, 25, 26, 27}));
    // Gathers the bandwidth rows that are neither hidden nor in bw-all. Only row 7 may be so,
    // which catches a new visible row that was not added to the group.
    Ids visibleOutsideAll;
    for (uint32_t id : bwIds)
        if (!hiddenIds(bandwidth).count(id) && !inGroup(bandwidth, "bw-all").count(id)) visibleOutsideAll.insert(id);
    EXPECT_EQ(visibleOutsideAll, Ids{7});
    for (const auto& [id, row] : bandwidthFeatureTable()) {
        EXPECT_EQ(row.metricKey, "PMT-" + pwr::getUpperCaseString(row.name)) << id;
    }
}

TEST(AggrTelemTables, ResidencyTable) {
    const auto& table = residencyFeatureTable();
    // The id blocks hold 7, 18, 15, 2, 10 and 4 ids, 56 in total, with gaps between them.
    Ids expected = range(0, 6);
    for (const Ids& part : {range(11, 28), range(30, 44), range(46, 47), range(49, 58), range(99, 102)})
        expected.insert(part.begin(), part.end());
    EXPECT_EQ(table.size(), 56u);
    EXPECT_EQ(keysOf(table), expected);
    // Selects by table row, where idsWhere selects by registered capability; this test creates no
    // plug-in.
    auto where = [&](const std::function<bool(const FeatureResInfo&)>& pick) {
        Ids ids;
        for (const auto& [id, row] : table)
            if (pick(row)) ids.insert(id);
        return ids;
    };
    auto group = [&](const std::string& name) {
        return where([&](const FeatureResInfo& r) {
            return std::find(r.groups.begin(), r.groups.end(), name) != r.groups.end();
        });
    };
    EXPECT_EQ(group("pmt-metrics"), (Ids{4, 23}));
    EXPECT_EQ(group("power"), (Ids{0, 1, 2, 3, 34, 35, 38, 39}));
    // Pins the rows without a group, so a feature forgotten in the group families shows up here.
    EXPECT_EQ(where([](const FeatureResInfo& r) { return r.groups.empty(); }), (Ids{22, 37, 40, 101}));
    EXPECT_EQ(where([](const FeatureResInfo& r) { return r.hidden; }), (Ids{4, 23}));
    EXPECT_EQ(where([](const FeatureResInfo& r) { return !r.requirements.empty(); }), (Ids{23, 24, 25, 26, 27, 102}));
    EXPECT_EQ(where([](const FeatureResInfo& r) { return !r.note.empty(); }), (Ids{5, 21, 24, 25, 26, 27, 40}));
    EXPECT_EQ(where([](const FeatureResInfo& r) { return r.instanceKind != 0; }), Ids{101});
    // No row may lack a device, which catches a feature added without a device family.
    EXPECT_EQ(where([](const FeatureResInfo& r) { return r.device.empty(); }), Ids{});
    // Lists rows whose key departs from the naming rule. A name that starts with "pmt-" gets no
    // second prefix, so row 4 passes with PMT-CPU-PKG-CSTATE. Row 16 is listed because its key has
    // no PMT- at all.
    const Ids keyExceptions = where([](const FeatureResInfo& r) {
        const std::string upper = pwr::getUpperCaseString(r.name);
        return r.metricKey != (upper.compare(0, 4, "PMT-") == 0 ? upper : "PMT-" + upper);
    });
    EXPECT_EQ(keyExceptions, (Ids{16, 23, 37, 101}));
    // Rows with requirements each own theirs.
    EXPECT_NE(table.at(23).requirements[0], table.at(24).requirements[0]);

    const auto& cumulative = cumulativeResidencyFeatureTable();
    // Stops the test here if the table is not a single row, before at(0) could throw on a missing
    // one.
    ASSERT_EQ(cumulative.size(), 1u);
    EXPECT_EQ(cumulative.at(0).name, "npu-dstate-res");
    EXPECT_EQ(cumulative.at(0).groups, (std::vector<std::string>{"npu-dstate", "npu"}));
}

TEST(AggrTelemTables, PStateTable) {
    const auto& table = pStateFeatureTable();
    EXPECT_EQ(keysOf(table), range(0, 16));
    // One pass over the table fills a set per property; the sets are compared after the loop, so a
    // failure shows the full list of ids.
    Ids hidden, required, saPState, noGroups, keyExceptions;
    for (const auto& [id, row] : table) {
        if (row.hidden) hidden.insert(id);
        if (!row.requirements.empty()) required.insert(id);
        if (std::find(row.groups.begin(), row.groups.end(), "sa-pstate") != row.groups.end()) saPState.insert(id);
        if (row.groups.empty()) noGroups.insert(id);
        // Unlike the residency check, this makes no allowance for a name that already starts with
        // "pmt-".
        if (row.metricKey != "PMT-" + pwr::getUpperCaseString(row.name)) keyExceptions.insert(id);
        EXPECT_TRUE(row.note.empty());
    }
    EXPECT_EQ(hidden, Ids{8});
    EXPECT_EQ(required, (Ids{8, 15}));
    EXPECT_EQ(saPState, (Ids{1, 2, 3, 10, 13}));
    EXPECT_EQ(noGroups, (Ids{11, 12}));
    EXPECT_EQ(keyExceptions, Ids{8});
    EXPECT_EQ(table.at(1).device, "DRAM");
}

}  // namespace
