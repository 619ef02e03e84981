/*
 * Exercises a table from declaring its fields to reading its cells, checking return codes, the
 * validity flag and the exact warning text together. The tests follow the order the table needs:
 * fields and entities first, then createTable, then setting and reading cells, with deliberate
 * breaks of that order to provoke refusals. Log checks work by draining: takeLog returns what was
 * logged since the previous call, so a bare takeLog() discards setup output before the step under
 * test.
 */
#include "messages/table_message.h"

#include <gtest/gtest.h>

#include "data/attribute.h"
#include "data/description.h"
#include "data/handles.h"
#include "data/id_manager.h"
#include "data/quantity.h"
#include "messages/testing/metrics_fixture.h"

namespace pwr {
namespace {

// Each test starts with a new id registry, so ids, and with them row order, depend on the handles
// the test itself creates.
class TableMessageTest : public hxtest::MetricsFixture {};

TEST_F(TableMessageTest, RowsFollowEntityIdsAndCellsFollowTheLayout) {
    TableMessage table("T", nullptr);
    table.addField("s0", DataType::UINT, true);
    table.addField("s1", DataType::UINT, true);
    table.addField("f0", DataType::UINT, false);
    table.addField("f1", DataType::UINT, false);
    table.addField("f2", DataType::UINT, false);
    // Ids in creation order: a < b < c; added as c, a, b.
    EntityHandle* a = entity("a");
    EntityHandle* b = entity("b");
    EntityHandle* c = entity("c");
    // Adding out of id order shows that row order comes from the ids and not from the order of the
    // calls.
    for (EntityHandle* e : {c, a, b}) {
        ASSERT_EQ(table.addEntity(e), 0);
    }
    ASSERT_EQ(table.createTable(), 0);
    // Two shared cells exist once per table, and three per-row fields repeat for three entities,
    // giving 2 + 9 = 11 cells.
    EXPECT_EQ(table.getTable().getCellCount(), 2u + 3u * 3u);
    EXPECT_EQ(table.getTable().getRowCount(), 3u);

    const DataHandle* field = nullptr;
    // Field indices count shared and per-row fields together, so index 3 is f1. Entity c has row
    // 2, which puts the cell at 2 shared + column 1 + 2 * 3 = 9.
    Data* cell = table.getDataToSet_i(c, 3, field);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(field->getName(), "f1");
    cell->setValue(42UL);
    std::vector<std::string> order;
    for (auto it = table.entityBegin(); it != table.entityEnd(); ++it) {
        order.push_back((*it)->getName());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
    std::string text;
    bool valid = false;
    EXPECT_EQ(table.getFieldAsString(c, field, text, valid), 0);
    EXPECT_TRUE(valid);
    EXPECT_EQ(text, "42");
    // Row b was not filled. Reading it is still answered with 0, and the missing value shows in
    // the validity flag alone.
    EXPECT_EQ(table.getFieldAsString(b, field, text, valid), 0);
    EXPECT_FALSE(valid);
}

TEST_F(TableMessageTest, BuildingAndReadingRefusals) {
    TableMessage empty("E", nullptr);
    takeLog();
    EXPECT_EQ(empty.createTable(), 1);
    EXPECT_EQ(takeLog(), "WARNING: Can't create empty table E\n");
    EXPECT_EQ(empty.setFieldValue(0, 1UL), 1);
    EXPECT_EQ(takeLog(), "WARNING: Can't set table field before table is created\n");

    TableMessage table("T", nullptr);
    table.addField("v", DataType::UINT, false);
    ASSERT_EQ(table.createTable(), 0);
    // With no entities the table still gets one row, which the calls without an entity use.
    EXPECT_EQ(table.getTable().getRowCount(), 1u);
    takeLog();
    EXPECT_EQ(table.addField("late", DataType::UINT, false), 1);
    EXPECT_EQ(takeLog(), "WARNING: May not add field once table T is created\n");
    EXPECT_EQ(table.addEntity(entity("late")), 1);
    EXPECT_EQ(takeLog(), "WARNING: Can't add new EntityHandle to table after table is created\n");

    const DataHandle* column = *table.fieldBegin();
    const Data* cell = nullptr;
    bool valid = true;
    // Creating the table is not enough to read it: until a reset or a request for a cell to set,
    // reads are refused as having no data.
    EXPECT_EQ(table.getFieldValue(column, cell, valid), 1);
    EXPECT_EQ(takeLog(), "WARNING: No data in table yet T\n");
    table.resetData();
    // After the reset the same read is answered, but the cell holds no value yet.
    EXPECT_EQ(table.getFieldValue(column, cell, valid), 0);
    EXPECT_FALSE(valid);
    EXPECT_EQ(table.setFieldValue(5, 1UL), 1);
    EXPECT_EQ(takeLog(), "WARNING: Could not find field 5 in table T\n");
}

TEST_F(TableMessageTest, ARowWithoutCellsIsRefused) {
    TableMessage table("T", nullptr);
    table.addField("v", DataType::UINT, false);
    EntityHandle* first = entity("first");
    table.addEntity(first);
    ASSERT_EQ(table.createTable(), 0);
    EntityHandle* traced = entity("traced");
    // Tracing an entity after creation succeeds and gives it row 1, while cells exist for row 0
    // alone.
    EXPECT_EQ(table.getTableObject()->addEntityTraced(traced), 0);
    const DataHandle* field = nullptr;
    takeLog();
    EXPECT_EQ(table.getDataToSet_i(traced, 0, field), nullptr);
    EXPECT_EQ(takeLog(), "WARNING: Row 1 out of range in table T\n");
    // The refused row leaves the rows that have cells usable.
    EXPECT_NE(table.getDataToSet_i(first, 0, field), nullptr);
}

TEST_F(TableMessageTest, AttributeColumnsReadTheHandlesAttributeValues) {
    Attribute* frequency = IdManager::instance().getAttribute(ATTRIBUTE_FREQUENCY);
    Attribute* irq = IdManager::instance().getAttribute(ATTRIBUTE_IRQ);
    FieldDescription description("state", "");
    description.addAttribute(frequency);
    description.addAttribute(irq);
    TableMessage table("T", nullptr);
    ASSERT_EQ(table.addField(description, DataType::HANDLE, false), 0);
    table.addField("n", DataType::UINT, false);
    // The first field brings its own handle plus one for each of its two attributes, and "n" adds
    // one more: four handles over two fields.
    EXPECT_EQ(table.getHandleCount(), 4u);
    EXPECT_EQ(table.getFieldCount(), 2u);
    table.createTable();

    StateDescription stateDescription("C6", "");
    stateDescription.addAttributeValue(frequency, Data(800UL));
    // The cell stores a handle to the state. The attribute columns have no cells of their own and
    // read through this handle.
    table.setFieldValue(0, *State::create(stateDescription));
    table.setFieldValue(1, 3UL);
    std::vector<const DataHandle*> handles(table.handleBegin(), table.handleEnd());
    std::string text;
    bool valid = false;
    EXPECT_EQ(table.getFieldAsString(handles[1], text, valid), 0);
    EXPECT_TRUE(valid);
    EXPECT_EQ(text, "800");
    // The state has no value for the second attribute, which is an answered read without a value,
    // not a refusal.
    EXPECT_EQ(table.getFieldAsString(handles[2], text, valid), 0);
    EXPECT_FALSE(valid);
    takeLog();
    TableMessage plain("P", nullptr);
    plain.addField(description, DataType::UINT, false);
    plain.createTable();
    plain.setFieldValue(0, 1UL);
    std::vector<const DataHandle*> plainHandles(plain.handleBegin(), plain.handleEnd());
    // Here the field holds a plain number, so there is no object to ask for the attribute and the
    // read is refused.
    EXPECT_EQ(plain.getFieldAsString(plainHandles[1], text, valid), 1);
    EXPECT_EQ(takeLog(), "WARNING: Attempt to retrieve an attribute from a simple type in P\n");
}

TEST_F(TableMessageTest, AFailedStateColumnIsRefused) {
    // A description that says "state" but is not a state description adds nothing.
    struct FakeState : Description {
        FakeState() : Description(DESCRIPTION_STATE, "x", "") {}
    };
    TableMessage table("T", nullptr);
    takeLog();
    EXPECT_EQ(table.addField(FakeState(), DataType::HANDLE, false), 1);
    EXPECT_EQ(takeLog(), "WARNING: Could not get state description\n");
    // A refused field must not take up an index, or the fields added after it would shift.
    EXPECT_EQ(table.getFieldCount(), 0u);
}

TEST_F(TableMessageTest, QuantityUnitsAndViews) {
    std::string out = "x";
    // A null quantity yields false and also clears the old text in the output.
    EXPECT_FALSE(TableMessage::quantityToUnits(nullptr, out, "(", ")"));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(TableMessage::quantityToUnits(Quantity::power(), out, " (", ")"));
    EXPECT_EQ(out, " (" + Quantity::power()->toUnitsString() + ")");

    TableMessage source("S", nullptr);
    TableMessage view(&source);
    EXPECT_TRUE(view.isChildOf(source.getId()));
    EXPECT_EQ(view.getTitle(), "S");
    // The view shares the title of its source and does not accept fields of its own.
    EXPECT_EQ(view.addField("v", DataType::UINT, false), 1);
}

}  // namespace
}  // namespace pwr
