#include "resultfile/temp_section.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "resultfile/section_test_util.h"
#include "../../tests/support/fake_tree.h"

namespace {

using hxtest::record;
using hxtest::section;

std::string dir() { return hxtest::scratchDir() + "/"; }

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(CollectorTempFileTest, EachFileIsNewPrivateAndUnpredictable) {
    std::string first;
    std::string second;
    FILE* a = pwr::createCollectorTempFile(dir(), "HXKernelCollector", first);
    FILE* b = pwr::createCollectorTempFile(dir(), "HXKernelCollector", second);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.rfind(dir() + "HXKernelCollector_tmp.", 0), 0u) << first;
    struct stat st {};
    ASSERT_EQ(lstat(first.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    fclose(a);
    fclose(b);
    unlink(first.c_str());
    unlink(second.c_str());
    std::string none;
    EXPECT_EQ(pwr::createCollectorTempFile(dir() + "missing/", "X", none), nullptr);
    EXPECT_TRUE(none.empty());
}

struct AppendCase {
    const char* name;
    std::vector<uint8_t> temp;
    bool link;  // the temp path is a symbolic link to the file
    int rc;
    size_t copied;  // bytes that reach the output
};

std::vector<uint8_t> body() {
    std::vector<uint8_t> p = record(1, 0, 8);
    hxtest::append(p, record(2, 3, 1));
    return p;
}

std::vector<uint8_t> padded(std::vector<uint8_t> v, size_t n) {
    v.resize(v.size() + n, 0);
    return v;
}

class AppendTempSectionTest : public ::testing::TestWithParam<AppendCase> {};

TEST_P(AppendTempSectionTest, CopiesExactlyTheAnnouncedSection) {
    const AppendCase& c = GetParam();
    const std::string target = dir() + c.name;
    const std::string path = c.link ? target + ".link" : target;
    writeFile(target, c.temp);
    if (c.link) {
        unlink(path.c_str());
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    }
    const std::string out = dir() + c.name + ".out";
    FILE* output = fopen(out.c_str(), "wb");
    EXPECT_EQ(pwr::appendTempSection(output, path), c.rc);
    fclose(output);
    const auto written = readFile(out);
    ASSERT_EQ(written.size(), c.copied);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), c.temp.begin()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppendTempSectionTest,
    ::testing::Values(AppendCase{"whole", section(body(), 1), false, 0, 47 + 39},
                      AppendCase{"global", section(body(), 2), false, 0, 47 + 39},
                      AppendCase{"empty_payload", section({}, 1), false, 0, 47},
                      AppendCase{"longer_than_announced", padded(section(body(), 1), 100), false, 0, 47 + 39},
                      AppendCase{"shorter_than_announced", section(body(), 1, 60), false, -1, 0},
                      AppendCase{"unsorted", section(body(), 0), false, -1, 0},
                      AppendCase{"invalid_sorting", section(body(), 3), false, -1, 0},
                      AppendCase{"no_descriptor", std::vector<uint8_t>(30, 1), false, -1, 0},
                      AppendCase{"planted_link", section(body(), 1), true, -1, 0}),
    [](const ::testing::TestParamInfo<AppendCase>& info) { return std::string(info.param.name); });

TEST(AppendTempSectionTest, MissingFileFails) {
    FILE* output = fopen((dir() + "missing.out").c_str(), "wb");
    EXPECT_EQ(pwr::appendTempSection(output, dir() + "does-not-exist"), -1);
    fclose(output);
}

}  // namespace
