/*
 * Tests how a collector's temporary file is created and how appendTempSection copies such a file
 * into an output stream. The first table feeds it well-formed and malformed sections and compares
 * both the return code and the number of bytes that reached the output. The second table keeps the
 * section valid and varies the kind of output instead, with text written to the stream before and
 * after the call. In each destination case the opener also supplies a collect function, which is
 * to be called only after the output has been closed.
 */
#include "resultfile/temp_section.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "resultfile/section_test_util.h"
#include "../../tests/support/fake_tree.h"

namespace {

using hxtest::record;
using hxtest::section;

std::string dir() { return hxtest::scratchDir() + "/"; }

// The stream is a temporary that is destroyed at the end of the statement, so the file is flushed
// and closed before the function returns.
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
    pwr::TempPath firstRegistration;
    pwr::TempPath secondRegistration;
    FILE* a = pwr::createCollectorTempFile(dir(), "HXKernelCollector", first, firstRegistration);
    FILE* b = pwr::createCollectorTempFile(dir(), "HXKernelCollector", second, secondRegistration);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(first, second);
    // rfind with position 0 can match only at the start, which makes this a prefix test; what
    // follows the dot differs from file to file.
    EXPECT_EQ(first.rfind(dir() + "HXKernelCollector_tmp.", 0), 0u) << first;
    struct stat st {};
    // lstat does not follow links, so S_ISREG speaks about the path itself and not about something
    // it points to.
    ASSERT_EQ(lstat(first.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Only the owner may read and write the file, and nobody may execute it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    fclose(a);
    fclose(b);
    unlink(first.c_str());
    unlink(second.c_str());
    std::string none;
    pwr::TempPath noRegistration;
    // A directory that does not exist gives a null stream and leaves the path string empty, so
    // there is no name to clean up.
    EXPECT_EQ(pwr::createCollectorTempFile(dir() + "missing/", "X", none, noRegistration), nullptr);
    EXPECT_TRUE(none.empty());
}

struct AppendCase {
    const char* name;
    std::vector<uint8_t> temp;
    bool link;  // the temp path is a symbolic link to the file
    // Expected result of appendTempSection: 0 when the section was copied, -1 when it was refused.
    int rc;
    size_t copied;  // bytes that reach the output
};

// Two records that together take 39 bytes, the payload size the cases below add to the 47 bytes of
// the descriptor.
std::vector<uint8_t> body() {
    std::vector<uint8_t> p = record(1, 0, 8);
    hxtest::append(p, record(2, 3, 1));
    return p;
}

// Takes the vector by value, so the caller's section stays as it was while the copy grows by n
// zero bytes.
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
        // A link left by an earlier run would make symlink() fail because the name exists.
        unlink(path.c_str());
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    }
    const std::string out = dir() + c.name + ".out";
    FILE* output = fopen(out.c_str(), "wb");
    EXPECT_EQ(pwr::appendTempSection(output, path), c.rc);
    // Closing flushes the stream; reading the output earlier could miss bytes still held in its
    // buffer.
    fclose(output);
    const auto written = readFile(out);
    // The size is settled before the comparison because std::equal gets only the start of c.temp,
    // and a longer output would lead it past the end of that vector.
    ASSERT_EQ(written.size(), c.copied);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), c.temp.begin()));
}

// A refused section leaves the output empty, without even its descriptor. Trailing bytes are
// ignored: "longer_than_announced" holds 47 + 39 + 100 = 186 bytes, of which 86 are copied.
// Sorting values 1 and 2 are accepted, 0 and 3 refused. The 30 bytes of "no_descriptor" are too
// few for a 47-byte descriptor. The link case points at a valid section, so it is the link alone
// that causes the refusal.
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

// The section lands between what the stream held before and what is written after,
// whether the kernel copies it (a file) or the bytes go through the process (a file
// opened for appending and a pipe, which the kernel's file copy refuses).
struct Destination {
    const char* name;
    // Opens the output; `collect` returns everything that reached it once it is closed.
    std::function<FILE*(const std::string& path, std::function<std::vector<uint8_t>()>& collect)> open;
};

class AppendTempSectionDestinationTest : public ::testing::TestWithParam<Destination> {};

TEST_P(AppendTempSectionDestinationTest, SectionLandsBetweenWhatIsWrittenAroundIt) {
    std::vector<uint8_t> payload;
    // i % 4 runs through 0 to 3 and i % 90 through 0 to 89, so neighbouring records differ and a
    // stretch that is lost, repeated or moved shows up in the comparison.
    for (uint16_t i = 0; i < 700; ++i) hxtest::append(payload, record(1000 + i, i % 4, i % 90, static_cast<uint8_t>(i)));
    const std::vector<uint8_t> temp = section(payload, 1);
    const std::string tempPath = dir() + GetParam().name + ".section";
    // The 33 extra bytes are not part of the expected output, so copying to the end of the file
    // would fail the test.
    writeFile(tempPath, padded(temp, 33));
    std::function<std::vector<uint8_t>()> collect;
    FILE* output = GetParam().open(dir() + GetParam().name + ".out", collect);
    ASSERT_NE(output, nullptr);
    const std::string before = "written before";
    const std::string after = "and after";
    // These few bytes can still sit in the stdio buffer when the section is appended. A copy made
    // straight to the file descriptor without flushing first would put the section ahead of them.
    fwrite(before.data(), 1, before.size(), output);
    ASSERT_EQ(pwr::appendTempSection(output, tempPath), 0);
    fwrite(after.data(), 1, after.size(), output);
    // Closing pushes out the last text and, for the pipe, closes the write end, without which
    // collect() would wait for more data.
    ASSERT_EQ(fclose(output), 0);
    std::vector<uint8_t> expected(before.begin(), before.end());
    hxtest::append(expected, temp);
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_EQ(collect(), expected);
    unlink(tempPath.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, AppendTempSectionDestinationTest,
    ::testing::Values(Destination{"file",
                                  [](const std::string& path, std::function<std::vector<uint8_t>()>& collect) {
                                      // Captures the path by value, since collect is called long
                                      // after this opener has returned.
                                      collect = [path] { return readFile(path); };
                                      return fopen(path.c_str(), "wb");
                                  }},
                      Destination{"appending_file",
                                  [](const std::string& path, std::function<std::vector<uint8_t>()>& collect) {
                                      collect = [path] { return readFile(path); };
                                      // Append mode keeps existing content, so an output from an
                                      // earlier run has to go first.
                                      unlink(path.c_str());
                                      return fopen(path.c_str(), "ab");
                                  }},
                      Destination{"pipe",
                                  [](const std::string&, std::function<std::vector<uint8_t>()>& collect) {
                                      int ends[2];
                                      // The cast gives both return statements the type FILE*; a
                                      // bare nullptr would make the lambda's return type
                                      // ambiguous.
                                      if (pipe(ends) != 0) return static_cast<FILE*>(nullptr);
                                      // Nobody reads the pipe until the writer has closed it, so
                                      // it must hold the whole output at once or the write would
                                      // block. The size asked for is 1 << 20 = 1048576 bytes.
                                      fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
                                      const int readEnd = ends[0];
                                      collect = [readEnd] {
                                          std::vector<uint8_t> got(1 << 20);
                                          size_t held = 0;
                                          // A read may return only part of the data, so reading
                                          // goes on behind what is already held until it returns 0
                                          // at end of data or a negative value on error.
                                          for (ssize_t n; (n = read(readEnd, got.data() + held, got.size() - held)) > 0;)
                                              held += static_cast<size_t>(n);
                                          close(readEnd);
                                          got.resize(held);
                                          return got;
                                      };
                                      return fdopen(ends[1], "wb");
                                  }}),
    [](const ::testing::TestParamInfo<Destination>& info) { return std::string(info.param.name); });

TEST(AppendTempSectionTest, MissingFileFails) {
    FILE* output = fopen((dir() + "missing.out").c_str(), "wb");
    EXPECT_EQ(pwr::appendTempSection(output, dir() + "does-not-exist"), -1);
    fclose(output);
}

}  // namespace
