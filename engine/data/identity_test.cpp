/*
 * Checks how descriptions, with the attributes and values they carry, become registered objects
 * and when two of them count as the same. A test typically fills a description or builder, passes
 * it to the create() of the matching class and compares the resulting pointers, ids or names.
 * Descriptors and events with equal content come back as one shared object, whereas fields, states
 * and name-value pairs are made anew on each call. Attributes belong to the registry, so pointers
 * to them have to be fetched again once UniqueId::destroy() has run.
 */
#include <functional>
#include <vector>

#include "data/attribute.h"
#include "data/data_descriptor.h"
#include "data/data_test_fixture.h"
#include "data/description.h"
#include "data/formatter.h"
#include "data/handles.h"
#include "data/id_manager.h"
#include "data/quantity.h"

namespace pwr {
namespace {

using IdentityTest = hxtest::DataFixture;

// Logged when a container's list has more entries than its lookup map, which happens once the same
// attribute has been added twice.
constexpr const char* c_mismatchText = "WARNING: Attribute map and list size mismatch.\n";
constexpr const char* c_nullText = "WARNING: Please provide a valid non-null attribute to set.\n";

// A plain description without a short name falls back to its name; a FieldDescription leaves the
// short name empty.
TEST_F(IdentityTest, DescriptionNames) {
    const Description plain("Package", "");
    const FieldDescription field("Package", "");
    const Description named("Package", "Pkg");
    EXPECT_EQ(plain.getShortName(), "Package");
    EXPECT_EQ(plain.getFieldName(), "Package");
    EXPECT_EQ(plain.getType(), DESCRIPTION_PLAIN);
    EXPECT_EQ(field.getShortName(), "");
    EXPECT_EQ(field.getType(), DESCRIPTION_FIELD);
    EXPECT_EQ(named.getShortName(), "Pkg");
}

// The two containers treat a repeated attribute differently: AttributeValueManager keeps both
// entries and finds the first, DynamicAttributeValueManager overwrites the old value.
TEST_F(IdentityTest, AttributeValueContainers) {
    const Attribute* irq = Attribute::get(ATTRIBUTE_IRQ);
    const Attribute* source = Attribute::get(ATTRIBUTE_SOURCE);
    takeLog();

    AttributeValueManager values;
    values.addAttributeValue(irq, Data(1UL));
    values.addAttributeValue(irq, Data(2UL));
    values.addAttributeValue(source, Data(3UL));
    // The list now holds three entries (irq 1, irq 2, source 3) for two distinct attributes. The
    // count is that of the attributes, and the difference is what gets logged.
    EXPECT_EQ(values.getAttributeCount(), 2U);
    EXPECT_EQ(takeLog(), c_mismatchText);
    EXPECT_EQ(*values.getAttributeValue(irq), Data(1UL));
    // Iteration walks the list, so the repeated irq entry shows up here although the lookup above
    // ignores it.
    EXPECT_EQ(std::distance(values.begin(), values.end()), 3);
    EXPECT_EQ(values.addAttributeValue(nullptr, Data(1UL)), 1);
    EXPECT_EQ(values.getAttributeValue(nullptr), nullptr);
    // Adding to and reading from a null attribute each log the text once.
    EXPECT_EQ(takeLog(), std::string(c_nullText) + c_nullText);

    DynamicAttributeValueManager dynamic;
    dynamic.setAttributeValue(source, Data(1UL));
    dynamic.setAttributeValue(irq, Data(5UL));
    dynamic.setAttributeValue(irq, Data(6UL));
    EXPECT_EQ(dynamic.getAttributeCount(), 2U);
    EXPECT_EQ(*dynamic.getAttributeValue(irq), Data(6UL));
    // Iteration doesn't follow the order of the calls: source was set first, yet irq comes first.
    EXPECT_EQ(dynamic.begin()->first, irq->getId());
    EXPECT_EQ(dynamic.setAttributeValue(nullptr, Data(1UL)), 1);
    EXPECT_EQ(takeLog(), c_nullText);

    FieldDescription fieldDescription("Residency", "");
    fieldDescription.addAttribute(irq);
    fieldDescription.addAttribute(source);
    const Field* field = Field::create(fieldDescription);
    // A field keeps its attributes in the order in which the description received them.
    EXPECT_EQ(std::vector<const Attribute*>(field->begin(), field->end()),
              (std::vector<const Attribute*>{irq, source}));
    EXPECT_EQ(Field::create(Description("Plain", ""))->getAttributeCount(), 0U);
}

TEST_F(IdentityTest, StateDescriptionsAndStates) {
    const Attribute* frequency = Attribute::get(ATTRIBUTE_FREQUENCY);
    StateDescription named("C6", "");
    // With false as the last argument the value leaves the field name alone; with true, as below,
    // the value's text replaces it, so "P-state" reads "1200".
    named.addAttributeValue(frequency, Data(800UL), false);
    EXPECT_EQ(named.getFieldName(), "C6");
    StateDescription byValue("P-state", "");
    byValue.addAttributeValue(frequency, Data(1200UL), true);
    EXPECT_EQ(byValue.getFieldName(), "1200");

    State* state = State::create(byValue);
    EXPECT_EQ(state->getFieldName(), "1200");
    EXPECT_EQ(state->getHandleType(), HANDLE_STATE);
    // The state already has 1200 from its description. Setting the attribute again replaces that
    // value, so the count stays 1 and no mismatch is logged.
    state->addAttributeValue(frequency, Data(1300UL));
    EXPECT_EQ(*state->getAttributeValue(frequency), Data(1300UL));
    EXPECT_EQ(state->begin()->second, Data(1300UL));
    EXPECT_EQ(state->getAttributeCount(), 1U);
    EXPECT_EQ(takeLog(), "");
}

// A key is the name, a dash and the short name, followed by a dash, the attribute id, a dash and
// the value's text for an added value.
TEST_F(IdentityTest, DescriptionKeys) {
    const Attribute* attribute = Attribute::create("Freq", nullptr, ATTRIBUTE_FREQUENCY);
    DataDescriptorBuilder bare("C6", "");
    EXPECT_EQ(bare.getKey(), "C6-");
    DataDescriptorBuilder withValue("C6", "");
    withValue.addAttributeValue(attribute, Data(2.25));
    // The two dashes enclose the empty short name: with attribute id 20 the key is "C6--20-2.2".
    // The value is printed with one decimal, and 2.25, a tie that binary stores exactly, rounds to
    // the even digit 2.
    EXPECT_EQ(withValue.getKey(), "C6--" + std::to_string(attribute->getId()) + "-2.2");
    EventDescription event("Wake", "W");
    event.addAttributeValue(attribute, Data(std::string("irq9")));
    EXPECT_EQ(event.getKey(), "Wake-W-" + std::to_string(attribute->getId()) + "-irq9");
}

// One pair of builders to compare: fillA and fillB add the values, shortB is the second builder's
// short name, and same tells whether both must lead to one descriptor.
struct DedupCase {
    const char* what;
    std::function<void(DataDescriptorBuilder&)> fillA;
    std::function<void(DataDescriptorBuilder&)> fillB;
    const char* shortB;
    bool same;
};

TEST_F(IdentityTest, DescriptorsAreDeduplicatedByKeyAndValues) {
    const Attribute* a = Attribute::get(ATTRIBUTE_IRQ);
    const Attribute* b = Attribute::get(ATTRIBUTE_SOURCE);
    const auto none = [](DataDescriptorBuilder&) {};
    // The lambdas capture a and b by reference, so they see the pointers that the loop below
    // fetches anew for each case. The last case differs only in type: 1UL and 1L have the same
    // text but are unequal as Data.
    const std::vector<DedupCase> cases = {
        {"same name and values", [&](auto& d) { d.addAttributeValue(a, Data(1UL)); },
         [&](auto& d) { d.addAttributeValue(a, Data(1UL)); }, "", true},
        {"short names differ", none, none, "S", false},
        {"insertion order differs",
         [&](auto& d) {
             d.addAttributeValue(a, Data(1UL));
             d.addAttributeValue(b, Data(2UL));
         },
         [&](auto& d) {
             d.addAttributeValue(b, Data(2UL));
             d.addAttributeValue(a, Data(1UL));
         },
         "", false},
        // Same key text (one decimal) but different values.
        {"values equal only in text", [&](auto& d) { d.addAttributeValue(a, Data(1.21)); },
         [&](auto& d) { d.addAttributeValue(a, Data(1.24)); }, "", false},
        {"different kinds", [&](auto& d) { d.addAttributeValue(a, Data(1UL)); },
         [&](auto& d) { d.addAttributeValue(a, Data(1L)); }, "", false},
    };
    for (const auto& c : cases) {
        // Each case needs an empty registry. The last case repeats the first one's content for its
        // first builder and would otherwise find that descriptor, raising the count by 1 instead
        // of 2.
        UniqueId::destroy();
        a = Attribute::get(ATTRIBUTE_IRQ);
        b = Attribute::get(ATTRIBUTE_SOURCE);
        DataDescriptorBuilder first("C6", "");
        DataDescriptorBuilder second("C6", c.shortB);
        c.fillA(first);
        c.fillB(second);
        // Taken after the attribute lookups, so that the predefined objects they create don't
        // enter the difference.
        const std::size_t before = IdManager::instance().getRegisteredCount();
        const DataDescriptor* one = DataDescriptor::create(first);
        const DataDescriptor* two = DataDescriptor::create(second);
        EXPECT_EQ(one == two, c.same) << c.what;
        EXPECT_EQ(IdManager::instance().getRegisteredCount(), before + (c.same ? 1 : 2)) << c.what;
        // Asking again with the first builder must still find the first descriptor, even where the
        // second one has the same key text.
        EXPECT_EQ(DataDescriptor::create(first), one) << c.what;
    }
}

TEST_F(IdentityTest, DescriptorCopiesShareTheIdButNotTheRegistration) {
    DataDescriptorBuilder builder("C1", "");
    builder.addAttributeValue(Attribute::get(ATTRIBUTE_IRQ), Data(4UL));
    const DataDescriptor* registered = DataDescriptor::create(builder);
    // Copying takes over the id instead of drawing a new one. The registry doesn't know the copy,
    // so the lookup below leads to the registered original.
    const DataDescriptor copy(*registered);
    EXPECT_EQ(copy.getId(), registered->getId());
    EXPECT_EQ(Data(copy), Data(*registered));
    const DataHandle* found = nullptr;
    ASSERT_EQ(DataHandle::get(copy.getId(), found), 0);
    EXPECT_EQ(found, registered);
    EXPECT_TRUE(copy.equal(builder));
}

// Sharing an event lets equal descriptions lead to one id, while two equal fields or states remain
// separate objects.
TEST_F(IdentityTest, EventsAreDeduplicatedFieldsAndStatesAreNot) {
    EventDescription wake("Wake", "");
    wake.addAttributeValue(Attribute::get(ATTRIBUTE_IRQ), Data(9UL));
    EXPECT_EQ(Event::create(wake), Event::create(wake));
    const Description column("Col", "");
    EXPECT_NE(Field::create(column)->getId(), Field::create(column)->getId());
    const StateDescription state("S", "");
    EXPECT_NE(State::create(state), State::create(state));
}

// The handle's second value of the attribute differs from the first one kept
// in the builder's lookup, so such a descriptor never matches its builder.
TEST_F(IdentityTest, ComparisonWarnsAboutDuplicatedAttributes) {
    const Attribute* irq = Attribute::get(ATTRIBUTE_IRQ);
    DataDescriptorBuilder twice("X", "");
    twice.addAttributeValue(irq, Data(1UL));
    twice.addAttributeValue(irq, Data(2UL));
    const DataDescriptor* descriptor = DataDescriptor::create(twice);
    // Drops what building the descriptor may have logged, so the check below counts the warnings
    // of equal() alone.
    takeLog();
    EXPECT_FALSE(descriptor->equal(twice));
    // The descriptor and the builder both hold two entries for one attribute, and the comparison
    // logs the mismatch twice.
    EXPECT_EQ(takeLog(), std::string(c_mismatchText) + c_mismatchText);
}

TEST_F(IdentityTest, NameValuePairs) {
    // The last argument serves as both name and short name; "core state" is kept apart as the
    // description of the value.
    const NameValuePair* pair = NameValuePair::create(3, "core state", "C6");
    EXPECT_EQ(pair->getName(), "C6");
    EXPECT_EQ(pair->getShortName(), "C6");
    EXPECT_EQ(pair->getValue(), 3U);
    EXPECT_EQ(pair->getValueDesc(), "core state");
    EXPECT_EQ(pair->getHandleType(), HANDLE_NAME_VALUE_PAIR);
    EXPECT_NE(NameValuePair::create(3, "core state", "C6"), pair);
}

}  // namespace
}  // namespace pwr
