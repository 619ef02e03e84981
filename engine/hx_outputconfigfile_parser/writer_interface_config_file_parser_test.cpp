/*
 * Runs the report-layout parser on small files written to a scratch directory and checks its
 * answers, logs and stderr output. Each test writes its files, parses them through the
 * process-wide facade and then queries the same facade, so the order of these calls matters. The
 * fixture redirects logging to recorders and destroys the parsed state after each test. Besides
 * valid layouts, the tests cover malformed lines, failing files, orders that disagree and randomly
 * assembled content.
 */
#include "hx_outputconfigfile_parser/writer_interface_config_file_parser.h"

#include <cstddef>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_loggers.h"
#include "environment/plugin_environment.h"
#include "fake_tree.h"

namespace pwr {
namespace {

// The layout parser takes the system metadata but never reads it.
alignas(std::max_align_t) const unsigned char c_unusedMetadata[64] = {};
// Satisfies the signature of parse(), whose definition leaves this parameter unnamed and so cannot
// read it.
const SystemMetadata& unusedMetadata() { return *reinterpret_cast<const SystemMetadata*>(c_unusedMetadata); }

class LayoutParserTest : public testing::Test {
protected:
    void SetUp() override {
        m_saved = g_pluginEnvironment;
        m_env.errorLogger = &m_errors;
        m_env.outputLogger = &m_output;
        m_env.nullLogger = &m_discarded;
        g_pluginEnvironment = &m_env;
    }
    // The layouts are global and would carry over into the next test; EmptyLayoutAnswersNothing
    // relies on starting without any.
    void TearDown() override {
        WriterInterfaceConfigFileParser::instance()->destroy();
        g_pluginEnvironment = m_saved;
    }

    // The temporary stream is closed at the end of its statement, so the content is on disk before
    // the path is returned. Binary mode keeps bytes such as "\r" as given. Reusing a name
    // overwrites the earlier file.
    std::string writeFile(const std::string& name, const std::string& content) {
        const std::string path = hxtest::scratchDir() + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Some failures are reported on stderr besides the logger, so that stream is captured for the
    // duration of the call and kept in m_stderr.
    int parse(const std::vector<std::string>& files) {
        testing::internal::CaptureStderr();
        const int result = WriterInterfaceConfigFileParser::instance()->parse(files, unusedMetadata());
        m_stderr = testing::internal::GetCapturedStderr();
        return result;
    }

    WriterInterfaceConfigFileParser& layouts() { return *WriterInterfaceConfigFileParser::instance(); }

    PluginEnvironment m_env;
    hxtest::RecordingLogger m_errors;
    hxtest::RecordingLogger m_output;
    hxtest::RecordingLogger m_discarded;
    PluginEnvironment* m_saved = nullptr;
    std::string m_stderr;
};

// Mixes plain entries with edge cases: blanks around values, a trailing comma, an order split over
// two lines, a repeated title, a lower-case yes, a value holding '_' and '=' before a comment, an
// empty value, and lines whose platform part is not plain ALL.
const char* const c_layout =
    "# report layout\n"
    "ALL_OUTPUT-ORDER_TAG_FEATURE_ORDER= B , A , C\n"
    "ALL_OUTPUT-ORDER_TAG_FEATURE_ORDER=D,\n"
    "ALL_CPU_TAG_TABLE_ORDER=cstate,pstate\n"
    "ALL_CPU_cstate_RESIDENCY_TITLE=  Core C-State Residency  \n"
    "ALL_CPU_cstate_COUNTS_TABLE=NO\n"
    "ALL_CPU_cstate_RESIDENCY_TITLE=ignored\n"
    "ALL_CPU_cstate_RESIDENCY_TRANSPOSE=yes\n"
    "ALL_CPU_cstate_RESIDENCY_SUPPRESS-TOTAL=YES\n"
    "ALL_CPU_cstate_RESIDENCY_PRE-TABLE-TEXT=Note: a_b=c   # comment\n"
    "ALL_CPU_cstate_SUMMARY_TABLE=YES\n"
    "ALL_CPU_cstate_SUMMARY_TRANSPOSE=YES\n"
    "ALL_CPU_cstate_COUNTS_STATES=C0,C1\n"
    "ALL_CPU_cstate_COUNTS_POST-TABLE-TEXT=after\n"
    "ALL_CPU_pstate_FREQ_ATTRIBUTES=\n"
    "ALL_GPU_gfx_RES_TABLE=no\n"
    "KESTRA-M_CPU_only_T_TITLE=platform only\n"
    "ALL-_CPU_dash_T_TITLE=trailing dash\n";

// What the layout answers for one (metric container, feature, table).
struct TableCase {
    const char* metric;
    const char* feature;
    const char* table;
    // When false, the remaining expectations are those of an empty TableInfo: displayed, not
    // transposed, total kept, no texts.
    bool found;
    const char* title;  // nullptr: none
    bool displayed;
    bool transposed;
    bool suppressTotal;
    const char* pre;
    const char* post;
    const char* states;
};

// The rows trace c_layout: RESIDENCY keeps its first title, and its TRANSPOSE=yes does not count
// as YES. "ALL-" is found like "ALL", whereas the KESTRA-M entry is not, because the queries look
// under ALL. The last row swaps feature and metric and must miss.
TEST_F(LayoutParserTest, AnswersTableQueries) {
    ASSERT_EQ(parse({writeFile("layout.txt", c_layout)}), 0);
    const TableCase cases[] = {
        {"cstate", "CPU", "RESIDENCY", true, "Core C-State Residency", true, false, true, "Note: a_b=c", nullptr,
         nullptr},
        {"cstate", "CPU", "COUNTS", true, nullptr, false, false, false, nullptr, "after", "C0,C1"},
        {"cstate", "CPU", "SUMMARY", true, nullptr, true, true, false, nullptr, nullptr, nullptr},
        {"pstate", "CPU", "FREQ", true, nullptr, true, false, false, nullptr, nullptr, nullptr},
        {"gfx", "GPU", "RES", true, nullptr, false, false, false, nullptr, nullptr, nullptr},
        {"dash", "CPU", "T", true, "trailing dash", true, false, false, nullptr, nullptr, nullptr},
        {"cstate", "CPU", "MISSING", false, nullptr, true, false, false, nullptr, nullptr, nullptr},
        {"only", "CPU", "T", false, nullptr, true, false, false, nullptr, nullptr, nullptr},
        {"CPU", "cstate", "RESIDENCY", false, nullptr, true, false, false, nullptr, nullptr, nullptr},
    };
    for (const TableCase& c : cases) {
        const std::string what = std::string(c.feature) + "/" + c.metric + "/" + c.table;
        TableInfo info;
        EXPECT_EQ(layouts().getTableInfoFor(info, c.metric, c.feature, c.table), c.found) << what;
        std::string text;
        EXPECT_EQ(info.getTableTitle(text), c.title != nullptr) << what;
        if (c.title != nullptr) {
            EXPECT_EQ(text, c.title) << what;
        }
        EXPECT_EQ(info.isTableDisplayed(), c.displayed) << what;
        EXPECT_EQ(info.isTableTransposed(), c.transposed) << what;
        EXPECT_EQ(info.suppressTotal(), c.suppressTotal) << what;
        // The first entry spells out the pair type, which the other braced entries then take on.
        for (const auto& [key, expected] : {std::pair<const char*, const char*>{"PRE-TABLE-TEXT", c.pre},
                                            {"POST-TABLE-TEXT", c.post},
                                            {"STATES", c.states}}) {
            // A miss leaves text unchanged, so without this an earlier value would break the
            // comparison with "".
            text.clear();
            EXPECT_EQ(info.getConfigEntry(key, text), expected != nullptr) << what << " " << key;
            EXPECT_EQ(text, expected == nullptr ? "" : expected) << what << " " << key;
        }
    }
    // Starts non-empty so that the check shows the stored empty value was really copied out.
    std::string attributes = "x";
    TableInfo freq;
    layouts().getTableInfoFor(freq, "pstate", "CPU", "FREQ");
    EXPECT_TRUE(freq.getConfigEntry("ATTRIBUTES", attributes));
    EXPECT_EQ(attributes, "");
}

TEST_F(LayoutParserTest, AnswersOrderQueries) {
    ASSERT_EQ(parse({writeFile("layout.txt", c_layout)}), 0);
    using List = std::deque<std::string>;
    // Reused on purpose: a successful query replaces the content instead of appending to it.
    List out;
    EXPECT_TRUE(layouts().getFeatureOrder(out));
    // B, A and C come from the first order line with their blanks trimmed; D comes from the
    // second, whose trailing comma adds no empty name.
    EXPECT_EQ(out, (List{"B", "A", "C", "D"}));
    EXPECT_TRUE(layouts().getMetricOrderForFeature(out, "CPU"));
    EXPECT_EQ(out, (List{"cstate", "pstate"}));
    EXPECT_TRUE(layouts().getTableOrderForMetric(out, "cstate", "CPU"));
    // No line gives an order for tables, so they follow their first appearance in the file; the
    // later RESIDENCY lines do not move it.
    EXPECT_EQ(out, (List{"RESIDENCY", "COUNTS", "SUMMARY"}));
    EXPECT_TRUE(layouts().getAllFeaturePrefixes(out));
    // One entry per container in file order: cstate, pstate, gfx, only and dash. Repeats stay, and
    // the platform-specific container counts as well.
    EXPECT_EQ(out, (List{"CPU", "CPU", "GPU", "CPU", "CPU"}));

    // GPU has tables but no TABLE_ORDER line, and the container "only" exists just for KESTRA-M,
    // so both queries fail and leave the list alone.
    out = {"untouched"};
    EXPECT_FALSE(layouts().getMetricOrderForFeature(out, "GPU"));
    EXPECT_FALSE(layouts().getTableOrderForMetric(out, "only", "CPU"));
    EXPECT_EQ(out, (List{"untouched"}));
}

// Covers two different states with the same answers: no parser at all before parse(), then a
// parser that read nothing but a comment.
TEST_F(LayoutParserTest, EmptyLayoutAnswersNothing) {
    std::deque<std::string> out;
    TableInfo info;
    EXPECT_FALSE(layouts().getFeatureOrder(out));
    EXPECT_FALSE(layouts().getTableInfoFor(info, "m", "f", "t"));
    ASSERT_EQ(parse({writeFile("empty.txt", "# nothing\n")}), 0);
    EXPECT_FALSE(layouts().getFeatureOrder(out));
    EXPECT_FALSE(layouts().getAllFeaturePrefixes(out));
    EXPECT_FALSE(layouts().getMetricOrderForFeature(out, "CPU"));
}

struct BadLineCase {
    const char* line;
    const char* warnings;  // the conditional warnings at debug level 2, innermost first
};

// Expands a comma-separated list of rule names into the expected log, one warning per name in the
// given order: "tag,metricRule" gives two lines. For the last name end is npos, and substr cuts
// the oversized length at the end of the string.
std::string callWarnings(const std::string& names) {
    std::string text;
    size_t start = 0;
    while (start <= names.size()) {
        const size_t end = names.find(',', start);
        text += "WARNING: ERROR calling function \"" + names.substr(start, end - start) + "\"\n";
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return text;
}

// Each bad line follows a valid one, so the failure comes from that line alone. The warnings climb
// from the innermost rule outwards: an empty name in a table order fails in metricOrderValue, then
// in metricOrderRule, metricRule and platformSub.
TEST_F(LayoutParserTest, MalformedLinesFailTheFile) {
    m_env.debugLevel = 2;
    const BadLineCase cases[] = {
        {"ALL_CPU_TAG_FEATURE_ORDER=A,B", "metricOrderRule,metricRule,platformSub"},
        {"ALL_CPU_TAG_TABLE_LIST=A", "metricOrderRule,metricRule,platformSub"},
        {"ALL_CPU_TAG_TABLE_ORDER=A, ,B", "metricOrderValue,metricOrderRule,metricRule,platformSub"},
        {"ALL_OUTPUT-ORDER_TAG_FEATURE_ORDER=A,,B", "featureOrderValue,featureOrderRule,platformSub"},
        {"ALL_OUTPUT-ORDER_TAG_FEATURE_ORDER=,A", "featureOrderValue,featureOrderRule,platformSub"},
        {"ALL_OUTPUT-ORDER_TAG_TABLE_ORDER=A", "featureOrderRule,platformSub"},
        {"ALL_OUTPUT-ORDER_TAGS_FEATURE_ORDER=A", "featureOrderRule,platformSub"},
        {"ALL_CPU_cstate_RES_title=x", "tagSub,metricRule,platformSub"},
        {"ALL_CPU_cstate_RES_COLOR=x", "tagSub,metricRule,platformSub"},
        {"ALL_CPU__RES_TITLE=x", "tag,metricRule,platformSub"},
        {"-X_CPU_c_T_TITLE=x", "platformHead,platformRule"},
        {"_CPU_c_T_TITLE=x", "platformHead,platformRule"},
    };
    for (const BadLineCase& c : cases) {
        hxtest::RecordingLogger errors;
        hxtest::RecordingLogger output;
        m_env.errorLogger = &errors;
        m_env.outputLogger = &output;
        const std::string path = writeFile("bad.txt", std::string("ALL_CPU_c_T_TITLE=ok\n") + c.line + "\n");
        EXPECT_EQ(parse({path}), -1) << c.line;
        // Two entries are expected in this order: the parser's own message quoting the line, then
        // the fatal one from parse() naming the file.
        EXPECT_EQ(errors.all(), std::string("1ERROR: ERROR parsing line ") + c.line + "\n0FATAL: ERROR parsing config file " +
                                    path + "!\n")
            << c.line;
        EXPECT_EQ(output.all(), callWarnings(c.warnings)) << c.line;
        EXPECT_EQ(m_stderr, "ERROR parsing config file " + path + "\n") << c.line;
    }
    m_env.errorLogger = &m_errors;
    m_env.outputLogger = &m_output;
}

// The log tag takes the place of a raised debug level here. The repeated TITLE only warns and
// parsing goes on; the unknown COLOR key is what fails the file.
TEST_F(LayoutParserTest, TagEnablesRuleWarningsOnly) {
    m_env.enabledLogTags = {"output-config-parser"};
    const std::string path = writeFile("bad.txt", "ALL_CPU_c_T_TITLE=a\nALL_CPU_c_T_TITLE=b\nALL_CPU_c_T_COLOR=x\n");
    EXPECT_EQ(parse({path}), -1);
    EXPECT_EQ(m_output.all(),
              "WARNING: Config table info (TITLE) entry already present for metric table T for metric container "
              "ALL_CPU_c\n" +
                  callWarnings("tagSub,metricRule,platformSub"));
}

// The entry ahead of the broken line stays available after the failure, while the line after it
// and the third file are never read.
TEST_F(LayoutParserTest, StopsAtTheFirstFailingFile) {
    const std::string good = writeFile("good.txt", "ALL_CPU_c_T_TITLE=first\n");
    const std::string bad = writeFile("bad.txt", "ALL_GPU_g_T_TITLE=kept\nnot a layout line\nALL_X_x_T_TITLE=never\n");
    const std::string unread = writeFile("unread.txt", "ALL_Y_y_T_TITLE=never\n");
    EXPECT_EQ(parse({good, bad, unread}), -1);
    TableInfo info;
    EXPECT_TRUE(layouts().getTableInfoFor(info, "g", "GPU", "T"));
    EXPECT_FALSE(layouts().getTableInfoFor(info, "x", "X", "T"));
    EXPECT_FALSE(layouts().getTableInfoFor(info, "y", "Y", "T"));
    EXPECT_EQ(m_errors.all(), "1ERROR: EXCEPTION CAUGHT: ERROR parsing line not a layout line\n0FATAL: ERROR parsing config file " +
                                  bad + "!\n");
    // A line that ends in a caught exception leaves stderr empty, unlike the rule failures in
    // MalformedLinesFailTheFile.
    EXPECT_EQ(m_stderr, "");

    const std::string missing = hxtest::scratchDir() + "/missing.txt";
    EXPECT_EQ(parse({missing}), -1);
    EXPECT_EQ(m_stderr, "Error opening config file " + missing + "\n");
    // The failed open still replaced the parser, so the entry kept from the previous parse is
    // gone.
    EXPECT_FALSE(layouts().getTableInfoFor(info, "g", "GPU", "T"));
}

struct ConsistencyCase {
    const char* what;
    const char* layout;
    int level;
    // A shorthand that the loop expands: "GPU" and "both" select full texts, and an empty string
    // means no output.
    const char* warnings;
};

// Compares features named in the feature order with those that have a TABLE_ORDER line, in both
// directions. The check is quiet at level 1, and also when no feature order is given at all.
TEST_F(LayoutParserTest, ReportsFeatureAndMetricOrdersThatDisagree) {
    const std::string first =
        "\nWARNING: Output Config: Ordering requested for the following features, but corresponding metric container "
        "ordering entries (ALL_<FEATURE-SWITCH-TAG>_TAG_TABLE_ORDER) missing:\n";
    const std::string second =
        "\nWARNING: Output Config: Metric container table entries present for the following feature, but feature "
        "ordering not explicitly requested. Missing feature switch tags in "
        "'ALL_OUTPUT-ORDER_TAG_FEATURE_ORDER=<FEATURE-SWITCH-TAG>,...'. (This may be acceptable for metrics that "
        "don't need to be in specific order):\n";
    // Put in front of each layout; a table entry for CPU alone does not count as a metric order,
    // so CPU is still listed as missing in the first case.
    const std::string table = "ALL_CPU_c_T_TITLE=x\n";
    const ConsistencyCase cases[] = {
        {"no metric orders", "ALL_OUTPUT-ORDER_TAG_FEATURE_ORDER=GPU,CPU,GPU\n", 2, "GPU"},
        {"no metric orders, level 1", "ALL_OUTPUT-ORDER_TAG_FEATURE_ORDER=GPU,CPU\n", 1, ""},
        {"both directions", "ALL_OUTPUT-ORDER_TAG_FEATURE_ORDER=CPU,NET\nALL_MEM_TAG_TABLE_ORDER=a\nALL_CPU_TAG_TABLE_ORDER=b\nALL_DISK_TAG_TABLE_ORDER=c\n", 2, "both"},
        {"consistent", "ALL_OUTPUT-ORDER_TAG_FEATURE_ORDER=CPU\nALL_CPU_TAG_TABLE_ORDER=c\n", 2, ""},
        {"no feature order", "ALL_CPU_TAG_TABLE_ORDER=c\n", 2, ""},
    };
    for (const ConsistencyCase& c : cases) {
        hxtest::RecordingLogger output;
        m_env.outputLogger = &output;
        m_env.debugLevel = c.level;
        ASSERT_EQ(parse({writeFile("layout.txt", table + c.layout)}), 0) << c.what;
        std::string expected = c.warnings;
        // The names come out sorted with repeats kept: GPU,CPU,GPU is reported as CPU, GPU, GPU.
        // In the other case CPU has both entries, so NET is missing on one side and DISK and MEM
        // on the other.
        if (expected == "GPU") {
            expected = first + "CPU, GPU, GPU, \n";
        } else if (expected == "both") {
            expected = first + "NET, \n" + second + "DISK, MEM, \n\n";
        }
        EXPECT_EQ(output.all(), expected) << c.what;
    }
    m_env.outputLogger = &m_output;
}

// Lines assembled at random from the grammar's own pieces: every file either
// parses or fails cleanly, and queries afterwards stay safe.
TEST_F(LayoutParserTest, RandomLinesNeverCrash) {
    // The underscore is listed three times among the 22 pieces, which makes it likelier to be
    // drawn and lines with several tags more common.
    const char* const pieces[] = {"ALL", "OUTPUT-ORDER", "TAG", "FEATURE", "ORDER", "TABLE", "TITLE", "TRANSPOSE",
                                  "YES", "_", "_", "_", "=", "-", ",", ",,", "#", " ", "\t", "x", "\xff", "\r"};
    // A fixed seed repeats the same sequence on each run, so a failing file can be produced again.
    std::mt19937 random(7);
    std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> length(0, 16);
    for (int file = 0; file < 200; ++file) {
        std::string content;
        for (int line = 0; line < 8; ++line) {
            // The length is drawn once per line, from 0 to 16 pieces, so empty lines occur too.
            for (int n = length(random); n > 0; --n) {
                content += pieces[pick(random)];
            }
            content += "\n";
        }
        const int result = parse({writeFile("random.txt", content)});
        EXPECT_TRUE(result == 0 || result == -1) << content;
        std::deque<std::string> out;
        TableInfo info;
        // Queried whatever the result was, because a failed parse leaves a partly filled parser
        // behind that must still answer.
        layouts().getFeatureOrder(out);
        layouts().getAllFeaturePrefixes(out);
        layouts().getTableInfoFor(info, "x", "x", "x");
    }
}

}  // namespace
}  // namespace pwr
