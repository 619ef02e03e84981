/*
 * Runs ConfigFileReader against real files in a scratch directory, through a small grammar that
 * keeps the tokens it is given. The fixture points the global plugin environment at recording
 * loggers, so a test can compare the exact log text, while the messages printed straight to stderr
 * are captured separately. Each test writes its file, calls parse() and checks the result, the
 * recorded lines and both kinds of output. Several tests swap a logger or the debug level in the
 * shared m_env, and must do so before parse() runs.
 */
#include "hx_configfile_parser/config_file_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_loggers.h"
#include "environment/plugin_environment.h"
#include "fake_tree.h"

namespace pwr {
namespace {

// A grammar that records the tokens of every line and refuses lines whose
// T1 is "BAD" through one guarded call named "badRule".
class RecordingReader : public ConfigFileReader {
public:
    RecordingReader() : ConfigFileReader("test-parser") {}
    std::vector<std::vector<std::string>> lines;

protected:
    int lineRule(std::vector<std::string>& tokens, std::size_t& currToken) override {
        // Recorded before the guarded call, so a refused line is also found in `lines`.
        lines.push_back(tokens);
        return call_i("badRule", [&] { return tokens[currToken] == "BAD" ? -1 : 0; });
    }
};

class ConfigFileReaderTest : public testing::Test {
protected:
    // The previous environment is kept because the global pointer is about to refer to a member of
    // this fixture.
    void SetUp() override {
        m_saved = g_pluginEnvironment;
        m_env.errorLogger = &m_errors;
        m_env.outputLogger = &m_output;
        m_env.nullLogger = &m_discarded;
        g_pluginEnvironment = &m_env;
    }
    // m_env dies with the fixture, so the global must stop pointing at it before then.
    void TearDown() override { g_pluginEnvironment = m_saved; }

    std::string writeFile(const std::string& name, const std::string& content) {
        const std::string path = hxtest::scratchDir() + "/" + name;
        // Binary mode keeps "\r" and zero bytes as given; the temporary stream is closed at the
        // end of the statement, so the file is complete before parse() opens it.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    PluginEnvironment m_env;
    hxtest::RecordingLogger m_errors;
    hxtest::RecordingLogger m_output;
    hxtest::RecordingLogger m_discarded;
    PluginEnvironment* m_saved = nullptr;
};

struct SplitCase {
    const char* line;
    std::vector<std::string> tokens;  // empty: the line cannot be split
};

TEST_F(ConfigFileReaderTest, SplitsLinesIntoSixTokens) {
    const SplitCase cases[] = {
        {"A_B_C_D_E=F", {"A", "B", "C", "D", "E", "F"}},
        {"A_B_C_D_E_F=G", {"A", "B", "C", "D", "E_F", "G"}},
        {"A_B_C_D_E=F=G_H", {"A", "B", "C", "D", "E", "F=G_H"}},
        {" \t X_Y_Z_MSG_ID=3   # trailing comment", {"X", "Y", "Z", "MSG", "ID", "3"}},
        {"X_Y_Z_MSG_ID =3", {"X", "Y", "Z", "MSG", "ID ", "3"}},
        {"X_ Y_Z_MSG_ID= 3 \r", {"X", " Y", "Z", "MSG", "ID", " 3"}},
        {"____=", {"", "", "", "", "", ""}},
        {"A_B_C_D_E=", {"A", "B", "C", "D", "E", ""}},
        {"A_B_C_D=E", {}},
        {"A_B=C_D_E_F", {}},
        {"A_B_C_D_E", {}},
        {"=A_B_C_D", {}},
    };
    for (const SplitCase& c : cases) {
        hxtest::RecordingLogger errors;
        // A fresh logger for each case keeps the messages of one line out of the check of the
        // next.
        m_env.errorLogger = &errors;
        RecordingReader reader;
        const std::string path = writeFile("split.txt", std::string(c.line) + "\n");
        testing::internal::CaptureStderr();
        const int result = reader.parse(path);
        const std::string stderrText = testing::internal::GetCapturedStderr();
        if (c.tokens.empty()) {
            EXPECT_EQ(result, -1) << c.line;
            // The split fails before lineRule is called, so nothing may be recorded.
            EXPECT_TRUE(reader.lines.empty()) << c.line;
            std::string stripped = c.line;
            // The expected message is built with the public strip functions in the order parse_i
            // uses: first the comment, then the blanks around what is left.
            ConfigFileReader::strip_comment_i(stripped);
            ConfigFileReader::strip_whitespace_i(stripped);
            EXPECT_EQ(errors.all(), "1ERROR: EXCEPTION CAUGHT: ERROR parsing line " + stripped + "\n") << c.line;
            // An unsplittable line leaves parse() through its catch block, which logs but prints
            // nothing to stderr.
            EXPECT_EQ(stderrText, "") << c.line;
        } else {
            EXPECT_EQ(result, 0) << c.line;
            ASSERT_EQ(reader.lines.size(), 1u) << c.line;
            EXPECT_EQ(reader.lines[0], c.tokens) << c.line;
            EXPECT_EQ(errors.all(), "") << c.line;
        }
    }
    // The last case's logger no longer exists here, so the environment must point at the fixture's
    // own again.
    m_env.errorLogger = &m_errors;
}

TEST_F(ConfigFileReaderTest, SkipsCommentsAndBlankLines) {
    RecordingReader reader;
    // Holds a comment, an empty line, a line of blanks ending in CRLF, one real line with a
    // comment glued to its value, and a real line commented out. Only the fourth reaches the
    // grammar.
    const std::string path = writeFile("blank.txt", "# header\n\n   \t\r\nA_B_C_D_E=F#x\n#A_B_C_D_E=F\n");
    EXPECT_EQ(reader.parse(path), 0);
    ASSERT_EQ(reader.lines.size(), 1u);
    EXPECT_EQ(reader.lines[0].back(), "F");
}

TEST_F(ConfigFileReaderTest, FailingRuleStopsTheFile) {
    // At level 2 the conditional warning is written without its tag being enabled.
    m_env.debugLevel = 2;
    RecordingReader reader;
    const std::string path = writeFile("bad.txt", "A_B_C_D_E=1\nBAD_B_C_D_E=2  \nA_B_C_D_E=3\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(reader.parse(path), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR parsing config file " + path + "\n");
    // The first line and the refused one are recorded; the third is never parsed.
    EXPECT_EQ(reader.lines.size(), 2u);
    // The file has two blanks after "BAD_B_C_D_E=2", but the message shows the line as trimmed.
    EXPECT_EQ(m_errors.all(), "1ERROR: ERROR parsing line BAD_B_C_D_E=2\n");
    EXPECT_EQ(m_output.all(), "WARNING: ERROR calling function \"badRule\"\n");
}

TEST_F(ConfigFileReaderTest, ConditionalWarningsFollowLevelAndTag) {
    const std::string path = writeFile("bad.txt", "BAD_B_C_D_E=2\n");
    struct Case {
        int level;
        const char* tag;
        bool shown;
    };
    // Level 2 shows the warning with no matching tag. Level 1 shows it only when the enabled tag
    // equals the "test-parser" given to the reader's constructor; another tag does not help.
    for (const Case& c : {Case{1, "", false}, Case{2, "", true}, Case{1, "test-parser", true}, Case{1, "other", false}}) {
        hxtest::RecordingLogger output;
        m_env.outputLogger = &output;
        m_env.debugLevel = c.level;
        m_env.enabledLogTags = {c.tag};
        RecordingReader reader;
        // The captured text is dropped: parse() prints its failure to stderr in every case, and
        // this test is about the logger alone.
        testing::internal::CaptureStderr();
        EXPECT_EQ(reader.parse(path), -1);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(output.all().empty(), !c.shown) << c.level << " " << c.tag;
    }
    m_env.outputLogger = &m_output;
}

TEST_F(ConfigFileReaderTest, ErrorLinesAreDroppedAtLevelZero) {
    m_env.debugLevel = 0;
    RecordingReader reader;
    const std::string path = writeFile("bad.txt", "no split here\n");
    // The line has no underscore, so the split throws. Level 0 silences the message but not the
    // failure result.
    EXPECT_EQ(reader.parse(path), -1);
    EXPECT_EQ(m_errors.all(), "");
    // Level 0 is the fatal level, which logConfigLine writes without asking whether it is enabled.
    logConfigLine(0, "fatal text");
    EXPECT_EQ(m_errors.all(), "0FATAL: fatal text\n");
}

TEST_F(ConfigFileReaderTest, MissingFileIsReported) {
    RecordingReader reader;
    const std::string path = hxtest::scratchDir() + "/does-not-exist.txt";
    testing::internal::CaptureStderr();
    EXPECT_EQ(reader.parse(path), -1);
    // Nothing follows the first line, because the reason is left out for a file that does not
    // exist.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error opening config file " + path + "\n");
}

// A FIFO would block a plain open for ever, and a device never ends.
TEST_F(ConfigFileReaderTest, OnlyARegularFileIsRead) {
    const std::string fifo = hxtest::scratchDir() + "/config-fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::string, std::string> cases[] = {{fifo, "is a FIFO, not a regular file"},
                                                         {"/dev/zero", "is a character device, not a regular file"}};
    for (const auto& [path, why] : cases) {
        RecordingReader reader;
        testing::internal::CaptureStderr();
        EXPECT_EQ(reader.parse(path), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Error opening config file " + path + "\nError: " + path + ": " + why + "\n");
        EXPECT_TRUE(reader.lines.empty());
    }
    // mkfifo fails on an existing name, so the FIFO is removed for the sake of a later run in the
    // same directory.
    unlink(fifo.c_str());
}

TEST_F(ConfigFileReaderTest, BinaryAndOversizedLinesDoNotCrash) {
    RecordingReader reader;
    // The length is given because the zero byte would otherwise end the text: ten characters up to
    // "=" and three bytes of value make 13.
    std::string content("A_B_C_D_E=\0\xff\x01", 13);
    // The line is over a mebibyte long, so it must be gathered from many 64 KiB pieces. Its first
    // four underscores are separators between empty tokens, and the other 2^20 - 4 form the fifth
    // token.
    content += "\n" + std::string(1 << 20, '_') + "=x\n";
    const std::string path = writeFile("binary.txt", content);
    EXPECT_EQ(reader.parse(path), 0);
    ASSERT_EQ(reader.lines.size(), 2u);
    EXPECT_EQ(reader.lines[0][5], std::string("\0\xff\x01", 3));
    EXPECT_EQ(reader.lines[1][4].size(), (1u << 20) - 4);
}

// The file is read in pieces: lines of every length cross the pieces' ends,
// and the last line has no line end.
TEST_F(ConfigFileReaderTest, LinesAcrossReadPiecesStayWhole) {
    std::string content;
    std::vector<std::string> values;
    for (int i = 0; i < 6000; ++i) {
        // The padding runs from 0 to 36 characters, which shifts the line ends against the piece
        // ends throughout the file.
        const std::string value = std::to_string(i) + std::string(static_cast<std::size_t>(i % 37), 'v');
        values.push_back(value);
        // Every fifth line carries a comment and a CRLF end, so a cut can also fall inside text
        // that must be stripped.
        content += "A_B_C_D_E=" + value + (i % 5 == 0 ? "  # note\r\n" : "\n");
        if (i % 7 == 0) {
            content += "# " + std::string(static_cast<std::size_t>(i % 53), 'c') + "\n\n";
        }
    }
    content += "A_B_C_D_E=last";
    values.push_back("last");
    // Makes sure the text is longer than three read pieces; a smaller one would test fewer
    // crossings.
    ASSERT_GT(content.size(), 3u * 65536u);
    RecordingReader reader;
    EXPECT_EQ(reader.parse(writeFile("pieces.txt", content)), 0);
    // A line cut wrongly would be lost, doubled or refused, so the count is checked before the
    // values.
    ASSERT_EQ(reader.lines.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(reader.lines[i][5], values[i]) << i;
        ASSERT_EQ(reader.lines[i][4], "E") << i;
    }
}

}  // namespace
}  // namespace pwr
