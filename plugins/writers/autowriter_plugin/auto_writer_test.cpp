#include "autowriter_plugin/auto_writer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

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

TEST_F(AutoWriterTest, SummaryIsNotAppendedThroughALinkAtItsPath) {
    std::ofstream("victim.csv") << "precious";
    std::filesystem::create_symlink("victim.csv", "Automation_Summary.csv");
    AutoWriter writer;
    ASSERT_EQ(writer.init("run1", false), 0);
    EXPECT_EQ(writer.fini(), 1);
    EXPECT_EQ(readFile("victim.csv"), "precious");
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
