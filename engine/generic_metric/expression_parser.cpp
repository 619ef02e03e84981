/*
 * Turns expression text into a tree of ParseNodes by recursive descent, one method per precedence
 * level, with the lexer's held token as the only lookahead. From loosest to tightest the binary
 * levels run from log_expr_i down to md_expr_i, and term_expr_i reads the operands. A failed rule
 * returns nullptr, dropping what it had built. Two limits, on nesting and on tree height, share
 * the flag m_bounded: once it is set, the parse as a whole yields nullptr, and only parseProgram
 * clears it.
 */
#include "generic_metric/expression_parser.h"

#include <algorithm>

#include "data/conversions.h"
#include "generic_metric/generic_log.h"
#include "generic_metric/symbol_table.h"

namespace generic {

namespace {

void expects(const char* level, const char* what) { PW_LOG(2, "WARNING: %s expects %s!\n", level, what); }

// Leaves the nesting level on every path out of a nested rule.
class NestingGuard {
public:
    // Holds a reference to the parser's counter, so the guard must not outlive the parser.
    explicit NestingGuard(unsigned& nesting) : m_nesting(nesting) { ++m_nesting; }
    ~NestingGuard() { --m_nesting; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

private:
    unsigned& m_nesting;
};

// The operators of each level of binary operations. Made with the library, not
// on first use: a collection parses expressions as its records arrive, and the
// stop that ends it at the process's exit must find what it parses with.
const std::vector<Symbol> c_logSyms = {SYM_AND, SYM_OR};
const std::vector<Symbol> c_condSyms = {SYM_LT, SYM_LE, SYM_EQ, SYM_NE, SYM_GE, SYM_GT};
const std::vector<Symbol> c_bitSyms = {SYM_BIT_AND, SYM_BIT_OR, SYM_BIT_XOR};
const std::vector<Symbol> c_shiftSyms = {SYM_SHL, SYM_SHR};
const std::vector<Symbol> c_pmSyms = {SYM_PLUS, SYM_MINUS};
const std::vector<Symbol> c_mdSyms = {SYM_MULT, SYM_DIV};

}  // namespace

// accept_i uses this to choose the node class. Symbols that only shape the grammar, such as
// parentheses, '@', "then" and "else", have no node and fall to INVALID_NODE; they are consumed
// without accept_i.
ParseNode::ParseNodeType Parser::getNodeTypeForSym_i(Symbol symbol) {
    switch (symbol) {
    case SYM_IF:
        return ParseNode::IF_NODE;
    case SYM_PLUS:
    case SYM_MINUS:
    case SYM_MULT:
    case SYM_DIV:
    case SYM_BIT_AND:
    case SYM_BIT_OR:
    case SYM_BIT_XOR:
    case SYM_AND:
    case SYM_OR:
    case SYM_SHL:
    case SYM_SHR:
        return ParseNode::MATH_NODE;
    case SYM_LE:
    case SYM_GE:
    case SYM_LT:
    case SYM_GT:
    case SYM_EQ:
    case SYM_NE:
        return ParseNode::COND_NODE;
    case SYM_NOP:
        return ParseNode::NOP_NODE;
    case SYM_NUMBER:
        return ParseNode::NUMBER_NODE;
    case SYM_IDENT:
        return ParseNode::IDENT_NODE;
    default:
        return ParseNode::INVALID_NODE;
    }
}

// Resets all the parsing state, so one Parser can parse several texts in turn. The lexer keeps a
// pointer into text, which therefore has to live until this call returns.
std::unique_ptr<ParseNode> Parser::parseProgram(const std::string& text) {
    m_lexer.init(text.c_str());
    m_nesting = 0;
    m_bounded = false;
    return program_i();
}

// With a result pointer the expression is evaluated now and name is bound to the resulting
// constant: for "2 + 3", *result is 5 and a number node with the text of 5 is stored. With a null
// pointer the tree itself is stored, to be evaluated later. On failure the symbol is left as it
// was.
bool Parser::parse(const std::string& name, const std::string& text, double* result) {
    NodePtr tree = parseProgram(text);
    if (!tree) {
        return false;
    }
    if (result != nullptr) {
        if (tree->evaluate(*result) == EVAL_FAILED) {
            return false;
        }
        tree = std::make_unique<NumberNode>(SYM_NUMBER, pwr::toString(*result));
    }
    setSymbol(name, std::move(tree));
    return true;
}

Parser::NodePtr Parser::program_i() {
    NodePtr tree = stmt_i();
    // A limit leaves tokens unread, so this test comes first; otherwise they would be logged as
    // extra symbols as well.
    if (m_bounded) {
        return nullptr;
    }
    // A complete tree is not enough: "1 2" is rejected for the leftover 2. After a scan error the
    // symbol is SYM_ERROR with no token held, which is logged as <EMPTY>.
    if (m_lexer.getSymbol() != SYM_END) {
        const std::string token = m_lexer.hasToken() ? m_lexer.getToken() : std::string("<EMPTY>");
        PW_LOG(2, "WARNING: extra symbols at end of production: %s\n", token.c_str());
        return nullptr;
    }
    return tree;
}

// Only tests the limit and takes no level itself; callers create a NestingGuard after a true
// result. For "((1))", stmt_i takes one level and each parenthesis another. The warning is logged
// once per parse, when m_bounded is first set.
bool Parser::enter_i() {
    if (m_nesting >= c_maxNesting) {
        if (!m_bounded) {
            PW_LOG(2, "WARNING: expression nested more than %u levels deep!\n", c_maxNesting);
        }
        m_bounded = true;
        return false;
    }
    return true;
}

// Catches growth that the nesting count can't see. In "1 + 1 + 1" the loop in binary_i makes the
// first sum a child of the second, so the tree gains a level per operator while m_nesting stays
// the same.
bool Parser::tooHigh_i(const ParseNode& node) {
    if (node.getHeight() <= c_maxHeight) {
        return false;
    }
    if (!m_bounded) {
        PW_LOG(2, "WARNING: expression has more than %u levels of operations!\n", c_maxHeight);
    }
    m_bounded = true;
    return true;
}

Parser::NodePtr Parser::stmt_i() {
    if (m_bounded || !enter_i()) {
        return nullptr;
    }
    NestingGuard guard(m_nesting);
    NodePtr statement = if_stmt_i();
    if (statement || m_bounded) {
        return statement;
    }
    return expr_i();
}

Parser::NodePtr Parser::if_stmt_i() {
    if (m_lexer.getSymbol() != SYM_IF) {
        return nullptr;
    }
    NodePtr node = accept_i(SYM_IF);
    NodePtr condition = expr_i();
    if (!condition) {
        expects("if stmt", "valid expr");
        return nullptr;
    }
    if (!consumeIf_i(SYM_THEN)) {
        expects("if stmt", "THEN");
        return nullptr;
    }
    // Branches are statements, so an "if" can nest here. The inner one is parsed first and takes
    // the next "else": in "if 1 then if 0 then 2 else 3" the 3 belongs to the inner "if".
    NodePtr thenBranch = stmt_i();
    if (!thenBranch) {
        expects("if stmt", "stmt after \"THEN\"");
        return nullptr;
    }
    NodePtr elseBranch;
    if (consumeIf_i(SYM_ELSE)) {
        elseBranch = stmt_i();
        if (!elseBranch) {
            expects("if stmt", "valid \"THEN\" statement");
            return nullptr;
        }
    } else {
        // A missing "else" becomes a nop node, so setBranches gets three non-null branches either
        // way.
        elseBranch = ParseNode::construct(ParseNode::NOP_NODE, SYM_NOP, "nop");
    }
    // The cast relies on accept_i(SYM_IF) having constructed an IF_NODE.
    static_cast<IfNode*>(node.get())
        ->setBranches(std::move(condition), std::move(thenBranch), std::move(elseBranch));
    if (tooHigh_i(*node)) {
        return nullptr;
    }
    return node;
}

// Parses operands of the next tighter level, joined by the operators in validSyms, and groups from
// the left: "7 - 2 - 1" becomes (7 - 2) - 1, which is 4. The loop stops at the first symbol of
// another level and leaves it held for the caller.
Parser::NodePtr Parser::binary_i(const std::vector<Symbol>& validSyms, Level next, const char* name,
                                 const char* nextName) {
    NodePtr tree = (this->*next)();
    if (!tree) {
        if (!m_bounded) {
            expects(name, nextName);
        }
        return nullptr;
    }
    for (NodePtr op = helper_i(validSyms); op; op = helper_i(validSyms)) {
        NodePtr operand = (this->*next)();
        if (!operand) {
            if (!m_bounded) {
                expects(name, nextName);
            }
            return nullptr;
        }
        op->setChildren(std::move(tree), std::move(operand));
        // Checked after every operator, so a long chain is cut off at the limit rather than built
        // in full first.
        if (tooHigh_i(*op)) {
            return nullptr;
        }
        tree = std::move(op);
    }
    return tree;
}

// Both operators share one level, so unlike in C "&&" does not bind tighter than "||": "1 || 0 &&
// 0" groups as (1 || 0) && 0.
Parser::NodePtr Parser::log_expr_i() {
    return binary_i(c_logSyms, &Parser::cond_expr_i, "log_expr", "cond_expr");
}

// Comparisons are looser than the bit operators, again unlike C: "6 & 2 == 2" groups as (6 & 2) ==
// 2.
Parser::NodePtr Parser::cond_expr_i() {
    return binary_i(c_condSyms, &Parser::bit_expr_i, "cond_expr", "bit_expr");
}

Parser::NodePtr Parser::bit_expr_i() {
    return binary_i(c_bitSyms, &Parser::shift_expr_i, "bit_expr", "shift_expr");
}

Parser::NodePtr Parser::shift_expr_i() {
    return binary_i(c_shiftSyms, &Parser::pm_expr_i, "shift_expr", "pm_expr");
}

Parser::NodePtr Parser::pm_expr_i() {
    return binary_i(c_pmSyms, &Parser::md_expr_i, "pm_expr", "md_expr");
}

Parser::NodePtr Parser::md_expr_i() {
    return binary_i(c_mdSyms, &Parser::term_expr_i, "md_expr", "term_expr");
}

// An identifier needs its '@', and there is no unary minus: a bare name or "-1" ends in the
// default case and fails.
Parser::NodePtr Parser::term_expr_i() {
    if (m_bounded) {
        return nullptr;
    }
    switch (m_lexer.getSymbol()) {
    case SYM_AT: {
        m_lexer.advance();
        NodePtr ident = ident_i();
        if (!ident) {
            expects("term_expr", "ident");
        }
        return ident;
    }
    case SYM_LPAREN: {
        if (!enter_i()) {
            return nullptr;
        }
        NestingGuard guard(m_nesting);
        m_lexer.advance();
        NodePtr inner = expr_i();
        if (!inner) {
            if (!m_bounded) {
                expects("term_expr", "expr");
            }
            return nullptr;
        }
        if (!consumeIf_i(SYM_RPAREN)) {
            expects("term_expr", ")");
            return nullptr;
        }
        // Parentheses leave no node of their own; they affect only how the tree is grouped.
        return inner;
    }
    case SYM_NOP:
        return accept_i(SYM_NOP);
    case SYM_NUMBER:
        return accept_i(SYM_NUMBER);
    default:
        expects("term_expr", "number");
        return nullptr;
    }
}

Parser::NodePtr Parser::ident_i() {
    NodePtr ident = expect_i(SYM_IDENT);
    if (!ident) {
        return nullptr;
    }
    // In full mode a name must be in the symbol table before the rule that uses it is parsed, so
    // the order of definitions matters. Syntax-only mode skips this test.
    if (!m_syntaxOnly && !hasSymbol(ident->getText())) {
        PW_LOG(2, "WARNING: Identifier %s NOT already defined?!\n", ident->getText().c_str());
        return nullptr;
    }
    return ident;
}

Parser::NodePtr Parser::accept_i(Symbol symbol) {
    if (m_lexer.getSymbol() != symbol) {
        return nullptr;
    }
    // The token text must be read before advance, which replaces it.
    NodePtr node = ParseNode::construct(getNodeTypeForSym_i(symbol), symbol, m_lexer.getToken());
    m_lexer.advance();
    return node;
}

Parser::NodePtr Parser::expect_i(Symbol symbol) {
    NodePtr node = accept_i(symbol);
    if (!node) {
        PW_LOG(2, "WARNING: unexpected symbol %d\n", static_cast<int>(symbol));
    }
    return node;
}

// Returning nullptr without a warning is the normal end of an operator chain, not an error; the
// symbol is then not consumed.
Parser::NodePtr Parser::helper_i(const std::vector<Symbol>& validSyms) {
    const Symbol current = m_lexer.getSymbol();
    if (std::find(validSyms.begin(), validSyms.end(), current) == validSyms.end()) {
        return nullptr;
    }
    return accept_i(current);
}

// For symbols that need no node, such as "then", "else" and ")". On a mismatch nothing is
// consumed, so the caller can try something else.
bool Parser::consumeIf_i(Symbol symbol) {
    if (m_lexer.getSymbol() != symbol) {
        return false;
    }
    m_lexer.advance();
    return true;
}

}  // namespace generic
