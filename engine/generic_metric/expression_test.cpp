// The expression language: each text of the table is parsed in full mode and
// evaluated; the expected values are worked out by hand from the grammar
// (precedence, left associativity) and the operand conversions of the bit
// operators.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/test_loggers.h"
#include "generic_metric/expression_parser.h"
#include "generic_metric/symbol_table.h"
#include "log_expectation.h"

namespace {

using generic::EVAL_FAILED;
using generic::EVAL_NOP;
using generic::EVAL_VALUE;
using generic::EvalResult;
using generic::Parser;

// Marks a text that must give a null tree. The test then evaluates nothing, and the value column
// of such a row is unused.
constexpr int c_noParse = -1;
const double c_inf = std::numeric_limits<double>::infinity();

// One row of the table. The result is a plain int so that a single column can hold either an
// evaluation result or c_noParse.
struct Case {
    const char* text;
    int result;        // c_noParse, or the evaluation result
    double value;      // compared when the result is EVAL_VALUE
    const char* warning;  // part of the log, or "" for none
};

// googletest finds this function by argument-dependent lookup and uses it to print the parameter,
// so a failing row shows its text.
void PrintTo(const Case& c, std::ostream* out) { *out << '"' << c.text << '"'; }

// Rows worth tracing: "1 + 2 << 1" is (1 + 2) << 1 = 6, as sums bind tighter than shifts. "5 & 3
// == 1" is (5 & 3) == 1, unlike C. "1 || 0 && 0" is (1 || 0) && 0 = 0, because both operators
// share one level. Shift counts wrap at 64, so 65 shifts by 1. "0 - 8 >> 60" shifts the unsigned
// pattern 2^64 - 8 and gives 15. 2^64 itself is out of range and converts to 2^63, hence 2^63 >>
// 11 = 2^52.
const Case c_cases[] = {
    // Literals and the lexer.
    {"1 + 2 ", EVAL_VALUE, 3, ""},
    {"0x10 + 1", EVAL_VALUE, 17, ""},
    {"0x1.8", EVAL_VALUE, 1.5, ""},
    {"0x", EVAL_VALUE, 0, ""},
    {"1.5.2", EVAL_VALUE, 1.5, ""},
    {"1e3", c_noParse, 0, "WARNING: extra symbols at end of production: e3\n"},
    {"1 2", c_noParse, 0, "WARNING: extra symbols at end of production: 2\n"},
    {"1 $ 2", c_noParse, 0, "WARNING: extra symbols at end of production: <EMPTY>\n"},
    {"1 = 2", c_noParse, 0, "WARNING: extra symbols at end of production: <EMPTY>\n"},
    {"((1))", EVAL_VALUE, 1, ""},
    {"(1", c_noParse, 0, "WARNING: term_expr expects )!\n"},
    {"", c_noParse, 0, "WARNING: term_expr expects number!\nWARNING: md_expr expects term_expr!\n"},
    {"- 1", c_noParse, 0, "WARNING: term_expr expects number!\n"},
    {"IF 1 THEN 2", c_noParse, 0, "WARNING: term_expr expects number!\n"},
    {"@", c_noParse, 0, "WARNING: unexpected symbol 27\nWARNING: term_expr expects ident!\n"},
    {"\xff", c_noParse, 0, "WARNING: term_expr expects number!\n"},
    // Arithmetic, precedence and associativity.
    {"7 / 2", EVAL_VALUE, 3.5, ""},
    {"1 / 0", EVAL_VALUE, c_inf, ""},
    {"0 - 1", EVAL_VALUE, -1, ""},
    {"8 - 2 - 1", EVAL_VALUE, 5, ""},
    {"16 / 4 / 2", EVAL_VALUE, 2, ""},
    {"2 * 3 + 4 * 5", EVAL_VALUE, 26, ""},
    {"1 + 2 << 1", EVAL_VALUE, 6, ""},
    {"(1 + 2) * 3", EVAL_VALUE, 9, ""},
    // Bit operators and their conversions.
    {"0 - 1 & 255", EVAL_VALUE, 255, ""},
    {"3.7 & 1", EVAL_VALUE, 1, ""},
    {"5 ^ 3", EVAL_VALUE, 6, ""},
    {"5 | 2", EVAL_VALUE, 7, ""},
    {"1 << 64", EVAL_VALUE, 1, ""},
    {"1 << 65", EVAL_VALUE, 2, ""},
    {"0 - 8 >> 60", EVAL_VALUE, 15, ""},
    {"0 - 1 >> 63", EVAL_VALUE, 1, ""},
    {"0 / 0 | 0", EVAL_VALUE, 9223372036854775808.0, ""},
    {"1 / 0 & 1", EVAL_VALUE, 0, ""},
    {"18446744073709551616 >> 11", EVAL_VALUE, 4503599627370496.0, ""},
    {"18446744073709549568 >> 11", EVAL_VALUE, 9007199254740991.0, ""},
    {"0 - 9223372036854775808 >> 63", EVAL_VALUE, 1, ""},
    {"0 - 9223372036854777856 >> 63", EVAL_VALUE, 1, ""},
    // Comparisons and logic.
    {"5 & 3 == 1", EVAL_VALUE, 1, ""},
    {"1 || 0 && 0", EVAL_VALUE, 0, ""},
    {"1 < 2 == 1", EVAL_VALUE, 1, ""},
    {"3 >= 3", EVAL_VALUE, 1, ""},
    {"2 <= 1", EVAL_VALUE, 0, ""},
    {"2 != 2", EVAL_VALUE, 0, ""},
    {"0 / 0 != 0 / 0", EVAL_VALUE, 1, ""},
    {"(0 / 0) == (0 / 0)", EVAL_VALUE, 0, ""},
    {"0 / 0 && 1", EVAL_VALUE, 1, ""},
    // IF statements and NOP.
    {"if 1 then 5 else 6", EVAL_VALUE, 5, ""},
    {"if 0 then 5", EVAL_NOP, 0, ""},
    {"if 0 then 5 else if 1 then 7", EVAL_VALUE, 7, ""},
    {"if 1 then if 0 then 1 else 2", EVAL_VALUE, 2, ""},
    {"if 0 / 0 then 3 else 4", EVAL_VALUE, 3, ""},
    {"if nop then 3 else 4", EVAL_VALUE, 4, ""},
    {"(if 1 then 2)", c_noParse, 0, "WARNING: term_expr expects number!\n"},
    {"if 1 2", EVAL_VALUE, 2, "WARNING: if stmt expects THEN!\n"},
    {"if 1 then", c_noParse, 0, "WARNING: if stmt expects stmt after \"THEN\"!\n"},
    {"nop", EVAL_NOP, 0, ""},
    {"nop + 1", EVAL_FAILED, 0, "WARNING: couldn't evaluate left-subtree of expression +\n"},
    {"1 + nop", EVAL_FAILED, 0, "WARNING: couldn't evaluate right-subtree of expression +\n"},
    // Identifiers (the table declares "known" = 4 and "pending" without a value).
    {"@known * 2", EVAL_VALUE, 8, ""},
    {"@ known + @known", EVAL_VALUE, 8, ""},
    {"@A-1", c_noParse, 0, "WARNING: Identifier A-1 NOT already defined?!\n"},
    {"@known-1", c_noParse, 0, "WARNING: Identifier known-1 NOT already defined?!\n"},
    {"@known - 1", EVAL_VALUE, 3, ""},
    {"@pending", EVAL_FAILED, 0, "WARNING: pending required for IDENT evaluation, but NOT available yet!\n"},
    {"@known_x", c_noParse, 0, "WARNING: extra symbols at end of production: <EMPTY>\n"},
};

class ExpressionTable : public ::testing::TestWithParam<Case> {
protected:
    // The symbol table is shared by the whole process, so it is cleared before the two names are
    // added. "pending" is declared without a value: a text that names it parses, but its
    // evaluation fails.
    void SetUp() override {
        generic::resetSymbols();
        generic::setNumberSymbol("known", "4");
        generic::declareSymbol("pending");
    }
    void TearDown() override { generic::resetSymbols(); }

    // As a member it is in place before SetUp runs and still there during TearDown.
    hxtest::ScopedEnvironment m_env;
};

// The parser runs in full mode, so an identifier outside the symbol table, such as "@A-1", already
// fails the parse and not just the evaluation.
TEST_P(ExpressionTable, ParsesAndEvaluatesAsWorkedOut) {
    const Case& c = GetParam();
    Parser parser(false);
    std::unique_ptr<generic::ParseNode> tree = parser.parseProgram(c.text);
    if (c.result == c_noParse) {
        EXPECT_EQ(tree, nullptr);
    } else {
        // Must stop the test here, since the next step dereferences the tree. The log is printed
        // to show why the parse failed.
        ASSERT_NE(tree, nullptr) << m_env.output.all();
        double value = 0.0;
        const EvalResult result = tree->evaluate(value);
        EXPECT_EQ(result, c.result);
        if (c.result == EVAL_VALUE) {
            // Exact comparison works because every expected value, infinity included, is
            // represented exactly in a double.
            EXPECT_EQ(value, c.value);
        }
    }
    // Checked for both outcomes, because a text can succeed and still warn: "if 1 2" evaluates to
    // 2 and logs the absent THEN.
    EXPECT_TRUE(hxtest::logShows(m_env.output.all(), c.warning));
}

INSTANTIATE_TEST_SUITE_P(Cases, ExpressionTable, ::testing::ValuesIn(c_cases));

// Has no symbols of its own. Each test adds what it needs, and TearDown clears the table for the
// next one.
class ExpressionBounds : public ::testing::Test {
protected:
    void TearDown() override { generic::resetSymbols(); }
    hxtest::ScopedEnvironment m_env;
};

// Gives operators + 1 ones, so the value is operators + 1. Left associativity makes the tree lean
// to one side, with one more level for each operator: chain(2) is "1 + 1 + 1", three levels high.
std::string chain(unsigned operators) {
    std::string text = "1";
    for (unsigned i = 0; i < operators; ++i) {
        text += " + 1";
    }
    return text;
}

std::string nested(unsigned depth) { return std::string(depth, '(') + "1" + std::string(depth, ')'); }

TEST_F(ExpressionBounds, NestingAndTreeHeightStopAtTheirBounds) {
    double value = 0.0;
    // 255 operators make a tree of 256 levels, exactly the bound, and the sum of its 256 ones is
    // 256.
    auto longest = Parser(false).parseProgram(chain(Parser::c_maxHeight - 1));
    ASSERT_NE(longest, nullptr);
    ASSERT_EQ(longest->evaluate(value), EVAL_VALUE);
    EXPECT_EQ(value, Parser::c_maxHeight);
    // One more operator gives 257 levels, the smallest chain that must fail. The log check after
    // it shows that the height bound was the cause.
    EXPECT_EQ(Parser(false).parseProgram(chain(Parser::c_maxHeight)), nullptr);
    EXPECT_NE(m_env.output.all().find("levels of operations"), std::string::npos);

    EXPECT_NE(Parser(false).parseProgram(nested(Parser::c_maxNesting - 1)), nullptr);
    // The depth is far above the bound on purpose: the parser has to give up at the bound, before
    // recursion over the whole text could exhaust the stack.
    EXPECT_EQ(Parser(false).parseProgram(nested(100000)), nullptr);
    EXPECT_NE(m_env.output.all().find("nested more than"), std::string::npos);

    // IF statements recurse through another rule than parentheses, so they need a test of their
    // own against the same nesting bound.
    std::string ifs;
    for (int i = 0; i < 100000; ++i) {
        ifs += "if 1 then ";
    }
    // The final "1" completes the innermost statement, so the text is grammatical and only its
    // depth can make it fail.
    EXPECT_EQ(Parser(false).parseProgram(ifs + "1"), nullptr);
}

TEST_F(ExpressionBounds, OneCallParseStoresTheValueOrTheTree) {
    double value = 0.0;
    // With a result pointer the value replaces the tree, so the symbol table gets a number node
    // and not a division.
    ASSERT_TRUE(Parser(false).parse("third", "1 / 3", &value));
    const generic::ParseNode* stored = generic::findSymbol("third");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->getType(), generic::ParseNode::NUMBER_NODE);
    // The text of the stored number keeps six decimals of 1 / 3.
    EXPECT_EQ(stored->getText(), "0.333333");
    // Without a result pointer nothing is evaluated and the tree itself is stored. It names
    // "third", which a full-mode parser accepts only because the call above has put it into the
    // table.
    ASSERT_TRUE(Parser(false).parse("rule", "@third * 3", nullptr));
    EXPECT_EQ(generic::findSymbol("rule")->getType(), generic::ParseNode::MATH_NODE);
    // "nop + 1" parses but cannot be evaluated. The call must then leave no symbol behind under
    // the name.
    EXPECT_FALSE(Parser(false).parse("bad", "nop + 1", &value));
    EXPECT_FALSE(generic::hasSymbol("bad"));
}

// The map leads from an operation to the elements that depend on it, directly or through another
// element.
TEST_F(ExpressionBounds, DependencyMapFollowsElementsRegisteredBefore) {
    generic::DepMap depMap{{"OPA", {}}, {"OPB", {}}};
    generic::setNumberSymbol("OPA", "1");
    generic::setNumberSymbol("OPB", "2");
    // One operand stands in the condition and the other in the THEN branch, so the walk has to
    // visit both parts of the IF node.
    auto first = Parser(false).parseProgram("if @OPA then @OPB else 0");
    first->buildDepMap("E1", depMap);
    // Declared before the next parse, since a full-mode parser rejects "@E1" while the name is
    // unknown.
    generic::declareSymbol("E1");
    auto second = Parser(false).parseProgram("@E1 + 1");
    // E2 names only E1. It must still reach the sets of OPA and OPB, because E1 is already in
    // both; this is why E1 has to be registered first.
    second->buildDepMap("E2", depMap);
    EXPECT_EQ(depMap["OPA"], (pwr::PWSet<std::string>{"E1", "E2"}));
    EXPECT_EQ(depMap["OPB"], (pwr::PWSet<std::string>{"E1", "E2"}));
}

}  // namespace
