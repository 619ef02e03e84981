/*
 * Checks the directory listing against a real tree in the temporary directory, built before each
 * test and removed after it. The system delivers entries in no fixed order, so listings are sorted
 * before their paths are compared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "controller/dir_listing.h"

namespace fs = std::filesystem;

namespace {

class DirListing : public ::testing::Test {
protected:
    void SetUp() override {
        // The running test's name gives each test of this fixture a tree of its own.
        m_root = fs::temp_directory_path() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(m_root / "x" / "y");
        for (const char* name : {"libA.so", "libB.so.1", "notes.txt", ".hidden.so", "x/libC.so", "x/y/deep.txt"}) {
            std::ofstream(m_root / name) << "";
        }
    }
    void TearDown() override { fs::remove_all(m_root); }

    std::vector<std::string> sorted(std::vector<std::string> files) {
        std::sort(files.begin(), files.end());
        return files;
    }
    std::string path(const char* name) { return (m_root / name).string(); }

    fs::path m_root;
};

TEST_F(DirListing, ListsMatchingFilesOfOneLevel) {
    std::vector<std::string> files;
    EXPECT_EQ(pwr::getFilesInDir_i(files, m_root.string(), false, ".so"), 0);
    // libB.so.1 is left out because the ending must close the name, and x/libC.so because it lies
    // one level down.
    EXPECT_EQ(sorted(files), (std::vector<std::string>{path(".hidden.so"), path("libA.so")}));
}

TEST_F(DirListing, RecursesAndKeepsEveryFileWithoutExtension) {
    std::vector<std::string> files;
    // The slash already at the end must not appear twice in the paths.
    EXPECT_EQ(pwr::getFilesInDir_i(files, m_root.string() + "/", true, ".txt"), 0);
    EXPECT_EQ(sorted(files), (std::vector<std::string>{path("notes.txt"), path("x/y/deep.txt")}));
    files.clear();
    EXPECT_EQ(pwr::getFilesInDir_i(files, m_root.string(), false, ""), 0);
    // Of the six files four lie directly in the root; the directory x is not counted.
    EXPECT_EQ(files.size(), 4u);
}

TEST_F(DirListing, EmptyAndMissingDirectories) {
    std::vector<std::string> files{"kept"};
    EXPECT_EQ(pwr::getFilesInDir_i(files, "", true, ".so"), 0);
    EXPECT_EQ(pwr::getFilesInDir_i(files, path("missing"), true, ".so"), -1);
    EXPECT_EQ(files, std::vector<std::string>{"kept"});
}

}  // namespace
