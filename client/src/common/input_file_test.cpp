#include "utils/input_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "../../../tests/support/fake_tree.h"
#include "log_expectation.h"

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
