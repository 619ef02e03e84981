/*
 * Checks the stream against writers that record their calls, together with the messages that
 * travel through it: shared numbering, header framing, dispatch by type, and the results for
 * failing, empty and unset registries. The cells of a filled table show whether a push has reset
 * it.
 */
#include "writer/writer_stream.h"

#include <gtest/gtest.h>

#include "data/quantity.h"
#include "messages/metric.h"
#include "messages/table_message.h"
#include "messages/testing/metrics_fixture.h"
#include "writer/metric_container_info_message.h"
#include "writer/text_message.h"
#include "writer/text_notes.h"

namespace pwr {
namespace {

// Adds table helpers to the metrics fixture, whose stream, writer and environment the tests use.
// cellValid reads the first field of a table, the one cell that filledTable sets, so it turns
// false once a push has cleared the data.
class WriterStreamTest : public hxtest::MetricsFixture {
protected:
    // A one-column table, created and filled, so a reset is visible.
    std::unique_ptr<TableMessage> filledTable() {
        auto table = std::make_unique<TableMessage>("T", nullptr);
        table->addField("v", DataType::UINT, false);
        table->createTable();
        table->setFieldValue(0, 5UL);
        return table;
    }
    static bool cellValid(const TableMessage& table) {
        const Data* cell = nullptr;
        bool valid = false;
        table.getFieldValue(*table.fieldBegin(), cell, valid);
        return valid;
    }
};

TEST_F(WriterStreamTest, MessageIdsAndContainerIdsComeFromOneCounter) {
    IdMessage first;
    Metric metric("M", Metric::SampledValue, "c", "f", m_metadata, nullptr);
    IdMessage second;
    // With first at id n, the metric's container takes n + 1 and second n + 2. Any message built
    // between these declarations would shift the numbers.
    EXPECT_EQ(metric.getMetricContainerId(), first.getId() + 1);
    EXPECT_EQ(second.getId(), first.getId() + 2);

    second.addParentMessage(7);
    // The repeated parent id is absorbed by the set, so the size stays 1.
    second.addParentMessage(7);
    EXPECT_EQ(second.getParentMessages().size(), 1u);
    EXPECT_TRUE(second.isChildOf(7));
    EXPECT_FALSE(second.isChildOf(8));
}

TEST_F(WriterStreamTest, ContainerHeaderAndNotes) {
    MetricContainerInfoMessage info;
    info.setContainerHeader("CPU");
    EXPECT_EQ(info.getContainerHeader(), "===\nCPU\n===");
    // An empty name leaves both frame lines empty, so only the two line breaks remain.
    info.setContainerHeader("");
    EXPECT_EQ(info.getContainerHeader(), "\n\n");

    TextNotes notes;
    takeLog();
    // The cast makes a location outside the enum's named values: it warns, yet the note is stored
    // and 0 returned.
    EXPECT_EQ(notes.addNote("t", static_cast<TextNotes::TextLocation>(2)), 0);
    EXPECT_EQ(takeLog(), "WARNING: Couldn't set text to be displayed\n");
    EXPECT_EQ(notes.getNotes().at(static_cast<TextNotes::TextLocation>(2)).front(), "t");
}

TEST_F(WriterStreamTest, TablePushWithoutRegistryIsRefusedAndKeepsTheCells) {
    WriterStream unset;
    auto table = filledTable();
    takeLog();
    EXPECT_EQ(unset.pushMessage(*table), -1);
    EXPECT_EQ(takeLog(), "WARNING: No plugins setup for stream\n");
    EXPECT_TRUE(cellValid(*table));

    // An empty registry differs from a null one: the loop has no writer to fail, so the push
    // answers 0 and still resets the table.
    WriterStream::Registry none;
    WriterStream empty(&none, {});
    EXPECT_EQ(empty.pushMessage(*table), 0);
    EXPECT_FALSE(cellValid(*table));
}

TEST_F(WriterStreamTest, DispatchesByMessageType) {
    HeaderTextMessage header;
    EXPECT_EQ(header.getMessageType(), MESSAGE_HEADER_TEXT);
    // setMessage pushes through the environment's stream, yet the text shows up in m_writer's dump
    // together with the one pushed through m_stream.
    EXPECT_EQ(header.setMessage("Version 1"), 0);
    EXPECT_EQ(m_stream.pushTextMessage("hello"), 0);
    EXPECT_EQ(m_writer.dump(), "header: Version 1\ntext: hello\n");
    EXPECT_TRUE(m_stream.isSupportedTableClass(0));
    EXPECT_FALSE(m_stream.isSupportedTableClass(1));
}

TEST_F(WriterStreamTest, WriterFailuresAreReportedAndEveryWriterIsCalled) {
    hxtest::TableDumpWriter second;
    hxtest::TableDumpWriter third;
    // The registry is a set of pointers and so ordered by address; the failing writer may come
    // first, in the middle or last. Counting three calls holds in each case.
    second.fail = true;
    WriterStream::Registry writers{&m_writer, &second, &third};
    WriterStream stream(&writers, {0});
    Metric metric("M", Metric::SampledValue, "c", "f", m_metadata, nullptr);
    takeLog();
    EXPECT_EQ(stream.pushMessage(&metric), 1);
    EXPECT_EQ(takeLog(), "WARNING: Unable to push Metric object to writer plugin\n");
    EXPECT_EQ(m_writer.metricCalls + second.metricCalls + third.metricCalls, 3);

    auto table = filledTable();
    EXPECT_EQ(stream.pushMessage(*table), 1);
    // The cells are cleared although one writer refused the table.
    EXPECT_FALSE(cellValid(*table));
    EXPECT_EQ(stream.flush(), 1);
    EXPECT_EQ(m_writer.finiCalls + second.finiCalls + third.finiCalls, 3);

    EXPECT_EQ(stream.pushMessage(static_cast<const Metric*>(nullptr)), 1);
    WriterStream unset;
    EXPECT_EQ(unset.pushMessage(&metric), 1);
    // Without a registry a flush has nothing to finalise and succeeds, whereas a push is refused.
    EXPECT_EQ(unset.flush(), 0);
}

TEST_F(WriterStreamTest, TextMessageNeedsAStream) {
    m_env.writerStream = nullptr;
    // The constructor throws a string literal, so the type to expect is const char* and not a
    // std::exception.
    EXPECT_THROW(TextMessage(), const char*);
}

}  // namespace
}  // namespace pwr
