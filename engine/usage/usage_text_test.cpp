/*
 * Renders the whole usage output the way a client would and compares the help text and the JSON
 * with golden files. The renderer prints sections and features to a stream while it fills one JSON
 * document, and it extends the shared sub-option table on the way. Tests that call it therefore
 * hold a guard that restores the table, which keeps them independent of their order. The remaining
 * tests check table sizes, unknown titles, merging into existing JSON and exact feature names.
 */
#include "usage_text.h"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "golden_file.h"

namespace pwr::usage {
namespace {

// HX_USAGE_TESTDATA comes from outside this code and names the directory, without needing a slash
// at its end.
std::string golden(const std::string& name) { return std::string(HX_USAGE_TESTDATA) + "/" + name; }

// Plays the part of the controller and the plug-in managers: the three
// sections, a few output formats, feature groups and individual features.
struct RenderedUsage {
    std::string text;
    std::string json;
};

// Puts the shared table of feature sub-options back as it was, undoing what the
// requests of a test appended to it.
class ScopedFeatureOptions {
public:
    ScopedFeatureOptions() : m_saved(UsageText::s_IndividualFeatureOptions) {}
    // Runs on every way out of the test, also when a fatal assertion returns early.
    ~ScopedFeatureOptions() { UsageText::s_IndividualFeatureOptions = m_saved; }

private:
    std::map<std::string, std::vector<Option>> m_saved;
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Moves on by one character after each hit, so overlapping matches would count too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

RenderedUsage renderUsage() {
    std::ostringstream out;
    nlohmann::json root;
    UsageText::formatJson(root);

    out << UsageText("General Options") << "\n";
    // No blank line follows, because the output formats continue this section.
    out << UsageText("Post-processing Options");
    out << "\tValid Output Formats:\n";
    const Option formats[] = {
        Option("sum", "Summary report", 2, "csv", false),
        Option("int", "Trace of every sample\nwritten as it arrives", 2, "", false),
    };
    for (const Option& format : formats) {
        out << format << "\n";
        // Lands inside the "--result" object written by formatJson above, next to its attributes.
        format.formatJson(root["Post-processing Options"]["--result"]["options"]);
    }

    out << "\n" << UsageText("Collection Options");
    out << "\tFeature Group:\n";
    // The sub-option flag is false, so no lookup by suffix takes place for the group.
    const Option group("cpu-group", "os-cpu-cstate, pcie-lpm", 2, false);
    out << group << "\n";
    group.formatJson(root["Collection Options"]["--feature"]["options"]["feature groups"]);

    // This name has no row and changes nothing. Both updates come before the features are
    // rendered, otherwise the new arguments would be missing from this output.
    UsageText::updatePchDeviceInfo("Some PCH");
    UsageText::updateTcssIpInfo(c_tcssPlatformCodeNames[0]);

    out << "\tIndividual Features: \n";
    // Covers an exact key, a name that matches only by its suffix ("my-panel-srr") and a flagged
    // feature without sub-options ("plain-feature").
    const Option features[] = {
        Option("os-cpu-cstate", "OS C-state residencies", 2, true),
        Option("pcie-lpm", "PCIe link power states", 2, true),
        Option("soc-pch-ip-active", "SoC PCH IP activity", 2, true),
        Option("pch-ip-lat-limit", "PCH IP latency limits", 2, true),
        Option("tcss-pm-dbg", "Type-C subsystem debug", 2, true),
        Option("my-panel-srr", "Panel self refresh", 2, true),
        Option("plain-feature", "No sub-options", 2, true),
    };
    // Starts as null and becomes an object with the first feature. The reference stays usable
    // because the loop only adds below it.
    nlohmann::json& individual = root["Collection Options"]["--feature"]["options"]["individual features"];
    for (const Option& feature : features) {
        out << feature << "\n";
        feature.formatJson(individual);
        UsageText::appendArgsJson(individual, feature);
    }
    return {out.str(), root.dump(4) + "\n"};
}

TEST(UsageTextTest, HelpTextMatchesGoldenFile) {
    // Must exist before the rendering, since it saves the table as it is at this point.
    ScopedFeatureOptions table;
    const std::string text = renderUsage().text;
    hxtest::expectGolden(golden("usage_help.txt"), text);
}

TEST(UsageTextTest, UsageJsonMatchesGoldenFile) {
    ScopedFeatureOptions table;
    const std::string json = renderUsage().json;
    hxtest::expectGolden(golden("HalvorixHelp.json"), json);
}

// Each request appends the platform's IPs to the valid arguments again: the help
// text and the JSON list them once more.
TEST(UsageTextTest, EachRequestAppendsThePlatformsIpsAgain) {
    ScopedFeatureOptions table;
    const RenderedUsage first = renderUsage();
    const RenderedUsage second = renderUsage();
    const std::string row = "PCIE0, PCIE1, PCIE2, PCIE3, DXL0, DXL1, DXL2, XHCI, XDCI";
    EXPECT_NE(first.text.find("Valid args: PCIE0, PCIE1, DXL0, " + row + "\n"), std::string::npos);
    EXPECT_NE(second.text.find("Valid args: PCIE0, PCIE1, DXL0, " + row + ", " + row + "\n"), std::string::npos);
    // The three default IPs do not include XDCI, so its count equals the number of requests. The
    // quotes restrict the match to complete JSON strings.
    EXPECT_EQ(count(first.json, "\"XDCI\""), 1u);
    EXPECT_EQ(count(second.json, "\"XDCI\""), 2u);
    EXPECT_EQ(count(second.json, "\"PCIE2\""), 2u);
}

TEST(UsageTextTest, UnknownSectionWritesNothing) {
    std::ostringstream out;
    out << UsageText("Other Options");
    EXPECT_EQ(out.str(), "");
}

TEST(UsageTextTest, SectionsHoldTheirOwnCopies) {
    ASSERT_EQ(UsageText::s_usageConstants.size(), 3u);
    EXPECT_EQ(UsageText::s_usageConstants.at("General Options").size(), 4u);
    EXPECT_EQ(UsageText::s_usageConstants.at("Post-processing Options").size(), 4u);
    EXPECT_EQ(UsageText::s_usageConstants.at("Collection Options").size(), 11u);
    EXPECT_EQ(UsageText::s_IndividualFeatureOptions.size(), 12u);
    EXPECT_TRUE(UsageText::s_ltrDevices.empty());
    EXPECT_EQ(UsageText::s_TCSSIps.at("DEFAULT"), (std::vector<std::string>{"PCIE0", "PCIE1", "DXL0"}));
    // A platform without a row is absent, not mapped to the default one.
    EXPECT_EQ(UsageText::s_TCSSIps.count("Unknown"), 0u);
}

TEST(UsageTextTest, JsonKeepsMembersAddedByOthers) {
    nlohmann::json root;
    root["General Options"]["--help"]["options"]["x"] = "kept";
    UsageText::formatJson(root);
    // The second call must neither duplicate entries nor drop the member set beforehand.
    UsageText::formatJson(root);
    EXPECT_EQ(root["General Options"]["--help"]["options"]["x"], "kept");
    EXPECT_EQ(root["General Options"]["--help"]["abbreviation"], "-h");
    EXPECT_EQ(root["Collection Options"].size(), 11u);
}

TEST(UsageTextTest, JsonOnANonObjectNodeRaisesTheLibraryError) {
    nlohmann::json root;
    root["General Options"] = 5;
    // A number cannot be indexed by a string key. "Collection Options" sorts first and is already
    // written when the exception leaves the function.
    EXPECT_THROW(UsageText::formatJson(root), nlohmann::json::type_error);
}

TEST(UsageTextTest, AppendArgsJsonNeedsAnExactFeatureName) {
    nlohmann::json parent;
    UsageText::appendArgsJson(parent, Option("my-panel-srr", "d", 2, true));
    // A name that only ends with a feature key must not even turn the null parent into an object.
    EXPECT_TRUE(parent.is_null());
    UsageText::appendArgsJson(parent, Option("panel-srr", "d", 2, true));
    EXPECT_EQ(parent["panel-srr"]["options"]["display-wakelock"].size(), 10u);
}

}  // namespace
}  // namespace pwr::usage
