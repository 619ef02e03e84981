#include "utils/input_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "../../../tests/support/fake_tree.h"
#include "log_expectation.h"
#include "utils/stand_in_file.h"

namespace {

struct InputCase {
    const char* name;
    std::string path;
    bool opens;
    const char* why;  // part of the reason given for a refusal
};

class InputFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = hxtest::scratchDir() + "/input";
        mkdir(dir.c_str(), 0700);
        std::ofstream(dir + "/plain") << "text of a regular file";
        ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
        ASSERT_EQ(symlink("plain", (dir + "/link").c_str()), 0);
        socketFd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string socketPath = dir + "/socket";
        std::strncat(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    }
    void TearDown() override {
        close(socketFd);
        for (const char* name : {"plain", "fifo", "link", "socket"}) unlink((dir + "/" + name).c_str());
        rmdir(dir.c_str());
    }
    std::string dir;
    int socketFd = -1;
};

// A FIFO without a writer would block an ordinary open for ever: these return at once.
TEST_F(InputFile, OnlyRegularFilesAreOpened) {
    const InputCase cases[] = {
        {"regular file", dir + "/plain", true, ""},
        {"link to a regular file", dir + "/link", true, ""},
        {"FIFO", dir + "/fifo", false, "/fifo: is a FIFO, not a regular file"},
        {"character device", "/dev/zero", false, "/dev/zero: is a character device, not a regular file"},
        {"directory", dir, false, "input: is a directory, not a regular file"},
        {"socket", dir + "/socket", false, "/socket: "},
        {"missing", dir + "/none", false, "/none: No such file or directory"},
    };
    for (const InputCase& c : cases) {
        std::string why;
        const int fd = pwr::openInputFile(c.path, &why);
        EXPECT_EQ(fd >= 0, c.opens) << c.name;
        if (fd >= 0) {
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << c.name << ": reads block as usual";
            close(fd);
            continue;
        }
        EXPECT_TRUE(hxtest::logShows(why, c.why));
        FILE* stream = pwr::openInputStream(c.path);
        EXPECT_EQ(stream, nullptr) << c.name;
        if (stream != nullptr) fclose(stream);
    }
}

TEST_F(InputFile, ReadsAWholeFileWithinItsLimit) {
    std::string content = "old";
    std::string why;
    EXPECT_FALSE(pwr::readInputFile(dir + "/plain", content, &why, 10));
    EXPECT_EQ(errno, EFBIG);
    EXPECT_NE(why.find("is larger than the limit of 10 bytes"), std::string::npos) << why;
    EXPECT_EQ(content, "old");
    EXPECT_FALSE(pwr::readInputFile("/dev/zero", content, &why, 1 << 20));
    EXPECT_NE(why.find("character device"), std::string::npos) << why;
    ASSERT_TRUE(pwr::readInputFile(dir + "/plain", content, &why, 22));
    EXPECT_EQ(content, "text of a regular file");
}

// The whole of what `fd` reads up to its end; the descriptor is closed.
std::string readToEnd(int fd) {
    std::string text;
    char piece[4096];
    for (ssize_t n; (n = read(fd, piece, sizeof(piece))) > 0;) text.append(piece, static_cast<size_t>(n));
    close(fd);
    return text;
}

// Writes `text` into `path` from a thread of its own, as a writer that comes along
// when a reader has opened the FIFO (its open waits for one). Once the reader is done,
// `release` opens the FIFO for reading itself, so the writer never waits for ever on
// a reader that refused the FIFO.
class FifoWriter {
public:
    FifoWriter(const std::string& path, std::string text)
        : m_path(path), m_thread([path, text] {
              const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
              if (fd >= 0) {
                  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
                  close(fd);
              }
          }) {}
    ~FifoWriter() {
        const int reader = open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        m_thread.join();
        if (reader >= 0) close(reader);
    }

private:
    std::string m_path;
    std::thread m_thread;
};

struct NamedCase {
    const char* name;
    std::function<std::string()> path;  // prepares the input and gives its path
    std::optional<std::string> text;     // what is read; none: it is refused
    const char* why;                     // part of the reason given for a refusal
    const char* writes = nullptr;        // a FIFO's writer, let in once the open waits for it
};

// Opens `path` on a thread of its own and lets a writer of `text` in only once the
// open has waited 200 ms for one: an open that does not wait has returned by then.
int openWaitingForAWriter(const std::string& path, const std::string& text, std::string& why) {
    std::atomic<bool> started{false}, returned{false};
    int fd = -1;
    std::thread opener([&] {
        started.store(true);
        fd = pwr::openNamedInputFile(path, &why);
        returned.store(true);
    });
    while (!started.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned.load()) << path << ": the open did not wait for its writer";
    {
        const FifoWriter writer(path, text);
        opener.join();
    }
    return fd;
}

// A file the user names may also be a pipe (a shell's "<(...)", /dev/stdin) or a
// FIFO, read as a command-line tool reads one: the open waits for the writer and the
// reads run to the end of what it writes. A device, socket or folder is still refused.
TEST_F(InputFile, ANamedFileMayBeAPipe) {
    int pipeEnds[2] = {-1, -1};
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    const NamedCase cases[] = {
        {"regular file", [&] { return dir + "/plain"; }, "text of a regular file", ""},
        {"FIFO with a writer", [&] { return dir + "/fifo"; }, "-d 1\n", "", "-d 1\n"},
        {"pipe whose writer is gone, as /dev/fd/N",
         [&] {
             EXPECT_EQ(write(pipeEnds[1], "-d 2\n", 5), 5);
             close(pipeEnds[1]);
             return "/dev/fd/" + std::to_string(pipeEnds[0]);
         },
         "-d 2\n", ""},
        {"character device", [] { return std::string("/dev/zero"); }, std::nullopt,
         "/dev/zero: is a character device, not a regular file or pipe"},
        {"directory", [&] { return dir; }, std::nullopt, "input: is a directory, not a regular file or pipe"},
        {"socket", [&] { return dir + "/socket"; }, std::nullopt, "/socket: "},
        {"missing", [&] { return dir + "/none"; }, std::nullopt, "/none: No such file or directory"},
    };
    for (const NamedCase& c : cases) {
        std::string why;
        const std::string path = c.path();
        const int fd = c.writes != nullptr ? openWaitingForAWriter(path, c.writes, why)
                                           : pwr::openNamedInputFile(path, &why);
        EXPECT_EQ(fd >= 0, c.text.has_value()) << c.name << ": " << why;
        if (fd >= 0) {
            EXPECT_EQ(readToEnd(fd), c.text.value_or("")) << c.name;
        } else {
            EXPECT_TRUE(hxtest::logShows(why, c.why)) << c.name;
        }
    }
    close(pipeEnds[0]);
}

struct KindsCase {
    const char* name;
    std::function<std::string()> path;
    pwr::InputKinds kinds;
    std::optional<std::string> starts;  // what the first bytes read are; none: it is refused
    const char* why;                    // part of the reason given for a refusal
};

// A reader may take devices too: a device opens without waiting and reads as it
// gives; a kind it does not take is refused at once, with the kinds it takes.
TEST_F(InputFile, DevicesOpenWhereTheReaderTakesThem) {
    const pwr::InputKinds devices{false, true};
    const pwr::InputKinds all{true, true};
    const KindsCase cases[] = {
        {"/dev/null", [] { return std::string("/dev/null"); }, devices, "", ""},
        {"/dev/zero", [] { return std::string("/dev/zero"); }, devices, std::string(16, '\0'), ""},
        {"/dev/zero, pipes too", [] { return std::string("/dev/zero"); }, all, std::string(16, '\0'), ""},
        {"regular file", [&] { return dir + "/plain"; }, devices, "text of a regu", ""},
        {"FIFO", [&] { return dir + "/fifo"; }, devices, std::nullopt, "/fifo: is a FIFO, not a regular file or device"},
        {"directory", [&] { return dir; }, devices, std::nullopt, "input: is a directory, not a regular file or device"},
        {"directory, pipes too", [&] { return dir; }, all, std::nullopt,
         "input: is a directory, not a regular file, pipe or device"},
        {"socket", [&] { return dir + "/socket"; }, all, std::nullopt, "/socket: "},
        {"missing", [&] { return dir + "/none"; }, all, std::nullopt, "/none: No such file or directory"},
    };
    for (const KindsCase& c : cases) {
        std::string why;
        const int fd = pwr::openInputOfKinds(c.path(), c.kinds, &why);
        EXPECT_EQ(fd >= 0, c.starts.has_value()) << c.name << ": " << why;
        if (fd < 0) {
            EXPECT_TRUE(hxtest::logShows(why, c.why)) << c.name;
            continue;
        }
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << c.name << ": reads block as usual";
        std::string first(c.starts->size() + (c.starts->empty() ? 1 : 0), 'x');
        const ssize_t n = read(fd, first.data(), first.size());
        close(fd);
        ASSERT_GE(n, 0) << c.name;
        first.resize(static_cast<size_t>(n));
        EXPECT_EQ(first, *c.starts) << c.name;
    }
    std::string why;
    EXPECT_LT(pwr::openInputOfKinds(dir, {false, true}, &why), 0);
    EXPECT_EQ(errno, EISDIR) << "a folder is told apart";
}

// A file of `bytes` read whole with `limit`, or with the default limit when none is
// given. A file that is to be refused is made sparse (of zeros).
struct LimitCase {
    const char* name;
    uint64_t bytes;
    std::optional<uint64_t> limit;
    bool reads;
};

TEST_F(InputFile, ReadsAWholeFileUpToItsLimit) {
    const LimitCase cases[] = {
        // A simulated machine with many units has a profile of over 1 MiB.
        {"over 1 MiB with the default limit", 1200045, std::nullopt, true},
        {"the largest sound stand-in file", 1200045, pwr::c_standInFileLimit, true},
        {"one byte over the stand-in bound", pwr::c_standInFileLimit + 1, pwr::c_standInFileLimit, false},
        {"exactly the limit", 4096, 4096, true},
        {"one byte over the limit", 4097, 4096, false},
    };
    for (const LimitCase& c : cases) {
        const std::string path = dir + "/sized";
        std::string written;
        if (c.reads) {
            for (uint64_t i = 0; written.size() < c.bytes; ++i) written += std::to_string(i) + ",";
            written.resize(c.bytes);
            std::ofstream(path, std::ios::binary) << written;
        } else {
            std::ofstream(path, std::ios::binary).flush();
            ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.bytes)), 0) << c.name;
        }
        std::string content = "old";
        std::string why;
        const bool read = c.limit.has_value() ? pwr::readInputFile(path, content, &why, *c.limit)
                                              : pwr::readInputFile(path, content, &why);
        unlink(path.c_str());
        EXPECT_EQ(read, c.reads) << c.name << ": " << why;
        if (c.reads) {
            EXPECT_EQ(content.size(), c.bytes) << c.name;
            EXPECT_TRUE(content == written) << c.name;
            continue;
        }
        EXPECT_EQ(errno, EFBIG) << c.name;
        EXPECT_EQ(why, path + ": is larger than the limit of " + std::to_string(*c.limit) + " bytes") << c.name;
        EXPECT_EQ(content, "old") << c.name;
    }
}

// A forked child that ends by exit() syncs every stdio stream it inherited: of one
// that read ahead, it moves the read position it shares with this process back by
// what was read ahead. The reader here goes on reading the file as it is.
TEST_F(InputFile, AForkedChildsExitLeavesTheReadPositionAlone) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += std::to_string(i) + "\n";
    std::ofstream(dir + "/long") << text;
    FILE* stream = pwr::openInputStream(dir + "/long");
    ASSERT_NE(stream, nullptr);
    // The stream reads a whole buffer ahead of these.
    std::string got(100, '\0');
    ASSERT_EQ(std::fread(got.data(), 1, got.size(), stream), got.size());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) std::exit(0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    char buffer[4096];
    for (size_t n = 0; (n = std::fread(buffer, 1, sizeof(buffer), stream)) > 0;) got.append(buffer, n);
    std::fclose(stream);
    EXPECT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text);
}

}  // namespace
