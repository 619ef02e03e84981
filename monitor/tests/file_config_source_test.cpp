#include "file_config_source.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "fake_tree.h"
#include "fakes.h"

namespace qvmon {
namespace {

class FileConfigSourceTest : public testing::Test {
protected:
    std::optional<std::string> Load(const QvmonConfig& config, const std::string& dir, std::string* err) {
        test::CaptureStream captured(std::cerr);
        std::optional<std::string> result = source_.Load(config, dir);
        *err = captured.Text();
        return result;
    }
    hxtest::FakeTree tree_{hxtest::scratchDir()};
    FileConfigSource source_;
};

TEST_F(FileConfigSourceTest, ReadsTheLevelFileByteForByteAndAppliesTheOverride) {
    const std::string text = "{\"parameters\": [],\n \"x\": 1}\n";
    tree_.addFile("bin/configs/qvmon-high.json", text);
    QvmonConfig config;
    config.config_level = "high";
    std::string err;
    EXPECT_EQ(Load(config, tree_.path("bin") + "/", &err), text);
    EXPECT_EQ(err, "");

    config.sampling_interval_ms = 2;
    EXPECT_EQ(Load(config, tree_.path("bin") + "/", &err),
              R"({"parameters":[{"name":"sampling_interval_in_ns","type":"integer","value":2000000}],"x":1})");
}

TEST_F(FileConfigSourceTest, GivenPathWinsOverTheLevel) {
    tree_.addFile("mine.json", "mine");
    QvmonConfig config;
    config.config_level = "high";
    config.config_path = tree_.path("mine.json");
    std::string err;
    EXPECT_EQ(Load(config, "/nonexistent/", &err), "mine");
}

TEST_F(FileConfigSourceTest, UnreadablePathIsReported) {
    tree_.addDir("adir");
    ASSERT_EQ(mkfifo(tree_.path("fifo").c_str(), 0600), 0);
    tree_.addFile("limit.json", std::string(1048576, ' '));
    tree_.addFile("over.json", std::string(1048577, ' '));
    // A device never ends; a FIFO in place of the level's own file, which qvmon finds
    // by itself, would block an ordinary open for ever.
    const std::pair<std::string, std::string> cases[] = {
        {tree_.path("missing.json"), ""},
        {tree_.path("adir"), "is a directory, not a regular file or pipe"},
        {"/dev/zero", "is a character device, not a regular file or pipe"},
        {tree_.path("over.json"), "is larger than the configuration limit of 1 MiB (1048576 bytes)"},
    };
    for (const auto& [path, why] : cases) {
        QvmonConfig config;
        config.config_path = path;
        std::string err;
        EXPECT_EQ(Load(config, "", &err), std::nullopt);
        EXPECT_EQ(err, "Error: Cannot open config: " + path + "\n" + (why.empty() ? "" : "Error: " + path + ": " + why + "\n"));
    }
    tree_.addDir("bin/configs");
    const std::string levelFile = tree_.path("bin/configs/qvmon-low.json");
    unlink(levelFile.c_str());
    ASSERT_EQ(mkfifo(levelFile.c_str(), 0600), 0);
    std::string err;
    EXPECT_EQ(Load(QvmonConfig{}, tree_.path("bin") + "/", &err), std::nullopt);
    EXPECT_EQ(err, "Error: Cannot open config: " + levelFile + "\nError: " + levelFile + ": is a FIFO, not a regular file\n");
    QvmonConfig config;
    config.config_path = tree_.path("limit.json");
    EXPECT_EQ(Load(config, "", &err)->size(), 1048576u) << "a document of exactly the limit is read";
    unlink(tree_.path("fifo").c_str());
    unlink(levelFile.c_str());
}

// The file given with --config may be a pipe (a shell's "<(...)", /dev/stdin) or a
// FIFO, read as a command-line tool reads one: the open waits for the writer.
TEST_F(FileConfigSourceTest, AGivenPipeOrFifoIsRead) {
    const std::string document = "{\"parameters\": []}\n";
    const std::string fifo = tree_.path("given.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        EXPECT_EQ(write(fd, document.data(), document.size()), static_cast<ssize_t>(document.size()));
        close(fd);
    });
    QvmonConfig config;
    config.config_path = fifo;
    std::string err;
    EXPECT_EQ(Load(config, "", &err), document);
    EXPECT_EQ(err, "");
    // A reader of its own lets the writer end should the FIFO have been refused.
    const int release = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    if (release >= 0) close(release);
    unlink(fifo.c_str());

    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(write(ends[1], document.data(), document.size()), static_cast<ssize_t>(document.size()));
    close(ends[1]);
    config.config_path = "/dev/fd/" + std::to_string(ends[0]);
    EXPECT_EQ(Load(config, "", &err), document);
    EXPECT_EQ(err, "");
    close(ends[0]);
}

}  // namespace
}  // namespace qvmon
