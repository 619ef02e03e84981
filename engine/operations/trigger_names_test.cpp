/*
 * Checks TriggerNames against a plain PWSet<std::string> that receives the same insertions, so the
 * set serves as the model for insert answers, size, counts and conversion. The order is checked
 * separately, against a literal text built by joined. A second test covers equality between two
 * TriggerNames and with a set, in both operand orders.
 */
#include "operations/trigger_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string joined(const pwr::TriggerNames& names) {
    std::string text;
    bool first = true;
    for (const std::string& name : names) {
        // An empty name still gets its separator: "" followed by "CUSTOM" gives ",CUSTOM", which
        // is how a case shows that the empty name was held.
        text += (first ? "" : ",") + name;
        first = false;
    }
    return text;
}

struct NamesCase {
    std::vector<std::string> inserted;
    const char* ordered;
};

class TriggerNamesTest : public ::testing::TestWithParam<NamesCase> {};

// The names read like the ordered set of strings they replace: same order,
// size, counts and insert answers, known trigger names or not.
TEST_P(TriggerNamesTest, ReadsLikeAnOrderedSetOfNames) {
    const NamesCase& c = GetParam();
    pwr::TriggerNames names;
    pwr::PWSet<std::string> reference;
    for (const std::string& name : c.inserted) {
        EXPECT_EQ(names.insert(name), reference.insert(name).second) << name;
    }
    EXPECT_EQ(joined(names), c.ordered);
    EXPECT_EQ(names.size(), reference.size());
    EXPECT_EQ(names.empty(), reference.empty());
    EXPECT_TRUE(names == reference);
    EXPECT_EQ(static_cast<pwr::PWSet<std::string>>(names), reference);
    // "PO" and "POLLS" differ from POLL by length alone, and the empty text has no first letter to
    // compare.
    for (const char* probe : {"BEGIN", "END", "FINI", "INIT", "NOTIFIER", "POLL", "REQUIREMENTS", "TRACEPOINT", "PO",
                              "POLLS", "CUSTOM", ""}) {
        EXPECT_EQ(names.count(probe), reference.count(probe)) << probe;
    }
    names.clear();
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(names.begin(), names.end());
}

// The order is by character code, so lower-case "begin" comes after "END" and is kept as a name of
// its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, TriggerNamesTest,
    ::testing::Values(NamesCase{{}, ""}, NamesCase{{"POLL", "BEGIN", "END"}, "BEGIN,END,POLL"},
                      NamesCase{{"TRACEPOINT", "TRACEPOINT", "INIT"}, "INIT,TRACEPOINT"},
                      NamesCase{{"REQUIREMENTS", "FINI", "NOTIFIER"}, "FINI,NOTIFIER,REQUIREMENTS"},
                      // Other names go between the known ones in name order.
                      NamesCase{{"POLLS", "POLL", "PO", "CUSTOM", "BEGIN", "ZED", "A"}, "A,BEGIN,CUSTOM,PO,POLL,POLLS,ZED"},
                      NamesCase{{"CUSTOM", "CUSTOM", ""}, ",CUSTOM"},
                      NamesCase{{"END", "begin"}, "END,begin"}));

TEST(TriggerNames, EqualityAndListForm) {
    const pwr::TriggerNames listed{"POLL", "BEGIN"};
    pwr::TriggerNames inserted;
    inserted.insert("BEGIN");
    EXPECT_NE(listed, inserted);
    inserted.insert("POLL");
    EXPECT_EQ(listed, inserted);
    EXPECT_TRUE(listed == (pwr::PWSet<std::string>{"BEGIN", "POLL"}));
    // Both sides hold two names here, so the sizes agree and the comparison of the names has to
    // decide.
    EXPECT_TRUE(listed != (pwr::PWSet<std::string>{"BEGIN", "POLLS"}));
    EXPECT_TRUE((pwr::PWSet<std::string>{"BEGIN"}) != listed);
    inserted.insert("X");
    EXPECT_NE(listed, inserted);
}

}  // namespace
