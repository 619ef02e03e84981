#include "file_config_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // A FIFO would block an ordinary open for ever; a device never ends.
    const std::pair<std::string, std::string> cases[] = {
        {tree_.path("missing.json"), ""},
        {tree_.path("adir"), "is a directory, not a regular file"},
        {tree_.path("fifo"), "is a FIFO, not a regular file"},
        {"/dev/zero", "is a character device, not a regular file"},
        {tree_.path("over.json"), "is larger than the configuration limit of 1 MiB (1048576 bytes)"},
    };
    for (const auto& [path, why] : cases) {
        QvmonConfig config;
        config.config_path = path;
        std::string err;
        EXPECT_EQ(Load(config, "", &err), std::nullopt);
        EXPECT_EQ(err, "Error: Cannot open config: " + path + "\n" + (why.empty() ? "" : "Error: " + path + ": " + why + "\n"));
    }
    QvmonConfig config;
    config.config_path = tree_.path("limit.json");
    std::string err;
    EXPECT_EQ(Load(config, "", &err)->size(), 1048576u) << "a document of exactly the limit is read";
    unlink(tree_.path("fifo").c_str());
}

}  // namespace
}  // namespace qvmon
