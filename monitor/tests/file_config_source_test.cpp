#include "file_config_source.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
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
    ASSERT_EQ(mkfifo(tree_.path("fifo").c_str(), 0600), 0);
    // A FIFO in place of the level's own file, which qvmon finds by itself, would
    // block an ordinary open for ever.
    QvmonConfig missing;
    missing.config_path = tree_.path("missing.json");
    std::string missingErr;
    EXPECT_EQ(Load(missing, "", &missingErr), std::nullopt);
    EXPECT_EQ(missingErr, "Error: Cannot open config: " + missing.config_path + "\n");
    tree_.addDir("bin/configs");
    const std::string levelFile = tree_.path("bin/configs/qvmon-low.json");
    unlink(levelFile.c_str());
    ASSERT_EQ(mkfifo(levelFile.c_str(), 0600), 0);
    std::string err;
    EXPECT_EQ(Load(QvmonConfig{}, tree_.path("bin") + "/", &err), std::nullopt);
    EXPECT_EQ(err, "Error: Cannot open config: " + levelFile + "\n");
    unlink(tree_.path("fifo").c_str());
    unlink(levelFile.c_str());
}

struct OpenedCase {
    const char* label;
    std::string path;           // below the tree
    std::string content;        // of the file made there ("" and is_folder: a folder)
    bool is_folder;
    std::int32_t interval_ms;   // -s
    std::string expected;
};

// A file that opens is read whole, whatever its size: the library, not qvmon,
// refuses a document longer than it takes. A folder opens and reads as nothing.
// Nothing is said here in either case.
TEST_F(FileConfigSourceTest, WhatOpensIsReadWholeAndHandedOn) {
    const std::string document = "{\"parameters\": []}";
    const std::string padded = "{\"parameters\":" + std::string(1048576, ' ') + "[]}";
    const OpenedCase cases[] = {
        {"exactly 1 MiB", "limit.json", std::string(1048576, ' '), false, 0, std::string(1048576, ' ')},
        {"over 1 MiB", "over.json", std::string(1048577, ' '), false, 0, std::string(1048577, ' ')},
        {"over 1 MiB, compact once -s rewrote it", "padded.json", padded, false, 1,
         R"({"parameters":[{"name":"sampling_interval_in_ns","type":"integer","value":1000000}]})"},
        {"a folder", "adir", "", true, 0, ""},
        {"a folder with -s", "adir", "", true, 1, ""},
        {"a plain file", "plain.json", document, false, 0, document},
    };
    for (const OpenedCase& c : cases) {
        if (c.is_folder) {
            tree_.addDir(c.path);
        } else {
            tree_.addFile(c.path, c.content);
        }
        QvmonConfig config;
        config.config_path = tree_.path(c.path);
        config.sampling_interval_ms = c.interval_ms;
        std::string err;
        const std::optional<std::string> text = Load(config, "", &err);
        if (!text.has_value()) {
            ADD_FAILURE() << c.label << ": " << err;
            continue;
        }
        EXPECT_EQ(text->size(), c.expected.size()) << c.label;
        EXPECT_TRUE(*text == c.expected) << c.label;
        EXPECT_EQ(err, "") << c.label;
    }
}

struct DeviceCase {
    const char* label;
    std::string device;
    bool as_level_file;         // reached through the level's own file, a link to the device
    std::int32_t interval_ms;   // -s
};

// A device is opened and read as it gives, whether --config names it or the level's
// own file links to it: /dev/null gives nothing, which the library refuses; an
// endless one is read no further than the bound, and what was read goes on as it is.
class DeviceConfig : public FileConfigSourceTest, public testing::WithParamInterface<DeviceCase> {};

TEST_P(DeviceConfig, IsReadAsItGives) {
    const DeviceCase& c = GetParam();
    QvmonConfig config;
    config.sampling_interval_ms = c.interval_ms;
    std::string dir;
    if (c.as_level_file) {
        tree_.addSymlink("bin/configs/qvmon-low.json", c.device);
        dir = tree_.path("bin") + "/";
    } else {
        config.config_path = c.device;
    }
    std::string err;
    const std::optional<std::string> text = Load(config, dir, &err);
    ASSERT_TRUE(text.has_value()) << err;
    EXPECT_EQ(err, "");
    if (c.device == "/dev/null") {
        EXPECT_EQ(*text, "");
        return;
    }
    const std::size_t bound = std::size_t{64} << 20;
    EXPECT_GT(text->size(), bound) << "read past the bound, then no further";
    EXPECT_LE(text->size(), bound + 65536);
    EXPECT_EQ(text->find_first_not_of('\0'), std::string::npos) << "handed on as read";
}

INSTANTIATE_TEST_SUITE_P(Devices, DeviceConfig,
                         testing::Values(DeviceCase{"null", "/dev/null", false, 0},
                                         DeviceCase{"null_with_interval", "/dev/null", false, 1},
                                         DeviceCase{"null_as_level_file", "/dev/null", true, 0},
                                         DeviceCase{"zero", "/dev/zero", false, 0},
                                         DeviceCase{"zero_with_interval", "/dev/zero", false, 1},
                                         DeviceCase{"zero_as_level_file", "/dev/zero", true, 0}),
                         [](const testing::TestParamInfo<DeviceCase>& info) { return info.param.label; });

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

// A pipe whose writer does not stop (`--config <(yes)`) would be read until
// memory runs out: the read stops past the bound, and what was read goes to the
// library as it is, which refuses it as longer than 1 MiB. The rewrite of -s is
// not tried on it, since a cut document can parse where the whole would not.
TEST_F(FileConfigSourceTest, APipeIsReadNoFurtherThanTheBound) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const std::size_t total = std::size_t{96} << 20;
    std::thread writer([&] {
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        std::string chunk(65536, ' ');
        chunk.replace(0, 2, "{}");
        for (std::size_t written = 0; written < total;) {
            const ssize_t n = write(ends[1], chunk.data(), chunk.size());
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
            chunk.assign(65536, ' ');
        }
        (void)!write(ends[1], "x", 1);
        close(ends[1]);
    });
    QvmonConfig config;
    config.config_path = "/dev/fd/" + std::to_string(ends[0]);
    config.sampling_interval_ms = 1;
    std::string err;
    const std::optional<std::string> text = Load(config, "", &err);
    close(ends[0]);
    writer.join();
    ASSERT_TRUE(text.has_value());
    EXPECT_GT(text->size(), 1048576u) << "more than the library takes";
    EXPECT_LT(text->size(), total);
    EXPECT_EQ(text->rfind("{}  ", 0), 0u) << "handed on as read";
    EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace qvmon
