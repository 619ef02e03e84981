// Tokens, value handlers, elements and group definitions of the generic
// metric plug-in, each driven directly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generic_metric/element.h"
#include "generic_metric/group.h"
#include "generic_metric/symbol_table.h"
#include "generic_metric/value_handlers.h"
#include "messages/testing/metrics_fixture.h"

namespace {

using generic::Element;
using generic::ElementTokens;
using generic::EVAL_FAILED;
using generic::EVAL_NOP;
using generic::EVAL_VALUE;
using generic::Group;
using generic::GroupTokens;
using generic::Handler;
using Strings = std::vector<std::string>;

// The symbol table outlives a test, so it is emptied on both sides: symbols left by an earlier
// test could make a rule parse that should be refused.
class GenericBlocks : public hxtest::MetricsFixture {
protected:
    void SetUp() override {
        MetricsFixture::SetUp();
        generic::resetSymbols();
    }
    void TearDown() override {
        generic::resetSymbols();
        MetricsFixture::TearDown();
    }
    // Searches the whole log gathered so far, so a match may stem from any earlier step of the
    // same test.
    bool logged(const std::string& text) { return m_log.all().find(text) != std::string::npos; }
    // Feeds `readings` through the handler; the values it gives.
    static std::vector<double> feed(Handler& handler, const std::vector<double>& readings) {
        std::vector<double> out;
        // The loop variable is a copy on purpose: handle replaces the reading with the sample in
        // place, and the copy keeps the input list intact.
        for (double reading : readings) {
            EXPECT_TRUE(handler.handle(reading));
            out.push_back(reading);
        }
        return out;
    }
};

// One handler type with an optional setting; `expected` holds one sample per reading, including
// the first.
struct HandlerCase {
    const char* name;
    const char* readSetting;  // COUNTER-READ, or null
    std::vector<double> readings;
    std::vector<double> expected;
};

// DIFF gives 0 for the first reading, then the increase. In 10, 15, 12, 20 the drop to 12 gives 0
// and a warning, but 12 becomes the new base, so 20 gives 8. With RESET-ON-READ the readings after
// the first are themselves the increase, so a drop is no wrap.
TEST_F(GenericBlocks, HandlersTurnReadingsIntoSamples) {
    const HandlerCase cases[] = {
        {"DIFF", nullptr, {10, 15, 12, 20}, {0, 5, 0, 8}},
        {"DIFF", "RESET-ON-READ", {10, 15, 12}, {0, 15, 12}},
        {"DIFF", "ROLLING", {10, 15, 12, 20}, {0, 5, 0, 8}},
        {"INSTANCE", nullptr, {7, 3, 9}, {7, 3, 9}},
    };
    for (const HandlerCase& c : cases) {
        std::unique_ptr<Handler> handler = Handler::create(c.name);
        ASSERT_NE(handler, nullptr);
        if (c.readSetting != nullptr) {
            handler->set("COUNTER-READ", c.readSetting);
        }
        EXPECT_EQ(feed(*handler, c.readings), c.expected) << c.name << " " << (c.readSetting ? c.readSetting : "");
    }
    // The doubled prefix is part of the expected text.
    EXPECT_TRUE(logged("WARNING: WARNING: data appears to have wrapped around: previous value = 15.00, current value = "
                       "12.00; won't compute delta!\n"));

    // Type names are matched with their case, and an unknown one gives null plus an error in the
    // log.
    EXPECT_EQ(Handler::create("diff"), nullptr);
    EXPECT_TRUE(logged("1ERROR: generic metric plugin CANNOT construct a handler for invalid type diff\n"));
    // Asking for the residency type gives a handler that reports itself as INSTANCE.
    EXPECT_EQ(Handler::create(generic::HANDLER_RESIDENCY)->getType(), generic::HANDLER_INSTANCE);
}

// A counter that did not move gives 0 and is no wrap.
TEST_F(GenericBlocks, EqualReadingsDifferByZeroWithoutAWrapWarning) {
    std::unique_ptr<Handler> handler = Handler::create("DIFF");
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(feed(*handler, {10, 10, 12}), (std::vector<double>{0, 0, 2}));
    EXPECT_FALSE(logged("wrapped around")) << m_log.all();
}

TEST_F(GenericBlocks, ResidencyHandlerYieldsTheUncoveredTicksOfEachInterval) {
    // The result is the length of the interval less the readings fed during it. From 1000 to 2000
    // that is 1000 - (300 + 200) = 500. From 2000 to 2500 the total of 1500 exceeds the 500 ticks,
    // so the result is held at 0 and a warning is logged. The next interval again counts from an
    // empty total.
    generic::ResHandler handler;
    EXPECT_EQ(handler.setTimestamp(1000), 0u);
    feed(handler, {300, 200});
    EXPECT_EQ(handler.setTimestamp(2000), 500u);
    feed(handler, {1500});
    EXPECT_EQ(handler.setTimestamp(2500), 0u);
    EXPECT_TRUE(logged("WARNING: at TSC = 2500, tscDelta = 500 which is LESS than counter total = 1500\n"));
    feed(handler, {100});
    EXPECT_EQ(handler.setTimestamp(2600), 0u);  // total of 100 in 100 ticks
    handler.setTimestamp(0);
    // Were 0 taken as a real start, this would give 50.
    EXPECT_EQ(handler.setTimestamp(50), 0u);  // after 0 there is no start
}

TEST_F(GenericBlocks, TokenChecksOfElementsAndGroups) {
    Strings required;
    ElementTokens::getRequiredTokenNames(required);
    EXPECT_TRUE(required.empty());
    GroupTokens::getRequiredTokenNames(required);
    EXPECT_EQ(required, (Strings{"REPORT-GROUP", "REPORT-SEMANTIC"}));

    EXPECT_TRUE(ElementTokens::isValidToken("SCALE", ""));
    // The key is accepted even though a warning is logged, so the return value and not the log
    // tells whether a token is valid.
    EXPECT_TRUE(ElementTokens::isValidToken("MAP-7", "1"));
    EXPECT_TRUE(logged("2WARNING: Invalid \"CALC\" token key MAP-7 passed to generic metric plugin!\n"));
    EXPECT_FALSE(ElementTokens::isValidToken("OFFSET", "1"));

    // Allowed values are matched with their case: "counter" is refused where "COUNTER" is listed.
    EXPECT_FALSE(GroupTokens::isValidToken("SEMANTIC", "counter"));
    EXPECT_TRUE(logged("2WARNING: Invalid value counter given for \"REPORT\" token key SEMANTIC; allowed values are:  "
                       "COUNTER RESIDENCY UVALUE VALUE\n"));
    EXPECT_TRUE(GroupTokens::isValidToken("LEGEND", "NO"));
    EXPECT_FALSE(GroupTokens::isValidToken("LEGEND", "MAYBE"));

    // The dependency lookup takes names with their "REPORT-" or "CALC-" prefix, whereas
    // isValidToken takes them without it. An unknown name, or a value that needs nothing more,
    // gives an empty list.
    EXPECT_EQ(GroupTokens::getTokenValueDependencies("REPORT-QUANTITY-TYPE", "COUNT"),
              (Strings{"REPORT-QUANTITY-NAME", "REPORT-QUANTITY-UNIT"}));
    EXPECT_TRUE(GroupTokens::getTokenValueDependencies("REPORT-QUANTITY-TYPE", "TIME").empty());
    EXPECT_TRUE(GroupTokens::getTokenValueDependencies("REPORT-NOPE", "COUNT").empty());
    EXPECT_TRUE(ElementTokens::getTokenValueDependencies("CALC-SCALE", "1").empty());
}

TEST_F(GenericBlocks, GroupTokenRules) {
    Group group("G");
    // set returns 0 when it accepts a token and 1 when it refuses. The list is split at commas;
    // the empty piece is dropped and the second "a" merges with the first.
    EXPECT_EQ(group.set("GROUP", "a,,b,a"), 0);
    EXPECT_EQ(group.getElementNames(), (pwr::PWSet<std::string>{"a", "b"}));
    // The names go into the element set and are not kept as a token value.
    EXPECT_EQ(group.getTokenValue("GROUP"), "");

    EXPECT_EQ(group.set("SEMANTIC", "counter"), 1);
    EXPECT_TRUE(logged("1ERROR: invalid \"GROUP\" key<->value token combination: SEMANTIC<->counter\n"));
    // The refused "counter" above did not count as a setting, so this is the first one and
    // succeeds. The next call fails even though the value is the same.
    EXPECT_EQ(group.set("SEMANTIC", "COUNTER"), 0);
    EXPECT_EQ(group.set("SEMANTIC", "COUNTER"), 1);
    EXPECT_TRUE(logged("cannot set SEMANTIC value twice: previous value = COUNTER, requested value = COUNTER\n"));
    EXPECT_EQ(group.getElementHandlerType(), generic::HANDLER_DIFF);

    Group powered("P");
    EXPECT_EQ(powered.set("QUANTITY-TYPE", "POWER"), 0);
    // The call reports the conflict with 1 but still takes the semantic: the group is a residency
    // group afterwards, and its quantity type stays POWER.
    EXPECT_EQ(powered.set("SEMANTIC", "RESIDENCY"), 1);
    EXPECT_TRUE(logged("\"RESIDENCY\" semantic specified, but \"QUANTITY-TYPE\" set to \"POWER\"?!\n"));
    EXPECT_TRUE(logged("\"RESIDENCY\" semantic MUST have \"TIME\" quantity!\n"));
    EXPECT_EQ(powered.getTokenValue("QUANTITY-TYPE"), "POWER");
    EXPECT_TRUE(powered.isResidency());

    Group residency("R");
    // With no quantity type set, the RESIDENCY semantic fills in TIME. Setting TIME again is then
    // accepted, while POWER is refused.
    EXPECT_EQ(residency.set("SEMANTIC", "RESIDENCY"), 0);
    EXPECT_EQ(residency.getTokenValue("QUANTITY-TYPE"), "TIME");
    EXPECT_EQ(residency.set("QUANTITY-TYPE", "TIME"), 0);
    EXPECT_EQ(residency.set("QUANTITY-TYPE", "POWER"), 1);
    EXPECT_EQ(residency.set("LEGEND", "MAYBE"), 1);
    EXPECT_EQ(residency.set("LEGEND", "NO"), 0);
    EXPECT_EQ(residency.getTokenValue("LEGEND"), "NO");
    EXPECT_EQ(residency.set("TABLE-NAME", "one"), 0);
    // Unlike SEMANTIC, a table name may be set again, and the last value wins.
    EXPECT_EQ(residency.set("TABLE-NAME", "two"), 0);
    EXPECT_EQ(residency.getTokenValue("TABLE-NAME"), "two");

    // An empty text and "CUSTOM" share the value 0, so the number alone does not tell them apart.
    EXPECT_EQ(Group::getQuantityTypeForStr_i(""), 0u);
    EXPECT_EQ(Group::getQuantityTypeForStr_i("CUSTOM"), 0u);
    EXPECT_EQ(Group::getQuantityTypeForStr_i("DATA"), 3u);
    EXPECT_EQ(Group::getQuantityTypeForStr_i("COUNT"), 8u);
    EXPECT_EQ(Group::getQuantityTypeForStr_i("THROUGHPUT"), 13u);
}

TEST_F(GenericBlocks, TscScalingFactorOfResidencyGroupsOnly) {
    generic::setNumberSymbol("TSC", "2400");
    // Declared without a value: a rule that names it parses, but cannot be evaluated.
    generic::declareSymbol("LATER");
    Group value("V");
    value.set("SEMANTIC", "VALUE");
    // The same rule as in the scaled group below, yet the factor stays 1.0 because the semantic is
    // VALUE.
    value.set("TSC-SCALING-FACTOR", "@TSC / 2");
    Group scaled("S");
    scaled.set("SEMANTIC", "RESIDENCY");
    EXPECT_EQ(scaled.getTSCScalingFactor_i(), 1.0);
    EXPECT_EQ(scaled.set("TSC-SCALING-FACTOR", "@TSC / 2"), 0);
    Group pending("N");
    pending.set("SEMANTIC", "RESIDENCY");
    pending.set("TSC-SCALING-FACTOR", "@LATER");
    Group unparsed("U");
    unparsed.set("SEMANTIC", "RESIDENCY");
    // The name was never declared, so the rule does not parse. set still returns 0; the failure
    // shows in the log and in the factor of 1.0.
    EXPECT_EQ(unparsed.set("TSC-SCALING-FACTOR", "@UNKNOWN"), 0);
    EXPECT_TRUE(logged("1ERROR: invalid value @UNKNOWN passed to ELEMENT U\n"));

    EXPECT_EQ(value.getTSCScalingFactor_i(), 1.0);
    // 2400 / 2 = 1200, from the value of TSC set at the top.
    EXPECT_EQ(scaled.getTSCScalingFactor_i(), 1200.0);
    EXPECT_EQ(pending.getTSCScalingFactor_i(), 1.0);
    EXPECT_TRUE(logged("WARNING: group N couldn't evaluate TSC-SCALING-FACTOR rule -- assuming scaling factor of 1.0!"));
    EXPECT_EQ(unparsed.getTSCScalingFactor_i(), 1.0);
}

TEST_F(GenericBlocks, ElementEvaluatesItsScaleRuleAndMapsTheValue) {
    generic::setNumberSymbol("X", "3");
    // The subscript is used for its side effect of making an entry for X, the input that getInputs
    // reports at the end.
    generic::msgDepMap()["X"];
    Element element("E");
    double value = 0.0;
    EXPECT_EQ(element.evaluate(value), EVAL_FAILED);
    EXPECT_TRUE(logged("WARNING: element E doesn't have a \"SCALE\" rule!\n"));

    ASSERT_TRUE(element.set("SCALE", "@X"));
    ASSERT_TRUE(element.set("MAP-3", "1"));
    ASSERT_TRUE(element.set("MAP-2.5", "7"));
    ASSERT_TRUE(element.set("MAP-1e+06", "5"));
    // A mapping target is not evaluated as a rule: the value 4 maps to 0, not to the value of X.
    ASSERT_TRUE(element.set("MAP-4", "@X"));
    // Does not replace the target of MAP-3: a value of 3 still gives 1.
    ASSERT_TRUE(element.set("MAP-3.0", "9"));
    const struct {
        // 1000000 finds the key written as 1e+06, so keys need not be spelled as the value is. 3.5
        // has no mapping and comes through unchanged, with a warning.
        const char* x;
        double mapped;
    } cases[] = {{"3", 1}, {"2.5", 7}, {"1000000", 5}, {"4", 0}, {"3.5", 3.5}};
    for (const auto& c : cases) {
        // The rule is set once and reads X at each evaluation, so changing the symbol is enough to
        // change the result.
        generic::setNumberSymbol("X", c.x);
        ASSERT_EQ(element.evaluate(value), EVAL_VALUE) << c.x;
        EXPECT_EQ(value, c.mapped) << c.x;
    }
    EXPECT_TRUE(logged("WARNING: generic metric plugin has no mapping for key: 3.500000\n"));
    EXPECT_EQ(element.getInputs(), (pwr::PWSet<std::string>{"X"}));

    Element idle("I");
    // X is still 3.5 from the last case, so the condition is false and there is no else branch.
    // That gives EVAL_NOP, which is distinct from a failure.
    ASSERT_TRUE(idle.set("SCALE", "if @X > 100 then 1"));
    EXPECT_EQ(idle.evaluate(value), EVAL_NOP);
}

TEST_F(GenericBlocks, ElementRulesAndTheirRefusals) {
    generic::declareSymbol("A");
    generic::declareSymbol("B");
    generic::msgDepMap()["A"];
    generic::msgDepMap()["B"];
    Element first("E1");
    Element second("E2");
    ASSERT_FALSE(second.set("SCALE", "@Y + 1"));
    EXPECT_TRUE(logged("WARNING: Identifier Y NOT already defined?!\n"));
    EXPECT_TRUE(logged("1ERROR: invalid value @Y + 1 passed to ELEMENT E2\n"));
    // The element stands in the symbol table under its name even though its rule was refused.
    EXPECT_EQ(generic::findSymbol("E2"), &second);

    ASSERT_TRUE(first.set("SCALE", "@A"));
    ASSERT_TRUE(second.set("SCALE", "@E1 + @B"));
    // E1 is replaced by its own input A, so the set names the symbols at the bottom of the chain
    // and no elements.
    EXPECT_EQ(second.getInputs(), (pwr::PWSet<std::string>{"A", "B"}));

    second.attachHandler(Handler::create("DIFF"));
    // Once a handler is attached the element takes no more mappings, so the rules must be set
    // first.
    EXPECT_FALSE(second.set("MAP-1", "2"));
    EXPECT_TRUE(logged("WARNING: setting a \"CALC\" token but handler already set?!\n"));
    // The read setting reaches the handler attached above. A plain difference would turn the
    // second reading into 15 - 10 = 5.
    second.setCounterAttributes("RESET-AT-START", "RESET-ON-READ");
    double reading = 10;
    ASSERT_TRUE(second.getHandler()->handle(reading));
    reading = 15;
    ASSERT_TRUE(second.getHandler()->handle(reading));
    EXPECT_EQ(reading, 15);  // reset on read: the reading itself
}

// Element A's SCALE rule goes under A_SCALE even where an element of that name stands: the rule takes
// the entry, and the element, which the table never owned, stays as it is.
TEST_F(GenericBlocks, ARuleTakesTheEntryOfAnElementOfItsName) {
    Element named("A_SCALE");
    // Setting the rule puts the element into the table under its own name, as the next line
    // checks.
    ASSERT_TRUE(named.set("SCALE", "1"));
    ASSERT_EQ(generic::findSymbol("A_SCALE"), &named);
    Element a("A");
    ASSERT_TRUE(a.set("SCALE", "2"));
    EXPECT_FALSE(logged("ERROR"));
    double value = 0.0;
    ASSERT_EQ(a.evaluate(value), EVAL_VALUE);
    EXPECT_EQ(value, 2.0);
    ASSERT_EQ(named.evaluate(value), EVAL_VALUE);
    EXPECT_EQ(value, 1.0);
    // The entry is now the rule of A, which gives 2, while the element that held the name before
    // still gives 1 when evaluated directly.
    const generic::ParseNode* entry = generic::findSymbol("A_SCALE");
    ASSERT_NE(entry, nullptr);
    EXPECT_NE(entry, &named);
    ASSERT_EQ(entry->evaluate(value), EVAL_VALUE);
    EXPECT_EQ(value, 2.0);
}

TEST_F(GenericBlocks, AnElementThatNamesItselfFailsInsteadOfRecursing) {
    Element loop("E");
    // The element's own name is already known when its rule is parsed, so set succeeds and the
    // loop first shows when the rule is evaluated.
    ASSERT_TRUE(loop.set("SCALE", "@E + 1"));
    double value = 0.0;
    EXPECT_EQ(loop.evaluate(value), EVAL_FAILED);
    EXPECT_TRUE(logged("names elements more than"));

    Element a("A");
    Element b("B");
    ASSERT_TRUE(a.set("SCALE", "1"));
    ASSERT_TRUE(b.set("SCALE", "@A * 2"));
    // A second SCALE rule is accepted and closes the circle from A to B and back to A. As with the
    // single element, evaluate must return a failure and not run without end.
    ASSERT_TRUE(a.set("SCALE", "@B + 1"));
    EXPECT_EQ(a.evaluate(value), EVAL_FAILED);
}

}  // namespace
