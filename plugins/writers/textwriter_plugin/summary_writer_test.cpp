#include "textwriter_plugin/summary_writer.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "data/quantity.h"
#include "messages/table_message.h"
#include "plugins/writer_plugin_capability.h"
#include "child_process.h"
#include "testing/writer_fixture.h"
#include "utils/file_utils.h"
#include "writer/metric_container_info_message.h"
#include "writer/text_notes.h"

namespace {

class SummaryWriterTest : public hxwritertest::WriterFixture {
protected:
    void SetUp() override {
        WriterFixture::SetUp();
        attach(m_writer);
    }
    // A table of one UINT field per name, without entities, in a container.
    std::unique_ptr<pwr::TableMessage> table(const std::string& title, std::uint32_t container,
                                             const std::vector<std::string>& fields) {
        auto made = std::make_unique<pwr::TableMessage>(title, nullptr);
        for (const std::string& field : fields) {
            made->addField(field, pwr::DataType::UINT, false);
        }
        made->createTable();
        made->setMetricContainerId(container);
        return made;
    }
    void containerMessage(std::uint32_t id, const std::string& feature, const std::string& tag,
                          const std::string& header, const pwr::TextNotes* notes, const pwr::TableMessage* info) {
        pwr::MetricContainerInfoMessage message;
        message.setMetricContainerId(id);
        message.setMetricFeatureTag(feature);
        message.setMetricContainerTag(tag);
        if (!header.empty()) {
            message.setContainerHeader(header);
        }
        message.setTextInfo(notes);
        message.addStaticTableRowInfo(info);
        m_stream.pushMessage(message);
    }
    SummaryWriter m_writer;
};

TEST_F(SummaryWriterTest, CapabilityOfTheDefaultFormat) {
    ASSERT_EQ(m_writer.getCapabilities().size(), 1u);
    const auto* capability = dynamic_cast<const pwr::WriterPluginCapability*>(m_writer.getCapabilities()[0]);
    ASSERT_NE(capability, nullptr);
    EXPECT_EQ(capability->getName(), "sum");
    EXPECT_EQ(capability->getFileExtension(), ".csv");
    EXPECT_EQ(capability->getTableClasses(), std::set<pwr::TableClass>{0});
    EXPECT_EQ(m_writer.getUUID(), "108d88ba-5ee4-11e4-aa15-123b93f75cba");
}

// Containers named by the layout come first in its order; the rest follow in
// arrival order. A container without a header gets its tables and closing
// notes only: its opening notes and information table are left out.
TEST_F(SummaryWriterTest, ReportFollowsTheLayout) {
    layout("ALL_OUTPUT-ORDER_TAG_FEATURE_ORDER=FB,FA\nALL_FA_TAG_TABLE_ORDER=CA\nALL_FB_TAG_TABLE_ORDER=CB\n");
    ASSERT_EQ(m_writer.init(base(), false), 0);
    pushHeader("Version 1");
    pushText("free text");

    auto loose = table("Loose", 0, {"x"});
    m_stream.pushMessage(*loose);

    // Container 50: a table of two fields over two entities, with a note.
    pwr::TableMessage residency("Residency", pwr::Quantity::time());
    residency.addField("A", pwr::DataType::UINT, false);
    residency.addField("B", pwr::DataType::UINT, false);
    pwr::EntityHandle* x = entity("X");
    pwr::EntityHandle* y = entity("Y");
    residency.addEntity(x);
    residency.addEntity(y);
    residency.createTable();
    residency.setMetricContainerId(50);
    pwr::TextNotes residencyNotes;
    residencyNotes.addNote("tnote", pwr::TextNotes::BEFORE_TABLE);
    residency.setTextNotes(&residencyNotes);
    auto row = [&](unsigned long xa, unsigned long ya, unsigned long xb, unsigned long yb) {
        const pwr::DataHandle* field = nullptr;
        residency.getDataToSet_i(x, 0, field)->setValue(xa);
        residency.getDataToSet_i(y, 0, field)->setValue(ya);
        residency.getDataToSet_i(x, 1, field)->setValue(xb);
        residency.getDataToSet_i(y, 1, field)->setValue(yb);
        m_stream.pushMessage(residency);
    };
    m_stream.pushMessage(residency);
    row(1, 22, 333, 4);
    row(55555, 6, 7, 8);
    containerMessage(50, "FA", "CA", "Alpha", nullptr, nullptr);

    // Container 70: not in the layout, no header, notes, an information table and a table.
    auto info = [](std::uint32_t container, const std::string& value) {
        auto made = std::make_unique<pwr::TableMessage>("Info", nullptr);
        made->addField("k", pwr::DataType::STRING, true);
        made->createTable();
        made->setMetricContainerId(container);
        made->setFieldValue(0, value);
        return made;
    };
    auto orphanInfo = info(70, "orphan");
    pwr::TextNotes orphanNotes;
    orphanNotes.addNote("orphan note before", pwr::TextNotes::BEFORE_TABLE);
    orphanNotes.addNote("orphan note after", pwr::TextNotes::AFTER_TABLE);
    containerMessage(70, "FC", "CC", "", &orphanNotes, orphanInfo.get());
    auto orphanCounts = table("Orphan counts", 70, {"m"});
    orphanCounts->setFieldValue(0, 9UL);
    m_stream.pushMessage(*orphanCounts);

    // Container 60: first by the layout, with notes and an information table.
    auto counts = table("Counts", 60, {"n"});
    counts->setFieldValue(0, 7UL);
    m_stream.pushMessage(*counts);
    pwr::TextNotes betaNotes;
    betaNotes.addNote("note before B", pwr::TextNotes::BEFORE_TABLE);
    betaNotes.addNote("note after B", pwr::TextNotes::AFTER_TABLE);
    auto betaInfo = info(60, "beta");
    containerMessage(60, "FB", "CB", "Beta", &betaNotes, betaInfo.get());

    ASSERT_EQ(m_writer.fini(), 0);
    EXPECT_EQ(readFile(base() + ".csv"),
              "\nVersion 1\n\n"
              "\nfree text\n\n"
              "====\nBeta\n====\n\n"
              "note before B\n\n"
              "Info\nk   \n-   \nbeta\n\n"
              "Counts\nn\n-\n7\n\n"
              "note after B\n\n"
              "=====\nAlpha\n=====\n\n"
              "tnote\n\n"
              "Residency (units = ticks)\n"
              "X A  , Y A, X B, Y B\n"
              "---  , ---, ---, ---\n"
              "1    , 22 , 333, 4  \n"
              "55555, 6  , 7  , 8  \n"
              "\n"
              "Loose\nx\n-\n\n"
              "Orphan counts\nm\n-\n9\n\n"
              "orphan note after\n\n");
}

// Output base "console": the report is written and its tables echoed to standard output.
TEST_F(SummaryWriterTest, ConsoleEchoesTheTables) {
    const std::string saved = std::filesystem::current_path();
    std::filesystem::current_path(m_dir);
    ASSERT_EQ(m_writer.init("console", false), 0);
    pushText("hello");
    auto counts = table("Counts", 3, {"n"});
    counts->setFieldValue(0, 12UL);
    m_stream.pushMessage(*counts);
    std::fflush(stdout);
    const std::string capture = (m_dir / "stdout.txt").string();
    const int savedOut = dup(1);
    FILE* file = std::fopen(capture.c_str(), "w");
    dup2(fileno(file), 1);
    const int result = m_writer.fini();
    std::fflush(stdout);
    dup2(savedOut, 1);
    close(savedOut);
    std::fclose(file);
    std::filesystem::current_path(saved);
    ASSERT_EQ(result, 0);
    const std::string report = "\nhello\n\nCounts\nn \n- \n12\n\n";
    EXPECT_EQ(readFile((m_dir / "console.csv").string()), report);
    EXPECT_EQ(readFile(capture), report);
}

// A second run of one writer object reports only its own tables, those of a
// container the first run used too included, and every temp file is gone.
TEST_F(SummaryWriterTest, SecondRunStartsEmpty) {
    ASSERT_EQ(m_writer.init(base("first"), false), 0);
    auto first = table("First", 1, {"n"});
    first->setFieldValue(0, 1UL);
    m_stream.pushMessage(*first);
    ASSERT_EQ(m_writer.fini(), 0);

    ASSERT_EQ(m_writer.init(base("second"), false), 0);
    auto again = table("Again", 1, {"n"});
    again->setFieldValue(0, 4UL);
    m_stream.pushMessage(*again);
    auto second = table("Second", 2, {"n"});
    second->setFieldValue(0, 2UL);
    m_stream.pushMessage(*second);
    second->setFieldValue(0, 3UL);
    m_stream.pushMessage(*second);
    ASSERT_EQ(m_writer.fini(), 0);
    EXPECT_EQ(readFile(base("second") + ".csv"), "Again\nn\n-\n4\n\nSecond\nn\n-\n2\n3\n\n");
}

TEST_F(SummaryWriterTest, FailuresOfTheReport) {
    TextWriter plain("00000000-0000-0000-0000-000000000001");
    EXPECT_EQ(plain.fini(), 1);
    takeLog();
    // A plain file where the report's directory should be.
    std::ofstream((m_dir / "afile").string()) << "x";
    ASSERT_EQ(m_writer.init((m_dir / "afile" / "out").string(), false), 1);
    const std::string log = takeLog();
    EXPECT_NE(log.find("WARNING: Could not create " + (m_dir / "afile" / "out").string() + ".csv\n"), std::string::npos) << log;
    EXPECT_EQ(m_writer.fini(), 1);
    EXPECT_EQ(takeLog(), "WARNING: Output file does not exist!\n");
}

// Files of the scratch directory and the spool files this process `pid` made, by name.
std::vector<std::string> leftFiles(const std::filesystem::path& dir, pid_t pid) {
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename() != "layout.txt") {
            left.push_back(entry.path().string());
        }
    }
    const std::string spool = "_halv_";
    const std::string mark = "_" + std::to_string(pid) + "_";
    for (const auto& entry : std::filesystem::directory_iterator(pwr::hx_temp_directory_path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(spool, 0) == 0 && name.find(mark) != std::string::npos) {
            left.push_back(entry.path().string());
        }
    }
    return left;
}

class InterruptedReport : public SummaryWriterTest, public ::testing::WithParamInterface<int> {};

// Post-processing ended by a signal while a report is open and its tables are spooled
// leaves neither a report (not even an empty one) nor a spool file behind.
TEST_P(InterruptedReport, LeavesNothingBehind) {
    pid_t child = 0;
    std::string state;
    ASSERT_NO_FATAL_FAILURE(hxtest::forkChildAwaitingSignal(
        [&](const hxtest::TellAndWait& tellAndWait) {
            const bool started = m_writer.init(base(), false) == 0;
            auto counts = table("Counts", 3, {"n"});
            counts->setFieldValue(0, 12UL);
            m_stream.pushMessage(*counts);
            tellAndWait(std::string(1, started && !leftFiles(m_dir, getpid()).empty() ? '\1' : '\0'));
        },
        &child, &state));
    ASSERT_EQ(state.size(), 1u);
    EXPECT_EQ(state[0], 1) << "the report and a spool file exist while the tables are taken";
    ASSERT_NO_FATAL_FAILURE(hxtest::endChildWithSignal(child, GetParam()));
    EXPECT_EQ(leftFiles(m_dir, child), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedReport, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         hxtest::signalName);

// Under a file-size limit the report cannot be written whole: the writer says which
// report and why, and nothing is left under its name.
TEST_F(SummaryWriterTest, ReportBeyondTheFileSizeLimitIsToldAndAbsent) {
    // Each table's spool file stays below the limit; the report of all four does not.
    const auto body = [&] {
        int result = -1;
        std::string log;
        m_registry.clear();
        {
            SummaryWriter writer;
            attach(writer);
            if (writer.init(base(), false) != 0) {
                return 2;
            }
            for (std::uint32_t t = 0; t < 4; ++t) {
                auto counts = table("Counts " + std::to_string(t), t + 1, {"n"});
                for (unsigned long i = 0; i < 300; ++i) {
                    counts->setFieldValue(0, 1000000000UL + i);
                    m_stream.pushMessage(*counts);
                }
            }
            takeLog();
            result = writer.fini();
            log = takeLog();
        }
        const std::string expected = "ERROR: Could not write " + base() + ".csv completely: File too large\n";
        if (result != 1 || log.find(expected) == std::string::npos) {
            std::fprintf(stderr, "fini: %d\n%s", result, log.c_str());
            return 1;
        }
        return 0;
    };
    pid_t child = 0;
    ASSERT_NO_FATAL_FAILURE(
        hxtest::runUnderFileSizeLimit(8192, body, &child, "fini fails and names the report and the reason"));
    EXPECT_EQ(leftFiles(m_dir, child), std::vector<std::string>{});
}

}  // namespace
