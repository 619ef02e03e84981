/*
 * Checks the plug-in registry without any real plug-ins: which UUIDs are accepted, how ids are
 * given out, what a refused registration leaves behind and how far a broadcast travels. A small
 * plug-in that records the options it receives makes the broadcast order visible.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "managers/manager.h"
#include "plugins/plugin.h"

namespace {

struct UUIDCase {
    const char* uuid;
    bool valid;
};

class UUIDCheck : public ::testing::TestWithParam<UUIDCase> {};

TEST_P(UUIDCheck, AcceptsOnlyWellFormedUUIDs) {
    EXPECT_EQ(Manager::isValidUUID_i(GetParam().uuid), GetParam().valid) << GetParam().uuid;
}

// The doubled separator still splits into five groups but is 37 characters long. The leading
// separator gives five groups and exactly 36 characters, so only its 11-digit last group betrays
// it. The wrong group lengths, 7 and 5, also add up to 36.
INSTANTIATE_TEST_SUITE_P(
    Manager, UUIDCheck,
    ::testing::Values(UUIDCase{"00000000-0000-0000-0000-000000000000", true},
                      UUIDCase{"00000000-0000-0000-0000-000000000001", false},  // version digit '0'
                      UUIDCase{"1b4e28ba-2fa1-41d2-883f-0016d3cca427", true},
                      UUIDCase{"1B4E28BA-2FA1-11D2-983F-0016D3CCA427", true},   // upper case outside the variant
                      UUIDCase{"1b4e28ba-2fa1-51d2-b83f-0016d3cca427", true},
                      UUIDCase{"1b4e28ba-2fa1-61d2-883f-0016d3cca427", false},  // version 6
                      UUIDCase{"1b4e28ba-2fa1-41d2-c83f-0016d3cca427", false},  // variant c
                      UUIDCase{"1b4e28ba-2fa1-41d2-A83f-0016d3cca427", false},  // upper-case variant
                      UUIDCase{"1b4e28ba-2fa1-41d2-B83f-0016d3cca427", false},
                      UUIDCase{"1b4e28ba--2fa1-41d2-883f-0016d3cca427", false}, // doubled separator
                      UUIDCase{"-1b4e28ba-2fa1-41d2-883f-0016d3cca42", false},  // leading separator
                      UUIDCase{"1b4e28ba-2fa1-41d2-883f", false},               // four groups
                      UUIDCase{"1b4e28ba-2fa1-41d2-883f-0016d3cca42g", false},  // not hexadecimal
                      UUIDCase{"1b4e28b-a2fa1-41d2-883f-0016d3cca427", false},  // wrong group lengths
                      UUIDCase{"", false}));

class NamedPlugin : public Plugin {
public:
    explicit NamedPlugin(const std::string& uuid) : Plugin(uuid) {}
    // Keeps every option in order of arrival, so a missed broadcast shows up as a missing entry.
    void handleBroadcastOption(const std::string& option) override { options.push_back(option); }
    std::vector<std::string> options;
};

TEST(Manager, NumbersPluginsPerManagerInRegistrationOrder) {
    Manager collectors;
    // A second manager shows that the counter belongs to each manager: w1 gets id 1 although three
    // plug-ins are already numbered elsewhere.
    Manager writers;
    NamedPlugin c1("00000000-0000-0000-0000-000000000000"), c2("1b4e28ba-2fa1-41d2-883f-0016d3cca427"),
        c3("1b4e28ba-2fa1-41d2-883f-0016d3cca428"), w1("1b4e28ba-2fa1-41d2-883f-0016d3cca429"),
        w2("1b4e28ba-2fa1-41d2-883f-0016d3cca42a");
    for (Plugin* p : {&c1, &c2, &c3}) {
        collectors.registerPlugin(p);
    }
    writers.registerPlugin(&w1);
    writers.registerPlugin(&w2);
    EXPECT_EQ(c1.getId(), 1);
    EXPECT_EQ(c2.getId(), 2);
    EXPECT_EQ(c3.getId(), 3);
    EXPECT_EQ(w1.getId(), 1);
    EXPECT_EQ(w2.getId(), 2);
    EXPECT_EQ(collectors.getPlugins().at(2), &c2);
}

TEST(Manager, InvalidUUIDThrowsTheFatalTextAndStoresNothing) {
    Manager manager;
    NamedPlugin good("1b4e28ba-2fa1-41d2-883f-0016d3cca427"), bad("not-a-uuid");
    manager.registerPlugin(&good);
    try {
        manager.registerPlugin(&bad);
        // Without this, a registration that wrongly succeeded would skip the catch block and its
        // check unnoticed.
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "FATAL: invalid UUID not-a-uuid specified!");
    }
    // The refused plug-in keeps the -1 it had before, and the counter stays at the 1 given to the
    // good one.
    EXPECT_EQ(bad.getId(), -1);
    EXPECT_EQ(manager.getLastId(), 1);
    EXPECT_EQ(manager.getPlugins().size(), 1u);
}

TEST(Manager, BroadcastStopsAtTheFirstUnregisteredPlugin) {
    Manager manager;
    NamedPlugin a("1b4e28ba-2fa1-41d2-883f-0016d3cca427"), b("1b4e28ba-2fa1-41d2-883f-0016d3cca428");
    manager.registerPlugin(&a);
    manager.registerPlugin(&b);
    manager.broadcastOption("x");
    // Empties the entry with id 2, so "y" still reaches the first plug-in.
    manager.unregisterPlugin(&b);
    manager.broadcastOption("y");
    // Now the entry with id 1 is empty as well, so the walk for "z" ends at once and nobody
    // receives it.
    manager.unregisterPlugin(&a);
    manager.broadcastOption("z");
    EXPECT_EQ(a.options, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(b.options, (std::vector<std::string>{"x"}));
    // Both entries remain as null pointers, and an unregistered plug-in keeps its id.
    EXPECT_EQ(manager.getPlugins().size(), 2u);
    EXPECT_EQ(a.getId(), 1);
}

}  // namespace
