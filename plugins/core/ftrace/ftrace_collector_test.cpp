/*
 * Runs the ftrace collector against a fake tracing directory of plain files. The fixture lays out
 * the catalogue, the settings and one trace_pipe for each of two CPUs; a test adds messages,
 * configures, starts and stops, then reads the finished record file back. Most checks look at two
 * things: the records made from given trace lines, and the settings files, which must hold their
 * earlier values again after a stop, a failed set-up or an abandoned collection. Further cases
 * cover log texts with their level and the temp file's removal on a signal.
 */
#include "ftrace/ftrace_collector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "base/test_loggers.h"
#include "child_process.h"
#include "file_access_override.h"
#include "driver/byte_order.h"
#include "fake_tree.h"
#include "ftrace/debugfs.h"
#include "ftrace/ftrace_operation.h"
#include "operations/input_msg.h"
#include "plugins/collection_data.h"
#include "system/platform_metadata.h"
#include "system/system_metadata.h"
#include "testing/record_file.h"

namespace {

namespace fs = std::filesystem;

const std::string c_tracing = "sys/kernel/debug/tracing/";
// sched has two events and irq one, so a test can tell the expansion of a subsystem from a single
// event.
const char* const c_catalogue = "sched:sched_switch\nsched:sched_wakeup\nirq:irq_handler_entry\n";

struct Pair {
    std::string key;
    std::string value;
};

// The one (key, value) pair of an ftrace record, both checked for their NUL.
Pair decodePair(const std::vector<uint8_t>& payload) {
    Pair pair;
    // The payload starts with a 16-bit 1, then holds two texts, each behind a 16-bit length that
    // counts its closing NUL. "irq=9" has length 6 and takes 8 bytes: two for the length, five
    // characters and the NUL.
    EXPECT_EQ(pwr::le::getU16(payload.data()), 1);
    size_t at = 2;
    for (std::string* text : {&pair.key, &pair.value}) {
        const uint16_t length = pwr::le::getU16(payload.data() + at);
        EXPECT_GE(length, 1);
        EXPECT_EQ(payload[at + 1 + length], 0);
        text->assign(reinterpret_cast<const char*>(payload.data() + at + 2), length - 1u);
        at += 2 + length;
    }
    // The two texts must fill the payload exactly, with no bytes left over.
    EXPECT_EQ(at, payload.size());
    return pair;
}

class FTraceCollectorTest : public ::testing::Test {
protected:
    FTraceCollectorTest() {
        env.env.referenceClock = &clock;
        auto cpu = std::make_unique<pwr::CPUMetadata>(6, 0xAA, 1);
        // Two logical CPUs, matching the cpu0 and cpu1 pipes below, since DebugFS starts one
        // reader per logical CPU.
        cpu->getCPUTopology().addNode(0, 0, -1, 0);
        cpu->getCPUTopology().addNode(1, 1, -1, 0);
        cpu->getCPUTopology().setUniqueID_i();
        system.setPlatformMetadata(pwr::PLATFORM_CPU, std::move(cpu));
        dir = hxtest::scratchDir() + "/ftracecoll/";
        fs::create_directories(dir);
        tree.addFile(c_tracing + "available_events", c_catalogue);
        // The event and clock set here differ from those a collection on sched writes, so a
        // missing restore shows up.
        tree.addFile(c_tracing + "set_event", "irq:irq_handler_entry\n");
        // The brackets mark the clock in use. What is written back is the bare word, which is why
        // expectStateRestored looks for "local" and not for this whole line.
        tree.addFile(c_tracing + "trace_clock", "[local] global counter x86-tsc\n");
        tree.addFile(c_tracing + "trace", "old trace\n");
        tree.addFile(c_tracing + "tracing_on", "1\n");
        tree.addFile(c_tracing + "per_cpu/cpu0/trace_pipe", "");
        tree.addFile(c_tracing + "per_cpu/cpu1/trace_pipe", "");
        collector = std::make_unique<FTraceCollector>();
    }
    ~FTraceCollectorTest() override {
        // The collector goes first, because its end may still write the tracing settings back into
        // the tree.
        collector.reset();
        fs::remove_all(dir);
        tree.remove("sys");
    }

    // A file that is missing reads as an empty text, the same as an empty file.
    std::string read(const std::string& name) const {
        std::ifstream in(tree.path(c_tracing + name));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void message(int msgId, const std::vector<std::string>& events) {
        messages.push_back(std::make_unique<pwr::InputMsg>("T" + std::to_string(msgId), 8, 1, msgId));
        for (const std::string& event : events) messages.back()->addOperation(new pwr::FTRACEOperation(event));
        messages.back()->getTrigger().triggerNames.insert("BEGIN");
    }
    int configure() {
        // The collector checks events against the catalogue but does not read it in configure.
        // Outside the tests the plugin requirement calls init; here the helper has to, or every
        // event would count as invalid.
        EXPECT_TRUE(collector->debugFS().init());
        std::vector<pwr::InputMsg*> list;
        for (const auto& m : messages) list.push_back(m.get());
        std::vector<pwr::Metadata*> metadata;
        return collector->configure(list, system, metadata, dir, "", false, {}, {}, 0);
    }
    std::vector<hxtest::StoredRecord> finish() {
        CollectionData data;
        EXPECT_EQ(collector->finalizeCollection(data), 0);
        auto records = hxtest::readRecordFile(data.filePath);
        // A finished collection hands its temp file to the caller, so the test removes it.
        fs::remove(data.filePath);
        return records;
    }
    // The tracing settings as they were before the collection.
    void expectStateRestored() const {
        EXPECT_EQ(read("set_event"), "irq:irq_handler_entry\n");
        EXPECT_EQ(read("trace_clock"), "local");
        EXPECT_EQ(read("tracing_on"), "1");
    }

    hxtest::ScopedEnvironment env{2};
    hxtest::StepClock clock;
    hxtest::FakeTree tree;
    pwr::SystemMetadata system;
    std::string dir;
    std::unique_ptr<FTraceCollector> collector;
    std::vector<std::unique_ptr<pwr::InputMsg>> messages;
};

TEST_F(FTraceCollectorTest, ExpandsSubsystemsAndQualifiedNames) {
    pwr::DebugFS& debugFS = collector->debugFS();
    ASSERT_TRUE(debugFS.init());
    std::deque<std::string> names;
    // The subsystem gives its two events in catalogue order, then the qualified and the bare name
    // add one each. Duplicates stay, which makes four names.
    debugFS.getEventNamesFor(names, "sched");
    debugFS.getEventNamesFor(names, "sched:sched_switch");
    debugFS.getEventNamesFor(names, "sched_wakeup");
    EXPECT_EQ(names, (std::deque<std::string>{"sched_switch", "sched_wakeup", "sched_switch", "sched_wakeup"}));
    EXPECT_TRUE(debugFS.isValidEvent("irq"));
    EXPECT_TRUE(debugFS.isValidEvent("irq:irq_handler_entry"));
    EXPECT_FALSE(debugFS.isValidEvent("block"));
}

// A broken catalogue fails the requirement at every check, not only the first.
TEST_F(FTraceCollectorTest, RemembersABrokenCatalogue) {
    tree.addFile(c_tracing + "available_events", "sched:sched_switch\nbroken\n");
    pwr::DebugFS debugFS;
    EXPECT_FALSE(debugFS.init());
    EXPECT_FALSE(debugFS.init());
    EXPECT_NE(env.error.all().find("invalid ftrace event name brokenfound!"), std::string::npos);
}

// An empty catalogue is still usable, so init succeeds, but no event in it is valid. With nothing
// filed, configure answers 0 and leaves set_event alone.
TEST_F(FTraceCollectorTest, IgnoresEventsOutsideAnEmptyCatalogue) {
    tree.addFile(c_tracing + "available_events", "");
    message(1, {"sched"});
    EXPECT_EQ(configure(), 0);
    EXPECT_NE(env.output.all().find("WARNING: FTrace collector was asked to collect invalid event sched!"),
              std::string::npos);
    EXPECT_EQ(read("set_event"), "irq:irq_handler_entry\n");
}

// Two messages asking for one event give two records per line, in message
// order; lines of other events and lines that do not parse are skipped.
TEST_F(FTraceCollectorTest, TurnsTraceLinesIntoRecords) {
    message(1, {"sched"});
    // sched_switch is wanted by both messages and sched_wakeup by the first alone, so one line of
    // each gives 2 + 1 = 3 records.
    message(2, {"sched:sched_switch"});
    ASSERT_EQ(configure(), 1);
    // sched_switch appears once although two messages asked for it.
    EXPECT_EQ(read("set_event"), "sched_switch\nsched_wakeup\n");
    EXPECT_EQ(read("trace_clock"), "x86-tsc");
    EXPECT_EQ(read("trace"), "");
    // The first line sits in cpu0's pipe but names CPU 2, and the record must say 2. The second
    // line does not parse, and the third is an event nobody asked for.
    tree.addFile(c_tracing + "per_cpu/cpu0/trace_pipe",
                 "<idle>-0 [002] d..2 123456789: sched_switch: prev_comm=a next_comm=b\n"
                 "CPU:2 [LOST 3 EVENTS]\n"
                 "bash-7 [000] .... 123456790: irq_handler_entry: irq=9\n");
    // Covers a task name with a space in it and an event without arguments, whose value must come
    // out as an empty text.
    tree.addFile(c_tracing + "per_cpu/cpu1/trace_pipe", "Binder thread-9 [001] .... 200: sched_wakeup:\n");

    ASSERT_EQ(collector->startCollection(), 0);
    EXPECT_EQ(read("tracing_on"), "1");
    ASSERT_EQ(collector->stopCollection(), 0);
    expectStateRestored();

    const auto records = finish();
    ASSERT_EQ(records.size(), 3u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(records[i].header.tsc, 123456789u);
        EXPECT_EQ(records[i].header.cpuidx, 2);
        EXPECT_EQ(records[i].header.msgId, i + 1);
        EXPECT_EQ(records[i].header.pluginId, 8);
        const Pair pair = decodePair(records[i].payload);
        EXPECT_EQ(pair.key, "sched_switch");
        EXPECT_EQ(pair.value, "prev_comm=a next_comm=b");
    }
    EXPECT_EQ(records[2].header.tsc, 200u);
    EXPECT_EQ(records[2].header.cpuidx, 1);
    EXPECT_EQ(records[2].header.msgId, 1);
    EXPECT_EQ(decodePair(records[2].payload).value, "");
    // The line that could not be parsed is quoted in the warning.
    EXPECT_NE(env.output.all().find("CPU:2 [LOST 3 EVENTS]"), std::string::npos);
}

// A reader blocked on an empty pipe (a FIFO whose writer stays open) ends at
// the stop and keeps what it read; the next collection in the process works.
TEST_F(FTraceCollectorTest, StopsReadersBlockedOnAnEmptyPipe) {
    const std::string pipe = tree.path(c_tracing + "per_cpu/cpu0/trace_pipe");
    fs::remove(pipe);
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    message(1, {"sched_switch"});
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(configure(), 1) << round;
        ASSERT_EQ(collector->startCollection(), 0);
        // Opening a FIFO for writing blocks until it has a reader, so this waits for the
        // collector's reader. Kept open past the stop, the writer also denies that reader an end
        // of file: only the stop event can end it.
        const int writer = open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        // The rounds use the times 1000 and 1001, so a record left over from the first would be
        // noticed in the second.
        const std::string line = "a-1 [000] .... " + std::to_string(1000 + round) + ": sched_switch: round\n";
        ASSERT_EQ(write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ASSERT_EQ(collector->stopCollection(), 0);
        close(writer);
        const auto records = finish();
        ASSERT_EQ(records.size(), 1u) << round;
        EXPECT_EQ(records[0].header.tsc, 1000u + round);
        expectStateRestored();
    }
}

TEST_F(FTraceCollectorTest, PutsTheStateBackWhenTheSetUpFails) {
    // Without this file the trace cannot be cleared. That step comes after the events and the
    // clock were set, so there are changes to take back.
    tree.remove(c_tracing + "trace");
    message(1, {"sched"});
    EXPECT_EQ(configure(), -1);
    EXPECT_NE(env.error.all().find("couldn't clear trace file"), std::string::npos);
    expectStateRestored();
}

TEST_F(FTraceCollectorTest, PutsTheStateBackWhenTheCollectionIsAbandoned) {
    message(1, {"sched"});
    ASSERT_EQ(configure(), 1);
    ASSERT_EQ(collector->startCollection(), 0);
    // Neither stop nor finalise has run, so the settings can only come back through the
    // destruction of the DebugFS.
    collector.reset();
    expectStateRestored();
}

TEST_F(FTraceCollectorTest, RefusesImmediateReadsAndDryRuns) {
    CollectorPlugin::Results results;
    EXPECT_EQ(collector->doImmediateRead(nullptr, results), 1);
    message(1, {"sched"});
    std::vector<pwr::InputMsg*> list{messages[0].get()};
    std::vector<pwr::Metadata*> metadata;
    // A non-empty name map makes this a dry run. It is refused before any event is checked, so the
    // catalogue need not be read first.
    EXPECT_EQ(collector->configure(list, system, metadata, dir, "", false, {}, {{1, "T1"}}, 0), -1);
}

enum class Situation { OutputFolderMissing, GatheringFileRefused };

struct TextCase {
    const char* name;
    Situation situation;
    std::string text;  // "<dir>" stands for the collector's temp folder
    int level;         // 1 on the error logger, 2 on the output logger
};

class FTraceCollectorTexts : public FTraceCollectorTest, public ::testing::WithParamInterface<TextCase> {
protected:
    // Runs before the base fixture's destructor and gives TMPDIR its earlier value, so that later
    // tests in the process do not use this test's folder. A variable that was unset becomes unset
    // again.
    ~FTraceCollectorTexts() override {
        if (savedTmp.empty()) {
            unsetenv("TMPDIR");
        } else {
            setenv("TMPDIR", savedTmp.c_str(), 1);
        }
    }
    // Read while the fixture is built, before a test body can change the variable.
    std::string savedTmp = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "";
};

TEST_P(FTraceCollectorTexts, AreLoggedWithTheirLevel) {
    const TextCase& c = GetParam();
    std::string text = c.text;
    const size_t folder = text.find("<dir>");
    if (folder != std::string::npos) text.replace(folder, 5, dir);
    message(1, {"sched"});
    switch (c.situation) {
        case Situation::OutputFolderMissing: {
            EXPECT_TRUE(collector->debugFS().init());
            std::vector<pwr::InputMsg*> list{messages[0].get()};
            std::vector<pwr::Metadata*> metadata;
            // The prefix lies in a folder that does not exist, so creating the temp section fails
            // and configure ends before tracing is set up.
            EXPECT_EQ(collector->configure(list, system, metadata, dir + "missing/", "", false, {}, {}, 0), -1);
            break;
        }
        case Situation::GatheringFileRefused: {
            // The readers' texts cannot be gathered where temp files go.
            fs::create_directories(dir + "tmp");
            // Set before configure, so that the folder halvorix_tmp is made below it during the
            // run and its mode can be changed afterwards. The collector's own temp section lies in
            // dir and is not affected.
            setenv("TMPDIR", (dir + "tmp").c_str(), 1);
            ASSERT_EQ(configure(), 1);
            ASSERT_EQ(collector->startCollection(), 0);
            ASSERT_EQ(collector->stopCollection(), 0);
            // Without write permission on the folder no new file can be made in it, so gathering
            // the texts fails. Doing this earlier would upset the set-up instead.
            ASSERT_EQ(chmod((dir + "tmp/halvorix_tmp").c_str(), 0500), 0);
            CollectionData data;
            {
                // Mode bits do not hold back a process that may override them, as root may. The
                // inner block limits this guard to the finalise call.
                hxtest::FileAccessOverrideDropped bound;
                EXPECT_EQ(collector->finalizeCollection(data), 1);
            }
            // Gives the folder its write permission back, or the fixture could not delete what is
            // in it.
            chmod((dir + "tmp/halvorix_tmp").c_str(), 0700);
            break;
        }
    }
    const std::string& at = c.level == 1 ? env.error.all() : env.output.all();
    // The text must also be absent from the other logger, so a message sent at the wrong level
    // fails the test.
    const std::string& other = c.level == 1 ? env.output.all() : env.error.all();
    EXPECT_NE(at.find(text), std::string::npos) << "line: " << text << "\nat its level:\n" << at;
    EXPECT_EQ(other.find(text), std::string::npos) << other;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, FTraceCollectorTexts,
    ::testing::Values(TextCase{"OutputFolderMissing", Situation::OutputFolderMissing,
                               "WARNING: couldn't open output path <dir>missing/HXFTraceCollector_tmp in ftrace "
                               "collector: No such file or directory\n",
                               2},
                      TextCase{"GatheringFileRefused", Situation::GatheringFileRefused,
                               "WARNING: couldn't open tmp file in ftrace collector: Permission denied\n", 2}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// A signal that ends the process, while its readers trace, removes the temp file.
class FTraceCollectorSignal : public FTraceCollectorTest, public ::testing::WithParamInterface<int> {};

TEST_P(FTraceCollectorSignal, EndingSignalRemovesTheTempFile) {
    message(1, {"sched"});
    // The set-up answers true only once the collection is configured and started, so the signal is
    // meant for a process whose temp file exists.
    hxtest::expectSignalRemovesFile(dir, FTraceCollector::c_tempName, GetParam(),
                                    [&] { return configure() == 1 && collector->startCollection() == 0; });
}

// The default action of each of these signals is to end the process.
INSTANTIATE_TEST_SUITE_P(Signals, FTraceCollectorSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         hxtest::signalName);

}  // namespace
