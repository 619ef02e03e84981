/*
 * Drives the collector through configure, start, poll, stop and finalize, then reads the records
 * back from its temp file. The fixture puts a scripted runner in place of the shell and a settable
 * clock behind the timestamps, so texts, times and command lines can be compared exactly. The
 * tests share the order message(), configure(), passes, finish(). A few install the real popen
 * runner to cover the tool setting and a missing tool, and the last group ends the process by a
 * signal in the middle of a collection.
 */
#include "dumpsys/hx_dumpsys_collector.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "base/test_loggers.h"
#include "child_process.h"
#include "dumpsys/dumpsys_operation.h"
#include "fake_tree.h"
#include "operations/input_msg.h"
#include "plugins/collection_data.h"
#include "system/system_metadata.h"
#include "testing/record_file.h"

namespace {

namespace fs = std::filesystem;

// Answers each service (the command line's last word) with a scripted text and
// keeps the command lines.
class ScriptedRunner : public pwr::OutputCommandRunner {
public:
    // Kept apart from the runner because the collector takes ownership of the runner, while the
    // test still has to change the script and read the calls.
    struct Script {
        std::map<std::string, std::string> outputs;
        std::vector<std::string> calls;
        // Counts calls from 1. The default -1 matches no call, as the count is at least 1 when it
        // is compared.
        int failAtCall = -1;
    };
    explicit ScriptedRunner(Script& script) : m_script(script) {}
    int run(const std::string& command, std::string& output) override {
        // Stored before the failure check, so a failing call counts as well.
        m_script.calls.push_back(command);
        if (static_cast<int>(m_script.calls.size()) == m_script.failAtCall) return 1;
        // "dumpsys power" is looked up as "power". A service without a script gets an empty text,
        // as operator[] creates the entry.
        output += m_script.outputs[command.substr(command.rfind(' ') + 1)];
        return 0;
    }

private:
    Script& m_script;
};

const char* const c_power =
    "POWER MANAGER (dumpsys power)\n\nWake Locks: size=1\n"
    "  PARTIAL_WAKE_LOCK              'AudioMix' ACQ=-1s (uid=1013, pid=500, ws=null)\n";

class DumpsysCollectorTest : public ::testing::Test {
protected:
    DumpsysCollectorTest() {
        // Record timestamps then follow clock.now, which the tests set by hand.
        env.env.referenceClock = &clock;
        dir = hxtest::scratchDir() + "/dumpsyscoll/";
        fs::create_directories(dir);
        script.outputs["power"] = c_power;
        collector.setCommandRunner(std::make_unique<ScriptedRunner>(script));
        // A setting inherited from the environment would change the expected command line "dumpsys
        // power".
        unsetenv("HX_ANDROID_TOOLS");
    }
    ~DumpsysCollectorTest() override {
        fs::remove_all(dir);
        unsetenv("HX_ANDROID_TOOLS");
    }

    // Adds a message named "D" and its id, with plugin id 5 and metric id 2, the values expected
    // later in the record headers.
    void message(int msgId, const std::vector<std::string>& commands, const std::vector<std::string>& triggers) {
        messages.push_back(std::make_unique<pwr::InputMsg>("D" + std::to_string(msgId), 5, 2, msgId));
        for (const std::string& command : commands) messages.back()->addOperation(new pwr::DUMPSYSOperation(command));
        for (const std::string& trigger : triggers) messages.back()->getTrigger().triggerNames.insert(trigger);
    }
    // The collector gets plain pointers; the messages themselves stay owned by the fixture.
    int configure() {
        std::vector<pwr::InputMsg*> list;
        for (const auto& m : messages) list.push_back(m.get());
        std::vector<pwr::Metadata*> metadata;
        return collector.configure(list, pwr::SystemMetadata(), metadata, dir, "", false, {}, {}, 0);
    }
    // Finalizing hands over the temp file, so the fixture plays the engine's part: it reads the
    // file and then removes it.
    std::vector<hxtest::StoredRecord> finish() {
        CollectionData data;
        EXPECT_EQ(collector.finalizeCollection(data), 0);
        auto records = hxtest::readRecordFile(data.filePath);
        fs::remove(data.filePath);
        return records;
    }

    hxtest::ScopedEnvironment env{2};
    hxtest::StepClock clock;
    // Declared before the collector so that it is destroyed after it; the runner inside the
    // collector holds a reference to this script.
    ScriptedRunner::Script script;
    HXDumpsysCollector collector;
    std::string dir;
    std::vector<std::unique_ptr<pwr::InputMsg>> messages;
};

TEST_F(DumpsysCollectorTest, RecordsTheOutputAtStartAndStop) {
    message(1, {"power"}, {"BEGIN", "END"});
    // Two commands in one message must give one record with both outputs joined, not two records.
    message(2, {"power", "power"}, {"POLL"});
    ASSERT_EQ(configure(), 1);
    clock.now = 10;
    ASSERT_EQ(collector.startCollection(), 0);
    clock.now = 20;
    ASSERT_EQ(collector.pollCollection(), 0);
    clock.now = 30;
    ASSERT_EQ(collector.stopCollection(), 0);
    const auto records = finish();
    // One record each for begin, poll and end, in the order of the passes.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].header.tsc, 10u);
    EXPECT_EQ(records[0].header.msgId, 1);
    EXPECT_EQ(records[0].text(), c_power);
    EXPECT_EQ(records[1].header.tsc, 20u);
    EXPECT_EQ(records[1].header.msgId, 2);
    EXPECT_EQ(records[1].text(), std::string(c_power) + c_power);
    EXPECT_EQ(records[2].header.tsc, 30u);
    EXPECT_EQ(records[2].header.pluginId, 5);
    EXPECT_EQ(records[2].header.metricId, 2);
    EXPECT_EQ(records[2].header.cpuidx, 0);
    ASSERT_FALSE(script.calls.empty());
    EXPECT_EQ(script.calls[0], "dumpsys power");
}

TEST_F(DumpsysCollectorTest, RefusesACommandOffTheListAndKeepsTheOthers) {
    message(1, {"battery"}, {"BEGIN"});
    message(2, {"power"}, {"BEGIN"});
    // The refused message does not make configure fail, since the second one is filed.
    ASSERT_EQ(configure(), 1);
    EXPECT_NE(env.error.all().find("FATAL: Dumpsys Command Provided in HalvorixConfig.txt file is not valid D1"),
              std::string::npos);
    ASSERT_EQ(collector.startCollection(), 0);
    ASSERT_EQ(collector.stopCollection(), 0);
    const auto records = finish();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].header.msgId, 2);
    // A single call shows that the refused service never reached the runner.
    EXPECT_EQ(script.calls.size(), 1u);
}

TEST_F(DumpsysCollectorTest, WritesNoRecordForNoOutput) {
    script.outputs["power"] = "";
    message(1, {"power"}, {"BEGIN"});
    ASSERT_EQ(configure(), 1);
    ASSERT_EQ(collector.startCollection(), 0);
    ASSERT_EQ(collector.stopCollection(), 0);
    // The passes succeed, and the finished file holds no record at all.
    EXPECT_TRUE(finish().empty());
}

// A pass that fails after writing a record takes that record back, so the
// descriptor counts exactly the bytes that follow it.
TEST_F(DumpsysCollectorTest, TakesBackTheRecordsOfAFailedPass) {
    message(1, {"power"}, {"BEGIN", "POLL"});
    message(2, {"power"}, {"POLL"});
    ASSERT_EQ(configure(), 1);
    // Call 1 belongs to the start, calls 2 and 3 to the poll. Call 2 has already written its
    // record when call 3 fails, so there is something to take back.
    script.failAtCall = 3;  // the poll's second message
    ASSERT_EQ(collector.startCollection(), 0);
    EXPECT_EQ(collector.pollCollection(), 1);
    // No message has the END trigger, so the stop pass runs no command, and it succeeds although
    // the poll before it failed.
    ASSERT_EQ(collector.stopCollection(), 0);
    const auto records = finish();
    // Only the start's record is left; the first poll message's record is gone with the failed
    // pass.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].header.msgId, 1);
}

TEST_F(DumpsysCollectorTest, CutsLongOutputAfterItsLastWholeLine) {
    // With its newline a line is 100 bytes, so the loop ends at 700 lines, which is 70000 bytes
    // and above the record limit.
    const std::string line(99, 'x');
    std::string output;
    while (output.size() < 70000) output += line + "\n";
    script.outputs["power"] = output;
    message(1, {"power"}, {"BEGIN"});
    ASSERT_EQ(configure(), 1);
    ASSERT_EQ(collector.startCollection(), 0);
    ASSERT_EQ(collector.stopCollection(), 0);
    const auto records = finish();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].payload.size(), 65500u);  // 655 lines of 100 bytes
    EXPECT_EQ(records[0].text(), output.substr(0, 65500));
    // The warning names the length that was kept, which has to agree with the payload size.
    EXPECT_NE(env.output.all().find("cut to 65500 bytes"), std::string::npos);
}

TEST_F(DumpsysCollectorTest, StartsANewConfigurationFromNoMessages) {
    message(1, {"power"}, {"BEGIN"});
    ASSERT_EQ(configure(), 1);
    ASSERT_EQ(collector.startCollection(), 0);
    ASSERT_EQ(collector.stopCollection(), 0);
    finish();
    messages.clear();
    // A result of 0 shows that no list filed for the first run is left over.
    EXPECT_EQ(configure(), 0);
}

// The real runner starts the stand-in tool named by HX_ANDROID_TOOLS, which
// prints the service's text from the path root.
TEST_F(DumpsysCollectorTest, RunsTheToolNamedByTheSetting) {
    hxtest::FakeTree tree;
    tree.addFile("android/dumpsys/power.txt", c_power);
    // The setting is read again for each command, so it has to be in place before the first pass.
    setenv("HX_ANDROID_TOOLS", HX_ANDROID_TOOLS_DIR, 1);
    collector.setCommandRunner(std::make_unique<pwr::PopenCommandRunner>());
    message(1, {"power"}, {"BEGIN"});
    ASSERT_EQ(configure(), 1);
    ASSERT_EQ(collector.startCollection(), 0);
    ASSERT_EQ(collector.stopCollection(), 0);
    const auto records = finish();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text(), c_power);
    tree.remove("android");
}

// A tool that fails inside the shell (here it is missing) gives no output: the
// passes succeed without a record and without a warning.
TEST_F(DumpsysCollectorTest, AToolThatFailsInTheShellGivesNoRecord) {
    setenv("HX_ANDROID_TOOLS", (dir + "missing").c_str(), 1);
    collector.setCommandRunner(std::make_unique<pwr::PopenCommandRunner>());
    message(1, {"power"}, {"BEGIN", "END"});
    ASSERT_EQ(configure(), 1);
    // popen starts the shell successfully, and only the shell finds the tool missing, so the
    // runner reports 0 with empty output.
    EXPECT_EQ(collector.startCollection(), 0);
    EXPECT_EQ(collector.stopCollection(), 0);
    EXPECT_TRUE(finish().empty());
    EXPECT_EQ(env.output.all(), "");
    EXPECT_EQ(env.error.all(), "");
}

TEST(PopenCommandRunner, ReadsTheShellsOutput) {
    pwr::PopenCommandRunner runner;
    std::string output;
    // The redirection drops the shell's own complaint; the result is still 0, because the exit
    // status is not looked at.
    EXPECT_EQ(runner.run("/nonexistent/dumpsys power 2>/dev/null", output), 0);
    EXPECT_EQ(output, "");
    EXPECT_EQ(runner.run("printf 'a\\nb'", output), 0);
    // Text after the last newline is kept too, and both runs append to the same string, the first
    // one having added nothing.
    EXPECT_EQ(output, "a\nb");
}

TEST(AndroidToolPath, FollowsTheSetting) {
    unsetenv("HX_ANDROID_TOOLS");
    EXPECT_EQ(pwr::androidToolPath("dumpsys"), "dumpsys");
    setenv("HX_ANDROID_TOOLS", "/opt/tools", 1);
    // The missing slash is added, and a path of plain characters stays without quotes.
    EXPECT_EQ(pwr::androidToolPath("dumpsys"), "/opt/tools/dumpsys");
    // A directory that is no plain shell word reaches the shell as one word.
    setenv("HX_ANDROID_TOOLS", "/opt/my tools;x", 1);
    // Unquoted, the space would split the path and the semicolon would end the command.
    EXPECT_EQ(pwr::androidToolPath("dumpsys"), "'/opt/my tools;x/dumpsys'");
    unsetenv("HX_ANDROID_TOOLS");
}

// A signal that ends the process, during a collection, removes its temp file.
class DumpsysCollectorSignal : public DumpsysCollectorTest, public ::testing::WithParamInterface<int> {};

TEST_P(DumpsysCollectorSignal, EndingSignalRemovesTheTempFile) {
    message(1, {"power"}, {"BEGIN", "END"});
    // The callback brings the collection to the point where the temp file exists and the first
    // pass is done; its result tells the helper whether that worked.
    hxtest::expectSignalRemovesFile(dir, HXDumpsysCollector::c_tempName, GetParam(),
                                    [&] { return configure() == 1 && collector.startCollection() == 0; });
}

INSTANTIATE_TEST_SUITE_P(Signals, DumpsysCollectorSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         hxtest::signalName);

}  // namespace
