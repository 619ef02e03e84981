/*
 * Pins the text SystemMetadata produces for its version, collection and hardware headers, its
 * device and CPU names and its stream dump. The tests build a metadata object, fill in a few
 * fields, attach CPU or PCH metadata through setPlatformMetadata where needed, and compare the
 * output. Several look at the object before and after those fields are set, so the fallback texts
 * are covered too. Short outputs are compared whole, while longer ones are searched with contains
 * and count, which leaves the lines between the checked ones free to change. The dump also reads a
 * process-wide PCI enumeration, which has to be emptied first.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/test_loggers.h"
#include "system/pch_metadata.h"
#include "system/pci_enumeration.h"
#include "system/system_metadata.h"

namespace {

using namespace pwr;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counts matches that may overlap, because the search resumes one character after the last hit:
// "aa" is found twice in "aaa". Patterns here that begin or end with a newline can match a printed
// line just once.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) {
        ++n;
    }
    return n;
}

TEST(SystemTexts, VersionHeaderNamesTheCollectingAndTheProcessingEngine) {
    SystemMetadata m;
    // The year sits in the upper 16 bits and the other two numbers in a byte each: 0x07E9 is 2025,
    // 0x05 is 5 and 0x01 is 1, giving 2025.5.1.
    m.appVersion = 0x07E90501;
    const std::string line = "Vexiq(R) Halvorix for Linux* OS Version 2025.5.1 [N/A]\nBuild Ref: N/A\n";
    EXPECT_EQ(m.getOSVersionString(false), line);
    const std::string header = m.getVersionHeader(false);
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test:
    // the header must open with the dashed rule and the version line.
    EXPECT_EQ(header.rfind(std::string(74, '-') + "\n" + line, 0), 0u);
    EXPECT_TRUE(contains(header, "Platform power analysis tool for use with Vexiq processors/chipsets/platforms.\n"));
    EXPECT_EQ(count(header, std::string(74, '-') + "\n"), 2u);
    const std::string post = m.getVersionHeader(true);
    EXPECT_EQ(count(post, "Post Processed using Halvorix for Linux* OS Version "), 1u);
    EXPECT_EQ(count(post, "Post Processed Build Ref: "), 1u);
    // A version text replaces the number decoded from appVersion, which is still set here.
    m.versionText = "2025.6.1-rc";
    m.appBuildDate = "Jun  1 2025";
    m.buildRef = "deadbeef";
    EXPECT_EQ(m.getOSVersionString(false),
              "Vexiq(R) Halvorix for Linux* OS Version 2025.6.1-rc [Jun  1 2025]\nBuild Ref: deadbeef\n");
}

TEST(SystemTexts, CollectionHeader) {
    SystemMetadata m;
    m.commandLine = {"halvorix", "-t", "5"};
    m.clockFreqMHz = 1000.0f;
    // Start and stop are nanoseconds since the epoch: the start prints as second 1 of 1970, and
    // (3500000000 - 1000000000) / 1e9 gives the 2.5 seconds. The TSC values are printed as they
    // are and play no part in the duration.
    m.collectionStartTime = 1000000000;
    m.collectionStopTime = 3500000000;
    m.startTsc = 10;
    m.stopTsc = 20;
    auto cpu = std::make_unique<CPUMetadata>(6, 0x97, 2);
    cpu->baseOperatingFreqMHz = 2100.0f;
    m.setPlatformMetadata(PLATFORM_CPU, std::move(cpu));
    EXPECT_EQ(m.getCollectionHeader(),
              "Command line options: halvorix -t 5 \n\nProgram Started: N/A\n"
              "Data Collection Started: 1970-01-01 00:00:01 GMT \nNano Clock Frequency (MHz): 1000 \n"
              "CPU Base Operating Frequency (MHz): 2100\nCollection duration (sec): 2.5\n"
              "Collection begin timestamp: 10\nCollection end timestamp: 20");
}

TEST(SystemTexts, HardwareHeader) {
    SystemMetadata m;
    m.hostName = "box";
    m.osName = "Linux";
    m.osVersion = "6.1";
    // With no CPU attached the CPU line stays empty and the package, core and processor totals are
    // missing altogether.
    std::string hw = m.getSystemHWHeader();
    EXPECT_EQ(hw,
              "\nSystem Name: box\nOperating System: Linux [6.1]\nCPU: \nIntegrated GPU Device: NA\nEDRAM Present: Yes"
              "\n\nNote: Halvorix driver was not loaded; default system drivers were used to collect this result.");
    m.igfxId = 0x3EA9;
    m.driverVersion = 1;
    m.edramState = 7;
    auto cpu = std::make_unique<CPUMetadata>(6, 0xAA, 4);
    cpu->platformId = 6;
    // Two threads on core 0 of package 0, with -1 for no module, which is where the totals of 1
    // package, 1 core and 2 logical processors come from.
    cpu->getCPUTopology().addNode(0, 0, -1, 0);
    cpu->getCPUTopology().addNode(1, 0, -1, 0);
    m.setPlatformMetadata(PLATFORM_CPU, std::move(cpu));
    auto pch = std::make_unique<PCHMetadata>();
    // The value is read as a bit mask: 5 has bits 0 and 2 set, hence S0i2.0 and S0i2.2. The IOE
    // mask has only bit 31 set, which names no state, yet its heading is still printed.
    pch->keyValues()["PCD_LPM-CONFIG"] = "5";
    pch->keyValues()["IOE_LPM-CONFIG"] = "0x80000000";
    m.setPlatformMetadata(PLATFORM_PCH, std::move(pch));
    // Repeated specifiers are treated differently by kind: the PMT entries share one heading,
    // while each PCH entry gets a line of its own even when it is a duplicate.
    m.platformName = "FMS=a,PMT=AST,PMT=AST,PMT=a=b,PCH=zz,PCH=zz,PCI=QQ";
    hw = m.getSystemHWHeader();
    EXPECT_TRUE(contains(hw, "\nCPU: Marble\nCPU ID (family.model.stepping): 0x6.0xaa.0x4\nPlatform ID: 0b110"));
    EXPECT_TRUE(contains(hw, "\nIntegrated GPU Device ID: 0x3ea9"));
    EXPECT_EQ(count(hw, "\nVexiq(R) PMT: "), 1u);
    EXPECT_EQ(count(hw, "\nPCH: Unsupported PCH Specifier(zz)"), 2u);
    EXPECT_TRUE(contains(hw, "\nPCI: Unsupported"));
    EXPECT_TRUE(contains(hw, "\nEDRAM Present: Unsupported"));
    EXPECT_TRUE(contains(hw, "\nSupported S0ix State(s) for IOE die: \nSupported S0ix State(s) for SOC die: S0i2.0 S0i2.2 "));
    EXPECT_TRUE(contains(hw, " \nTotal # of packages: 1 \nTotal # of cores: 1 \nTotal # of logical processors: 2\n"));
    EXPECT_FALSE(contains(hw, "Note: Halvorix driver"));
}

TEST(SystemTexts, DeviceNameLists) {
    SystemMetadata m;
    std::vector<std::string> names;
    // The PMT list drops the repeated x and keeps two names from three entries; the PCH list below
    // keeps both copies of y.
    m.getFormattedPMTDeviceNames("PMT=x,PMT=x,PMT=AST", names);
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "Unsupported PMT Specifier (x)");
    EXPECT_EQ(m.getFormattedPCHDeviceNamesStr("FMS=a"), "");
    EXPECT_EQ(m.getFormattedPCHDeviceNamesStr("PCH=y,PCH=y"), "Unsupported PCH Specifier(y),Unsupported PCH Specifier(y)");
}

TEST(SystemTexts, CodeNames) {
    SystemMetadata m;
    EXPECT_EQ(m.getFormattedCPUCodeName(), "");
    EXPECT_EQ(m.getCPUNativeModelName(0x40000000), "");
    struct Case {
        uint8_t family, model, stepping;
        uint32_t gpu;
        std::string name;
    };
    // The cases show what the name depends on beyond family and model: stepping 10 or 12 changes
    // the result for model 0x8F, and the graphics id decides between two names for model 0x8E.
    for (const Case& c : {Case{6, 0x3C, 0, 0, "Quillback"}, Case{6, 0x8F, 10, 0, "Variscite"},
                          Case{6, 0x8F, 12, 0, "Unknown"}, Case{6, 0x8E, 10, 0x3EA9, "Wollastonite"},
                          Case{6, 0x8E, 1, 0, "Anorthite"}, Case{18, 1, 0, 0, "Beryl"}, Case{7, 1, 0, 0, "Unknown"}}) {
        m.setPlatformMetadata(PLATFORM_CPU, std::make_unique<CPUMetadata>(c.family, c.model, c.stepping));
        // Assigned in every round, so the graphics id of one case cannot leak into the next.
        m.igfxId = c.gpu;
        EXPECT_EQ(m.getFormattedCPUCodeName(), c.name) << int(c.model);
    }
    m.setPlatformMetadata(PLATFORM_CPU, std::make_unique<CPUMetadata>(18, 1, 0));
    EXPECT_EQ(m.getCPUNativeModelName(0x20000000), "Elm");
    EXPECT_EQ(m.getCPUNativeModelName(0x40000005), "Fir");
    // An id without a name gives an empty string on this CPU, but "N/A" on the two CPUs tried
    // below.
    EXPECT_EQ(m.getCPUNativeModelName(0x40000001), "");
    m.setPlatformMetadata(PLATFORM_CPU, std::make_unique<CPUMetadata>(6, 0x97, 0));
    EXPECT_EQ(m.getCPUNativeModelName(0x40000001), "Hax");
    EXPECT_EQ(m.getCPUNativeModelName(0x40000009), "N/A");
    m.setPlatformMetadata(PLATFORM_CPU, std::make_unique<CPUMetadata>(8, 1, 0));
    EXPECT_EQ(m.getCPUNativeModelName(0x40000001), "N/A");
}

TEST(SystemTexts, DumpListsEveryPart) {
    // The enumeration is a singleton that outlives a test; devices left in it would print after
    // the "PCI Devices:" heading that is expected to be empty.
    PCIEnumerationV2::getInstance().clear();
    SystemMetadata m;
    m.appVersion = 0x07E90601;
    m.pluginIds[3] = "u";
    m.platformSpecifiers = {{"CPU", "x"}};
    std::ostringstream out;
    out << m;
    const std::string dump = out.str();
    EXPECT_FALSE(contains(dump, "FMS: "));
    EXPECT_TRUE(contains(dump, "App version: 2025.6.1\n"));
    EXPECT_TRUE(contains(dump, "HXA clock freq (MHz): 0\nStart TSC: 0\n"));
    EXPECT_FALSE(contains(dump, "Polling interval (usecs)"));
    EXPECT_TRUE(contains(dump, "\tsid[3] => uuid[u]\n"));
    EXPECT_TRUE(contains(dump, "Platform specifiers: \n\tCPU => x\n"));
    EXPECT_TRUE(contains(dump, "Topology changes: \nSynchronized clocks: \nPackage Type: \nPCI Devices: \n"));
    m.pollingIntervalUs = 5;
    auto cpu = std::make_unique<CPUMetadata>(6, 0x97, 2);
    cpu->topologyChanges().resize(1);
    m.setPlatformMetadata(PLATFORM_CPU, std::move(cpu));
    // Empties the stream, so the checks below see the second dump alone.
    out.str("");
    out << m;
    EXPECT_TRUE(contains(out.str(), "FMS: 0x6.0x97.0x2\n"));
    EXPECT_TRUE(contains(out.str(), "Polling interval (usecs): 5\n"));
    EXPECT_TRUE(contains(out.str(), "Topology changes: \nTop Change:\n"));
}

}  // namespace
