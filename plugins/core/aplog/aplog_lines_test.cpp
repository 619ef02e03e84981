#include "aplog/aplog_lines.h"

#include <climits>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fake_tree.h"

namespace {

struct StampCase {
    const char* line;
    const char* stamp;  // null: no stamp
};

class AplogStamps : public ::testing::TestWithParam<StampCase> {};

// Read as sscanf reads "%02d-%02d %02d:%02d:%02d.%03d" and written back in that form.
TEST_P(AplogStamps, OpenTheLineAsScanfReadsThem) {
    const StampCase c = GetParam();
    std::string stamp = "unchanged";
    EXPECT_EQ(pwr::parseAplogStamp(c.line, stamp), c.stamp != nullptr) << c.line;
    EXPECT_EQ(stamp, c.stamp != nullptr ? c.stamp : "unchanged");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, AplogStamps,
    ::testing::Values(StampCase{"01-02 03:04:05.500  1234  1234 I tag: text", "01-02 03:04:05.500"},
                      StampCase{"12-31 23:59:59.999", "12-31 23:59:59.999"},
                      StampCase{"01-02 03:04:05.50", "01-02 03:04:05.050"},        // two millisecond digits
                      StampCase{"1-2 3:4:5.6 text", "01-02 03:04:05.006"},          // one digit each
                      StampCase{"-1-02 03:04:05.500 text", "-1-02 03:04:05.500"},   // a signed month
                      StampCase{"01-02 03:04:05.5001", "01-02 03:04:05.500"},       // three digits are read
                      StampCase{"01/02 03:04:05.500 text", nullptr},                 // wrong separator
                      StampCase{"01-02 03:04:05 text", nullptr},                     // no milliseconds
                      StampCase{"\tat com.example.Foo(Foo.java:1)", nullptr},       // continuation line
                      StampCase{"", nullptr}));

struct RotationCase {
    const char* name;
    bool accepted;
    unsigned long number;
};

class AplogRotations : public ::testing::TestWithParam<RotationCase> {};

// The number is what strtoul reads with base 0 after the name's last '.'; a copy
// whose number reads as 0 is left out, so it cannot take the current log's place.
TEST_P(AplogRotations, AreReadAsStrtoulReadsThem) {
    const RotationCase c = GetParam();
    unsigned long number = 999;
    EXPECT_EQ(pwr::aplogRotation(c.name, number), c.accepted) << c.name;
    if (c.accepted) {
        EXPECT_EQ(number, c.number) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Names, AplogRotations,
                         ::testing::Values(RotationCase{"aplog", true, 0}, RotationCase{"aplog.1", true, 1},
                                           RotationCase{"aplog.12", true, 12}, RotationCase{"aplog.0x10", true, 16},
                                           RotationCase{"aplog.010", true, 8}, RotationCase{"aplog.7a", true, 7},
                                           RotationCase{"aplog.3.5", true, 5},
                                           RotationCase{"aplog.99999999999999999999999", true, ULONG_MAX},
                                           RotationCase{"aplog.08", false, 0}, RotationCase{"aplog.0", false, 0},
                                           RotationCase{"aplog.txt", false, 0}, RotationCase{"aplog.", false, 0},
                                           RotationCase{"aplogs", false, 0}, RotationCase{"aplog.1.gz", false, 0}));

struct NewestCase {
    const char* name;
    std::string content;
    int result;
    std::string stamp;
};

class NewestStamp : public ::testing::TestWithParam<NewestCase> {};

TEST_P(NewestStamp, IsThatOfTheLastStampedLine) {
    const NewestCase c = GetParam();
    hxtest::FakeTree tree;
    tree.addFile("newest/aplog", c.content);
    std::string stamp;
    EXPECT_EQ(pwr::findNewestAplogStamp(tree.path("newest/aplog"), stamp), c.result);
    if (c.result == 0) {
        EXPECT_EQ(stamp, c.stamp);
    }
    tree.remove("newest");
}

const std::string c_filler(5000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Files, NewestStamp,
    ::testing::Values(
        NewestCase{"TrailingNewline", "01-01 00:00:01.000 a\n01-01 00:00:02.000 b\n", 0, "01-01 00:00:02.000"},
        NewestCase{"NoTrailingNewline", "01-01 00:00:01.000 a\n01-01 00:00:02.000 b", 0, "01-01 00:00:02.000"},
        NewestCase{"ShortLastLines", "01-01 00:00:01.000 a\nshort\n\n", 0, "01-01 00:00:01.000"},
        NewestCase{"ContinuationLastLines", "01-01 00:00:01.000 a\n\tat com.example.Foo.bar(Foo.java:10)\n", 0,
                   "01-01 00:00:01.000"},
        NewestCase{"BlanksAround", "  01-01 00:00:05.000 a \r\n", 0, "01-01 00:00:05.000"},
        NewestCase{"OnlyLine", "01-01 00:00:03.000", 0, "01-01 00:00:03.000"},
        NewestCase{"AcrossBlocks", "01-01 00:00:04.000 " + c_filler + "\n", 0, "01-01 00:00:04.000"},
        // A log without newlines is not held whole: only a line's opening is
        // searched, so a stamp behind more blanks than that is no stamp.
        NewestCase{"LongLineWithoutNewline", "01-01 00:00:07.000 " + std::string(300000, 'x'), 0,
                   "01-01 00:00:07.000"},
        NewestCase{"StampEndingAtTheWindow",
                   std::string(pwr::c_aplogStampWindow - pwr::c_aplogStampLength, ' ') + "01-01 00:00:08.000", 0,
                   "01-01 00:00:08.000"},
        NewestCase{"StampBeyondTheWindow",
                   "01-01 00:00:06.000 a\n" + std::string(pwr::c_aplogStampWindow, ' ') + "01-01 00:00:09.000 b", 0,
                   "01-01 00:00:06.000"},
        NewestCase{"ShortOnly", "a\nb\n", 1, ""}, NewestCase{"Empty", "", 1, ""}),
    [](const ::testing::TestParamInfo<NewestCase>& info) { return std::string(info.param.name); });

// Every copy is taken but a folder, a FIFO (whose reading would wait for a writer)
// and a device (whose reading may never end): a link to anything else, and a link
// that leads nowhere.
TEST(AplogFiles, AreTheLogAndItsNumberedCopies) {
    hxtest::FakeTree tree;
    tree.addFile("list/aplog", "");
    tree.addFile("list/aplog.1", "");
    tree.addFile("list/aplog.2", "");
    tree.addFile("list/aplog.txt", "");
    tree.addFile("list/aplog.0", "");
    tree.addDir("list/aplog.3");
    tree.addSymlink("list/aplog.4", "aplog.1");
    tree.addSymlink("list/aplog.5", "nowhere");
    tree.addSymlink("list/aplog.6", "aplog.3");
    ASSERT_EQ(mkfifo(tree.path("list/aplog.7").c_str(), 0600), 0);
    tree.addSymlink("list/aplog.8", "aplog.7");
    tree.addSymlink("list/aplog.9", "/dev/null");
    tree.addSymlink("list/aplog.10", "/dev/zero");
    std::map<unsigned long, std::string> files;
    ASSERT_TRUE(pwr::listAplogFiles(tree.path("list/"), files));
    EXPECT_EQ(files, (std::map<unsigned long, std::string>{{0, "aplog"},
                                                           {1, "aplog.1"},
                                                           {2, "aplog.2"},
                                                           {4, "aplog.4"},
                                                           {5, "aplog.5"},
                                                           {6, "aplog.6"}}));
    EXPECT_FALSE(pwr::listAplogFiles(tree.path("missing/"), files));
    tree.remove("list");
}

}  // namespace
