/*
 * Checks the spooling of tables from push to flush by comparing the whole flushed text, the return
 * codes and the log. Some tests alter the spool on disk between two flushes, others swap the
 * function that creates the main file or fork processes that spool side by side. The creation hook
 * and the flags for messages printed once belong to the process, so the fixture restores the hook,
 * and the failure test depends on the order of its cases.
 */
#include "textwriter_plugin/temp_file_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "removal_began.h"
#include "testing/writer_fixture.h"
#include "textwriter_plugin/record_reader.h"
#include "utils/file_utils.h"

namespace {

class TempFileManagerTest : public hxwritertest::WriterFixture {
protected:
    void TearDown() override {
        TempFileManager::s_createFile = m_savedCreate;
        WriterFixture::TearDown();
    }
    // The table as flushed into a memory file.
    static std::string flushed(TempFileManager& manager, const std::string& delimiter, int* result = nullptr) {
        char* data = nullptr;
        std::size_t size = 0;
        FILE* out = open_memstream(&data, &size);
        const int got = manager.flush(out, delimiter);
        // The memory stream sets data and size reliably only on a flush or close, so it is closed
        // before they are read; the buffer is then the caller's to free.
        std::fclose(out);
        std::string text(data, size);
        std::free(data);
        if (result != nullptr) {
            *result = got;
        }
        return text;
    }
    TempFileManager::CreateFileFn m_savedCreate = TempFileManager::s_createFile;
};

struct Layout {
    const char* name;
    int columns;
    std::vector<std::string> cells;
    const char* expected;
};

class TempFileLayout : public TempFileManagerTest, public ::testing::WithParamInterface<Layout> {};

// Cell i goes to column i % columns, so the list is read row by row: with 2 columns, cell 2 opens
// the second row.
TEST_P(TempFileLayout, CellsArePaddedToTheirColumn) {
    const Layout& c = GetParam();
    TempFileManager manager(c.columns);
    manager.setTitle("T");
    for (std::size_t i = 0; i < c.cells.size(); ++i) {
        ASSERT_EQ(manager.pushString(nullptr, c.cells[i], static_cast<int>(i % c.columns)), 0);
    }
    int result = -1;
    EXPECT_EQ(flushed(manager, ", ", &result), c.expected);
    EXPECT_EQ(result, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, TempFileLayout,
    ::testing::Values(
        // Column 0 is 4 wide (Name), column 1 8 wide (12345678); the last cell is padded too.
        Layout{"TwoRows", 2, {"Name", "Value", "x", "12345678"}, "T\nName, Value   \nx   , 12345678\n\n"},
        // A stream that stops inside a row ends with the delimiter, then the closing line end.
        Layout{"CutRow", 2, {"A", "B", "C"}, "T\nA, B\nC, \n"},
        Layout{"Empty", 3, {}, "T\n\n"}),
    [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

TEST_F(TempFileManagerTest, RecordsAcrossTheReadBufferAreCopiedOnce) {
    // 252 bytes fill the first 256-byte read exactly; 253 and 1000 force it to grow.
    const std::vector<std::string> cells = {std::string(252, 'a'), "b", std::string(253, 'c'), "d",
                                            std::string(1000, 'e'), "f"};
    // Each record has a 4-byte length before its text, so 252 bytes make 256. The one-byte cells
    // in between show that bytes read beyond a long record are not lost. With a single column,
    // each cell is padded to 1000.
    TempFileManager manager(1);
    for (const std::string& cell : cells) {
        manager.pushString(nullptr, cell, 0);
    }
    std::string expected = "\n";
    for (const std::string& cell : cells) {
        expected += cell + std::string(1000 - cell.size(), ' ') + "\n";
    }
    EXPECT_EQ(flushed(manager, ","), expected + "\n");
}

TEST_F(TempFileManagerTest, TextRecordsOfTheOwnerStayUnpadded) {
    // pushRecord leaves the width at 0, so neither text is padded to the longer one.
    TempFileManager manager(1);
    manager.pushRecord("first text");
    manager.pushRecord("2nd");
    EXPECT_EQ(flushed(manager, ", "), "\nfirst text\n2nd\n\n");
}

// The entity "high" is pushed first, yet "low" has to come out first. The widths are shared by all
// spools: "h0" makes column 0 two wide, which is why "k" in the main file gets a blank.
TEST_F(TempFileManagerTest, EntityFilesFollowTheMainFileInEntityOrder) {
    pwr::EntityHandle* low = entity("low");
    pwr::EntityHandle* high = entity("high");
    TempFileManager manager(2);
    manager.setTitle("T");
    manager.pushString(nullptr, "k", 0);
    manager.pushString(nullptr, "v", 1);
    manager.pushString(high, "h0", 0);
    manager.pushString(high, "h1", 1);
    manager.pushString(low, "l0", 0);
    manager.pushString(low, "l1", 1);
    EXPECT_EQ(flushed(manager, ","), "T\nk ,v \nl0,l1\nh0,h1\n\n");
}

TEST_F(TempFileManagerTest, FilesArePrivateUniqueAndRemoved) {
    const std::string directory = pwr::hx_temp_directory_path();
    const std::string prefix = "_halv_";
    // stoul stops at the underscore behind the number, so the rest of the name needs no cutting.
    auto number = [&](const std::string& path) { return std::stoul(path.substr(directory.size() + prefix.size())); };
    std::string mainPath;
    std::string entityPath;
    {
        TempFileManager first(1);
        TempFileManager second(1);
        ASSERT_TRUE(first.hasMainFile());
        mainPath = first.getMainPath();
        ASSERT_EQ(mainPath.rfind(directory + prefix, 0), 0u);
        EXPECT_EQ(number(second.getMainPath()), number(mainPath) + 1);
        EXPECT_NE(mainPath.find("_" + std::to_string(getpid()) + "_"), std::string::npos);
        EXPECT_EQ(mainPath.substr(mainPath.size() - 4), ".tmp");
        pwr::EntityHandle* e = entity("e");
        ASSERT_EQ(first.pushString(e, "x", 0), 0);
        entityPath = mainPath.substr(0, mainPath.size() - 4) + "___" + std::to_string(e->getId()) + ".tmp";
        for (const std::string& path : {mainPath, entityPath}) {
            struct stat info {};
            ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
            EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
        }
    }
    EXPECT_NE(access(mainPath.c_str(), F_OK), 0);
    EXPECT_NE(access(entityPath.c_str(), F_OK), 0);
}

// The entity's path can be worked out from the main path, so a link is placed there before the
// first push. The push has to fail and leave the link's target unchanged.
TEST_F(TempFileManagerTest, EntityFileIsNotCreatedThroughALinkAtItsPath) {
    TempFileManager manager(1);
    ASSERT_TRUE(manager.hasMainFile());
    const std::string mainPath = manager.getMainPath();
    pwr::EntityHandle* e = entity("e");
    const std::string entityPath = mainPath.substr(0, mainPath.size() - 4) + "___" + std::to_string(e->getId()) + ".tmp";
    const std::string target = mainPath + ".victim";
    std::ofstream(target) << "precious";
    ASSERT_EQ(symlink(target.c_str(), entityPath.c_str()), 0);
    EXPECT_EQ(manager.pushString(e, "x", 0), 1);
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "precious");
    // The failed push stored no file, so the manager's destructor will not remove the link.
    unlink(entityPath.c_str());
    unlink(target.c_str());
}

// Once a signal's removal began (on another thread), an entity's spool file is not
// made: the removal has passed over its name already and would leave it behind.
TEST_F(TempFileManagerTest, NoEntityFileIsMadeOnceASignalsRemovalBegan) {
    TempFileManager manager(1);
    ASSERT_TRUE(manager.hasMainFile());
    const std::string mainPath = manager.getMainPath();
    pwr::EntityHandle* e = entity("e");
    const std::string entityPath = mainPath.substr(0, mainPath.size() - 4) + "___" + std::to_string(e->getId()) + ".tmp";
    pid_t child = 0;
    // The callable gives 0 only if the push was refused and no file appeared at the path.
    ASSERT_NO_FATAL_FAILURE(hxtest::runAfterRemovalBegan(
        [&] { return manager.pushString(e, "x", 0) == 1 && access(entityPath.c_str(), F_OK) != 0 ? 0 : 1; },
        &child));
    EXPECT_NE(access(entityPath.c_str(), F_OK), 0);
}

TEST_F(TempFileManagerTest, RecordCutAtTheEndOfTheFileEndsTheCopyWithAWarning) {
    TempFileManager manager(1);
    manager.pushString(nullptr, "whole", 0);
    manager.pushString(nullptr, "cut-short", 0);
    // The first flush brings both records to the disk, 9 and 13 bytes. The cut to 16 keeps the
    // first record, the second one's length and 3 of its 9 text bytes.
    flushed(manager, ",");
    // A killed writer or a full disk leaves the last record incomplete.
    ASSERT_EQ(truncate(manager.getMainPath().c_str(), 4 + 5 + 4 + 3), 0);
    takeLog();
    int result = 0;
    // The lost cell still counts for the width: "whole" is padded to the 9 bytes of "cut-short".
    EXPECT_EQ(flushed(manager, ",", &result), "\nwhole    \n\n");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(takeLog(), "WARNING: Temp file " + manager.getMainPath() +
                             " ends inside a record; the rest of the table is lost\n");
}

// A record length that no cell has (beyond the largest record, or the column store's
// row-end mark) is corruption, not a cut: the copy stops there and says which it was.
TEST_F(TempFileManagerTest, CorruptRecordLengthEndsTheCopyWithItsOwnWarning) {
    for (const std::uint32_t length : {hxwriters::c_maxRecordLength + 1, hxwriters::c_rowEndLength}) {
        TempFileManager manager(1);
        manager.pushString(nullptr, "whole", 0);
        manager.pushString(nullptr, "damaged", 0);
        manager.pushString(nullptr, "after", 0);
        flushed(manager, ",");
        {
            std::fstream file(manager.getMainPath(), std::ios::in | std::ios::out | std::ios::binary);
            // Skips the first record, 4 bytes of length and 5 of text, to overwrite the length of
            // the second.
            file.seekp(4 + 5);
            file.write(reinterpret_cast<const char*>(&length), 4);
        }
        takeLog();
        int result = 0;
        // "after" is intact on disk but lost as well, since its start can only be found through
        // the damaged length. The width of 7 comes from "damaged".
        EXPECT_EQ(flushed(manager, ",", &result), "\nwhole  \n\n") << length;
        EXPECT_EQ(result, 1);
        EXPECT_EQ(takeLog(), "WARNING: Temp file " + manager.getMainPath() +
                                 " holds a corrupt record length; the rest of the table is lost\n")
            << length;
    }
}

// The hook is a plain function pointer and can capture nothing, so the error number is passed
// through this variable.
int s_fakeErrno = 0;
int failCreate(std::string&, int, pwr::TempPath&) {
    errno = s_fakeErrno;
    return -1;
}
// On Linux /dev/full opens normally but fails writes with ENOSPC. The path stays the unfilled
// template, so the destructor's unlink does not touch the device.
int createOnFullDisk(std::string&, int, pwr::TempPath&) { return open("/dev/full", O_RDWR | O_CLOEXEC); }

// Counts the texts the writers receive.
class TextCounter : public WriterPlugin {
public:
    TextCounter() : WriterPlugin("00000000-0000-0000-0000-000000000000") {}
    int init(const std::string&, bool) override { return 0; }
    int fini() override { return 0; }
    int writeMessage(const pwr::TextMessage& message) override {
        texts.push_back(message.getMessage());
        return 0;
    }
    using WriterPlugin::writeMessage;
    std::vector<std::string> texts;
};

// The disk-full, read-only and too-many-open-files texts print once per process; other errors every time.
TEST_F(TempFileManagerTest, CreationAndWriteFailuresAreReportedAndFail) {
    TextCounter writers;
    attach(writers);
    const std::string noSpace = "Warning: Could not generate result files. No space is left on the disk.\n";
    const std::string readOnly = "Warning: Could not generate result files. The file system is not writeable.\n";
    const std::string tooMany =
        "Warning: Could not post process metric data: Too many open file handles. Results may be incomplete for some "
        "metrics. Try post processing results with only one -r option at a time. If the problem persists; try "
        "collecting fewer metrics.\n";
    takeLog();

    TempFileManager::s_createFile = createOnFullDisk;
    {
        // The few bytes of this cell fit in stdio's buffer, so the failure can surface as late as
        // the fflush inside flush.
        TempFileManager full(1);
        full.pushString(nullptr, "lost", 0);
        int result = 0;
        flushed(full, ",", &result);
        EXPECT_EQ(result, 1);
    }
    EXPECT_EQ(takeLog(), noSpace);

    TempFileManager::s_createFile = failCreate;
    struct Case {
        int errnum;
        std::string first;      // printed the first time only
        std::string everyTime;  // the error line's end, printed every time
    };
    // Other errors, the system-wide file table being full among them, name the file and the error.
    const Case cases[] = {{ENOSPC, "", ""},
                          {EROFS, readOnly, ""},
                          {ENFILE, "", "errnum=23: Too many open files in system\n"},
                          {EMFILE, tooMany, ""},
                          {EACCES, "", "errnum=13: Permission denied\n"}};
    // ENOSPC comes first and expects silence, because the full disk above has already used up its
    // message. The second attempt of each case shows whether a text repeats.
    for (const Case& c : cases) {
        s_fakeErrno = c.errnum;
        for (int attempt = 0; attempt < 2; ++attempt) {
            TempFileManager failed(1);
            EXPECT_FALSE(failed.hasMainFile());
            EXPECT_EQ(failed.pushString(nullptr, "x", 0), 1);
            const std::string log = takeLog();
            if (!c.everyTime.empty()) {
                EXPECT_EQ(log, "ERROR: Cannot create temp output file: " + failed.getMainPath() + ". error: " +
                                   c.everyTime);
            } else {
                EXPECT_EQ(log, attempt == 0 ? c.first : "") << c.errnum;
            }
        }
    }
    // Two EMFILE failures send a single message to the writers, and the other errors send none.
    EXPECT_EQ(writers.texts, std::vector<std::string>{tooMany});
}

// Two engines that fork from one process number their files alike; their spools must stay apart.
TEST_F(TempFileManagerTest, TwoProcessesNeverShareASpoolFile) {
    // Each child reports on ready that its spool is filled, then waits on go until the parent has
    // heard from both.
    int ready[2];
    int go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t children[2];
    for (int k = 0; k < 2; ++k) {
        // Both children inherit the same file counter, so their names differ only in the pid and
        // the random part.
        children[k] = fork();
        ASSERT_GE(children[k], 0);
        if (children[k] == 0) {
            std::string expected = "\n";
            {
                TempFileManager manager(1);
                for (int i = 0; i < 200; ++i) {
                    // Counting from 1000 keeps all cells equally long, so the expected text needs
                    // no padding.
                    const std::string cell = "child" + std::to_string(k) + "-" + std::to_string(1000 + i);
                    manager.pushString(nullptr, cell, 0);
                    expected += cell + "\n";
                }
                // Both spools exist before either is read back.
                char byte = 1;
                if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) {
                    _exit(3);
                }
                const std::string text = flushed(manager, ",");
                if (text != expected + "\n") {
                    _exit(1);
                }
            }
            // _exit runs no destructors. The manager's own block has ended by now, so its spool is
            // already removed.
            _exit(0);
        }
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    // One byte for each child, as each reads exactly one.
    const char bytes[2] = {1, 1};
    ASSERT_EQ(write(go[1], bytes, 2), 2);
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (int fd : {ready[0], ready[1], go[0], go[1]}) {
        close(fd);
    }
}

}  // namespace
