#include "utils/output_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fake_tree.h"

namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What is at the path before the open, and what each kind of creation must do with it.
enum class AtPath { Nothing, File, LinkToFile, DanglingLink };

struct CreationCase {
    const char* name;
    pwr::OutputCreation creation;
    AtPath atPath;
    int expectedErrno;         // 0: the open succeeds
    const char* fileAfter;     // content at the path after writing "new" (when it opens)
    bool followLinks = false;  // the writer asks for a link at the path to be followed
};

class OutputFileCreation : public testing::TestWithParam<CreationCase> {
protected:
    void SetUp() override {
        m_dir = hxtest::scratchDir() + "/output_" + GetParam().name;
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    std::string m_dir;
};

TEST_P(OutputFileCreation, TreatsWhatIsAtThePathAsItsKindAsksAndFollowsALinkOnlyWhenAsked) {
    const CreationCase& c = GetParam();
    const std::string path = m_dir + "/out.txt";
    const std::string target = m_dir + "/target.txt";
    switch (c.atPath) {
        case AtPath::Nothing:
            break;
        case AtPath::File:
            std::ofstream(path) << "old";
            break;
        case AtPath::LinkToFile:
            std::ofstream(target) << "precious";
            fs::create_symlink(target, path);
            break;
        case AtPath::DanglingLink:
            fs::create_symlink(target, path);
            break;
    }
    const int descriptor = pwr::openOutputFile(path, c.creation, pwr::OutputOptions{false, 0666, c.followLinks});
    const int openErrno = errno;
    if (c.expectedErrno != 0) {
        EXPECT_LT(descriptor, 0);
        EXPECT_EQ(openErrno, c.expectedErrno);
    } else {
        ASSERT_GE(descriptor, 0) << std::strerror(openErrno);
        EXPECT_TRUE(pwr::writeAll(descriptor, "new", 3));
        close(descriptor);
        EXPECT_EQ(readFile(path), c.fileAfter);
    }
    if (c.atPath == AtPath::LinkToFile || c.atPath == AtPath::DanglingLink) {
        EXPECT_TRUE(fs::is_symlink(path)) << "a link stays a link";
    }
    if (c.atPath == AtPath::LinkToFile && !c.followLinks) {
        EXPECT_EQ(readFile(target), "precious");
    }
    if (c.atPath == AtPath::DanglingLink && !c.followLinks) {
        EXPECT_FALSE(fs::exists(target)) << "the link's target was created";
    }
}

using pwr::OutputCreation;
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputFileCreation,
    testing::Values(CreationCase{"truncate_new", OutputCreation::Truncate, AtPath::Nothing, 0, "new"},
                    CreationCase{"truncate_file", OutputCreation::Truncate, AtPath::File, 0, "new"},
                    CreationCase{"truncate_link", OutputCreation::Truncate, AtPath::LinkToFile, ELOOP, ""},
                    CreationCase{"truncate_dangling", OutputCreation::Truncate, AtPath::DanglingLink, ELOOP, ""},
                    CreationCase{"exclusive_new", OutputCreation::Exclusive, AtPath::Nothing, 0, "new"},
                    CreationCase{"exclusive_file", OutputCreation::Exclusive, AtPath::File, EEXIST, ""},
                    CreationCase{"exclusive_link", OutputCreation::Exclusive, AtPath::LinkToFile, EEXIST, ""},
                    CreationCase{"exclusive_dangling", OutputCreation::Exclusive, AtPath::DanglingLink, EEXIST, ""},
                    CreationCase{"append_new", OutputCreation::Append, AtPath::Nothing, 0, "new"},
                    CreationCase{"append_file", OutputCreation::Append, AtPath::File, 0, "oldnew"},
                    CreationCase{"append_link", OutputCreation::Append, AtPath::LinkToFile, ELOOP, ""},
                    CreationCase{"append_dangling", OutputCreation::Append, AtPath::DanglingLink, ELOOP, ""},
                    CreationCase{"truncate_link_followed", OutputCreation::Truncate, AtPath::LinkToFile, 0, "new", true},
                    CreationCase{"truncate_dangling_followed", OutputCreation::Truncate, AtPath::DanglingLink, 0, "new",
                                 true},
                    CreationCase{"append_link_followed", OutputCreation::Append, AtPath::LinkToFile, 0, "preciousnew",
                                 true},
                    CreationCase{"exclusive_link_followed", OutputCreation::Exclusive, AtPath::LinkToFile, EEXIST, "",
                                 true}),
    [](const testing::TestParamInfo<CreationCase>& info) { return std::string(info.param.name); });

TEST(OutputFileBuffer, TextLongerThanItsBufferArrivesWholeAndInOrder) {
    const std::string path = hxtest::scratchDir() + "/buffered.txt";
    std::string expected;
    {
        pwr::OutputFileBuffer buffer(path, pwr::OutputCreation::Truncate);
        ASSERT_TRUE(buffer.is_open());
        std::ostream out(&buffer);
        for (int line = 0; line < 20000; ++line) {
            out << "line " << line << '\n';
            expected += "line " + std::to_string(line) + '\n';
        }
        EXPECT_TRUE(out.flush().good());
        EXPECT_TRUE(buffer.close());
    }
    EXPECT_EQ(readFile(path), expected);
}

// A buffer over a descriptor made elsewhere (a staged output's) writes into it and
// closes it; a creation that failed leaves it not open, with the creation's errno.
TEST(OutputFileBuffer, OverADescriptorMadeElsewhere) {
    const std::string path = hxtest::scratchDir() + "/made_elsewhere.txt";
    const int descriptor = pwr::openOutputFile(path, pwr::OutputCreation::Truncate);
    ASSERT_GE(descriptor, 0);
    {
        pwr::OutputFileBuffer buffer(descriptor);
        ASSERT_TRUE(buffer.is_open());
        std::ostream out(&buffer);
        out << "written" << std::flush;
        EXPECT_TRUE(buffer.close());
    }
    EXPECT_EQ(readFile(path), "written");
    EXPECT_EQ(fcntl(descriptor, F_GETFD), -1) << "closed with the buffer";
    errno = EINTR;
    pwr::OutputFileBuffer refused(-1);
    EXPECT_FALSE(refused.is_open());
    EXPECT_EQ(refused.error(), EINTR);
    EXPECT_FALSE(refused.close());
}

TEST(OutputFileBuffer, RefusedOpenAndFailedWritesAreReported) {
    const std::string link = hxtest::scratchDir() + "/buffer_link.txt";
    fs::remove(link);
    fs::create_symlink("/dev/null", link);
    pwr::OutputFileBuffer refused(link, pwr::OutputCreation::Truncate);
    EXPECT_FALSE(refused.is_open());
    EXPECT_EQ(refused.error(), ELOOP);

    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    pwr::OutputFileBuffer full("/dev/full", pwr::OutputCreation::Truncate);
    ASSERT_TRUE(full.is_open());
    std::ostream out(&full);
    out << "lost" << std::flush;
    EXPECT_TRUE(out.bad());
    EXPECT_FALSE(full.close());
    EXPECT_EQ(full.error(), ENOSPC);
}

}  // namespace

// A descriptor kept from forked children that was closed elsewhere leaves no mark
// behind that acts: its number, taken again by a descriptor the system does not write
// (a pipe), is a forked child's to use.
TEST(ForkedChildren, AMarkOutlivesNoCloseOfItsDescriptor) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const std::string path = hxtest::scratchDir() + "/closed_mark.txt";
    const int output = pwr::openOutputFile(path, pwr::OutputCreation::Truncate);
    ASSERT_GE(output, 0);
    ASSERT_EQ(close(output), 0);
    ASSERT_EQ(dup2(ends[1], output), output);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(write(output, "child", 5) == 5 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(output);
    close(ends[1]);
    char got[8] = {};
    EXPECT_EQ(read(ends[0], got, sizeof(got) - 1), 5);
    EXPECT_STREQ(got, "child");
    close(ends[0]);
    EXPECT_EQ(readFile(path), "");
}

// Many outputs open at once, each on a number marked before for another file (closed
// since): a forked child writes into none of them.
TEST(ForkedChildren, EveryOpenOutputIsKept) {
    const std::string base = hxtest::scratchDir() + "/many_";
    std::vector<int> outputs;
    for (const char* round : {"closed", "open"}) {
        for (int i = 0; i < 300; ++i) {
            const int descriptor =
                pwr::openOutputFile(base + round + std::to_string(i), pwr::OutputCreation::Truncate);
            ASSERT_GE(descriptor, 0);
            outputs.push_back(descriptor);
        }
        if (std::string(round) == "closed") {
            for (const int descriptor : outputs) close(descriptor);
            outputs.clear();
        }
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (const int descriptor : outputs) {
            if (write(descriptor, "child", 5) != 5) _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (size_t i = 0; i < outputs.size(); ++i) {
        close(outputs[i]);
        EXPECT_EQ(readFile(base + "open" + std::to_string(i)), "") << i;
    }
}

namespace {

// What a forked child reads through `descriptor`, or "<status>" when it failed.
std::string readInChild(int descriptor) {
    int ends[2];
    if (pipe(ends) != 0) return "<pipe>";
    const pid_t child = fork();
    if (child == 0) {
        char got[64] = {};
        const ssize_t length = pread(descriptor, got, sizeof(got), 0);
        _exit(length >= 0 && write(ends[1], got, static_cast<size_t>(length)) == length ? 0 : 1);
    }
    close(ends[1]);
    std::string got;
    char part[64];
    for (ssize_t length; (length = read(ends[0], part, sizeof(part))) > 0;) got.append(part, static_cast<size_t>(length));
    close(ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? got : "<" + std::to_string(status) + ">";
}

}  // namespace

// The mark ends with our close, whatever the number is taken for next: a host that
// opens the file it was just handed, on the number our descriptor had, and forks,
// gives its child the file.
TEST(ForkedChildren, AMarkEndsWhenOurDescriptorCloses) {
    const std::string path = hxtest::scratchDir() + "/reopened_output.txt";
    for (const bool closedByStream : {false, true}) {
        SCOPED_TRACE(closedByStream ? "closed by fclose" : "closed by close");
        const int output = pwr::openOutputFile(path, pwr::OutputCreation::Truncate);
        ASSERT_GE(output, 0);
        ASSERT_TRUE(pwr::writeAll(output, "published", 9));
        if (closedByStream) {
            FILE* stream = fdopen(output, "w");
            ASSERT_NE(stream, nullptr);
            ASSERT_EQ(fclose(stream), 0);
        } else {
            ASSERT_EQ(close(output), 0);
        }
        const int reopened = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(reopened, output);
        EXPECT_EQ(readInChild(reopened), "published");
        close(reopened);
    }
}

// Descriptors of every number the process can hold are kept, the highest included.
// Marks are kept in blocks: the first holds numbers below 1,024, each later one as
// many numbers as all before it. Each row raises the limit of open files above its
// number where the hard limit allows (or the process may raise that), and tells it
// was not run otherwise; 0 stands for the highest number the hard limit allows.
namespace {

class DescriptorNumbers : public testing::TestWithParam<int> {
protected:
    void SetUp() override { ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &m_saved), 0); }
    void TearDown() override { setrlimit(RLIMIT_NOFILE, &m_saved); }

    rlimit m_saved{};
};

TEST_P(DescriptorNumbers, EveryDescriptorNumberIsKept) {
    const int number = GetParam() != 0 ? GetParam() : static_cast<int>(std::min<rlim_t>(m_saved.rlim_max, INT_MAX) - 1);
    const rlim_t needed = static_cast<rlim_t>(number) + 1;
    if (m_saved.rlim_cur < needed) {
        const rlimit raised{needed, std::max(m_saved.rlim_max, needed)};
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            GTEST_SKIP() << "not run: descriptor " << number << " needs a limit of " << needed
                         << " open files, above this process's hard limit of " << m_saved.rlim_max;
        }
    }
    const std::string path = hxtest::scratchDir() + "/numbered_output.txt";
    const int output = pwr::openOutputFile(path, pwr::OutputCreation::Truncate, {true});
    ASSERT_GE(output, 0);
    ASSERT_EQ(dup2(output, number), number);
    close(output);
    pwr::keepFromForkedChildren(number);
    ASSERT_TRUE(pwr::writeAll(number, "parent", 6));
    EXPECT_EQ(readInChild(number), "");
    close(number);
}

INSTANTIATE_TEST_SUITE_P(Rows, DescriptorNumbers,
                         testing::Values(64, 1023, 1024, 1087, 1088, 2047, 2048, 4095, 4096, 16383, 16384, 65535,
                                         65536, 524287, 524288, 1048575, 1048576, 1048640, 0),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.param == 0 ? std::string("highest") : "n" + std::to_string(info.param);
                         });

}  // namespace
