// The lines of the collectors that keep a temp section (file, constant, Android
// log, dumpsys): each line of a failure with its text and where it goes, the
// output logger for level 2, the error logger for level 1, standard error for
// the lines a system error text ends.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "aplog/aplog_operation.h"
#include "aplog/hx_aplog_collector.h"
#include "base/clock_source.h"
#include "base/test_loggers.h"
#include "collectors/collector_section.h"
#include "collectors/constant_collector.h"
#include "collectors/constant_operation.h"
#include "collectors/file_collector.h"
#include "collectors/file_operation.h"
#include "driver/driver_record.h"
#include "dumpsys/dumpsys_operation.h"
#include "dumpsys/hx_dumpsys_collector.h"
#include "fake_tree.h"
#include "file_access_override.h"
#include "operations/input_msg.h"
#include "plugins/collection_data.h"
#include "system/system_metadata.h"

namespace {

namespace fs = std::filesystem;

// A clock with a constant reading, so that the collectors' time stamps do not depend on the
// machine.
class SetClock : public pwr::HXClockSource {
public:
    SetClock() : HXClockSource("7e1f0c2a-0000-4000-8000-000000000009", "SET", "test clock") {}
    float getFreqMHz() override { return 1.0f; }
    uint64_t getTime() override { return 5; }
};

// The order matters: the test casts these values to indexes into its array of captured logs.
enum class Where { Output, Error, StandardError };

// Each value selects a branch of the test body that brings about one failure.
enum class Situation {
    FileFolderMissing,
    ConstantFolderMissing,
    AplogFolderMissing,
    DumpsysFolderMissing,
    UnopenableDirectoryEntry,
    HeaderRefused,
    PayloadRefused,
};

// One expected text and the only log it may appear in; the name becomes the name of the test case.
struct TextCase {
    const char* name;
    Situation situation;
    std::string text;  // "<dir>" stands for the collector's temp folder
    Where where;
};

// A stream that takes `room` bytes and refuses every byte after them (a cookie
// write function answers 0 for an error).
struct LimitedSink {
    // Bytes still to be accepted, lowered by each write that is taken.
    size_t room;
};

// Takes a write whole or not at all. With room 14 a 15-byte header is refused; with room 15 it is
// taken, room drops to 0, and the payload after it is refused.
ssize_t limitedWrite(void* cookie, const char*, size_t size) {
    auto* sink = static_cast<LimitedSink*>(cookie);
    if (sink->room < size) return 0;
    sink->room -= size;
    return static_cast<ssize_t>(size);
}

// Gives each case a reference clock, a scratch folder and a fake file tree, and removes the files
// afterwards. The two helpers hold the steps that several situations share: a configuration that
// cannot create its temp file, and a record write that runs out of room.
class CollectorTexts : public ::testing::TestWithParam<TextCase> {
protected:
    CollectorTexts() {
        env.env.referenceClock = &clock;
        dir = hxtest::scratchDir() + "/collectortexts/";
        fs::create_directories(dir);
    }
    ~CollectorTexts() override {
        fs::remove_all(dir);
        tree.remove("sys");
    }

    // Configures `collector` with one message of `operation` under a folder that does not exist.
    void configureMissing(CollectorPlugin& collector, pwr::Operation* operation) {
        // The message needs an operation and a trigger to be worth collecting. The constant
        // collector, for one, creates its temp file only after it has filed a record.
        pwr::InputMsg message("M", 7, 2, 1);
        message.addOperation(operation);
        message.getTrigger().triggerNames.insert("BEGIN");
        std::vector<pwr::InputMsg*> list{&message};
        std::vector<pwr::Metadata*> metadata;
        // The folder "missing/" is never created, so opening the temp file fails and configuration
        // has to answer -1.
        EXPECT_EQ(collector.configure(list, pwr::SystemMetadata(), metadata, dir + "missing/", "", false, {}, {}, 0),
                  -1);
    }
    // Writes a record of a 4-byte payload to a stream that takes `room` bytes.
    void writeRecord(size_t room) {
        LimitedSink sink{room};
        cookie_io_functions_t functions{};
        functions.write = limitedWrite;
        FILE* stream = fopencookie(&sink, "w", functions);
        ASSERT_NE(stream, nullptr);
        // Without a buffer each fwrite reaches limitedWrite at once. With one, the 19 bytes of
        // header and payload would simply be stored, and the refusal would show up only at a
        // flush, after writeSectionRecord had returned true.
        ASSERT_EQ(setvbuf(stream, nullptr, _IONBF, 0), 0);
        hx_driver_msg header{};
        // Has to equal the size of the array below, because writeSectionRecord takes the number of
        // payload bytes from the header.
        header.payloadLength = 4;
        const uint8_t payload[4] = {1, 2, 3, 4};
        EXPECT_FALSE(pwr::writeSectionRecord(stream, header, payload));
        std::fclose(stream);
    }

    hxtest::ScopedEnvironment env{2};
    SetClock clock;
    hxtest::FakeTree tree;
    std::string dir;
};

// Provokes one failure, then looks for its text in all three logs. The standard error capture
// starts before the switch, so that lines from perror are caught as well.
TEST_P(CollectorTexts, AreLoggedWhereTheirLevelSays) {
    const TextCase& c = GetParam();
    std::string text = c.text;
    const size_t folder = text.find("<dir>");
    // The 5 is the length of "<dir>". With the folder "/s/collectortexts/", the text
    // "<dir>missing/" becomes "/s/collectortexts/missing/". The standard error cases have no
    // placeholder and stay as they are.
    if (folder != std::string::npos) text.replace(folder, 5, dir);
    ::testing::internal::CaptureStderr();
    switch (c.situation) {
        case Situation::FileFolderMissing: {
            HXFileCollector collector;
            configureMissing(collector, new pwr::FILEOperation("/sys/x"));
            break;
        }
        case Situation::ConstantFolderMissing: {
            CONSTANTCollector collector;
            auto* constants = new pwr::CONSTANTOperation;
            // Without a pair, configuration would return 0 before it tried to create the file, and
            // there would be no warning.
            constants->set("A", "1");
            configureMissing(collector, constants);
            break;
        }
        case Situation::AplogFolderMissing: {
            HXAplogCollector collector;
            configureMissing(collector, new pwr::APLOGOperation("WAKELOCK"));
            break;
        }
        case Situation::DumpsysFolderMissing: {
            HXDumpsysCollector collector;
            configureMissing(collector, new pwr::DUMPSYSOperation("power"));
            break;
        }
        case Situation::UnopenableDirectoryEntry: {
            // One entry can be opened and one cannot, so the test also shows that a single bad
            // entry does not make the start fail.
            tree.addFile("sys/x/readable", "1\n");
            tree.addFile("sys/x/locked", "2\n");
            ASSERT_EQ(chmod(tree.path("sys/x/locked").c_str(), 0), 0);
            HXFileCollector collector;
            pwr::InputMsg message("M", 7, 2, 1);
            message.addOperation(new pwr::FILEOperation("/sys/x"));
            message.getTrigger().triggerNames.insert("BEGIN");
            std::vector<pwr::InputMsg*> list{&message};
            std::vector<pwr::Metadata*> metadata;
            ASSERT_EQ(collector.configure(list, pwr::SystemMetadata(), metadata, dir, "", false, {}, {}, 0), 1);
            {
                // On Linux a process with enough privileges can open a file of mode 0 all the
                // same, which would hide the failure. The inner block limits this object to the
                // start, so it is gone before the collection is finalized.
                hxtest::FileAccessOverrideDropped bind;
                EXPECT_EQ(collector.startCollection(), 0);
            }
            CollectionData data;
            EXPECT_EQ(collector.finalizeCollection(data), 0);
            fs::remove(data.filePath);
            break;
        }
        case Situation::HeaderRefused:
            // One byte short of a header, so the first fwrite fails and the payload is not tried.
            writeRecord(pwr::c_recordHeaderSize - 1);
            break;
        case Situation::PayloadRefused:
            // Exactly one header fits, so the failure moves to the payload.
            writeRecord(pwr::c_recordHeaderSize);
            break;
    }
    // Listed in the order of Where. Fetching the captured text also ends the capture of standard
    // error.
    const std::string logs[] = {env.output.all(), env.error.all(), ::testing::internal::GetCapturedStderr()};
    for (const Where where : {Where::Output, Where::Error, Where::StandardError}) {
        const std::string& log = logs[static_cast<int>(where)];
        // Both sides are truth values, so the text must be in the expected log and must be absent
        // from the other two.
        EXPECT_EQ(log.find(text) != std::string::npos, where == c.where)
            << "line: " << text << "\nlog " << static_cast<int>(where) << ":\n" << log;
    }
}

// The number 2 is ENOENT, the error for a folder that does not exist. The two fwrite texts stop
// before the system's error text, which is enough because the test searches for a part of the log.
INSTANTIATE_TEST_SUITE_P(
    Lines, CollectorTexts,
    ::testing::Values(
        TextCase{"FileFolderMissing", Situation::FileFolderMissing,
                 "WARNING: Error creating temp output file <dir>missing/HXFileCollector_tmp: errnum=2: No such file or "
                 "directory\n",
                 Where::Output},
        TextCase{"ConstantFolderMissing", Situation::ConstantFolderMissing,
                 "WARNING: Error creating temp output file <dir>missing/HXConstantCollector_tmp: errnum=2: No such "
                 "file or directory\n",
                 Where::Output},
        TextCase{"AplogFolderMissing", Situation::AplogFolderMissing,
                 "WARNING: Error creating temp output file <dir>missing/HXAplogCollector_tmp: errnum=2: No such file "
                 "or directory\n",
                 Where::Output},
        TextCase{"DumpsysFolderMissing", Situation::DumpsysFolderMissing,
                 "WARNING: Error creating temp output file <dir>missing/HXDumpsysCollector_tmp: errnum=2: No such "
                 "file or directory\n",
                 Where::Output},
        TextCase{"UnopenableDirectoryEntry", Situation::UnopenableDirectoryEntry,
                 "WARNING: invalid file descriptor for path /sys/x/locked!\n"
                 "WARNING: ERROR communicating with file /sys/x/locked\n",
                 Where::Output},
        TextCase{"HeaderRefused", Situation::HeaderRefused, "fwrite error for header: ", Where::StandardError},
        TextCase{"PayloadRefused", Situation::PayloadRefused, "fwrite error for payload: ", Where::StandardError}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

}  // namespace
