/*
 * Follows counters from operation metadata into a counter table, then on to the sub-entity fields
 * and the feature's entity. operation() builds input for the parser, while field() builds finished
 * fields directly, so the later steps are tested without parsing. Captured log text is compared
 * along with the return values, because several failures share the return value 1 and differ only
 * in their message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_loggers.h"
#include "system/message_metadata.h"
#include "utils/pmt_helpers.h"

namespace {

TEST(PmtCounters, NamesAndLabels) {
    EXPECT_EQ(pwr::getCounterNameFromInitValue("X_COUNTER12_Y", "_", "COUNTER"), "COUNTER12");
    EXPECT_EQ(pwr::getCounterNameFromInitValue("PKG_COUNTER3_RES", "_", "COUNTER"), "COUNTER3");
    // No terminator follows the counter, so the end of the text does not count as one.
    EXPECT_EQ(pwr::getCounterNameFromInitValue("X_COUNTER12", "_", "COUNTER"), "");
    EXPECT_EQ(pwr::getCounterNameFromInitValue("X_Y_Z", "_", "COUNTER"), "");
    EXPECT_EQ(pwr::getCounterNameFromMsgTag("PLAT_PKGPWR_MSG"), "PKGPWR");
    // Leading and doubled underscores produce no empty tokens, so the second token is still
    // PKGPWR.
    EXPECT_EQ(pwr::getCounterNameFromMsgTag("__PLAT__PKGPWR"), "PKGPWR");
    EXPECT_EQ(pwr::getCounterNameFromMsgTag("PLAT"), "");
    EXPECT_EQ(pwr::makeCounterLabel("soc/ip3", "rd"), "ip3:rd");
    EXPECT_EQ(pwr::makeCounterLabel("soc", "rd"), "rd");
    EXPECT_EQ(pwr::makeCounterLabel("soc/ip3", ""), "ip3");
    // An empty label is what makes the parser refuse an operation.
    EXPECT_EQ(pwr::makeCounterLabel("soc", ""), "");
}

using Values = std::vector<std::pair<std::string, std::string>>;

// Values are added in the order given.
std::unique_ptr<pwr::OperationMetadata> operation(const std::string& name, const Values& values) {
    auto op = std::make_unique<pwr::OperationMetadata>(name, "AGGR-TELEM", 8);
    for (const auto& [key, value] : values) op->addValue(key, value);
    return op;
}

struct ParseCase {
    const char* name;
    Values values;
    int result;
    const char* warning;  // at debug level 2
};

// Each row fails at a different check, or passes. COUNTER3 has no underscore after it, COUNTER4
// has an entity without a slash and no descriptor, and COUNTER5 to COUNTER7 have a wrong
// separator, a non-number and no range. COUNTER8 passes because its key merely has to contain
// "BIT-RANGE".
TEST(PmtCounters, OperationMetadataIntoCounterTable) {
    const ParseCase cases[] = {
        {"PKG_COUNTER3_RES", {{"BIT-RANGE", "31:0"}, {"ENTITY", "soc/ip3"}, {"DESCRIPTOR", "rd"}}, 0, ""},
        {"COUNTER3", {{"BIT-RANGE", "31:0"}, {"ENTITY", "soc"}}, 1,
         "WARNING: tel: Unable to extract counter name from operation!\n"},
        {"A_COUNTER4_B", {{"BIT-RANGE", "31:0"}, {"ENTITY", "soc"}}, 1,
         "WARNING: tel: COUNTER4 declares no ENTITY or DESCRIPTOR; malformed operation metadata\n"},
        {"A_COUNTER5_B", {{"BIT-RANGE", "31-0"}, {"DESCRIPTOR", "d"}}, 1, "WARNING: tel: Malformed operation metadata!\n"},
        {"A_COUNTER6_B", {{"BIT-RANGE", "31:x"}, {"DESCRIPTOR", "d"}}, 1, "WARNING: tel: Malformed operation metadata!\n"},
        {"A_COUNTER7_B", {{"DESCRIPTOR", "d"}}, 1, "WARNING: tel: Malformed operation metadata!\n"},
        {"A_COUNTER8_B", {{"COUNTER-BIT-RANGE", "15:8"}, {"DESCRIPTOR", "d"}}, 0, ""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        hxtest::ScopedEnvironment scope(2);
        pwr::CounterTable table;
        EXPECT_EQ(pwr::parseAggrTelemOperationMetadata("tel", operation(c.name, c.values).get(), table), c.result);
        // A refused operation must leave no entry behind, not even an empty list under the
        // counter's name.
        EXPECT_EQ(table.size(), c.result == 0 ? 1u : 0u);
        EXPECT_EQ(scope.output.all(), c.warning);
    }
}

TEST(PmtCounters, FieldTakesAllDeclaredTextsAndFirstDeclarationWins) {
    hxtest::ScopedEnvironment scope(1);
    pwr::CounterTable table;
    // The reversed range "0:31" passes the mask check, which ignores order, and the unknown key
    // "OTHER" is skipped without a message.
    const auto first = operation("P_COUNTER1_X", {{"ENTITY", "soc/ip3"}, {"DESCRIPTOR", "rd"}, {"BIT-RANGE", "0:31"},
                                                  {"DESCRIPTION", "reads"}, {"DATA-FORMAT", "U8.8"},
                                                  {"SCALE-FACTOR", "2"}, {"DIVIDER", "4"}, {"OTHER", "x"}});
    EXPECT_EQ(pwr::parseAggrTelemOperationMetadata("tel", first.get(), table), 0);
    // The reversed range is reported, yet the parse succeeds and the field is kept with msb 0 and
    // lsb 31, as checked below.
    EXPECT_EQ(scope.error.all(), "ERROR: MSB:0 is less than LSB:31 for ip3:rd\n");
    // A different operation name that yields the same COUNTER1. It returns 0 but its "wr" field is
    // dropped, so the list still has one entry.
    const auto second = operation("Q_COUNTER1_Y", {{"DESCRIPTOR", "wr"}, {"BIT-RANGE", "7:0"}});
    EXPECT_EQ(pwr::parseAggrTelemOperationMetadata("tel", second.get(), table), 0);
    ASSERT_EQ(table["COUNTER1"].size(), 1u);
    const pwr::CounterField& f = table["COUNTER1"][0];
    EXPECT_EQ(f.name, "ip3:rd");
    EXPECT_EQ(f.msb, 0);
    EXPECT_EQ(f.lsb, 31);
    EXPECT_EQ(f.entity, "soc/ip3");
    EXPECT_EQ(f.subEntity, "ip3");
    EXPECT_EQ(f.descriptor, "rd");
    EXPECT_EQ(f.description, "reads");
    EXPECT_EQ(f.dataFormat, "U8.8");
    EXPECT_EQ(f.scaleFactor, "2");
    EXPECT_EQ(f.divider, "4");
}

// Derives the label and sub-entity as the parser does. The bit range 7:0 is a filler that these
// tests do not look at.
pwr::CounterField field(const std::string& entity, const std::string& descriptor) {
    pwr::CounterField f(pwr::makeCounterLabel(entity, descriptor), 7, 0);
    f.entity = entity;
    f.subEntity = entity.find('/') == std::string::npos ? "" : entity.substr(entity.find('/') + 1);
    f.descriptor = descriptor;
    return f;
}

TEST(PmtCounters, SubEntityFormsAndFeatureEntity) {
    hxtest::ScopedEnvironment scope(1);
    pwr::CounterTable table;
    // The same descriptor on two sub-entities gives two labels, "ip1:rd" and "ip2:rd", hence the
    // two recorded fields below.
    table["C1"] = {field("soc/ip1", "rd"), field("soc/ip2", "rd")};
    EXPECT_FALSE(pwr::rejectMixedSubEntityFields("tel", table));
    pwr::FieldTable fields;
    pwr::recordSubEntityFields("C1", table, fields);
    pwr::recordSubEntityFields("NONE", table, fields);
    EXPECT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields.count("ip1:rd"), 1u);

    // "soc" has no sub-entity, so this field is plain and clashes with those of C1. The error
    // names it by its label "bw", not by the table key C2.
    table["C2"] = {field("soc", "bw")};
    EXPECT_TRUE(pwr::rejectMixedSubEntityFields("tel", table));
    EXPECT_EQ(scope.error.all(),
              "ERROR: tel: counter bw reports on no sub-entity while other counters do; a feature cannot mix the two "
              "forms\n");

    table["C3"] = {field("gfx/x", "rd")};
    // Raised here for the device warning; the steps above only needed errors.
    scope.env.debugLevel = 2;
    // C1 sets the device to soc, MISSING is skipped, and C3 then disagrees with gfx. The earlier
    // device is kept.
    pwr::resolveFeatureEntity("tel", "package", {"C1", "MISSING", "C3"}, table);
    // Only the start is compared, so anything resolveEntityName logs after the warning does not
    // matter.
    EXPECT_THAT(scope.output.all(),
                ::testing::StartsWith(
                    "WARNING: tel: counter C3 declares device gfx but an earlier counter declared soc; using soc\n"));
}

}  // namespace
