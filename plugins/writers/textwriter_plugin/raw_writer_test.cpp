/*
 * Drives the raw writer through the fixture's message stream and compares the finished file with
 * the expected text. The cases cover the hidden capability, columns for declared and late entities
 * over two runs of one writer, and a fini without an init. The fixture attaches the writer in
 * SetUp, so a test only has to call init, push its data and call fini.
 */
#include "textwriter_plugin/raw_writer.h"

#include "data/quantity.h"
#include "messages/data_element.h"
#include "messages/metric.h"
#include "plugins/plugin_capability.h"
#include "testing/writer_fixture.h"

namespace {

class RawWriterTest : public hxwritertest::WriterFixture {
protected:
    void SetUp() override {
        WriterFixture::SetUp();
        // The expected rows still print 1100 and not 100: the raw format shows timestamps as they
        // are, without subtracting this start.
        m_metadata.startTsc = 1000;
        attach(m_writer);
    }
    static pwr::DataElement sample(const pwr::EntityHandle* e, unsigned long value) {
        pwr::DataElement element(e, nullptr);
        element.setValue(value);
        return element;
    }
    RawWriterV2 m_writer;
};

TEST_F(RawWriterTest, HiddenFormat) {
    ASSERT_EQ(m_writer.getCapabilities().size(), 1u);
    EXPECT_EQ(m_writer.getCapabilities()[0]->getName(), "raw");
    EXPECT_NE(m_writer.getCapabilities()[0]->getFlags() & pwr::PluginCapability::c_flagHidden, 0u);
}

// Declared entities get their columns at the first batch, others when their
// first value arrives; texts stand above all tables.
TEST_F(RawWriterTest, ColumnsAppearAsEntitiesArrive) {
    // Both runs use the same writer object and metric name, so columns or rows kept from the first
    // run would show up in the second file.
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(m_writer.init(base("run" + std::to_string(run)), false), 0);
        pwr::EntityHandle* a = entity("A");
        pwr::EntityHandle* b = entity("B");
        pwr::EntityHandle* c = entity("C");
        pwr::EntityHandle* z = entity("Z");
        pwr::Metric power("Power", pwr::Metric::SampledValue, "P", "F", m_metadata, pwr::Quantity::power());
        // Z is declared but never sampled, so its column stays "n/a" throughout. C is left out on
        // purpose of this list and must therefore appear after Z.
        power.setEntityDescriptorCombinations({{a, nullptr}, {b, nullptr}, {z, nullptr}});
        auto a1 = sample(a, 1);
        auto b1 = sample(b, 2);
        auto a2 = sample(a, 3);
        auto b2 = sample(b, 4);
        auto a3 = sample(a, 5);
        auto c3 = sample(c, 6);
        // Samples with equal timestamps share a row: the two at 1100 become the single line with 1
        // under A and 2 under B.
        power.setData(1100, a1, 100);
        power.setData(1100, b1, 100);
        power.setData(1200, a2, 100);
        power.setData(1200, b2, 100);
        // Pushed between two batches, yet expected at the top of the file.
        pushText("hello");
        power.setData(1300, a3, 100);
        power.setData(1300, c3, 100);
        power.finalize();
        ASSERT_EQ(m_writer.fini(), 0);
    }
    // The second run holds only its own rows.
    EXPECT_EQ(readFile(base("run1") + ".txt"),
              "hello\n\n"
              "Power\n"
              "Timestamp, A (mW), B (mW), Z (mW), C (mW)\n"
              "     1100,      1,      2,    n/a,    n/a\n"
              "     1200,      3,      4,    n/a,    n/a\n"
              "     1300,      5,    n/a,    n/a,      6\n"
              "\n");
}

TEST_F(RawWriterTest, MissingOutputFile) {
    takeLog();
    EXPECT_EQ(m_writer.fini(), 1);
    // init has not run, so the output path is still empty; that is why two spaces stand side by
    // side.
    EXPECT_EQ(takeLog(), "WARNING: Output file  does not exist\n");
}

}  // namespace
