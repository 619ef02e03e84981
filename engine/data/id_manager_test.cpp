/*
 * Exercises the registry behind UniqueId: how ids are drawn, how lookups answer for unknown or
 * unsuitable ids, what an attached stream is told, and when the predefined quantities and
 * attributes appear and vanish. The fixture tests start without a registry, so the first call that
 * needs one creates it together with the predefined quantities. The id counter outlives a
 * registry, which is why most checks compare ids with each other instead of with fixed numbers.
 * Expected warnings are read back with takeLog(), which hands over what was logged since the last
 * call.
 */
#include "data/id_manager.h"

#include <vector>

#include "data/attribute.h"
#include "data/data_test_fixture.h"
#include "data/handles.h"
#include "data/quantity.h"
#include "data/recording_stream.h"

namespace pwr {
namespace {

using IdManagerTest = hxtest::DataFixture;

// Exits with 0 when the predefined quantities hold ids 0 to 11 in creation order.
void checkFirstIds() {
    // The accessors used below return null until a registry exists, so this has to run before the
    // array is filled.
    UniqueId::initialize();
    const Quantity* order[] = {Quantity::frequency(),  Quantity::time(),       Quantity::bandwidth(),
                               Quantity::data(),       Quantity::power(),      Quantity::energy(),
                               Quantity::throughput(), Quantity::operations(), Quantity::temperature(),
                               Quantity::voltage(),    Quantity::current(),    Quantity::dummy()};
    // The counter holds the next id to hand out, so twelve quantities on ids 0 to 11 leave it at
    // 12. If this fails, the && in the loop keeps order[i] from being dereferenced.
    bool ok = IdGenerator::s_nextId == 12;
    for (std::uint64_t i = 0; i < 12; ++i) {
        ok = ok && order[i]->getId() == i;
    }
    // The check runs in a child process whose memory the parent can't see, so the verdict has to
    // travel as the exit code.
    std::exit(ok ? 0 : 1);
}

TEST(IdManagerFirstUse, PredefinedQuantitiesTakeTheFirstIds) {
    // A fresh process, in which the registry is the first user of the id counter.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style runs the test binary again for the child, so ids drawn by earlier tests
    // don't count there. The empty pattern accepts whatever the child prints.
    EXPECT_EXIT(checkFirstIds(), ::testing::ExitedWithCode(0), "");
}

// An object draws its id when it is built, not when it is registered: with a at n, b gets n+1 and
// c gets n+2.
TEST_F(IdManagerTest, IdsAreConsecutiveWhetherOrNotRegistered) {
    // Draws the quantities' ids up front. Were the registry first created between a and b, twelve
    // ids would fall between them and the +1 below would fail.
    UniqueId::initialize();
    const Field unregistered(Description("a", ""));
    // 9 is not an AttributeType enumerator, so this attribute can't be mistaken for a predefined
    // one.
    const Attribute* registered = Attribute::create("b", nullptr, static_cast<AttributeType>(9));
    const Field another(Description("c", ""));
    EXPECT_EQ(registered->getId(), unregistered.getId() + 1);
    EXPECT_EQ(another.getId(), registered->getId() + 1);
}

TEST_F(IdManagerTest, LookupsByIdAndKind) {
    IdManager& registry = IdManager::instance();
    const Field* field = Field::create(Description("f", ""));
    const UniqueId* object = nullptr;
    const DataHandle* handle = nullptr;

    EXPECT_EQ(registry.get(field->getId(), object), 0);
    EXPECT_EQ(object, field);
    EXPECT_EQ(DataHandle::get(field->getId(), handle), 0);
    EXPECT_EQ(handle, field);
    EXPECT_EQ(takeLog(), "");

    // The field has the newest id at this point, so an id 1000 higher can't have been handed out.
    const unsigned long unknown = field->getId() + 1000;
    EXPECT_EQ(registry.get(unknown, object), 1);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(takeLog(), "WARNING: Handle id " + std::to_string(unknown) + " not found in UniqueId map\n");

    // Starts from a non-null pointer so that the check below proves a failed lookup resets it.
    handle = field;
    // This id is registered, but to a Quantity, which is no DataHandle. The lookup therefore fails
    // with its own warning instead of "not found".
    EXPECT_EQ(DataHandle::get(Quantity::power()->getId(), handle), 1);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(takeLog(), "WARNING: UniqueId isn't a DataHandle type\n");
}

// Attaching a stream sends it the ids registered so far as one message; after that, a registration
// or update sends a message with a single id.
TEST_F(IdManagerTest, AnnouncesInBulkThenOneByOne) {
    IdManager& registry = IdManager::instance();
    Field* before = Field::create(Description("before", ""));
    hxtest::RecordingStream first;
    hxtest::RecordingStream second;

    EXPECT_EQ(registry.addStream(nullptr), 1);
    ASSERT_EQ(registry.addStream(&first), 0);
    ASSERT_EQ(first.messages.size(), 1U);
    EXPECT_EQ(first.messages[0].size(), registry.getRegisteredCount());
    EXPECT_EQ(first.messages[0].front(), Quantity::frequency()->getId());
    EXPECT_EQ(first.messages[0].back(), before->getId());

    const Field* after = Field::create(Description("after", ""));
    registry.update(before);
    // The bulk message, the registration of "after" and the update of "before" make three.
    ASSERT_EQ(first.messages.size(), 3U);
    EXPECT_EQ(first.messages[1], std::vector<std::uint64_t>{after->getId()});
    EXPECT_EQ(first.messages[2], std::vector<std::uint64_t>{before->getId()});

    ASSERT_EQ(registry.addStream(&second), 0);
    // The update of "before" didn't move it to the end: "after" is still the last id registered.
    EXPECT_EQ(second.messages[0].back(), after->getId());
    Field::create(Description("last", ""));
    // The second stream has taken the place of the first, which stays at three messages while the
    // second gets its bulk message and "last".
    EXPECT_EQ(first.messages.size(), 3U);
    EXPECT_EQ(second.messages.size(), 2U);
}

TEST_F(IdManagerTest, PredefinedAttributesAreMadeOnceOnFirstUse) {
    IdManager& registry = IdManager::instance();
    const std::size_t quantitiesOnly = registry.getRegisteredCount();
    // No attribute has type 5, yet even this failing lookup creates the six predefined ones, hence
    // the +6 below.
    EXPECT_EQ(Attribute::get(static_cast<AttributeType>(5)), nullptr);
    EXPECT_EQ(takeLog(), "WARNING: No attribute of type 5 found\n");
    EXPECT_EQ(registry.getRegisteredCount(), quantitiesOnly + 6);

    // The frequency attribute alone has a header here, and it shows the unit of its quantity, MHz.
    const struct {
        AttributeType type;
        const char* name;
        const char* header;
    } cases[] = {{ATTRIBUTE_FREQUENCY, "Frequency", "Frequency (MHz)"}, {ATTRIBUTE_IRQ, "IRQ", ""},
                 {ATTRIBUTE_PROCESS, "Process", ""},                  {ATTRIBUTE_THREAD, "Thread", ""},
                 {ATTRIBUTE_SOURCE, "Source", ""},                    {ATTRIBUTE_TARGET, "Target", ""}};
    for (const auto& c : cases) {
        const Attribute* attribute = Attribute::get(c.type);
        ASSERT_NE(attribute, nullptr) << c.name;
        EXPECT_EQ(attribute->getName(), c.name);
        EXPECT_EQ(attribute->getHeader(), c.header);
        EXPECT_EQ(attribute->getAttributeType(), c.type);
    }
    EXPECT_EQ(Attribute::get(ATTRIBUTE_FREQUENCY)->getQuantity(), Quantity::frequency());
    EXPECT_EQ(registry.getRegisteredCount(), quantitiesOnly + 6);
}

TEST_F(IdManagerTest, PredefinedQuantitiesAndRates) {
    UniqueId::initialize();
    const struct {
        const Quantity* quantity;
        std::string title;
        int rc;
        const Quantity* rate;
        double factor;
    } cases[] = {
        {Quantity::time(), "Time (ticks)", 0, Quantity::frequency(), 1e-6},
        {Quantity::data(), "Data (bytes)", 0, Quantity::bandwidth(), 1e-6},
        {Quantity::energy(), "Energy (mJ)", 0, Quantity::power(), 1.0},
        {Quantity::operations(), "Operations (OpsCount)", 0, Quantity::throughput(), 1.0},
        {Quantity::power(), "Power (mW)", 1, nullptr, 1.0},
        {Quantity::temperature(), "Temperature (oC)", 1, nullptr, 1.0},
        {Quantity::voltage(), "Voltage (mV)", 1, nullptr, 1.0},
        {Quantity::current(), "Current (mA)", 1, nullptr, 1.0},
        {Quantity::dummy(), "ERROR (ERROR)", 1, nullptr, 1.0},
    };
    for (const auto& c : cases) {
        std::string title;
        c.quantity->toTitleString(title);
        EXPECT_EQ(title, c.title);
        // Both outputs start with values that no case expects, so a call that left them untouched
        // would fail the checks, also when it returns 1.
        const Quantity* rate = Quantity::dummy();
        double factor = 0;
        EXPECT_EQ(c.quantity->getRateConversion(rate, factor), c.rc) << c.title;
        EXPECT_EQ(rate, c.rate) << c.title;
        EXPECT_EQ(factor, c.factor) << c.title;
    }
}

TEST_F(IdManagerTest, CustomQuantities) {
    // 8 lies just above QUANTITY_TEMPERATURE (7), the highest type create() refuses. The empty
    // units keep the parentheses out of the title.
    const Quantity* custom = Quantity::create(static_cast<QuantityType>(8), "Custom", "", nullptr, 1.0);
    ASSERT_NE(custom, Quantity::dummy());
    std::string title;
    custom->toTitleString(title);
    EXPECT_EQ(title, "Custom");
    // Custom quantities aren't looked up by content: the same arguments give a second object.
    EXPECT_NE(Quantity::create(static_cast<QuantityType>(8), "Custom", "", nullptr, 1.0), custom);
    EXPECT_EQ(takeLog(), "");

    // 7 is the upper edge of the refused range, and -1 shows that the types are compared as signed
    // numbers.
    for (int reserved : {7, 0, -1}) {
        EXPECT_EQ(Quantity::create(static_cast<QuantityType>(reserved), "X", "x", nullptr, 1.0), Quantity::dummy());
        EXPECT_EQ(takeLog(), "WARNING: Can't create a custom quantity of specified type\n");
    }
}

TEST_F(IdManagerTest, DestroyFreesEverythingAndANewRegistryStartsAfresh) {
    EXPECT_EQ(Quantity::time(), nullptr);
    UniqueId::initialize();
    // The id is copied because destroy() frees the quantity it is read from.
    const std::uint64_t oldTime = Quantity::time()->getId();
    Attribute::get(ATTRIBUTE_IRQ);
    UniqueId::destroy();
    EXPECT_EQ(Quantity::time(), nullptr);
    EXPECT_EQ(IdManager::s_instance, nullptr);

    // Any lookup recreates the registry, with new predefined objects.
    const Attribute* irq = Attribute::get(ATTRIBUTE_IRQ);
    ASSERT_NE(Quantity::time(), nullptr);
    // destroy() doesn't rewind the id counter, so an id from the old registry can't turn up again
    // for a new object. The attribute's id is higher still because the quantities are made along
    // with the registry, before the attributes.
    EXPECT_GT(Quantity::time()->getId(), oldTime);
    EXPECT_GT(irq->getId(), Quantity::time()->getId());
}

}  // namespace
}  // namespace pwr
