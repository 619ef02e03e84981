/*
 * Runs the set and restore calls against a fake sysfs tree with two endpoints, reading the delay
 * files back as text after each step. The saved delays live in one map shared by the whole
 * process, so the fixture restores in its destructor to hand the next test an empty map. The files
 * start with a trailing newline and the helpers write numbers without one, so the exact text also
 * tells whether a file was rewritten.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/test_loggers.h"
#include "fake_tree.h"
#include "utils/pmt_helpers.h"

namespace {

std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Endpoints telem1 and telem2 on two PCI devices; no telem0.
class AutoSuspendTest : public ::testing::Test {
protected:
    AutoSuspendTest() {
        tree.addSymlink("sys/class/vexiq_pmt/telem1",
                        "../../devices/pci0000:00/0000:00:0a.0/vsec.telemetry.1/vexiq_pmt/telem1");
        tree.addSymlink("sys/class/vexiq_pmt/telem2",
                        "../../devices/pci0000:00/0000:00:0b.0/vsec.telemetry.2/vexiq_pmt/telem2");
        tree.addFile(c_delay1, "2000\n");
        tree.addFile(c_delay2, "-1\n");
    }
    ~AutoSuspendTest() override {
        // Must run before the links are removed, because restoring walks them to find the delay
        // files. It also clears the map: a leftover entry for index 2 would make a later restore
        // overwrite a delay that test never recorded.
        pwr::pmtRestoreAutoSuspendDelay();
        tree.remove("sys/class/vexiq_pmt");
        tree.remove("sys/devices/pci0000:00");
    }

    static constexpr const char* c_delay1 = "sys/devices/pci0000:00/0000:00:0a.0/power/autosuspend_delay_ms";
    static constexpr const char* c_delay2 = "sys/devices/pci0000:00/0000:00:0b.0/power/autosuspend_delay_ms";
    hxtest::FakeTree tree;
    hxtest::ScopedEnvironment scope{2};
};

TEST_F(AutoSuspendTest, SourcePathIsThePciDeviceOfTheEndpoint) {
    // Three path parts are cut from the link target (telem1, vexiq_pmt, vsec.telemetry.1), then
    // the leading "../" pairs are replaced by "/sys/".
    EXPECT_EQ(pwr::pmtGetSourcePath(1), "/sys/devices/pci0000:00/0000:00:0a.0");
    EXPECT_EQ(pwr::pmtGetSourcePath(0), "");
}

TEST_F(AutoSuspendTest, SetThenRestorePutsBackTheOriginalDelays) {
    pwr::pmtRestoreAutoSuspendDelay();  // nothing recorded: no file touched
    EXPECT_EQ(read(tree.path(c_delay1)), "2000\n");

    pwr::pmtSetAutoSuspendDelay();
    EXPECT_EQ(read(tree.path(c_delay1)), "1");
    EXPECT_EQ(read(tree.path(c_delay2)), "1");
    pwr::pmtRestoreAutoSuspendDelay();
    EXPECT_EQ(read(tree.path(c_delay1)), "2000");
    EXPECT_EQ(read(tree.path(c_delay2)), "-1");
    EXPECT_EQ(scope.output.all(), "");
}

TEST_F(AutoSuspendTest, UnreadableDelayIsReportedAndLeftAlone) {
    tree.addFile(c_delay2, "auto\n");
    pwr::pmtSetAutoSuspendDelay();
    // The text fails to parse as a number, so the walk neither records nor writes this delay, and
    // the later restore finds no entry for index 2.
    EXPECT_EQ(read(tree.path(c_delay2)), "auto\n");
    EXPECT_EQ(scope.output.all(), "WARNING: couldn't read autosuspend_delay_ms in " + tree.path(c_delay2) +
                                      ", PMT endpoint unusable\n");
    pwr::pmtRestoreAutoSuspendDelay();
    EXPECT_EQ(read(tree.path(c_delay1)), "2000");
    EXPECT_EQ(read(tree.path(c_delay2)), "auto\n");
}

TEST_F(AutoSuspendTest, MissingDelayFileAfterTheFirstEndpointEndsTheWalk) {
    // The telem1 link still resolves, so its missing delay file ends the walk at index 1 and
    // telem2 is not reached. The absent telem0 has no source path and is merely skipped.
    tree.remove(c_delay1);
    pwr::pmtSetAutoSuspendDelay();
    EXPECT_EQ(read(tree.path(c_delay2)), "-1\n");
}

}  // namespace
