// The valid-argument extensions change process-wide tables, so they are
// checked in a binary of their own, from the state the library loads with.
#include "usage_text.h"

#include <gtest/gtest.h>

namespace pwr::usage {
namespace {

std::vector<std::string> validArgs(const char* feature) {
    return UsageText::s_IndividualFeatureOptions.at(feature).front().getValidArgs();
}

// Each call appends its row again: nothing remembers what an earlier call added.
TEST(UsageUpdateTest, EachCallAppendsItsRowAgain) {
    const std::vector<std::string> tcssDefault = {"PCIE0", "PCIE1", "DXL0"};
    const std::vector<std::string> pchDefault = {"SPA", "SPB", "SPC"};
    const std::vector<std::string> tcssRow = {"PCIE0", "PCIE1", "PCIE2", "PCIE3", "DXL0", "DXL1", "DXL2", "XHCI", "XDCI"};
    EXPECT_EQ(validArgs("tcss-pm-dbg"), tcssDefault);

    for (const char* name : {"Unsupported", "Unknown", "", "limestone"}) {
        UsageText::updateTcssIpInfo(name);
        UsageText::updatePchDeviceInfo(name);
    }
    EXPECT_EQ(validArgs("tcss-pm-dbg"), tcssDefault);
    EXPECT_EQ(validArgs("pch-ip-lat-limit"), pchDefault);

    std::vector<std::string> extended = tcssDefault;
    for (int call = 0; call < 2; ++call) {
        UsageText::updateTcssIpInfo(c_tcssPlatformCodeNames[0]);
        extended.insert(extended.end(), tcssRow.begin(), tcssRow.end());
        EXPECT_EQ(validArgs("tcss-pm-dbg"), extended) << "call " << call;
    }
    UsageText::updateTcssIpInfo(c_tcssPlatformCodeNames[1]);
    extended.insert(extended.end(), tcssRow.begin(), tcssRow.end());
    EXPECT_EQ(validArgs("tcss-pm-dbg"), extended);
    for (int call = 0; call < 2; ++call) {
        UsageText::updateTcssIpInfo("DEFAULT");
        extended.insert(extended.end(), tcssDefault.begin(), tcssDefault.end());
        EXPECT_EQ(validArgs("tcss-pm-dbg"), extended) << "call " << call;
    }
    EXPECT_EQ(validArgs("pch-ip-lat-limit"), pchDefault);
}

}  // namespace
}  // namespace pwr::usage
