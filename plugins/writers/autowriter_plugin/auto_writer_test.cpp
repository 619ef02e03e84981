#include "autowriter_plugin/auto_writer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "removal_began.h"
#include "messages/table_message.h"
#include "testing/writer_fixture.h"

namespace {

class AutoWriterTest : public hxwritertest::WriterFixture {
protected:
    void SetUp() override {
        WriterFixture::SetUp();
        m_savedDirectory = std::filesystem::current_path();
        std::filesystem::current_path(m_dir);
        m_metadata.collectionStartTime = 86400ULL * 1000000000ULL;
        m_metadata.collectionStopTime = m_metadata.collectionStartTime + 12500000000ULL;
    }
    void TearDown() override {
        std::filesystem::current_path(m_savedDirectory);
        WriterFixture::TearDown();
    }
    // Runs one collection: the announcement and one row per table.
    void run(AutoWriter& writer, const std::string& outputBase, bool extraTable) {
        ASSERT_EQ(writer.init(outputBase, false), 0);
        pwr::SystemMessage system(m_metadata);
        writer.writeMessage(system);

        pwr::TableMessage rates("GPU Summary: Average Rate and Total", nullptr);
        for (const char* name : {"Device", "Metric"}) {
            rates.addField(name, pwr::DataType::STRING, false);
        }
        rates.addField("Rate", pwr::DataType::UINT, false);
        rates.addField("Total", pwr::DataType::UINT, false);
        rates.createTable();
        EXPECT_EQ(writer.writeMessage(rates), 0);
        rates.setFieldValue(0, "GPU");
        rates.setFieldValue(1, "Busy");
        rates.setFieldValue(2, 5UL);
        rates.setFieldValue(3, 10UL);
        EXPECT_EQ(writer.writeMessage(rates), 0);

        // The key column is titled Total: its rows begin with "Total_" and add nothing.
        pwr::TableMessage totals("Pkg Summary: Total", nullptr);
        totals.addField("Total", pwr::DataType::STRING, false);
        totals.addField("mJ", pwr::DataType::UINT, false);
        totals.createTable();
        writer.writeMessage(totals);
        totals.setFieldValue(0, "all");
        totals.setFieldValue(1, 3UL);
        writer.writeMessage(totals);

        pwr::TableMessage counts("Summary: Counts", nullptr);
        counts.addField("n", pwr::DataType::UINT, false);
        counts.createTable();
        counts.setFieldValue(0, 1UL);
        writer.writeMessage(counts);

        if (extraTable) {
            pwr::TableMessage temperature("Temperature", nullptr);
            temperature.addField("Core", pwr::DataType::STRING, false);
            temperature.addField("Max", pwr::DataType::UINT, false);
            temperature.createTable();
            writer.writeMessage(temperature);
            temperature.setFieldValue(0, "c0");
            temperature.setFieldValue(1, 71UL);
            writer.writeMessage(temperature);
        }
        ASSERT_EQ(writer.fini(), 0);
    }
    std::filesystem::path m_savedDirectory;
};

const char* const c_header =
    "Output_Name,Collection_Time,Duration (sec),GPU Summary: Average Rate and Total_Device_GPU_Metric_Busy_Rate,"
    "GPU Summary: Average Rate and Total_Device_GPU_Metric_Busy_Total,\n";

// One line per run; a header only when the file's last header differs.
TEST_F(AutoWriterTest, OneLinePerRunAndHeadersOnChange) {
    AutoWriter writer;
    run(writer, "run1", false);
    run(writer, "run,2", false);
    run(writer, "run3", true);
    run(writer, "run4", false);
    EXPECT_EQ(readFile("Automation_Summary.csv"),
              std::string(c_header) +
                  "run1,1970-01-02 00:00:00 GMT,12.5,5,10,\n"
                  // A comma inside a cell is quoted, so the columns stay in place.
                  "\"run,2\",1970-01-02 00:00:00 GMT,12.5,5,10,\n"
                  "Output_Name,Collection_Time,Duration (sec),GPU Summary: Average Rate and "
                  "Total_Device_GPU_Metric_Busy_Rate,GPU Summary: Average Rate and "
                  "Total_Device_GPU_Metric_Busy_Total,Temperature_Core_c0_Max,\n"
                  "run3,1970-01-02 00:00:00 GMT,12.5,5,10,71,\n" +
                  c_header + "run4,1970-01-02 00:00:00 GMT,12.5,5,10,\n");
}

TEST_F(AutoWriterTest, LastHeaderDecidesAndRowsMustMatchTheirColumns) {
    std::ofstream("Automation_Summary.csv") << "Output_Name,old,\nx,1,\n" << c_header << "y,2,3,4,5,\n";
    AutoWriter writer;
    run(writer, "run1", false);
    EXPECT_EQ(readFile("Automation_Summary.csv"), std::string("Output_Name,old,\nx,1,\n") + c_header +
                                                      "y,2,3,4,5,\nrun1,1970-01-02 00:00:00 GMT,12.5,5,10,\n");

    pwr::TableMessage announced("T", nullptr);
    announced.addField("a", pwr::DataType::UINT, false);
    announced.createTable();
    ASSERT_EQ(writer.init("r", false), 0);
    writer.writeMessage(announced);
    pwr::TableMessage wider("T", nullptr);
    wider.addField("a", pwr::DataType::UINT, false);
    wider.addField("b", pwr::DataType::UINT, false);
    wider.createTable();
    wider.setFieldValue(0, 1UL);
    EXPECT_EQ(writer.writeMessage(wider), 1);
}

const char* const c_earlier = "Output_Name,old,\nx,1,\n";
const std::string c_earlierWithThisHeader = std::string(c_header) + "y,2,3,4,5,\n";
const char* const c_line = "run1,1970-01-02 00:00:00 GMT,12.5,5,10,\n";

// A symbolic link at the summary's name and the file it leads to (its content before
// the run, or null when the link dangles); beside them, the other links of the chain.
struct LinkedSummary {
    const char* label;
    const char* link;
    const char* target;
    const char* before;
    std::vector<std::pair<const char*, const char*>> hops;  // further links: name, what it holds
};

void PrintTo(const LinkedSummary& linked, std::ostream* out) { *out << linked.label; }

// Every name below `directory` but its folders (links as links, not followed), relative
// to it and sorted.
std::vector<std::string> namesBelow(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        if (entry.symlink_status().type() != std::filesystem::file_type::directory) {
            names.push_back(entry.path().lexically_relative(directory).string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

class SummaryBehindALink : public AutoWriterTest, public ::testing::WithParamInterface<LinkedSummary> {
protected:
    void SetUp() override {
        AutoWriterTest::SetUp();
        const LinkedSummary& linked = GetParam();
        std::filesystem::create_directories(m_dir / "other");
        if (linked.before != nullptr) {
            std::ofstream(linked.target) << linked.before;
        }
        for (const auto& [name, leadsTo] : linked.hops) {
            std::filesystem::create_symlink(leadsTo, name);
        }
        std::filesystem::create_symlink(linked.link, "Automation_Summary.csv");
    }
    // The link, the links of its chain, the target (when it is there) and the layout,
    // and nothing else: no staged file is left beside any of them.
    void expectLinksAndTargetOnly(bool targetThere) const {
        EXPECT_TRUE(std::filesystem::is_symlink("Automation_Summary.csv"));
        EXPECT_EQ(std::filesystem::read_symlink("Automation_Summary.csv"), GetParam().link);
        std::vector<std::string> expected = {"Automation_Summary.csv", "layout.txt"};
        for (const auto& hop : GetParam().hops) {
            expected.emplace_back(hop.first);
        }
        if (targetThere) {
            expected.emplace_back(GetParam().target);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(namesBelow(m_dir), expected);
    }
};

// An open for appending follows the link: the run's line goes to the file it leads to
// (made, with its header, when missing), and the link stays a link.
TEST_P(SummaryBehindALink, IsAppendedToTheFileTheLinkLeadsTo) {
    AutoWriter writer;
    run(writer, "run1", false);
    const char* before = GetParam().before;
    const std::string earlier = before != nullptr ? before : "";
    const bool headerMatches = earlier.find(c_header) != std::string::npos;
    EXPECT_EQ(readFile(GetParam().target), earlier + (headerMatches ? "" : c_header) + c_line);
    expectLinksAndTargetOnly(true);
}

// A write that fails (past the file-size limit, or once a signal's removal began) leaves
// the link and the file it leads to as they were: a file the open made for it is removed
// again, never the link.
TEST_P(SummaryBehindALink, AFailedWriteLeavesTheLinkAndItsTargetAsTheyWere) {
    for (const bool removalBegan : {false, true}) {
        SCOPED_TRACE(removalBegan ? "removal began" : "file-size limit");
        const auto body = [this] {
            AutoWriter writer;
            const bool refused = writer.init("run1", false) == 0 && writer.fini() == 1;
            return refused && takeLog().find("ERROR: Could not write Automation_Summary.csv completely: ") !=
                                  std::string::npos
                       ? 0
                       : 1;
        };
        pid_t child = 0;
        if (removalBegan) {
            ASSERT_NO_FATAL_FAILURE(hxtest::runAfterRemovalBegan(body, &child));
        } else {
            // This run's header and line alone (19 bytes) go beyond it.
            ASSERT_NO_FATAL_FAILURE(hxtest::runUnderFileSizeLimit(16, body, &child));
        }
        const char* before = GetParam().before;
        if (before != nullptr) {
            EXPECT_EQ(readFile(GetParam().target), before);
        }
        expectLinksAndTargetOnly(before != nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Links, SummaryBehindALink,
    ::testing::Values(LinkedSummary{"toASummaryOfOtherRuns", "kept.csv", "kept.csv", c_earlier, {}},
                      LinkedSummary{"toASummaryWithThisHeader", "kept.csv", "kept.csv",
                                    c_earlierWithThisHeader.c_str(), {}},
                      LinkedSummary{"dangling", "new.csv", "new.csv", nullptr, {}},
                      LinkedSummary{"intoAnotherFolder", "other/kept.csv", "other/kept.csv", c_earlier, {}},
                      LinkedSummary{"danglingIntoAnotherFolder", "other/new.csv", "other/new.csv", nullptr, {}},
                      LinkedSummary{"throughAChain", "hop", "other/kept.csv", c_earlier, {{"hop", "other/next"},
                                    {"other/next", "kept.csv"}}}),
    [](const ::testing::TestParamInfo<LinkedSummary>& info) { return std::string(info.param.label); });

// A chain of links that never ends refuses the open as an open of the name does: the
// level-1 error, result 1, and the link left as it was.
TEST_F(AutoWriterTest, ALinkThatLeadsToItselfIsRefused) {
    std::filesystem::create_symlink("Automation_Summary.csv", "Automation_Summary.csv");
    takeLog();
    AutoWriter writer;
    ASSERT_EQ(writer.init("run1", false), 0);
    EXPECT_EQ(writer.fini(), 1);
    EXPECT_EQ(takeLog(), "ERROR: Could not open automation summary file.\n");
    EXPECT_EQ(std::filesystem::read_symlink("Automation_Summary.csv"), "Automation_Summary.csv");
    EXPECT_EQ(namesBelow(m_dir), (std::vector<std::string>{"Automation_Summary.csv", "layout.txt"}));
}

// A summary file that cannot be opened: one level-1 error line (shown from debug
// level 1, not at 0) and result 1.
TEST_F(AutoWriterTest, AFileThatCannotBeOpenedIsALevelOneError) {
    std::filesystem::create_directory("Automation_Summary.csv");
    for (int level : {0, 1}) {
        SCOPED_TRACE(level);
        m_env.debugLevel = level;
        takeLog();
        AutoWriter writer;
        ASSERT_EQ(writer.init("run1", false), 0);
        EXPECT_EQ(writer.fini(), 1);
        EXPECT_EQ(takeLog(), level == 0 ? "" : "ERROR: Could not open automation summary file.\n");
    }
}

// A run whose line cannot be written leaves the earlier runs' lines as they were.
TEST_F(AutoWriterTest, LineBeyondTheFileSizeLimitLeavesTheFileAsItWas) {
    const std::string before = "Output_Name,old,\nx,1,\n";
    std::ofstream("Automation_Summary.csv") << before;
    pid_t child = 0;
    // The file (21 bytes) fits; with this run's header and line (19 bytes) it does not.
    ASSERT_NO_FATAL_FAILURE(hxtest::runUnderFileSizeLimit(
        32,
        [] {
            AutoWriter writer;
            return writer.init("run1", false) == 0 && writer.fini() == 1 ? 0 : 1;
        },
        &child));
    EXPECT_EQ(readFile("Automation_Summary.csv"), before);
}

// Once a signal's removal began (another thread of the process took it), the run's
// line is not written: the file keeps the earlier runs' lines, and nothing is left
// beside it.
TEST_F(AutoWriterTest, NothingIsWrittenOnceASignalsRemovalBegan) {
    const std::string before = "Output_Name,old,\nx,1,\n";
    std::ofstream("Automation_Summary.csv") << before;
    pid_t child = 0;
    ASSERT_NO_FATAL_FAILURE(hxtest::runAfterRemovalBegan(
        [this] {
            AutoWriter writer;
            const bool refused = writer.init("run1", false) == 0 && writer.fini() == 1;
            return refused && takeLog().find("ERROR: Could not write Automation_Summary.csv completely: "
                                             "Interrupted system call\n") != std::string::npos
                       ? 0
                       : 1;
        },
        &child));
    EXPECT_EQ(readFile("Automation_Summary.csv"), before);
    std::vector<std::string> left = hxtest::filesBelow(m_dir);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"Automation_Summary.csv", "layout.txt"}));
}

TEST_F(AutoWriterTest, SummaryFileBesideABackslashDirectory) {
    EXPECT_EQ(AutoWriter::summaryPath("run1"), "Automation_Summary.csv");
    EXPECT_EQ(AutoWriter::summaryPath("/data/run1"), "Automation_Summary.csv");
    EXPECT_EQ(AutoWriter::summaryPath("dir\\run1"), "dir\\Automation_Summary.csv");
}

// Two engines finishing at once append one header and two whole lines.
TEST_F(AutoWriterTest, TwoProcessesAppendWholeLines) {
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t children[2];
    for (int k = 0; k < 2; ++k) {
        children[k] = fork();
        ASSERT_GE(children[k], 0);
        if (children[k] == 0) {
            char byte = 0;
            if (read(go[0], &byte, 1) != 1) {
                _exit(3);
            }
            AutoWriter writer;
            run(writer, "child" + std::to_string(k), false);
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
    }
    const char bytes[2] = {1, 1};
    ASSERT_EQ(write(go[1], bytes, 2), 2);
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    close(go[0]);
    close(go[1]);
    const std::string text = readFile("Automation_Summary.csv");
    const std::string line0 = "child0,1970-01-02 00:00:00 GMT,12.5,5,10,\n";
    const std::string line1 = "child1,1970-01-02 00:00:00 GMT,12.5,5,10,\n";
    EXPECT_TRUE(text == c_header + line0 + line1 || text == c_header + line1 + line0) << text;
}

}  // namespace
