/*
 * Tests the environment through its public methods and fields: defaults, base directory, file
 * loggers, reset detection, platform GUID lookup and endpoint records. Each test builds its own
 * environment, so the global pointer is not involved. The reset tests write system states straight
 * into the map and then feed time stamps in rising order, as each answer depends on the stamp
 * before it.
 */
#include "environment/plugin_environment.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/logger.h"
#include "fake_tree.h"

namespace {

TEST(PluginEnvironment, FreshEnvironmentHasDefaults) {
    PluginEnvironment env;
    EXPECT_EQ(env.debugLevel, 1);
    EXPECT_EQ(env.errorLogger, nullptr);
    EXPECT_EQ(env.outputLogger, nullptr);
    EXPECT_EQ(env.referenceClock, nullptr);
    EXPECT_EQ(env.topologyManager, nullptr);
    EXPECT_FLOAT_EQ(env.clockToBaseFreqRatio, 1.0f);
    EXPECT_FLOAT_EQ(env.clockFreqMHz, 0.0f);
    EXPECT_TRUE(env.systemStates.empty());
    EXPECT_TRUE(env.queuedTextMessages.empty());
}

TEST(PluginEnvironment, DirectoryIsTakenAsGivenOrFromTheProgram) {
    PluginEnvironment env;
    env.setHalvorixDirectory("/opt/engine/");
    EXPECT_EQ(env.baseDirectory, "/opt/engine/");
    env.setHalvorixDirectory("");
    ASSERT_FALSE(env.baseDirectory.empty());
    EXPECT_EQ(env.baseDirectory.back(), '/');
    EXPECT_NE(env.baseDirectory, "/opt/engine/");
}

TEST(PluginEnvironment, FileOutputHandle) {
    PluginEnvironment env;
    EXPECT_EQ(env.getFileOutputHandle(nullptr), nullptr);
    const std::string path = hxtest::scratchDir() + "/env-out.txt";
    {
        // The new logger belongs to the caller, hence the unique_ptr; the installed one below
        // lives on the stack and must not be deleted.
        std::unique_ptr<pwr::Logger> own(env.getFileOutputHandle(path.c_str()));
        ASSERT_NE(own, nullptr);
        own->print("x\n");
    }
    pwr::NullLogger installed;
    env.fileOutputLogger = &installed;
    // The null path is tested first, so it gives null even with a logger installed.
    EXPECT_EQ(env.getFileOutputHandle(nullptr), nullptr);
    const std::string other = hxtest::scratchDir() + "/never-created.txt";
    EXPECT_EQ(env.getFileOutputHandle(other.c_str()), &installed);
    // With a logger installed the path is not opened, so no file appears.
    EXPECT_NE(access(other.c_str(), F_OK), 0);
}

struct ResetStep {
    uint64_t tsc;
    bool reset;
    uint32_t state;
};

// State 4 at 100, state 1 at 130; the id was last seen at 90.
TEST(PluginEnvironment, ResetDetectionFollowsStateChanges) {
    PluginEnvironment env;
    const id_config_t id{3, 1, 2};
    EXPECT_FALSE(env.checkAndRecordReset(id, 90));
    env.systemStates[100] = 4;
    env.systemStates[130] = 1;
    // At 110 the state of 100 lies between 90 and 110. At 120 nothing changed, but state 4 is
    // still in force. At 140 the change at 130 counts, with state 1 in force. At 150 there is
    // neither, so no record exists and the lookup gives 0.
    const ResetStep steps[] = {{110, true, 4}, {120, true, 4}, {140, true, 1}, {150, false, 0}};
    for (const ResetStep& s : steps) {
        EXPECT_EQ(env.checkAndRecordReset(id, s.tsc), s.reset) << s.tsc;
        EXPECT_EQ(env.isSystemReset(3, 1, 2, s.tsc), s.state) << s.tsc;
    }
    EXPECT_EQ(env.isSystemReset(3, 1, 2, 111), 0u);
    EXPECT_EQ(env.isSystemReset(3, 1, 1, 110), 0u);
}

TEST(PluginEnvironment, FirstMessageAndBoundaryEntries) {
    PluginEnvironment env;
    env.systemStates[50] = 5;
    const id_config_t id{1, 1, 1};
    // State 5 is in force at 60, yet a first message is no reset; the call still stores 60 as the
    // previous stamp.
    EXPECT_FALSE(env.checkAndRecordReset(id, 60));
    env.systemStates[60] = 1;  // at exactly the previous time stamp
    EXPECT_TRUE(env.checkAndRecordReset(id, 70));
    // The state in force is 1 here, so the change at 60 alone made this a reset.
    EXPECT_EQ(env.isSystemReset(1, 1, 1, 70), 1u);
    env.systemStates[80] = 4;  // at exactly tsc: counts as a change, not as state in force
    EXPECT_TRUE(env.checkAndRecordReset(id, 80));
    // The recorded state comes from the entry at 60, the last one before 80.
    EXPECT_EQ(env.isSystemReset(1, 1, 1, 80), 1u);
}

TEST(PluginEnvironment, PlatformGuidLookupFallsBackToChainLinks) {
    PluginEnvironment env;
    std::string abc = "A-B-C", bd = "B-D", b = "B";
    env.addSupportedPMTPlatformGUID(bd, 2);
    env.addSupportedPMTPlatformGUID(abc, 1);
    env.addSupportedPMTPlatformGUID(abc, 1);
    // Both keys contain "B-". "A-B-C" comes first in map order, although it was added second, and
    // its duplicate GUID is kept.
    EXPECT_EQ(env.getSupportedPMTPlatformGUIDs(b), (std::vector<uint32_t>{1, 1}));
    EXPECT_EQ(env.getSupportedPMTPlatformGUIDs(bd), (std::vector<uint32_t>{2}));
    EXPECT_TRUE(env.getLoadedPMTPlatformGUIDs(b).empty());
    EXPECT_TRUE(env.getSupportedPMTPlatformGUIDs("X").empty());
}

TEST(PluginEnvironment, LoadedEndpointsKeepEveryRecordAndTheLastPerId) {
    PluginEnvironment env;
    _hx_aggregator_info first{}, second{};
    first.guid = 0x1000;
    first.endpointId = 7;
    second.guid = 0x2000;
    second.endpointId = 7;
    env.addLoadedPMT(first);
    env.addLoadedPMT(second);
    EXPECT_EQ(env.loadedPMTGUIDs, (std::set<uint32_t>{0x1000, 0x2000}));
    EXPECT_EQ(env.getLoadedPMTEndpoints(0x1000).size(), 1u);
    EXPECT_EQ(env.getLoadedPMTEndpoints(0x2000).size(), 1u);
    EXPECT_TRUE(env.getLoadedPMTEndpoints(0x3000).empty());
    // The lookup of an unknown GUID must not create an entry.
    EXPECT_EQ(env.loadedPMTEndpoints.count(0x3000), 0u);
    EXPECT_EQ(env.pmtEndpointGUIDs.at(7), 0x2000u);
    // Copied to a local because EXPECT_EQ binds references, which a member of a packed record may
    // be too unaligned for.
    const uint32_t lastGuid = env.pmtEndpointInfo.at(7).guid;
    EXPECT_EQ(lastGuid, 0x2000u);
}

}  // namespace
