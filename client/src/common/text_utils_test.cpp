/*
 * Exercises the text helpers, the tokenizer and the line reader of the pwr namespace with literal
 * inputs and exact expected results. The pure string helpers are called directly, while the
 * functions that print warnings run under a ScopedEnvironment whose captured output is compared as
 * a whole. The line reader tests first write small files into the scratch directory and then read
 * them back by path, by stream or line by line. The expected strings, message texts included, are
 * exact, so rewording a message or changing an edge case in a helper shows up here.
 */
#include "utils/text_utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/test_loggers.h"
#include "fake_tree.h"
#include "utils/line_reader.h"
#include "utils/tokenizer.h"

namespace {

// The two expectations are independent: value is what extraction yields even when isNumber is
// false, so "12a" is no number yet still extracts 12.
struct NumberCase {
    const char* text;
    bool isNumber;
    unsigned long value;
};

class Numbers : public testing::TestWithParam<NumberCase> {};

// The text is streamed into each failure message, because the generated test names do not show
// which input failed.
TEST_P(Numbers, RecognisesAndExtracts) {
    const NumberCase& c = GetParam();
    EXPECT_EQ(pwr::isNumber(c.text), c.isNumber) << c.text;
    EXPECT_EQ(pwr::extract_number_i(c.text), c.value) << c.text;
}

// Extraction stops at the first character that does not fit: "1.5" and "1.2.3" both give 1, and
// "1e5" gives 1 as exponents are not understood. A leading zero does not mean octal, so "010" is
// 10 and not 8. A hexadecimal prefix needs digits after it and takes no sign, and "-3" wraps round
// to the unsigned value.
INSTANTIATE_TEST_SUITE_P(Cases, Numbers,
                         testing::Values(NumberCase{"12", true, 12}, NumberCase{"-3", true, static_cast<unsigned long>(-3)},
                                         NumberCase{"1.5", true, 1}, NumberCase{"0x1F", true, 31},
                                         NumberCase{"0X10", true, 16}, NumberCase{"010", true, 10},
                                         NumberCase{"1.2.3", true, 1}, NumberCase{".", true, 0},
                                         NumberCase{"7", true, 7}, NumberCase{"0x", false, 0},
                                         NumberCase{"-0x1F", false, 0}, NumberCase{"1e5", false, 1},
                                         NumberCase{"12a", false, 12}, NumberCase{"7abc", false, 7},
                                         NumberCase{"-", false, 0}, NumberCase{"", false, 0}));

// The token is always the part before the chosen delimiter and text keeps the part after it;
// fromEnd only picks the last delimiter instead of the first. So "a.b.c" splits into "a" and
// "b.c", or into "a.b" and "c". Without a delimiter the whole text becomes the token and nothing
// remains.
TEST(TextUtils, NextTokenFromFrontAndEnd) {
    struct Case {
        const char* text;
        bool fromEnd;
        int result;
        const char* token;
        const char* rest;
    };
    const Case cases[] = {{"a.b.c", false, 0, "a", "b.c"}, {"a.b.c", true, 0, "a.b", "c"},
                          {"abc", false, 0, "abc", ""},     {"", false, -1, "keep", ""}};
    for (const Case& c : cases) {
        // The preset "keep" shows that the empty text, which returns -1, leaves the caller's token
        // untouched.
        std::string token = "keep", text = c.text;
        EXPECT_EQ(pwr::getNextToken(token, text, '.', c.fromEnd), c.result) << c.text;
        EXPECT_EQ(token, c.token) << c.text;
        EXPECT_EQ(text, c.rest) << c.text;
    }
}

// Token numbers count from one, and the text must hold exactly the stated number of tokens. A
// wrong count or a number beyond it gives an empty string and a warning. With null delimiters the
// text is split at spaces.
TEST(TextUtils, RequiredTokenChecksTheCount) {
    hxtest::ScopedEnvironment env;
    EXPECT_EQ(pwr::get_required_token("a b c", 2, 3, nullptr), "b");
    EXPECT_EQ(pwr::get_required_token("a,b", 2, 2, ","), "b");
    // The successful calls must print nothing; this has to be checked before the failing calls
    // below add their warnings to the same captured output.
    EXPECT_EQ(env.output.all(), "");
    EXPECT_EQ(pwr::get_required_token("a b c", 2, 2, nullptr), "");
    EXPECT_EQ(pwr::get_required_token("a b c", 4, 3, nullptr), "");
    EXPECT_EQ(env.output.all(), "WARNING: invalid # toks = 3 (expected 2)\nWARNING: tok_num = 4, max_num_toks = 3\n");
}

// Leading, trailing and repeated delimiters produce no empty tokens. Text made only of delimiters,
// empty text and null delimiters all give a count of zero.
TEST(Tokenizer, SkipsRunsOfDelimiters) {
    const char* comma = ",";
    pwr::Tokenizer tokens(",,a,,b,", comma);
    EXPECT_EQ(tokens.get_all_tokens(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(pwr::Tokenizer(",,,", comma).get_num_tokens(), 0u);
    EXPECT_EQ(pwr::Tokenizer("", comma).get_num_tokens(), 0u);
    EXPECT_EQ(pwr::Tokenizer("a", nullptr).get_num_tokens(), 0u);
}

// The scan position is shared by calls with different delimiters. After "k" is cut at "=", the
// scan stands on that "=", which the stored space delimiter does not skip, so the next token is
// "=v". Listing all tokens in between does not move the scan, and "w=x" follows.
TEST(Tokenizer, IteratesWithStoredOrGivenDelimiters) {
    const char* delimiters = " ";
    pwr::Tokenizer tokens("k=v w=x", delimiters);
    EXPECT_STREQ(tokens.get_next_token("="), "k");
    EXPECT_EQ(tokens.str_get_next_token(), "=v");
    EXPECT_EQ(tokens.get_all_tokens("="), (std::vector<std::string>{"k", "v w", "x"}));
    EXPECT_EQ(tokens.str_get_next_token(), "w=x");
    EXPECT_EQ(tokens.get_next_token(), nullptr);
    EXPECT_EQ(tokens.str_get_next_token(), "");
}

// The counter starts at 0, and names and plain IDs draw from the same one, so three names are
// followed by ID 3. Both literals must stay unused elsewhere in the process, or the expected
// numbers shift.
TEST(TextUtils, UniqueNamesShareOneCounterPerName) {
    EXPECT_EQ(pwr::getUniqueName("hx-unique"), "hx-unique-0");
    EXPECT_EQ(pwr::getUniqueName("hx-unique"), "hx-unique-1");
    EXPECT_EQ(pwr::getUniqueName("hx-unique"), "hx-unique-2");
    EXPECT_EQ(pwr::getUniqueIDFor("hx-unique"), 3u);
    EXPECT_EQ(pwr::getUniqueIDFor("hx-other"), 0u);
}

TEST(TextUtils, CaseHelpers) {
    EXPECT_EQ(pwr::convertToTitle("hELLO wORLD"), "Hello World");
    EXPECT_EQ(pwr::getMetricTag("cpu c state"), "CPU-C-STATE");
    EXPECT_EQ(pwr::getUpperCaseString("aB1"), "AB1");
    EXPECT_EQ(pwr::getLowerCaseString("aB1"), "ab1");
}

// The name is taken from the FMS entry up to the next comma, without the part before the dash in
// "CPU-ALPHA". An absent entry or an empty value gives an empty string.
TEST(TextUtils, PlatformStrings) {
    EXPECT_EQ(pwr::getCPUNameFromPlatformString("PCH=X,FMS=CPU-ALPHA,OS=L"), "ALPHA");
    EXPECT_EQ(pwr::getCPUNameFromPlatformString("FMS=BETA"), "BETA");
    EXPECT_EQ(pwr::getCPUNameFromPlatformString("FMS=,X"), "");
    EXPECT_EQ(pwr::getCPUNameFromPlatformString("PCH=X"), "");
    EXPECT_EQ(pwr::getSpecifierListFromPlatformString(",a,,b,"), (std::vector<std::string>{"a", "b"}));
}

// Each copy belongs to the caller and is released with free. A null source still yields a
// terminated buffer that can be read up to index 4 for a limit of 4.
TEST(TextUtils, StrndupCopiesBoundedAndTerminates) {
    char* copy = pwr::strndup("abcdef", 3);
    EXPECT_STREQ(copy, "abc");
    std::free(copy);
    char* empty = pwr::hx_strndup(nullptr, 4);
    EXPECT_STREQ(empty, "");
    EXPECT_EQ(empty[4], '\0');
    std::free(empty);
    char* shorter = pwr::_strndup("ab", 5);
    EXPECT_STREQ(shorter, "ab");
    std::free(shorter);
}

// Trimming removes tabs and line ends as well as spaces, but only at the two ends; strip removes
// the given character wherever it occurs, in place.
TEST(LineReader, TrimAndStrip) {
    EXPECT_EQ(pwr::LineReader::trim(std::string("   ")), "");
    EXPECT_EQ(pwr::LineReader::trim(std::string("\ta b\r\n")), "a b");
    std::string text = "a\"b\"";
    pwr::LineReader::strip(text, '"');
    EXPECT_EQ(text, "ab");
}

class LineReaderFiles : public testing::Test {
protected:
    // The content goes through fputs, which ends at the first NUL, so content holding NUL bytes
    // has to be written another way.
    std::string write(const std::string& name, const std::string& content) {
        const std::string path = hxtest::scratchDir() + "/" + name;
        FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(content.c_str(), f);
        std::fclose(f);
        return path;
    }
    // The stream stays open after get_all_lines, so closing it is left to the caller.
    std::vector<std::string> byStream(const std::string& path) {
        std::vector<std::string> lines;
        FILE* f = std::fopen(path.c_str(), "r");
        pwr::LineReader::get_all_lines(f, lines);
        std::fclose(f);
        return lines;
    }
};

// Reading by path keeps the blanks around " a " but skips empty lines. Reading by stream trims
// each line and keeps empty ones, and the read that meets the end adds one more, so even an empty
// file gives a single empty string.
TEST_F(LineReaderFiles, ByPathSkipsEmptyLinesAndByStreamKeepsThem) {
    const std::string path = write("lines.txt", " a \n\nb\n");
    std::vector<std::string> lines;
    pwr::LineReader::get_all_lines(path.c_str(), lines, false);
    EXPECT_EQ(lines, (std::vector<std::string>{" a ", "b"}));
    EXPECT_EQ(byStream(path), (std::vector<std::string>{"a", "", "b", ""}));
    const std::string empty = write("empty.txt", "");
    std::deque<std::string> none;
    pwr::LineReader::get_all_lines(empty.c_str(), none, false);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(byStream(empty), (std::vector<std::string>{""}));
}

// The returned count includes the line end, hence 3001 for 3000 characters, and the line spans
// several read pieces. Trimmed, the last line counts 4, and 0 then marks the end.
TEST_F(LineReaderFiles, LongLinesAreReadWhole) {
    const std::string longLine(3000, 'x');
    const std::string path = write("long.txt", longLine + "\nlast");
    FILE* f = std::fopen(path.c_str(), "r");
    std::string line;
    EXPECT_EQ(pwr::LineReader::getline(f, line, false), 3001);
    EXPECT_EQ(line, longLine + "\n");
    EXPECT_EQ(pwr::LineReader::getline(f, line, true), 4);
    EXPECT_EQ(pwr::LineReader::getline(f, line, true), 0);
    std::fclose(f);
}

// A NUL byte in a line is dropped, and only it: the bytes after it in the same
// piece, the line end among them, still belong to its line, so a line is neither
// cut nor merged with the next, whatever piece the NUL falls in.
struct NulCase {
    // Also becomes the test's name suffix, so it must be unique and made of characters GoogleTest
    // accepts in names.
    const char* what;
    std::string content;
    std::vector<std::string> lines;  // getline's lines, untrimmed, before the one that meets the end
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes.
void PrintTo(const NulCase& c, std::ostream* out) { *out << c.what; }

class LineReaderNuls : public testing::TestWithParam<NulCase> {};

TEST_P(LineReaderNuls, DropOnlyTheNul) {
    const NulCase& c = GetParam();
    const std::string path = hxtest::scratchDir() + "/nul-lines.txt";
    {
        // The inner block closes the stream, and so flushes it, before the file is opened for
        // reading.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << c.content;
    }
    FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::vector<std::string> lines;
    std::string line;
    // The count excludes dropped NULs, so it equals the line's size, and a line of NULs alone
    // still counts its line end and does not stop the loop.
    for (int n = pwr::LineReader::getline(f, line, false); n > 0; n = pwr::LineReader::getline(f, line, false)) {
        EXPECT_EQ(static_cast<size_t>(n), line.size());
        lines.push_back(line);
    }
    EXPECT_TRUE(line.empty());
    std::fclose(f);
    EXPECT_EQ(lines, c.lines);
    std::vector<std::string> trimmed;
    for (const std::string& l : c.lines) trimmed.push_back(pwr::LineReader::trim(l));
    // After a final line end, the read that meets the end adds an empty line: "a\0b\nc\n" gives
    // "ab", "c" and "". The content must not be empty, as back() needs a character.
    if (c.content.back() == '\n') trimmed.push_back("");
    f = std::fopen(path.c_str(), "r");
    std::vector<std::string> all;
    pwr::LineReader::get_all_lines(f, all);
    std::fclose(f);
    EXPECT_EQ(all, trimmed);
}

using namespace std::string_literals;

// The s suffix keeps the bytes after a NUL, where a plain literal would end at it. In
// LineEndClosesAPiece, 1021 characters, the NUL and the line end make exactly 1023 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineReaderNuls,
    testing::Values(NulCase{"InTheMiddle", "a\0b\nc\n"s, {"ab\n", "c\n"}},
                    NulCase{"BeforeTheLineEnd", "a\0\nc\n"s, {"a\n", "c\n"}},
                    NulCase{"LineOfNulsOnly", "\0\0\nc\n"s, {"\n", "c\n"}},
                    NulCase{"AtTheStart", "\0a\nc"s, {"a\n", "c"}},
                    NulCase{"Several", "a\0b\0c\nd\0\0e\n"s, {"abc\n", "de\n"}},
                    // Pieces are of 1,023 bytes: the NUL ends the first, or opens the second.
                    NulCase{"EndsAPiece", std::string(1022, 'x') + "\0y\nz\n"s,
                            {std::string(1022, 'x') + "y\n", "z\n"}},
                    NulCase{"OpensAPiece", std::string(1023, 'x') + "\0y\nz\n"s,
                            {std::string(1023, 'x') + "y\n", "z\n"}},
                    NulCase{"LineEndClosesAPiece", std::string(1021, 'x') + "\0\nz\n"s,
                            {std::string(1021, 'x') + "\n", "z\n"}},
                    NulCase{"LastLineWithoutEnd", "a\nb\0c"s, {"a\n", "bc"}}),
    [](const testing::TestParamInfo<NulCase>& info) { return std::string(info.param.what); });

// A missing file is reported only when the third argument is true, and on the error stream; a null
// stream returns -1 and warns on the output stream instead.
TEST_F(LineReaderFiles, MissingFilesAndNullStreams) {
    hxtest::ScopedEnvironment env;
    std::vector<std::string> lines;
    pwr::LineReader::get_all_lines("/no/such/file", lines, false);
    EXPECT_EQ(env.error.all(), "");
    pwr::LineReader::get_all_lines("/no/such/file", lines, true);
    EXPECT_EQ(env.error.all(), "1ERROR: could NOT open file /no/such/file!\n");
    std::string line;
    EXPECT_EQ(pwr::LineReader::getline(nullptr, line, true), -1);
    EXPECT_EQ(env.output.all(), "WARNING: NULL fp in getline:197!\n");
    EXPECT_TRUE(lines.empty());
}

}  // namespace
