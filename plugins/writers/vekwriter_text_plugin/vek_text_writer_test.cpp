/*
 * Runs the writer from init to fini and compares the resulting files and log lines with exact
 * expected text. Fixture cases attach the writer first, feed it through metrics whose setData and
 * finalize deliver the points, and call fini where files matter. Besides the normal layout they
 * cover a table file that cannot be made, a removal already under way and a traced value of the
 * wrong kind. The last case needs no fixture, as it checks only the static helpers and the free
 * function.
 */
#include "vekwriter_text_plugin/vek_text_writer.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "data/data_descriptor.h"
#include "data/quantity.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "plugins/plugin_capability.h"
#include "plugins/writer_plugin_capability.h"
#include "removal_began.h"
#include "testing/writer_fixture.h"

namespace {

// GoogleTest builds a new fixture object for each case, so each one starts with a newly
// constructed writer.
class VekTextWriterTest : public hxwritertest::WriterFixture {
protected:
    void SetUp() override {
        WriterFixture::SetUp();
        // Samples below are stamped 1100, which is 100 ticks after this start and prints as 100.00
        // usec; their duration of 100 ticks prints as 0.10 ms.
        m_metadata.startTsc = 1000;
        attach(m_writer);
    }
    // Without a descriptor the column is named after the entity alone. The unsigned value prints
    // as "5", with no decimals, in a metric that has no quantity.
    static pwr::DataElement sample(const pwr::EntityHandle* e, unsigned long value,
                                   const pwr::DataDescriptor* d = nullptr) {
        pwr::DataElement element(e, d);
        element.setValue(value);
        return element;
    }
    VekTextWriter m_writer;
};

TEST_F(VekTextWriterTest, HiddenFormatWithItsOwnExtension) {
    // An assertion that stops the case, because the next line indexes the first element.
    ASSERT_EQ(m_writer.getCapabilities().size(), 1u);
    const auto* capability = dynamic_cast<const pwr::WriterPluginCapability*>(m_writer.getCapabilities()[0]);
    ASSERT_NE(capability, nullptr);
    EXPECT_EQ(capability->getName(), "vek-csv");
    EXPECT_EQ(capability->getFileExtension(), ".csv");
    // Tests the one bit, since the constructor adds it to whatever flags the capability already
    // had.
    EXPECT_NE(capability->getFlags() & pwr::PluginCapability::c_flagHidden, 0u);
}

// One table per metric and quantity with all entities as columns, a units
// line under every title, files per tag (tags differing only in case or a
// "pmt-" prefix share one file) and the metadata file.
TEST_F(VekTextWriterTest, TablesFilesAndMetadata) {
    ASSERT_EQ(m_writer.init(base(), false), 0);
    pushSystem();
    pushText("first");
    pushText("second");
    pwr::EntityHandle* a = entity("A");
    pwr::EntityHandle* b = entity("B");
    const pwr::DataDescriptor* c0 = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("C0", ""));
    const pwr::DataDescriptor* c6 = pwr::DataDescriptor::create(pwr::DataDescriptorBuilder("C6", ""));
    pwr::Metric residency("Res", pwr::Metric::SampledResidency, "PMT-Pkg", "F", m_metadata, pwr::Quantity::time());
    pwr::Metric count("Count", pwr::Metric::SampledValue, "", "F", m_metadata, nullptr);
    pwr::Metric other("Other", pwr::Metric::SampledValue, "pmt-pkg", "F", m_metadata, nullptr);
    // This declaration sets the column order of both residency tables. The other two metrics
    // declare nothing, so their columns arise from the elements themselves.
    residency.setEntityDescriptorCombinations({{a, c0}, {a, c6}, {b, c0}});
    auto ac0 = sample(a, 30, c0);
    auto ac6 = sample(a, 70, c6);
    auto bc0 = sample(b, 100, c0);
    auto countA = sample(a, 5);
    auto otherB = sample(b, 9);
    // Three elements set at one timestamp form one point, hence the single row in the expected
    // table.
    ASSERT_EQ(residency.setData(1100, ac0, 100), 0);
    ASSERT_EQ(residency.setData(1100, ac6, 100), 0);
    ASSERT_EQ(residency.setData(1100, bc0, 100), 0);
    ASSERT_EQ(count.setData(1100, countA, 100), 0);
    ASSERT_EQ(other.setData(1100, otherB, 100), 0);
    // Finalizing comes before fini, which writes only what the tables hold by then.
    residency.finalize();
    count.finalize();
    other.finalize();
    ASSERT_EQ(m_writer.fini(), 0);

    // Each message brings two leading newlines, and the newline after "second" is the one fini
    // prints after the whole text.
    const std::string texts = "\n\nfirst\n\nsecond\n";
    // Columns are right-aligned to their widest entry, with one space after each comma: "A C0" is
    // padded to the five characters of 30.00 and "B C0" to the six of 100.00.
    const std::string residencyColumns = "Sample #, Continuous Time (usec), Duration (ms),  A C0,  A C6,   B C0\n";
    // One row serves both tables: 30 of 100 ticks is 30.00 usec at one tick per microsecond, and
    // also 30.00 percent.
    const std::string residencyRow = "       1,                 100.00,          0.10, 30.00, 70.00, 100.00\n";
    // "Other" follows the residency tables although "Count", which goes to a different file, was
    // created in between.
    EXPECT_EQ(readFile(base() + "_pkg_vek.csv"),
              texts + "Res : Residency Time\nUnits: (usec)\n" + residencyColumns + residencyRow + "\n" +
                  "Res : Residency Percentage\nUnits: (%)\n" + residencyColumns + residencyRow + "\n" +
                  "Other\nUnits:\nSample #, Continuous Time (usec), Duration (ms), B\n"
                  "       1,                 100.00,          0.10, 9\n\n");
    EXPECT_EQ(readFile(base() + "_vek.csv"), texts +
                                                 "Count\nUnits:\nSample #, Continuous Time (usec), Duration (ms), A\n"
                                                 "       1,                 100.00,          0.10, 5\n\n");
    // Only "Res" has a line, because the others declare no combinations, and it lists just the
    // pairs of its first entity A.
    EXPECT_EQ(readFile(base() + "_meta_vek.csv"),
              texts + "---------------\nMetric Metadata\n---------------\nRes,A C0,A C6,\n");
}

// A table file that cannot be made: the tables written before it stay in their
// files (and the metadata file), the tables after it are not written, result 1.
TEST_F(VekTextWriterTest, TablesWrittenBeforeAFileThatCannotBeMadeStay) {
    ASSERT_EQ(m_writer.init(base(), false), 0);
    pushSystem();
    pwr::EntityHandle* a = entity("A");
    // The order matters: the untagged metric must come between two that derive "pkg", so that its
    // refused file falls after one table and before the other.
    pwr::Metric first("First", pwr::Metric::SampledValue, "PMT-Pkg", "F", m_metadata, nullptr);
    pwr::Metric plain("Plain", pwr::Metric::SampledValue, "", "F", m_metadata, nullptr);
    pwr::Metric later("Later", pwr::Metric::SampledValue, "pkg", "F", m_metadata, nullptr);
    for (pwr::Metric* metric : {&first, &plain, &later}) {
        auto value = sample(a, 5);
        ASSERT_EQ(metric->setData(1100, value, 100), 0);
        metric->finalize();
    }
    // The default table file is made beside its name: a folder there refuses it.
    std::filesystem::create_directory(base() + "_vek.csv." + std::to_string(getpid()) + ".part");
    // Discards earlier log text, so the check below sees what fini wrote.
    takeLog();
    EXPECT_EQ(m_writer.fini(), 1);
    const std::string log = takeLog();
    EXPECT_NE(log.find("WARNING: Could not create " + base() + "_vek.csv\n"), std::string::npos) << log;
    // "Later" shares this file, which was already open, yet is absent because the loop ended
    // before reaching it. The file starts with one newline since no text message was pushed.
    EXPECT_EQ(readFile(base() + "_pkg_vek.csv"), "\nFirst\nUnits:\nSample #, Continuous Time (usec), Duration (ms), A\n"
                                                "       1,                 100.00,          0.10, 5\n\n");
    // The refused table leaves nothing under its final name, while the metadata file was complete
    // before the tables began.
    EXPECT_FALSE(std::filesystem::exists(base() + "_vek.csv"));
    EXPECT_TRUE(std::filesystem::exists(base() + "_meta_vek.csv"));
}

// Once a signal's removal began (another thread of the process took it), no table
// file is made: the run fails with a warning naming the first (the metadata file).
TEST_F(VekTextWriterTest, NothingIsMadeOnceASignalsRemovalBegan) {
    pid_t child = 0;
    ASSERT_NO_FATAL_FAILURE(hxtest::runAfterRemovalBegan(
        [this] {
            // Plain returns replace the ASSERT macros, which cannot be used in a function
            // returning a value. 2 and 3 tell a failed setup apart from 1, an unexpected outcome
            // of fini.
            if (m_writer.init(base(), false) != 0) return 2;
            pushSystem();
            pwr::Metric count("Count", pwr::Metric::SampledValue, "", "F", m_metadata, nullptr);
            auto countA = sample(entity("A"), 5);
            if (count.setData(1100, countA, 100) != 0) return 3;
            count.finalize();
            takeLog();
            const int result = m_writer.fini();
            const std::string log = takeLog();
            const std::string told = "WARNING: Could not create " + base() + "_meta_vek.csv\n";
            if (result == 1 && log.find(told) != std::string::npos) {
                return 0;
            }
            std::fprintf(stderr, "fini: %d\n%s", result, log.c_str());
            return 1;
        },
        &child));
    // The listing must hold this one entry only, which rules out staged files as well as finished
    // ones.
    EXPECT_EQ(hxtest::filesBelow(m_dir), std::vector<std::string>{"layout.txt"});
}

TEST_F(VekTextWriterTest, TracedValueMustNameItsState) {
    ASSERT_EQ(m_writer.init(base(), false), 0);
    pushSystem();
    pwr::Metric traced("T", pwr::Metric::TracedEvent, "", "F", m_metadata, nullptr);
    // An integer is not a handle, so writeTracedMetric finds no state. setData still returns 0,
    // and the failure shows in the log alone.
    auto plain = sample(entity("A"), 1);
    takeLog();
    ASSERT_EQ(traced.setData(1100, plain, 0), 0);
    traced.finalize();
    EXPECT_NE(takeLog().find("WARNING: VEK writer plugin: Unable to retrieve DataHandle\n"), std::string::npos);
}

TEST(VekTextWriterHelpers, TagsTitlesAndValueTexts) {
    EXPECT_EQ(VekTextWriter::deriveTag("PMT-Socket"), "socket");
    EXPECT_EQ(VekTextWriter::deriveTag("pmt-SOCKET"), "socket");
    // The slash, two dots and slash become four underscores and the space a fifth.
    EXPECT_EQ(VekTextWriter::deriveTag("Gpu/../x y"), "gpu____x_y");
    EXPECT_EQ(VekTextWriter::getTitleString("Abc"), "---\nAbc\n---");
    struct Case {
        pwr::Data value;
        const char* text;
    };
    const Case cases[] = {
        {pwr::Data(-5L), "-5"},
        {pwr::Data(18446744073709551615UL), "18446744073709551615"},
        {pwr::Data(1234567.0), "1.23457e+06"},
        {pwr::Data(3UL, 9UL), "3 - 9"},
        {pwr::Data(-1L, 2L), "-1 - 2"},
        {pwr::Data(0.5, 2.25), "0.5 - 2.25"},
        {pwr::Data(std::string("text")), "text"},
    };
    for (const Case& c : cases) {
        std::string text;
        EXPECT_EQ(getStringFromData_i(&c.value, &text), 0u);
        EXPECT_EQ(text, c.text);
    }
    // The text is filled beforehand to show that a failed conversion leaves it alone; a
    // default-constructed Data matches none of the handled types.
    std::string unchanged = "keep";
    const pwr::Data none;
    EXPECT_EQ(getStringFromData_i(&none, &unchanged), 1u);
    EXPECT_EQ(unchanged, "keep");
}

}  // namespace
