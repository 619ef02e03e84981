/*
 * Checks the file helpers against a real file system, inside a scratch folder that the FileUtils
 * fixture empties for each test. Parameterised suites cover open modes, failures and forked
 * children, comparing file contents, permissions and log text exactly. Several tests change state
 * of the whole process, such as environment variables or the umask, and put it back or to a known
 * value afterwards. Where a hang or a child's exit is the subject, the work runs in a separate
 * process.
 */
#include "utils/file_utils.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/test_loggers.h"
#include "fake_tree.h"

namespace {

struct EnvCase {
    const char* value;  // null = unset
    bool expected;
};

class CheckEnv : public testing::TestWithParam<EnvCase> {
protected:
    // The variable belongs to the whole process and would leak into later tests.
    void TearDown() override { unsetenv("HX_TEST_SWITCH"); }
};

TEST_P(CheckEnv, OnlyASingleYCounts) {
    const EnvCase& c = GetParam();
    if (c.value != nullptr) {
        setenv("HX_TEST_SWITCH", c.value, 1);
    } else {
        unsetenv("HX_TEST_SWITCH");
    }
    EXPECT_EQ(pwr::check_env("HX_TEST_SWITCH"), c.expected);
}

// Empty and unset are separate cases because getenv returns an empty string for one and null for
// the other.
INSTANTIATE_TEST_SUITE_P(Cases, CheckEnv,
                         testing::Values(EnvCase{"y", true}, EnvCase{"Y", true}, EnvCase{"Y1", false},
                                         EnvCase{"yes", false}, EnvCase{"", false}, EnvCase{nullptr, false}));

TEST(CheckEnvNull, NullNameIsFalse) { EXPECT_FALSE(pwr::check_env(nullptr)); }

TEST(ToolPath, IsTheProgramDirectoryWithSlash) {
    // getToolPath leaves its argument alone on failure, and this start value then fails both slash
    // checks below.
    std::string path = "unchanged";
    pwr::getToolPath(path);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    EXPECT_EQ(path.back(), '/');
}

}  // namespace

namespace {

namespace fs = std::filesystem;

class FileUtils : public testing::Test {
protected:
    void SetUp() override {
        // For a parameterised test the name contains a slash, as in "Name/Case", so each case gets
        // a nested folder of its own.
        m_dir = hxtest::scratchDir() + "/" + testing::UnitTest::GetInstance()->current_test_info()->name();
        // Files left by an earlier run would otherwise satisfy or spoil the checks.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    std::string m_dir;
};

TEST_F(FileUtils, MkpathCreatesDirectoriesFollowedBySlash) {
    EXPECT_EQ(pwr::mkpath(m_dir + "/a/b/c"), 0);
    EXPECT_TRUE(fs::is_directory(m_dir + "/a/b"));
    // Without a slash after it, "c" is taken as a file name and left to the caller.
    EXPECT_FALSE(fs::exists(m_dir + "/a/b/c"));
    EXPECT_EQ(pwr::mkpath(m_dir + "/a/b/c/"), 0);
    EXPECT_TRUE(fs::is_directory(m_dir + "/a/b/c"));
    // No slash at all means there is nothing to create, which is a success.
    EXPECT_EQ(pwr::mkpath("plain"), 0);
}

// A folder that cannot be made is said on standard error as perror says it.
TEST_F(FileUtils, MkpathReportsAFailureWithPerror) {
    // A plain file stands where a directory is needed: mkdir of "plain" gives EEXIST and is passed
    // over, then "plain/sub" fails with ENOTDIR.
    std::ofstream(m_dir + "/plain").put('x');
    testing::internal::CaptureStderr();
    EXPECT_EQ(pwr::mkpath(m_dir + "/plain/sub/file"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "mkdir error: Not a directory\n");
}

TEST_F(FileUtils, OpenFileHandleByMode) {
    hxtest::ScopedEnvironment env;
    FILE* f = nullptr;
    // Neither "new" nor "new/dir" exists yet, so the open also has to create the folders.
    ASSERT_TRUE(pwr::openFileHandle(&f, (m_dir + "/new/dir/out.txt").c_str(), "w"));
    std::fputs("data", f);
    std::fclose(f);
    ASSERT_TRUE(pwr::openFileHandle(&f, (m_dir + "/new/dir/out.txt").c_str(), "a"));
    std::fputs("+more", f);
    std::fclose(f);
    ASSERT_TRUE(pwr::openFileHandle(&f, (m_dir + "/new/dir/out.txt").c_str(), "r"));
    char buffer[32] = {};
    EXPECT_STREQ(std::fgets(buffer, sizeof(buffer), f), "data+more");
    std::fclose(f);
    // An unknown first character is refused even though the file exists.
    EXPECT_FALSE(pwr::openFileHandle(&f, (m_dir + "/new/dir/out.txt").c_str(), "x"));
}

// A file "w" creates is readable by everyone and writable by its owner, whatever
// the umask leaves beyond that.
TEST_F(FileUtils, OpenFileHandleCreatesAFileOthersMayRead) {
    // 022 takes nothing away from 0644. With 0 the requested mode shows unchanged, so a request
    // for 0666 would be caught there.
    for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
        SCOPED_TRACE(mask);
        const std::string path = m_dir + "/created" + std::to_string(mask) + ".txt";
        const mode_t saved = umask(mask);
        FILE* f = nullptr;
        const bool opened = pwr::openFileHandle(&f, path.c_str(), "w");
        // Restored before the assertion, since a failing ASSERT leaves the test at once and would
        // keep the changed umask for the tests after it.
        umask(saved);
        ASSERT_TRUE(opened);
        std::fclose(f);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u) << std::oct << (st.st_mode & 07777);
    }
}

// A file another function makes (a staged output's creation) is opened as "w" opens
// one: its folders exist before the creation, and a refused creation is logged and
// leaves no stream.
TEST_F(FileUtils, OpenFileHandleOfAFileMadeElsewhere) {
    hxtest::ScopedEnvironment env;
    const std::string path = m_dir + "/made/here/out.txt";
    FILE* f = nullptr;
    // The lambda's open has no means of making folders, so it succeeds only if "made/here" was
    // created before the call.
    ASSERT_TRUE(pwr::openFileHandle(&f, path.c_str(), [&path] {
        return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }));
    std::fputs("data", f);
    std::fclose(f);
    std::ifstream in(path);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "data");
    // 0600 differs from the 0644 that mode "w" gives, so the result shows whose creation was used.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << "the creation's own mode";

    EXPECT_EQ(env.output.all(), "");
}

// A failed open: the warning once where the file was opened and once more in the
// failure report (level 2), and for a refused access the error line (level 1).
struct OpenFailure {
    const char* what;
    const char* mode;  // null: a file made elsewhere, whose creation fails with `errnum`
    const char* path;  // below the test's folder; "folder" is a folder there
    int errnum;
    const char* reason;
};

// Joins the scratch folder of FileUtils with a parameter, as TEST_P needs both in one fixture.
class OpenFileHandleFailure : public FileUtils, public testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenFileHandleFailure, WarnsTwiceAndAtItsLevel) {
    const OpenFailure& c = GetParam();
    // Opening a directory for writing gives the EISDIR cases their error.
    fs::create_directories(m_dir + "/folder");
    const std::string path = m_dir + "/" + c.path;
    const std::string warning = "WARNING: Failed to open file: " + path + ", errnum: " + std::to_string(c.errnum) +
                                ", error: " + c.reason + "\n";
    // Only EACCES adds the hint about write permissions; the other cases expect an empty error
    // output.
    const std::string refused =
        c.errnum == EACCES
            ? "ERROR: Cannot create output files. Check if you have write permissions to result directory.\n"
            : "";
    // Level 2 shows warnings and errors, level 1 errors alone, so the refusal line must appear in
    // both rounds.
    for (const int level : {2, 1}) {
        SCOPED_TRACE(level);
        hxtest::ScopedEnvironment env(level);
        // A value that is not null and never dereferenced: it proves that a failed open resets the
        // stream instead of leaving it untouched.
        FILE* f = reinterpret_cast<FILE*>(1);
        const int errnum = c.errnum;
        const bool opened = c.mode != nullptr ? pwr::openFileHandle(&f, path.c_str(), c.mode)
                                              : pwr::openFileHandle(&f, path.c_str(), [errnum] {
                                                    // Set inside the callback because errno is read
                                                    // right after it returns; set any earlier, the
                                                    // creation of folders could overwrite it.
                                                    errno = errnum;
                                                    return -1;
                                                });
        EXPECT_FALSE(opened);
        EXPECT_EQ(f, nullptr);
        // One warning comes from the place of the open and one from adoptDescriptor, with
        // identical text only if errno survived the first.
        EXPECT_EQ(env.output.all(), level == 2 ? warning + warning : "");
        EXPECT_EQ(env.error.all(), refused);
    }
}

// "AppendMissing" names a file in a missing folder: the folder gets created, but append mode does
// not create the file, hence ENOENT.
INSTANTIATE_TEST_SUITE_P(
    Failures, OpenFileHandleFailure,
    testing::Values(OpenFailure{"AppendMissing", "a", "x/missing.txt", ENOENT, "No such file or directory"},
                    OpenFailure{"ReadMissing", "r", "missing.txt", ENOENT, "No such file or directory"},
                    OpenFailure{"WriteFolder", "w", "folder", EISDIR, "Is a directory"},
                    OpenFailure{"WritePlusFolder", "w+", "folder", EISDIR, "Is a directory"},
                    OpenFailure{"MadeElsewhereInterrupted", nullptr, "made/out.txt", EINTR, "Interrupted system call"},
                    OpenFailure{"MadeElsewhereRefused", nullptr, "made/out.txt", EACCES, "Permission denied"}),
    [](const testing::TestParamInfo<OpenFailure>& info) { return std::string(info.param.what); });

// Reading never waits for a writer: a FIFO without one opens at once and reads as empty.
TEST_F(FileUtils, ReadingAFifoWithoutAWriterDoesNotWait) {
    const std::string path = m_dir + "/fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Runs in a child process, where the alarm ends a blocked open by a signal instead of hanging
    // the suite. Exit code 0 needs three things: the open succeeded, the first read met end of
    // file, and O_NONBLOCK was cleared again.
    EXPECT_EXIT(
        {
            alarm(30);
            FILE* f = nullptr;
            const bool opened = pwr::openFileHandle(&f, path.c_str(), "r");
            std::exit(opened && std::fgetc(f) == EOF && (fcntl(fileno(f), F_GETFL) & O_NONBLOCK) == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(FileUtils, WritingDoesNotFollowSymbolicLinks) {
    hxtest::ScopedEnvironment env;
    std::ofstream(m_dir + "/target") << "keep";
    fs::create_symlink(m_dir + "/target", m_dir + "/link");
    for (const char* mode : {"w", "w+", "a", "a+"}) {
        FILE* f = nullptr;
        EXPECT_FALSE(pwr::openFileHandle(&f, (m_dir + "/link").c_str(), mode)) << mode;
        // Refusing the open is not enough: the target must not have been truncated on the way.
        std::ifstream in(m_dir + "/target");
        std::string content;
        in >> content;
        EXPECT_EQ(content, "keep") << mode;
    }
}

// Reads through stream buffer iterators, which keep white space that `>>` would skip. A missing
// file gives an empty string.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every mode by its first character: "w" and "a" open read-write (the stream
// may read back what it wrote), "r" read-only; the rest of the mode is the
// stream's.
struct ModeCase {
    const char* mode;
    const char* written;  // null: nothing
    const char* content;  // of the file, "old" before, once the stream is closed
    // The expected O_ACCMODE part of the descriptor's flags, which can be wider than the stream's
    // mode: "w" has O_RDWR.
    int access;
    // Whether the stream itself can read; "w" and "a" cannot, although their descriptors could.
    bool readsBack;
};

class OpenFileHandleMode : public FileUtils, public testing::WithParamInterface<ModeCase> {};

TEST_P(OpenFileHandleMode, OpensAsItsFirstCharacterSays) {
    const ModeCase& c = GetParam();
    const std::string path = m_dir + "/file.txt";
    std::ofstream(path) << "old";
    hxtest::ScopedEnvironment env;
    FILE* f = nullptr;
    ASSERT_TRUE(pwr::openFileHandle(&f, path.c_str(), c.mode)) << env.output.all();
    EXPECT_EQ(fcntl(fileno(f), F_GETFL) & O_ACCMODE, c.access);
    if (c.written != nullptr) {
        EXPECT_GE(std::fputs(c.written, f), 0);
        // A stream must be flushed or repositioned between writing and reading; the flush also
        // brings a write error to light here.
        EXPECT_EQ(std::fflush(f), 0);
    }
    if (c.readsBack) {
        std::rewind(f);
        char buffer[32] = {};
        // One byte is held back so that the zeroed buffer stays terminated for the string
        // comparison.
        EXPECT_EQ(std::fread(buffer, 1, sizeof(buffer) - 1, f), std::strlen(c.content));
        EXPECT_STREQ(buffer, c.content);
    }
    EXPECT_EQ(std::fclose(f), 0);
    EXPECT_EQ(fileText(path), c.content);
    EXPECT_EQ(env.output.all(), "");
}

// All cases start from "old": 'w' modes replace it, 'a' modes give "old+new", and 'r' modes leave
// it.
INSTANTIATE_TEST_SUITE_P(Modes, OpenFileHandleMode,
                         testing::Values(ModeCase{"w", "new", "new", O_RDWR, false},
                                         ModeCase{"wb", "new", "new", O_RDWR, false},
                                         ModeCase{"w+", "new", "new", O_RDWR, true},
                                         ModeCase{"wb+", "new", "new", O_RDWR, true},
                                         ModeCase{"a", "+new", "old+new", O_RDWR, false},
                                         ModeCase{"ab", "+new", "old+new", O_RDWR, false},
                                         ModeCase{"a+", "+new", "old+new", O_RDWR, true},
                                         ModeCase{"r", nullptr, "old", O_RDONLY, true},
                                         ModeCase{"rb", nullptr, "old", O_RDONLY, true}),
                         [](const testing::TestParamInfo<ModeCase>& info) {
                             std::string name;
                             // Test names may not contain '+', so "wb+" becomes "wbPlus".
                             for (const char* m = info.param.mode; *m != '\0'; ++m) name += *m == '+' ? "Plus" : std::string(1, *m);
                             return name;
                         });

// A child forked while the file is open shares its descriptor and offset: what
// it writes or flushes through its copy of the stream, at its exit too, must
// not reach the parent's file.
class OpenFileHandleForked : public FileUtils, public testing::WithParamInterface<const char*> {};

TEST_P(OpenFileHandleForked, ChildWritesDoNotReachTheFile) {
    const std::string path = m_dir + "/file.txt";
    std::ofstream(path) << "old";
    FILE* f = nullptr;
    ASSERT_TRUE(pwr::openFileHandle(&f, path.c_str(), GetParam()));
    std::fputs("+parent", f);
    // Puts "+parent" into the file before the fork, so that only the next text is still buffered.
    std::fflush(f);
    // Left in the buffer on purpose: after the fork both processes hold a copy, and a child's
    // flush could write it a second time.
    std::fputs("+buffered", f);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)!write(fileno(f), "+direct", 7);
        std::fputs("+child", f);
        std::fflush(f);  // the inherited buffer, written again
        // _exit skips the exit handlers of the test program, which belong to the parent.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Written after the child has ended, so a moved shared offset would show as a gap or an
    // overwrite.
    std::fputs("+more", f);
    ASSERT_EQ(std::fclose(f), 0);
    const std::string before = GetParam()[0] == 'a' ? "old" : "";
    // "+buffered" must appear exactly once, and neither "+direct" nor "+child" at all. For "a" the
    // result is "old+parent+buffered+more".
    EXPECT_EQ(fileText(path), before + "+parent+buffered+more");
}

INSTANTIATE_TEST_SUITE_P(Modes, OpenFileHandleForked, testing::Values("a", "a+", "w", "w+"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param[0] == 'a' ? "Append" : "Write") +
                                    (info.param[1] == '+' ? "Plus" : "");
                         });

// A child forked while the file is read shares its offset: a flush of its copy of
// the stream, as its exit makes, puts back what the stream had read ahead, and
// must not move the parent's reading.
TEST_F(FileUtils, AChildsExitDoesNotMoveTheReading) {
    const std::string path = m_dir + "/file.txt";
    std::string content;
    // Long enough that one buffer is not expected to hold it all, so the parent has to read from
    // the descriptor again after the fork. The repeating alphabet makes a shifted position
    // visible.
    for (int i = 0; i < 20000; ++i) content += static_cast<char>('a' + i % 26);
    std::ofstream(path) << content;
    FILE* f = nullptr;
    ASSERT_TRUE(pwr::openFileHandle(&f, path.c_str(), "r"));
    // Takes one character but reads a whole buffer, which leaves the descriptor's offset ahead of
    // the stream's position.
    ASSERT_EQ(std::fgetc(f), 'a');
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Flushing an input stream may seek back to the position of the stream, here 1, and a
        // shared offset would move for the parent too.
        std::fflush(f);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::string rest(content.size(), '\0');
    // Shrinks the string to what was read, so missing data fails the comparison as well.
    rest.resize(std::fread(&rest[0], 1, rest.size(), f));
    std::fclose(f);
    EXPECT_EQ(rest, content.substr(1));
}

TEST_F(FileUtils, DirectoryTests) {
    hxtest::ScopedEnvironment env;
    EXPECT_TRUE(pwr::isDir(m_dir));
    EXPECT_TRUE(pwr::hx_dirExists(m_dir));
    std::ofstream(m_dir + "/file") << "x";
    // An existing file that is no directory is a plain false, without a warning, as the empty
    // output below confirms.
    EXPECT_FALSE(pwr::isDir(m_dir + "/file"));
    EXPECT_TRUE(pwr::pw_fileExists((m_dir + "/file").c_str()));
    EXPECT_EQ(env.output.all(), "");
    EXPECT_FALSE(pwr::isDir(m_dir + "/none"));
    EXPECT_FALSE(pwr::hx_dirExists(m_dir + "/none"));
    EXPECT_FALSE(pwr::pw_fileExists((m_dir + "/none").c_str()));
    // Three helpers were asked about the missing path, and only isDir logs it.
    EXPECT_EQ(env.output.all(), "WARNING: stat error in isDir for file " + m_dir + "/none: No such file or directory\n");
}

TEST(PathNames, SplitAndNormalise) {
    struct Case {
        const char* path;
        const char* dir;
        const char* file;
    };
    // "d/" has an empty file name, and "f" gets "./" so that the directory is never empty.
    for (const Case& c : {Case{"d/f", "d/", "f"}, Case{"f", "./", "f"}, Case{"d/", "d/", ""}, Case{"/a/b/c", "/a/b/", "c"}}) {
        std::string dir, file;
        pwr::extract_dir_and_file_from_path(c.path, dir, file);
        EXPECT_EQ(dir, c.dir) << c.path;
        EXPECT_EQ(file, c.file) << c.path;
    }
    EXPECT_EQ(pwr::PathOps::getFilenameFromPath("C:\\dir\\name.txt"), "name.txt");
    EXPECT_EQ(pwr::PathOps::getFilenameFromPath("dir/"), "");
    EXPECT_EQ(pwr::PathOps::getFilenameFromPath("name"), "name");
    EXPECT_EQ(pwr::PathOps::normalizePathSeparator("a\\b"), "a/b");
    EXPECT_EQ(pwr::PathOps::getPathSeparator(), "/");
}

class TempDirectory : public FileUtils {
protected:
    void SetUp() override {
        FileUtils::SetUp();
        // The variables set by the surrounding environment would decide before those a test sets.
        for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) unsetenv(name);
    }
    void TearDown() override {
        // Points them at the scratch folder rather than unsetting them, so later tests do not fall
        // back to /tmp.
        for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) setenv(name, hxtest::scratchDir().c_str(), 1);
    }
};

TEST_F(TempDirectory, FirstSetVariableDecidesAndTheDirectoryIsCreatedPrivate) {
    setenv("TMP", m_dir.c_str(), 1);
    EXPECT_EQ(pwr::hx_temp_directory_path(), m_dir + "/halvorix_tmp/");
    struct stat st {};
    ASSERT_EQ(lstat((m_dir + "/halvorix_tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    // The second call finds the directory already there and must accept it as its own.
    EXPECT_EQ(pwr::hx_temp_directory_path(), m_dir + "/halvorix_tmp/");
    // TMPDIR comes before TMP in the search, and its missing directory leads to "./" although TMP
    // is still usable.
    setenv("TMPDIR", (m_dir + "/missing").c_str(), 1);
    EXPECT_EQ(pwr::hx_temp_directory_path(), "./");
}

TEST_F(TempDirectory, RefusesALinkOrADirectoryOthersCanWrite) {
    setenv("TMPDIR", m_dir.c_str(), 1);
    fs::create_directories(m_dir + "/elsewhere");
    // The link's target is a proper directory of the same user, so it is the link itself that must
    // be refused.
    fs::create_directory_symlink(m_dir + "/elsewhere", m_dir + "/halvorix_tmp");
    EXPECT_EQ(pwr::hx_temp_directory_path(), "./");
    fs::remove(m_dir + "/halvorix_tmp");
    fs::create_directories(m_dir + "/halvorix_tmp");
    // Set by chmod because the mode given at creation is reduced by the umask.
    chmod((m_dir + "/halvorix_tmp").c_str(), 0777);
    EXPECT_EQ(pwr::hx_temp_directory_path(), "./");
    // The same directory is accepted once its write bits for others are gone, so the refusal came
    // from the mode alone.
    chmod((m_dir + "/halvorix_tmp").c_str(), 0700);
    EXPECT_EQ(pwr::hx_temp_directory_path(), m_dir + "/halvorix_tmp/");
}

TEST_F(FileUtils, GlobExpandsWithoutAShellInSortedOrder) {
    for (const char* name : {"b.txt", "a.txt", "c.log"}) std::ofstream(m_dir + "/" + name) << "x";
    std::deque<std::string> results;
    // The files were created as b, a, c; the expected order comes from glob's sorting. The
    // surrounding quotes must be removed for the pattern to match.
    EXPECT_TRUE(pwr::doGlob("\"" + m_dir + "/*.txt\"", results));
    EXPECT_EQ(results, (std::deque<std::string>{m_dir + "/a.txt", m_dir + "/b.txt"}));

    results.clear();
    // The bracket excludes names starting with "a", which leaves "b.txt" and "c.log".
    EXPECT_TRUE(pwr::doGlob(m_dir + "/[^a]*", results));
    EXPECT_EQ(results, (std::deque<std::string>{m_dir + "/b.txt", m_dir + "/c.log"}));

    results.clear();
    // A pattern without a match succeeds and adds nothing.
    EXPECT_TRUE(pwr::doGlob(m_dir + "/*.none", results));
    EXPECT_TRUE(results.empty());

    // Without a wildcard the name comes back unchecked, though no such file exists.
    EXPECT_TRUE(pwr::doGlob("/no/such/file", results));
    EXPECT_EQ(results, (std::deque<std::string>{"/no/such/file"}));
    // Nothing is left once the quotes are removed, which counts as a failure.
    EXPECT_FALSE(pwr::doGlob("\"\"", results));

    // Shell syntax in a pattern is only part of a file name.
    results.clear();
    const std::string marker = m_dir + "/injected";
    // The asterisks send the whole text to glob as one pattern. A shell would have run `touch` and
    // left the marker file.
    EXPECT_TRUE(pwr::doGlob(m_dir + "/*.txt; touch " + marker + "; echo *", results));
    EXPECT_TRUE(results.empty());
    EXPECT_FALSE(fs::exists(marker));
}

TEST(ErrorText, IsBoundedAndTerminated) {
    // Four bytes hold three characters and the terminator, hence "No " with its trailing space.
    char small[4];
    pwr::pw_strerror(ENOENT, small, sizeof(small));
    EXPECT_STREQ(small, "No ");
    char full[64];
    pwr::pw_strerror(ENOENT, full, sizeof(full));
    EXPECT_STREQ(full, "No such file or directory");
}

TEST(Timer, StoresElapsedMicroseconds) {
    // A negative start value fails the first check if the Timer never writes its result.
    double elapsed = -1.0;
    { pwr::Timer timer(&elapsed); }
    EXPECT_GE(elapsed, 0.0);
    // 1e7 microseconds are ten seconds, a generous limit for an empty block that still catches a
    // raw clock value being stored.
    EXPECT_LT(elapsed, 1e7);
}

}  // namespace
